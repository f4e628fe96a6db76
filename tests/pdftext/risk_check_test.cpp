// The risk check's chat request, worker and command against a fake chat
// service on loopback.
#include "pdftext/risk_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/json.h"
#include "core/memo.h"
#include "core/token_store.h"
#include "platform/https_client.h"
#include "platform/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/fake_chat_server.h"

namespace pdftext {
namespace {

namespace fs = std::filesystem;
using test_support::ChatReply;
using test_support::FakeChatServer;

// The prefix ends with its own CR LF, so the HTTP status line starts a new line in the answer. The
// chat call's answer and the output file carry this prefix, while the worker's JSON error leaves
// it out.
const std::string kErrorPrefix = "ChatGPT API 処理でエラーが発生しました。\r\n";

// Reads in binary so that byte order marks and CR LF pairs are compared byte for byte. A file that
// cannot be opened reads as an empty string, so a check for existence has to be made separately.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line runs. An existing file is cut to nothing first.
void WriteAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The main window's share, with a fresh folder as the current directory.
class RiskCheckTest : public testing::Test {
 protected:
  // mkdtemp replaces the X's in place, which is why the pattern is a writable string. The current
  // directory is saved before the change, and the move matters because the worker looks for a
  // relative prompt1.txt there.
  RiskCheckTest() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-risk-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    savedCwd = fs::current_path();
    fs::current_path(dir);
  }
  // Leaves the folder before deleting it and puts the current directory back, since that is shared
  // by the whole process and later tests depend on it.
  ~RiskCheckTest() override {
    fs::current_path(savedCwd);
    fs::remove_all(dir);
  }
  // The context is built anew for each call, so a test may change apiKey or chatModel between two
  // calls. The header flag and the tokens are written through it and can be read from the fixture
  // afterwards. The log folder is only named here, not made.
  core::ChatClientContext Form() {
    return core::ChatClientContext{client, apiKey, chatModel, chatHeadersSet, tokens, (dir / "log_chatgpt").string()};
  }
  std::string Call(const std::string& prompt, const std::string& text) {
    return CallChatGPTForRiskCheck(Form(), prompt, text);
  }
  std::vector<fs::path> ChatLogs() const {
    std::vector<fs::path> files;
    // directory_iterator throws on a missing folder, and calls that get no answer leave none
    // behind, so absence counts as no logs.
    if (fs::exists(dir / "log_chatgpt")) {
      for (const auto& entry : fs::directory_iterator(dir / "log_chatgpt")) files.push_back(entry.path());
    }
    return files;
  }

  fs::path dir;
  fs::path savedCwd;
  FakeChatServer chat;
  platform::HttpsClient client;
  std::string apiKey = "sk-test";
  std::string chatModel = "model-x";
  // Stays 0 until a call gets as far as setting the client's headers, then becomes 1 and keeps
  // later calls from setting them again.
  int chatHeadersSet = 0;
  core::TokenStore tokens;
  conn_test::LogCapture log;
};

// Lengths are counted in UTF-16 code units, not bytes: a kana takes three bytes in UTF-8 but one
// unit here. A change to either text has to change its number too.
TEST(RiskCheckTexts, InstructionAndClosingHaveTheirLengths) {
  EXPECT_EQ(platform::Utf16Length(kRiskCheckInstruction), 262u);
  EXPECT_EQ(platform::Utf16Length(kRiskCheckClosing), 44u);
}

// Each row blanks one input and leaves the other two filled, so the answer shows which check
// spoke. Control characters count as blank along with spaces and line ends, as the \x01 in the
// second row shows.
TEST_F(RiskCheckTest, BlankInputsAnswerFixedTextsAndSendNothing) {
  const struct {
    std::string prompt, text, key, expected;
  } rows[] = {
      {" \t\r\n", "text", "k", "プロンプトが空です。"},
      {"p", "\r\n \x01", "k", "チェック対象テキストが空です。"},
      {"p", "text", "  ", "ChatGPT APIキーが設定されていません。"},
  };
  for (const auto& row : rows) {
    log.Clear();
    apiKey = row.key;
    EXPECT_EQ(Call(row.prompt, row.text), row.expected);
    // The whole log is compared, so a refusal must come after the Start line and before a request
    // length is logged.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"CallChatGPTForRiskCheck:Start"});
  }
  EXPECT_TRUE(chat.Requests().empty());
  // A refused call must leave the headers unset, or a blank key would stay in them for later
  // calls.
  EXPECT_EQ(chatHeadersSet, 0);
  EXPECT_TRUE(client.CustomHeaders().empty());
}

// Follows one good call through the request body, the headers, both tokens, the chat log and the
// log lines.
TEST_F(RiskCheckTest, WellFormedReplyGivesTheContentTokensAndChatLog) {
  // ChatReply takes the content as JSON source, so the \n and \" in this raw string are JSON
  // escapes and come out as a line feed and quotes in the answer.
  const std::string reply = ChatReply(R"("確認候補:\n1. \"最高\"")");
  chat.Answer(200, reply);
  // A model name with blanks around it is sent as it stands; only a wholly blank one gives way to
  // the default. The prompt below likewise keeps its leading space and its line end.
  chatModel = " m ";
  const std::string prompt = " 法務\tprompt\r\n";
  EXPECT_EQ(Call(prompt, "本文 \"x\"\\"), "確認候補:\n1. \"最高\"");

  const auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string user = std::string(kRiskCheckInstruction) + "本文 \"x\"\\" + kRiskCheckClosing;
  // The body is compared as text, so the order of the keys and the spelling 0.2 are part of what
  // is checked, not just the parsed values.
  const std::string body = R"({"model":" m ","messages":[{"role":"system","content":)" + core::QuoteJson(prompt) +
                           R"(},{"role":"user","content":)" + core::QuoteJson(user) + R"(}],"temperature":0.2})";
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].get_header_value("Accept"), "application/json");
  EXPECT_EQ(requests[0].get_header_value("User-Agent"), "Wrightdesk");
  EXPECT_EQ(requests[0].get_header_value("Authorization"), "Bearer sk-test");

  // One token holds the extracted content and the other the whole reply as received.
  EXPECT_EQ(tokens.GetTokenValue("tok_ChatGPT_Response_content"), "確認候補:\n1. \"最高\"");
  EXPECT_EQ(tokens.GetTokenValue("tok_ChatGPT_Response"), reply);
  const auto logs = ChatLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].filename().string().starts_with("RiskCheck_ChatGPT_"));
  EXPECT_EQ(ReadAll(logs[0]), reply + "\r\n");
  // Both logged lengths are UTF-16 units, so they differ from size() as soon as the text holds
  // Japanese characters.
  EXPECT_TRUE(log.Has("CallChatGPTForRiskCheck: request length=" + std::to_string(platform::Utf16Length(body))));
  EXPECT_TRUE(log.Has("CallChatGPTForRiskCheck: response length=" + std::to_string(platform::Utf16Length(reply))));
}

// Scalars keep the spelling they have in the reply, so 12.50 does not turn into 12.5 and null
// becomes the word "null". An object or array gives an empty answer, which differs from missing
// content, where the raw reply comes back.
TEST_F(RiskCheckTest, ContentIsTakenInItsTextForm) {
  const struct {
    const char* content;
    const char* answer;
  } rows[] = {{"null", "null"}, {"12.50", "12.50"}, {"true", "true"}, {"{\"a\":1}", ""}, {"[1]", ""}};
  for (const auto& row : rows) {
    chat.Answer(200, ChatReply(row.content));
    EXPECT_EQ(Call("p", "t"), row.answer) << row.content;
    EXPECT_EQ(tokens.GetTokenValue("tok_ChatGPT_Response_content"), row.answer);
  }
}

// The rows walk down the reply one level at a time: the JSON itself, choices, the first choice,
// its message, its content. Valid JSON is not enough at the top: an array, or a second object
// after the first, counts as a parse failure. Each level has its own log line, but the answer is
// the unchanged reply in every row.
TEST_F(RiskCheckTest, RepliesThatAreNoAnswerComeBackRaw) {
  const struct {
    std::string reply;
    const char* logLine;
  } rows[] = {
      {"", "CallChatGPTForRiskCheck: JSON parse failed"},
      {"[]", "CallChatGPTForRiskCheck: JSON parse failed"},
      {"<html>502</html>", "CallChatGPTForRiskCheck: JSON parse failed"},
      {R"({"a":1} {"b":2})", "CallChatGPTForRiskCheck: JSON parse failed"},
      {R"({"error":{"message":"quota"}})", "CallChatGPTForRiskCheck: choices empty"},
      {R"({"choices":[]})", "CallChatGPTForRiskCheck: choices empty"},
      {R"({"choices":{"0":1}})", "CallChatGPTForRiskCheck: choices empty"},
      {R"({"choices":["x"]})", "CallChatGPTForRiskCheck: first choice error"},
      {R"({"choices":[{"message":"x"}]})", "CallChatGPTForRiskCheck: message error"},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", "CallChatGPTForRiskCheck: content empty"},
  };
  for (const auto& row : rows) {
    // Several rows expect the same line, so the log is emptied to keep an earlier row from
    // satisfying a later one.
    log.Clear();
    chat.Answer(200, row.reply);
    EXPECT_EQ(Call("p", "t"), row.reply);
    EXPECT_TRUE(log.Has(row.logLine)) << row.reply;
    // size() can stand for the UTF-16 length here because these replies are plain ASCII.
    EXPECT_TRUE(log.Has("CallChatGPTForRiskCheck: response length=" + std::to_string(row.reply.size())));
  }
  // Tokens and chat log are written only once content has been found, so after all ten rows there
  // are still none.
  EXPECT_TRUE(tokens.Lines().empty());
  EXPECT_TRUE(ChatLogs().empty());
}

TEST_F(RiskCheckTest, ErrorStatusAndNoServiceGiveTheErrorText) {
  // The service's own message tells the user what to mend.
  chat.Answer(401, R"({"error":{"message":"bad key"}})");
  // The service's message follows the status line after a CR LF. The next reply has no JSON to
  // take a message from, so its answer ends with the status line.
  EXPECT_EQ(Call("p", "t"), kErrorPrefix + "HTTP/1.1 401 Unauthorized\r\nbad key");
  EXPECT_TRUE(log.Has("CallChatGPTForRiskCheck:Error Res={\"error\":{\"message\":\"bad key\"}}"));
  EXPECT_TRUE(log.Has("CallChatGPTForRiskCheck:Error HTTP/1.1 401 Unauthorized\r\nbad key"));
  EXPECT_TRUE(tokens.Lines().empty());

  chat.Answer(500, "<html>no JSON</html>");
  EXPECT_EQ(Call("p", "t"), kErrorPrefix + "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(tokens.Lines().empty());

  ::setenv("QUORVANE_CHAT_URL", "http://127.0.0.1:1", 1);
  const std::string answer = Call("p", "t");
  // The wording of a connection failure comes from the transport, so the test asks only for the
  // prefix and some text after it.
  EXPECT_TRUE(answer.starts_with(kErrorPrefix)) << answer;
  EXPECT_GT(answer.size(), kErrorPrefix.size());
}

// The limit counts UTF-16 units. The exact text has 30000 of them but 90000 bytes, so a limit in
// bytes would cut it at the 10000th character. At 30000 it passes whole and without the note; at
// 30001 the last character is dropped and the note goes in before the closing text.
TEST_F(RiskCheckTest, TextIsCutAt30000CodeUnitsWithTheNote) {
  chat.Answer(200, ChatReply("\"ok\""));
  std::string exact;
  for (int i = 0; i < 30000; ++i) exact += "あ";
  const std::string longer = exact + "い";
  Call("p", exact);
  Call("p", longer);
  const auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // messages[0] is the system prompt and messages[1] the user message, which holds the
  // instruction, the text and the closing.
  const auto userContent = [](const httplib::Request& request) {
    const auto body = core::ParseJson(request.body);
    return core::GetJsonStr(&(*body)["messages"][1], "content");
  };
  EXPECT_EQ(userContent(requests[0]), std::string(kRiskCheckInstruction) + exact + kRiskCheckClosing);
  EXPECT_EQ(userContent(requests[1]),
            std::string(kRiskCheckInstruction) + exact + kRiskCheckTruncationNote + kRiskCheckClosing);
}

// The client keeps its headers between calls and the flag stops them from being set twice. The
// second call therefore still sends the first key, and a new key has no effect while the flag is
// 1.
TEST_F(RiskCheckTest, HeadersOfTheFirstCallStayForTheRun) {
  chat.Answer(200, ChatReply("\"a\""));
  chatModel = "  ";
  Call("p", "t");
  apiKey = "sk-other";
  Call("p", "t");
  const auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // A count of one shows that the second call did not append another Authorization header beside
    // the first.
    EXPECT_EQ(request.get_header_value_count("Authorization"), 1u);
    EXPECT_EQ(request.get_header_value("Authorization"), "Bearer sk-test");
    EXPECT_TRUE(request.body.starts_with(R"({"model":"gpt-4o-mini",)")) << request.body;
  }
  EXPECT_EQ(chatHeadersSet, 1);
}

TEST_F(RiskCheckTest, ChatLogThatCannotBeWrittenLosesTheAnswerButKeepsTheTokens) {
  // A plain file under the folder's name makes it impossible to create the log folder or a file
  // inside it.
  WriteAll(dir / "log_chatgpt", "a file where the folder should be");
  chat.Answer(200, ChatReply("\"answer\""));
  const std::string result = Call("p", "t");
  EXPECT_TRUE(result.starts_with(kErrorPrefix)) << result;
  // The tokens are stored before the chat log is written, so the content survives there although
  // the call returns the error text.
  EXPECT_EQ(tokens.GetTokenValue("tok_ChatGPT_Response_content"), "answer");
}

// The worker.

TEST_F(RiskCheckTest, WorkerChecksItsArgumentsBeforeReading) {
  WriteAll(dir / "in.txt", "page text");
  WriteAll(dir / "blank.txt", " \r\n\t\r\n");
  WriteAll(dir / "p.txt", "prompt");
  fs::create_directory(dir / "folder");
  core::Memo memo2;
  const struct {
    std::string path1, path2, prompt, expected;
  } rows[] = {
      {"", "", "", R"({"ok":false,"error":"empty path1"})"},
      {"in.txt", "", "", R"({"ok":false,"error":"empty path2"})"},
      {"missing.txt", "out.txt", "p.txt", R"({"ok":false,"error":"input file not found","path1":"missing.txt"})"},
      {"folder", "out.txt", "p.txt", R"({"ok":false,"error":"input file not found","path1":"folder"})"},
      {"in.txt", "out.txt", "", R"({"ok":false,"error":"prompt file not found","prompt":"prompt1.txt"})"},
      {"blank.txt", "out.txt", "p.txt", R"({"ok":false,"error":"empty input text"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RiskCheckFile(Form(), memo2, row.path1, row.path2, row.prompt), row.expected) << row.path1;
  }
  // Checked after all six rows: a rejected argument sends nothing, makes no output file and leaves
  // the memo alone.
  EXPECT_TRUE(chat.Requests().empty());
  EXPECT_FALSE(fs::exists(dir / "out.txt"));
  EXPECT_TRUE(memo2.Lines().empty());
}

TEST_F(RiskCheckTest, WorkerWritesTheAnswerAndShowsItInTheMemo) {
  WriteAll(dir / "in.txt", "\xEF\xBB\xBFline 1\nline 2");
  WriteAll(dir / "prompt1.txt", "You check.\n");
  WriteAll(dir / "out.txt", "an older, longer result that must go");
  chat.Answer(200, ChatReply(R"("a\nb\rc\r\nd")"));
  core::Memo memo2;
  memo2.Add("old");
  EXPECT_EQ(RiskCheckFile(Form(), memo2, "in.txt", "out.txt", ""),
            R"({"ok":true,"path2":"out.txt","message":"risk check completed"})");
  // The answer goes to the file behind a byte order mark with its mixed line ends untouched. The
  // literal is split because the following "a" would otherwise be read as part of the hex escape.
  EXPECT_EQ(ReadAll(dir / "out.txt"), "\xEF\xBB\xBF" "a\nb\rc\r\nd");
  // LF, CR and CR LF each end one memo line, and the earlier "old" line is replaced.
  EXPECT_EQ(memo2.Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(MemoText("a\nb\rc\r\nd\n"), "a\r\nb\r\nc\r\nd\r\n");

  const auto requests = chat.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = core::ParseJson(requests[0].body);
  EXPECT_EQ(core::GetJsonStr(&(*body)["messages"][0], "content"), "You check.\r\n");
  EXPECT_EQ(core::GetJsonStr(&(*body)["messages"][1], "content"),
            std::string(kRiskCheckInstruction) + "line 1\r\nline 2\r\n" + kRiskCheckClosing);
}

TEST_F(RiskCheckTest, WorkerWritesChatFailuresAndAnswersThemAsFailures) {
  WriteAll(dir / "in.txt", "text");
  WriteAll(dir / "empty_prompt.txt", "");
  WriteAll(dir / "p.txt", "prompt");
  core::Memo memo2;
  // An empty prompt file exists, so it passes the worker's own check and is refused by the chat
  // call. Unlike a missing prompt file, it therefore leaves the refusal in the output file.
  EXPECT_EQ(RiskCheckFile(Form(), memo2, "in.txt", "out.txt", "empty_prompt.txt"),
            R"({"ok":false,"error":"プロンプトが空です。","path2":"out.txt"})");
  EXPECT_EQ(ReadAll(dir / "out.txt"), "\xEF\xBB\xBFプロンプトが空です。");

  chat.Answer(401, R"({"error":{"message":"Incorrect API key provided"}})");
  // The JSON error drops the general first line and starts at the HTTP status, while the output
  // file below keeps the full text.
  EXPECT_EQ(RiskCheckFile(Form(), memo2, "in.txt", "out.txt", "p.txt"),
            R"({"ok":false,"error":"HTTP/1.1 401 Unauthorized\r\nIncorrect API key provided","path2":"out.txt"})");
  EXPECT_EQ(ReadAll(dir / "out.txt"), "\xEF\xBB\xBF" + kErrorPrefix + "HTTP/1.1 401 Unauthorized\r\nIncorrect API key provided");
}

TEST_F(RiskCheckTest, WorkerThatCannotWriteAnswersTheErrorAndKeepsTheMemo) {
  WriteAll(dir / "in.txt", "text");
  WriteAll(dir / "p.txt", "prompt");
  chat.Answer(200, ChatReply("\"a\""));
  core::Memo memo2;
  memo2.Add("old");
  // The folder "no" does not exist and is not made, so creating the output file fails.
  const std::string target = (dir / "no" / "out.txt").string();
  EXPECT_EQ(RiskCheckFile(Form(), memo2, "in.txt", target, "p.txt"),
            R"({"ok":false,"error":"Cannot create file \")" + target + R"(\"."})");
  // The memo is filled only after the file has been written, so a failed write leaves the old
  // line. By then the request has already gone out, as the count of one shows.
  EXPECT_EQ(memo2.Lines(), std::vector<std::string>{"old"});
  EXPECT_EQ(chat.Requests().size(), 1u);
}

// The command.

struct CommandWindow {
  // The directory has to end in a slash, because the command puts file names straight after it.
  explicit CommandWindow(std::string outputDir) : OutputDir(std::move(outputDir)) {}
  // The returned window works on this object's fields and its callbacks capture this, so the
  // object must stay in place while the command runs. Each callback records its call, which lets a
  // test check the order and number of calls afterwards.
  RiskCheckWindow Window() {
    return RiskCheckWindow{
        OutputDir, Busy, Memo10, ProgressBar1, BtnRecv1Enabled,
        [this](const std::string& p1, const std::string& p2, const std::string& prompt) {
          workerCalls.push_back({p1, p2, prompt});
          return Worker ? Worker(p1, p2, prompt) : std::string();
        },
        [this](const std::string& text) { messages.push_back(text); },
        [this](const std::string& text) {
          confirms.push_back(text);
          return Answer;
        },
        [this](bool on) { hourglass.push_back(on); },
        [this] { progressSeen.push_back(ProgressBar1); },
        [this] { ++advances; }};
  }

  std::string OutputDir;
  // Starts as true, as if a runner had claimed it, so a test can see the command release it.
  // ProgressBar1 starts at 55 for the same reason: a 0 afterwards must come from the command.
  bool Busy = true;
  core::Memo Memo10;
  int ProgressBar1 = 55;
  bool BtnRecv1Enabled = true;
  bool Answer = true;
  std::function<std::string(const std::string&, const std::string&, const std::string&)> Worker;
  std::vector<std::vector<std::string>> workerCalls;
  std::vector<std::string> messages, confirms;
  std::vector<bool> hourglass;
  // Holds the bar's value at each refresh; a change without a refresh does not appear here.
  std::vector<int> progressSeen;
  int advances = 0;
};

// A missing text.txt ends the command before the question is asked, yet Busy is still cleared and
// the runner advanced once.
TEST_F(RiskCheckTest, CommandWithoutPageTextAsksForAPageAndReleasesTheRunner) {
  fs::create_directory(dir / "output");
  CommandWindow window((dir / "output").string() + "/");
  BtnRecv1Click(window.Window());
  EXPECT_EQ(window.messages, std::vector<std::string>{kOpenPageFirstMessage});
  EXPECT_TRUE(window.confirms.empty());
  EXPECT_FALSE(window.Busy);
  EXPECT_EQ(window.advances, 1);
  EXPECT_EQ(window.ProgressBar1, 0);
}

TEST_F(RiskCheckTest, DeclinedCommandTouchesNoFile) {
  fs::create_directory(dir / "output");
  WriteAll(dir / "output" / "text.txt", "page");
  CommandWindow window((dir / "output").string() + "/");
  window.Answer = false;
  BtnRecv1Click(window.Window());
  EXPECT_EQ(window.confirms, std::vector<std::string>{"リスクチェックを実行します。\nよろしいですか？"});
  EXPECT_TRUE(window.workerCalls.empty());
  // The page text is still the only entry, so the dated copy is made only after the user has
  // agreed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "output"), fs::directory_iterator()), 1);
  EXPECT_FALSE(window.Busy);
  EXPECT_EQ(window.advances, 1);
}

TEST_F(RiskCheckTest, ConfirmedCommandKeepsACopyWritesTheResultAndDeletesThePageText) {
  fs::create_directory(dir / "output");
  const std::string pageText = "\xEF\xBB\xBF" "広告文\r\n最高の品質\r\n";
  WriteAll(dir / "output" / "text.txt", pageText);
  WriteAll(dir / "prompt1.txt", "prompt");
  chat.Answer(200, ChatReply("\"修正検討: 最高\""));
  core::Memo memo2;
  CommandWindow window((dir / "output").string() + "/");
  // Runs the real worker, so this test covers the way from the button through the chat call to the
  // files.
  window.Worker = [&](const std::string& p1, const std::string& p2, const std::string& prompt) {
    return RiskCheckFile(Form(), memo2, p1, p2, prompt);
  };
  BtnRecv1Click(window.Window());

  ASSERT_EQ(window.workerCalls.size(), 1u);
  EXPECT_EQ(window.workerCalls[0][0], window.OutputDir + "text.txt");
  // The prompt goes to the worker as a bare name and is found through the current directory, not
  // the output folder.
  EXPECT_EQ(window.workerCalls[0][2], "prompt1.txt");
  fs::path copy, result;
  for (const auto& entry : fs::directory_iterator(dir / "output")) {
    const std::string name = entry.path().filename().string();
    // The underscore keeps text.txt itself from matching, and the order in which the directory
    // lists its entries does not matter.
    if (name.starts_with("text_")) copy = entry.path();
    if (name.starts_with("result_")) result = entry.path();
  }
  EXPECT_EQ(copy.filename().string().size(), std::string("text_.txt").size() + 17);
  EXPECT_EQ(ReadAll(copy), pageText);
  EXPECT_EQ(result.string(), window.workerCalls[0][1]);
  // Skips "result_" (7 characters) and "text_" (5) to compare the 17 characters after each. They
  // have a fixed width, so comparing them as text shows that the result's name is not earlier than
  // the copy's.
  EXPECT_GE(result.filename().string().substr(7, 17), copy.filename().string().substr(5, 17));
  EXPECT_EQ(ReadAll(result), "\xEF\xBB\xBF修正検討: 最高");
  EXPECT_FALSE(fs::exists(dir / "output" / "text.txt"));
  EXPECT_EQ(memo2.Lines(), std::vector<std::string>{"修正検討: 最高"});

  EXPECT_EQ(window.Memo10.Lines(),
            (std::vector<std::string>{"ChatGPT準備", "リスクチェックを実行中", "リスクチェック完了"}));
  // The bar goes back to 0 after the last refresh, which is why the list ends at 100 while the
  // field reads 0 below.
  EXPECT_EQ(window.progressSeen, (std::vector<int>{0, 10, 30, 100}));
  EXPECT_EQ(window.messages, std::vector<std::string>{kRiskCheckDoneMessage});
  EXPECT_EQ(window.hourglass, (std::vector<bool>{true, false}));
  EXPECT_EQ(window.ProgressBar1, 0);
  EXPECT_TRUE(window.BtnRecv1Enabled);
  EXPECT_FALSE(window.Busy);
  EXPECT_EQ(window.advances, 1);
}

// A failed check is said in the box, the memo and the log, never as 完了:
// a refused key with the service's words, a prompt file missing from the
// current folder with the path looked at.
TEST_F(RiskCheckTest, CommandSaysWhyTheCheckFailed) {
  // The command passes a bare prompt1.txt, but the message must name the full path that was looked
  // at.
  const std::string missingPrompt = (dir / "prompt1.txt").string();
  const struct {
    const char* what;
    bool promptPresent;
    std::string reason;
  } cases[] = {
      {"a refused key", true, "HTTP/1.1 401 Unauthorized\r\nIncorrect API key provided"},
      {"no prompt file", false, "prompt file not found: " + missingPrompt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(dir / "output");
    WriteAll(dir / "output" / "text.txt", "広告文");
    if (c.promptPresent) {
      WriteAll(dir / "prompt1.txt", "prompt");
    } else {
      fs::remove(dir / "prompt1.txt");
    }
    chat.Answer(401, R"({"error":{"message":"Incorrect API key provided"}})");
    // The server lives through both cases, so requests are counted as a difference: one for the
    // refused key, none for the missing prompt.
    const std::size_t requestsBefore = chat.Requests().size();
    core::Memo memo2;
    CommandWindow window((dir / "output").string() + "/");
    window.Worker = [&](const std::string& p1, const std::string& p2, const std::string& prompt) {
      return RiskCheckFile(Form(), memo2, p1, p2, prompt);
    };
    BtnRecv1Click(window.Window());

    // The box puts a blank line between the general message and the reason; the memo keeps both on
    // one line with a space.
    EXPECT_EQ(window.messages, std::vector<std::string>{std::string(kRiskCheckFailedMessage) + "\n\n" + c.reason});
    EXPECT_EQ(window.Memo10.Lines().back(), std::string(kRiskCheckFailedMessage) + " " + c.reason);
    EXPECT_TRUE(log.Has("BtnRecv1Click: risk check failed - " + c.reason));
    EXPECT_EQ(chat.Requests().size() - requestsBefore, c.promptPresent ? 1u : 0u);
    EXPECT_FALSE(window.Busy);
    EXPECT_EQ(window.advances, 1);
  }
  EXPECT_TRUE(log.Has("RiskCheckFile: prompt file not found: " + missingPrompt));
}

TEST_F(RiskCheckTest, FailedCopyStillReleasesTheRunnerAndRaises) {
  fs::create_directory(dir / "output");
  ASSERT_EQ(::mkfifo((dir / "output" / "text.txt").c_str(), 0600), 0);  // exists, but cannot be copied
  CommandWindow window((dir / "output").string() + "/");
  // The FIFO passes the check for existence, but the copy accepts only regular files and throws.
  // The exception reaches the caller, and the button, bar, hourglass and Busy are restored on the
  // way out.
  EXPECT_THROW(BtnRecv1Click(window.Window()), fs::filesystem_error);
  EXPECT_TRUE(window.workerCalls.empty());
  EXPECT_TRUE(fs::exists(dir / "output" / "text.txt"));
  EXPECT_FALSE(window.Busy);
  EXPECT_EQ(window.advances, 1);
  EXPECT_TRUE(window.BtnRecv1Enabled);
  EXPECT_EQ(window.ProgressBar1, 0);
  EXPECT_EQ(window.hourglass, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace pdftext
