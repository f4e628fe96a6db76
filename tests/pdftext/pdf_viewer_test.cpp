// The viewer operations against a scripted browser channel: what they send,
// how they read the replies, and the envelopes they answer.
#include "pdftext/pdf_viewer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/json.h"
#include "tests/support/log_capture.h"

namespace pdftext {
namespace {

namespace fs = std::filesystem;

// Checks PdfViewer without a browser by handing it a DevToolsChannel whose callbacks belong to
// ScriptedBrowser. Commands, time budgets and pauses are recorded, and replies are taken from a
// queue, so a test must queue them in the order the code asks. Reading text takes three: the
// target list, the attach reply and the evaluation result. OpenPDF2 lists the targets once more
// before it navigates. The tests then compare exact command text, log lines, answered envelopes
// and the bytes of files in a temp folder.
const std::string kViewerUrl = std::string(kPdfViewerOrigin) + "index.html";

// Answers each command with the next scripted reply; "{id}" in a reply
// becomes the command's id. Without a script left it answers a time-out.
struct ScriptedBrowser {
  // The callbacks capture this, so the ScriptedBrowser must outlive the viewer that holds the
  // channel; the tests declare it first for that reason.
  DevToolsChannel Channel() {
    DevToolsChannel channel;
    // Counts up before answering, so the first command of a test has id 101.
    channel.NextMessageId = [this] { return ++lastId; };
    channel.SendAndWait = [this](const std::string& command, int id, int budgetMs) {
      sent.push_back(command);
      budgets.push_back(budgetMs);
      if (replies.empty()) return std::string(R"({"error":"timeout"})");
      // Copied before pop_front, which destroys the queued string. Only the first "{id}" is filled
      // in.
      std::string reply = replies.front();
      replies.pop_front();
      if (const auto at = reply.find("{id}"); at != std::string::npos) reply.replace(at, 4, std::to_string(id));
      return reply;
    };
    // Records the pause without sleeping, so polling tests finish at once.
    channel.Pause = [this](int ms) { pauses.push_back(ms); };
    return channel;
  }
  static std::string Targets(const std::string& infos) { return R"({"id":{id},"result":{"targetInfos":[)" + infos + "]}}"; }
  // The values go into the JSON as they are, so a caller must pass text that is already escaped,
  // as the V\"1 case does.
  static std::string Info(const std::string& type, const std::string& url, const std::string& id) {
    return R"({"targetId":")" + id + R"(","type":")" + type + R"(","url":")" + url + R"("})";
  }
  // The value is raw JSON and stands where Runtime.evaluate puts a result returned by value.
  static std::string Evaluated(const std::string& value) {
    return R"({"id":{id},"result":{"result":{"type":"object","value":)" + value + "}},\"sessionId\":\"S\"}";
  }
  // Queues the whole path to a text read: one listed viewer V1, its session S1, then the script's
  // answer. Despite the name, the argument is the complete JSON answer and not just the text.
  void ViewerWithText(const std::string& value) {
    replies.push_back(Targets(Info("iframe", kViewerUrl, "V1")));
    replies.push_back(R"({"id":{id},"result":{"sessionId":"S1"}})");
    replies.push_back(Evaluated(value));
  }

  int lastId = 100;
  std::deque<std::string> replies;
  // Entry i of sent and entry i of budgets belong to the same command.
  std::vector<std::string> sent;
  std::vector<int> budgets;
  std::vector<int> pauses;
};

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-pdftext-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string File(const std::string& name) const { return (path / name).string(); }
  fs::path path;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PdfFileUrl, TurnsBackslashesAndAddsTheSchemeOnce) {
  const struct {
    const char* path;
    const char* url;
  } rows[] = {
      {R"(C:\docs\a.pdf)", "file:///C:/docs/a.pdf"},
      {R"(docs\a.pdf)", "file:///docs/a.pdf"},
      {"/tmp/a b/\xE6\x97\xA5.pdf", "file:///tmp/a b/\xE6\x97\xA5.pdf"},
      {R"(file:///C:\x.pdf)", "file:///C:/x.pdf"},
      {"FILE:///x.pdf", "file:///FILE:///x.pdf"},
  };
  for (const auto& row : rows) EXPECT_EQ(PdfFileUrl(row.path), row.url) << row.path;
}

// The session is checked before an id is drawn or a request logged, hence the empty log.
TEST(CdpEval, EmptySessionAnswersAnEnvelopeAndSendsNothing) {
  ScriptedBrowser browser;
  PdfViewer viewer(browser.Channel());
  conn_test::LogCapture log;
  EXPECT_EQ(viewer.CDP_Eval("", "1", 100), R"({"ok":false,"error":"empty sessionId"})");
  EXPECT_TRUE(browser.sent.empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(CdpEval, SendsTheExpressionQuotedAndReturnsTheReplyUnchanged) {
  ScriptedBrowser browser;
  browser.replies.push_back(R"({"id":{id},"result":{"result":{"type":"number","value":2}}})");
  PdfViewer viewer(browser.Channel());
  conn_test::LogCapture log;
  // The session id and the expression hold a quote, a backslash, a newline, a tab and non-ASCII
  // text. Inside the command the first four must appear escaped, while the UTF-8 bytes go out
  // unchanged.
  const std::string reply = viewer.CDP_Eval("S\"1", "a(\"x\\y\")\n\t\xE6\x97\xA5", 1234);
  EXPECT_EQ(reply, R"({"id":101,"result":{"result":{"type":"number","value":2}}})");
  ASSERT_EQ(browser.sent.size(), 1u);
  EXPECT_EQ(browser.sent[0],
            R"({"id":101,"sessionId":"S\"1","method":"Runtime.evaluate","params":{"expression":"a(\"x\\y\")\n\t)"
            "\xE6\x97\xA5"
            R"(","returnByValue":true,"awaitPromise":true}})");
  EXPECT_EQ(browser.budgets[0], 1234);
  EXPECT_TRUE(log.Has("CDP_Eval req = " + browser.sent[0]));
  EXPECT_TRUE(log.Has("CDP_Eval res = " + reply));
}

TEST(FindPdfViewerTargetId, TakesTheFirstIframeUnderTheViewerOrigin) {
  using B = ScriptedBrowser;
  const std::string origin(kPdfViewerOrigin);
  // A match needs the exact type "iframe" and a URL that begins with the viewer origin; entries
  // that are not objects are skipped. An empty result has three causes, and just one logs "not
  // found": a list that was read through without a match. A match without a targetId and a reply
  // without a target list both stay out of that message.
  const struct {
    std::string reply;
    std::string expected;
    bool logsNotFound;
  } rows[] = {
      {B::Targets(B::Info("page", "about:blank", "P") + "," + B::Info("iframe", kViewerUrl, "V1") + "," +
                  B::Info("iframe", kViewerUrl, "V2")),
       "V1", false},
      {B::Targets(B::Info("page", kViewerUrl, "P") + "," + B::Info("IFRAME", kViewerUrl, "X")), "", true},
      {B::Targets(B::Info("iframe", "x" + origin, "X") + ",7,\"s\""), "", true},
      {B::Targets(R"({"type":"iframe","url":")" + kViewerUrl + R"("})"), "", false},
      {R"({"id":{id},"result":{}})", "", false},
      {R"({"error":"timeout"})", "", false},
      {"not json", "", false},
  };
  for (const auto& row : rows) {
    ScriptedBrowser browser;
    browser.replies.push_back(row.reply);
    PdfViewer viewer(browser.Channel());
    conn_test::LogCapture log;
    EXPECT_EQ(viewer.FindPdfViewerTargetId(), row.expected) << row.reply;
    EXPECT_EQ(browser.sent.at(0), R"({"id":101,"method":"Target.getTargets"})");
    EXPECT_EQ(browser.budgets.at(0), 10000);
    EXPECT_EQ(log.Has("FindPdfViewerTargetId: not found"), row.logsNotFound) << row.reply;
  }
}

TEST(FindPdfViewerTargetId, HitWithoutTargetIdIsLoggedAndAttachGivesUp) {
  ScriptedBrowser browser;
  browser.replies.push_back(ScriptedBrowser::Targets(R"({"type":"iframe","url":")" + kViewerUrl + R"("})"));
  PdfViewer viewer(browser.Channel());
  conn_test::LogCapture log;
  EXPECT_EQ(viewer.AttachPdfViewerTarget(), "");
  // Two spaces follow the equals sign because the id between them is empty.
  EXPECT_TRUE(log.Has("FindPdfViewerTargetId hit =  url=" + kViewerUrl));
  EXPECT_TRUE(log.Has("AttachPdfViewerTarget: targetId not found"));
  EXPECT_EQ(browser.sent.size(), 1u);
}

TEST(AttachPdfViewerTarget, AttachesFlatAndReadsTheSessionId) {
  ScriptedBrowser browser;
  // The id is V"1 once parsed, so it must be escaped again in the attach command.
  browser.replies.push_back(ScriptedBrowser::Targets(ScriptedBrowser::Info("iframe", kViewerUrl, R"(V\"1)")));
  browser.replies.push_back(R"({"id":{id},"result":{"sessionId":"S1"}})");
  browser.replies.push_back(ScriptedBrowser::Targets(ScriptedBrowser::Info("iframe", kViewerUrl, "V1")));
  // A protocol error has no sessionId, and the attach then answers an empty string rather than the
  // earlier S1.
  browser.replies.push_back(R"({"id":{id},"error":{"code":-32602,"message":"No target"}})");
  PdfViewer viewer(browser.Channel());
  conn_test::LogCapture log;
  EXPECT_EQ(viewer.AttachPdfViewerTarget(), "S1");
  EXPECT_EQ(browser.sent.at(1),
            R"({"id":102,"method":"Target.attachToTarget","params":{"targetId":"V\"1","flatten":true}})");
  EXPECT_TRUE(log.Has("AttachPdfViewerTarget sid = S1"));
  EXPECT_EQ(viewer.AttachPdfViewerTarget(), "");  // the target went away in between
}

// The deadline is checked before the first query, so a budget of 0 fails at once. The OpenPDF2
// timeout test relies on this to finish without waiting.
TEST(WaitForPdfViewerTarget, ZeroBudgetAsksNothing) {
  ScriptedBrowser browser;
  PdfViewer viewer(browser.Channel());
  conn_test::LogCapture log;
  EXPECT_FALSE(viewer.WaitForPdfViewerTarget(0));
  EXPECT_TRUE(browser.sent.empty());
  EXPECT_TRUE(log.Has("WaitForPdfViewerTarget timeout"));
}

// A list without a viewer and a query that timed out are both treated as "not yet". Three queries
// need two pauses of 300 ms, with none after the hit. The budget is large so that the clock cannot
// end the loop first.
TEST(WaitForPdfViewerTarget, PollsWithPausesUntilTheViewerIsListed) {
  ScriptedBrowser browser;
  browser.replies.push_back(ScriptedBrowser::Targets(ScriptedBrowser::Info("page", "file:///a.pdf", "P")));
  browser.replies.push_back(R"({"error":"timeout"})");
  browser.replies.push_back(ScriptedBrowser::Targets(ScriptedBrowser::Info("iframe", kViewerUrl, "V1")));
  PdfViewer viewer(browser.Channel());
  conn_test::LogCapture log;
  EXPECT_TRUE(viewer.WaitForPdfViewerTarget(60000));
  EXPECT_EQ(browser.sent.size(), 3u);
  EXPECT_EQ(browser.pauses, (std::vector<int>{300, 300}));
  EXPECT_TRUE(log.Has("WaitForPdfViewerTarget hit = V1"));
}

TEST(GetPDFText, UnwrapsTheEvaluationReply) {
  // The rows break the reply at different depths: no result, no object at the top, no inner
  // result, and a value that is absent or not an object. Each has its own error text, while a
  // failure reported by the script itself passes through unchanged.
  const struct {
    std::string evalReply;
    std::string expected;
  } rows[] = {
      {R"({"error":"timeout"})", R"({"ok":false,"error":"cdp result missing"})"},
      {R"({"id":{id},"error":{"code":-32000,"message":"gone"}})", R"({"ok":false,"error":"cdp result missing"})"},
      {"[1]", R"({"ok":false,"error":"invalid cdp json"})"},
      {R"({"id":{id},"result":{}})", R"({"ok":false,"error":"eval result missing"})"},
      {R"({"id":{id},"result":{"result":{"type":"string","value":"x"}}})",
       R"({"ok":false,"error":"eval value missing"})"},
      {R"({"id":{id},"result":{"result":{"type":"object"}}})", R"({"ok":false,"error":"eval value missing"})"},
      {ScriptedBrowser::Evaluated(R"({"ok":false,"error":"pdf-viewer not found"})"),
       R"({"ok":false,"error":"pdf-viewer not found"})"},
      // Numbers as received, "/" escaped, non-ASCII and controls as \u, order kept.
      {ScriptedBrowser::Evaluated("{\"ok\":true,\"textLen\":9,\"text\":\"a/b\\n\xE6\x97\xA5\xF0\x9F\x98\x80\\u0001\","
                                  "\"replyType\":\"getSelectedTextReply\",\"messageId\":\"m_1\",\"n\":[1.50,-0,null,{}]}"),
       "{\"ok\":true,\"textLen\":9,\"text\":\"a\\/b\\n\\u65E5\\uD83D\\uDE00\\u0001\","
       "\"replyType\":\"getSelectedTextReply\",\"messageId\":\"m_1\",\"n\":[1.50,-0,null,{}]}"},
  };
  for (const auto& row : rows) {
    ScriptedBrowser browser;
    browser.ViewerWithText("0");
    // Replaces the evaluation reply just queued; the target list and attach replies before it
    // stay.
    browser.replies.back() = row.evalReply;
    PdfViewer viewer(browser.Channel());
    // In the last row the emoji becomes the surrogate pair D83D DE00. Its textLen of 9 is passed
    // on as received, although the text has 8 UTF-16 units, so the length is not recomputed.
    EXPECT_EQ(viewer.GetPDFText(), row.expected) << row.evalReply;
    ASSERT_EQ(browser.sent.size(), 3u);
    EXPECT_NE(browser.sent[2].find(R"("sessionId":"S1","method":"Runtime.evaluate")"), std::string::npos);
    EXPECT_EQ(browser.budgets[2], 15000);
  }
}

TEST(GetPDFText, NoViewerMeansAttachFailed) {
  ScriptedBrowser browser;
  browser.replies.push_back(ScriptedBrowser::Targets(""));
  PdfViewer viewer(browser.Channel());
  EXPECT_EQ(viewer.GetPDFText(), R"({"ok":false,"error":"attach failed"})");
}

// LF, CR LF and a lone CR each become one CR LF, and the last line gets one too. The answered 17
// is the viewer's own figure: the text has 16 UTF-16 units and the file 22 bytes.
TEST(SavePDFText, WritesCrLfLinesAndAnswersTheViewersLength) {
  TempDir dir;
  const std::string path = dir.File("out.txt");
  ScriptedBrowser browser;
  browser.ViewerWithText(
      R"({"ok":true,"textLen":17,"text":"one\ntwo\r\nthree\r\u65E5","replyType":"t","messageId":"1"})");
  PdfViewer viewer(browser.Channel());
  EXPECT_EQ(viewer.SavePDFText(path), R"({"ok":true,"path":")" + path + R"(","textLen":17})");
  EXPECT_EQ(ReadAll(path), "one\r\ntwo\r\nthree\r\n\xE6\x97\xA5\r\n");
}

// The target may be opened only after the text has been read and accepted, or a failed read would
// empty an existing file. The script's own error, such as "plugin not found", is replaced by a
// general one with the path. The last row fails at the file itself, as its folder does not exist.
TEST(SavePDFText, FailuresLeaveTheFileAlone) {
  TempDir dir;
  const std::string path = dir.File("keep.txt");
  const std::string missingFolder = dir.File("no/such/out.txt");
  const struct {
    std::string target;
    std::string value;  // the script's answer
    std::string expected;
  } rows[] = {
      {path, R"({"ok":false,"textLen":0,"text":"","replyType":"","messageId":""})",
       R"({"ok":false,"error":"GetPDFText failed","path":")" + path + R"("})"},
      {path, R"({"ok":false,"error":"plugin not found"})",
       R"({"ok":false,"error":"GetPDFText failed","path":")" + path + R"("})"},
      {path, R"(["ok",true])", R"({"ok":false,"error":"invalid GetPDFText json"})"},
      {missingFolder, R"({"ok":true,"textLen":1,"text":"x"})",
       R"({"ok":false,"error":"Cannot create file \")" + missingFolder + R"(\".","path":")" + missingFolder +
           R"("})"},
  };
  for (const auto& row : rows) {
    { std::ofstream(path, std::ios::binary) << "old"; }
    ScriptedBrowser browser;
    browser.ViewerWithText(row.value);
    PdfViewer viewer(browser.Channel());
    EXPECT_EQ(viewer.SavePDFText(row.target), row.expected) << row.value;
    EXPECT_EQ(ReadAll(path), "old");
  }
}

TEST(SavePDFText, MissingTextLenCountsAsZeroAndEmptyPathSendsNothing) {
  TempDir dir;
  ScriptedBrowser browser;
  // "ok" is accepted as a string in capitals, and the missing textLen is answered as 0 although
  // the text has one character.
  browser.ViewerWithText(R"({"ok":"TRUE","text":"a"})");
  PdfViewer viewer(browser.Channel());
  EXPECT_EQ(viewer.SavePDFText(dir.File("a.txt")), R"({"ok":true,"path":")" + dir.File("a.txt") + R"(","textLen":0})");
  // Cleared so that the check below covers the empty-path call alone.
  browser.sent.clear();
  EXPECT_EQ(viewer.SavePDFText(""), R"({"ok":false,"error":"empty path"})");
  EXPECT_TRUE(browser.sent.empty());
}

TEST(OpenPDF, ChecksArgumentsInOrderAndIgnoresTheNavigationReply) {
  ScriptedBrowser browser;
  PdfViewer viewer(browser.Channel());
  // Later arguments are left empty as well, so each error shows which check comes first: the paths
  // in order, then the session.
  EXPECT_EQ(viewer.OpenPDF("", ""), R"({"ok":false,"error":"empty path"})");
  EXPECT_EQ(viewer.OpenPDF("a.pdf", ""), R"({"ok":false,"error":"empty sessionId"})");
  EXPECT_EQ(viewer.OpenPDF2("", "", ""), R"({"ok":false,"error":"empty path1"})");
  EXPECT_EQ(viewer.OpenPDF2("a", "", ""), R"({"ok":false,"error":"empty path2"})");
  EXPECT_EQ(viewer.PDFtoText("a", "b", ""), R"({"ok":false,"error":"empty sessionId"})");
  EXPECT_TRUE(browser.sent.empty());

  conn_test::LogCapture log;
  // "ok" means that the navigation was sent, not that the document loaded.
  EXPECT_EQ(viewer.OpenPDF(R"(C:\d\a.pdf)", "S1"),
            R"({"ok":true,"url":"file:///C:/d/a.pdf","sessionId":"S1"})");  // the reply timed out
  // The id is still 101, so the refused calls above drew none.
  EXPECT_EQ(browser.sent.at(0),
            R"({"id":101,"sessionId":"S1","method":"Page.navigate","params":{"url":"file:///C:/d/a.pdf"}})");
  EXPECT_EQ(browser.budgets.at(0), 10000);
  EXPECT_TRUE(log.Has(R"(OpenPDF res = {"error":"timeout"})"));
}

TEST(OpenPDF2, NoViewerAnswersTheTimeoutWithTheUrl) {
  ScriptedBrowser browser;
  browser.replies.push_back(R"({"id":{id},"result":{"frameId":"F"}})");
  PdfViewer viewer(browser.Channel());
  // Ends the wait before its first query.
  viewer.ViewerWaitMs = 0;
  conn_test::LogCapture log;
  EXPECT_EQ(viewer.PDFtoText("/x/a.pdf", "/x/a.txt", "S1"),
            R"({"ok":false,"error":"pdf viewer target timeout","url":"file:///x/a.pdf"})");
  // The log lines carry the name of the method called, PDFtoText, though OpenPDF2 answers in the
  // same way.
  EXPECT_TRUE(log.HasPrefix("PDFtoText req = "));
  EXPECT_TRUE(log.HasPrefix("PDFtoText navigate res = "));
}

// A viewer from the previous document can stay listed after the navigation, and reading it would
// save the wrong text. OLD is noted first, so the listing with OLD alone leads to a pause of 300
// ms, and the next one yields NEW although OLD comes before it. The six commands are list,
// navigate, list, list, attach and evaluate.
TEST(OpenPDF2, ReadsOnlyAViewerThatWasNotListedBeforeTheNavigation) {
  TempDir dir;
  using B = ScriptedBrowser;
  ScriptedBrowser browser;
  browser.replies.push_back(B::Targets(B::Info("iframe", kViewerUrl, "OLD")));
  browser.replies.push_back(R"({"id":{id},"result":{"frameId":"F"}})");
  browser.replies.push_back(B::Targets(B::Info("iframe", kViewerUrl, "OLD")));
  browser.replies.push_back(B::Targets(B::Info("iframe", kViewerUrl, "OLD") + "," + B::Info("iframe", kViewerUrl, "NEW")));
  browser.replies.push_back(R"({"id":{id},"result":{"sessionId":"S2"}})");
  browser.replies.push_back(B::Evaluated(R"({"ok":true,"textLen":3,"text":"new"})"));
  PdfViewer viewer(browser.Channel());
  const std::string out = dir.File("new.txt");
  EXPECT_EQ(viewer.OpenPDF2("/d/new.pdf", out, "S1"), R"({"ok":true,"path":")" + out + R"(","textLen":3})");
  ASSERT_EQ(browser.sent.size(), 6u);
  // Index 4 is the attach command, where the choice between OLD and NEW shows.
  EXPECT_NE(browser.sent[4].find(R"("targetId":"NEW")"), std::string::npos) << browser.sent[4];
  EXPECT_EQ(browser.pauses, std::vector<int>{300});
  EXPECT_EQ(ReadAll(out), "new\r\n");
}

}  // namespace
}  // namespace pdftext
