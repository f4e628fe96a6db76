// The PDF-text operations against a real headless Chromium and its built-in
// PDF viewer, on PDF files written by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/json.h"
#include "pdftext/pdf_viewer.h"
#include "platform/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/minimal_pdf.h"
#include "tests/cdp/wired_client.h"
#include "tests/support/devtools_page.h"
#include "tests/support/headless_chromium.h"

namespace pdftext {
namespace {

namespace fs = std::filesystem;

// Drives PdfViewer through live DevTools sessions of one headless browser, started on first use
// and shared by the tests. For each test the fixture attaches to a new page and makes a temp
// folder, and on teardown it steers the page off any PDF, because viewers are found browser-wide
// by origin. The first tests write small PDFs and follow the text from navigation through the
// viewer target to the JSON envelope and the saved file. The last two run the viewer script in a
// plain page whose fake viewer element returns prepared reads.
test_support::HeadlessChromium& Browser() {
  static test_support::HeadlessChromium browser;
  return browser;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// WiredClient is a base, so client and loop exist before the viewer member takes its channel from
// them. The sessionId kept here is that of the page; the viewer inside it is a separate target
// with its own session.
class ChromiumPdfTest : public testing::Test, public cdp_test::WiredClient {
 protected:
  ChromiumPdfTest() : viewer(ChannelOf(client, loop)) {
    // mkdtemp fills in the X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "quorvane-pdf-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    client.Connection() = cdp::WS_Connect(Browser().BrowserWebSocketUrl());
    sessionId = test_support::AttachToNewPage(client.Connection(), client.Ids());
    client.StartCDPReader();
  }
  ~ChromiumPdfTest() override {
    // Leave no viewer behind for the next test to find.
    Navigate("about:blank");
    // The navigation reply does not prove that the old viewer target is gone, so its listing is
    // polled for up to 10 seconds. This comes before StopCDPReader because each poll is a command
    // that waits for a reply. A failed query also reads as empty and ends the wait.
    PumpUntil([this] { return viewer.FindPdfViewerTargetId().empty(); }, 10000);
    client.StopCDPReader();
    fs::remove_all(dir);
  }

  std::string WritePdf(const std::string& name, const std::vector<std::string>& lines) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << test_support::MinimalPdf(lines);
    return path.string();
  }
  void Navigate(const std::string& url) {
    const int id = client.NextMessageId();
    // QuoteJson adds the surrounding quotes itself, so the literals around it have none.
    client.SendAndWait(R"({"id":)" + std::to_string(id) + R"(,"sessionId":)" + core::QuoteJson(sessionId) +
                           R"(,"method":"Page.navigate","params":{"url":)" + core::QuoteJson(url) + "}}",
                       id, 10000);
  }
  // Runs the viewer script in the attached page and answers its value.
  std::string RunScript() {
    std::string value;
    WriteEvaluatedValue(viewer.CDP_Eval(sessionId, PdfViewerTextScript(), 20000), value);
    return value;
  }
  std::string Evaluate(const std::string& expression) {
    return test_support::EvaluatedValue(viewer.CDP_Eval(sessionId, expression, 10000));
  }

  PdfViewer viewer;
  fs::path dir;
  std::string sessionId;
  conn_test::LogCapture log;
};

// Lines joined by LF, as the viewer reports them: 24 + 1 + 22 = 47 characters, which is the
// textLen expected below. The saved file has 50 bytes, since both lines end in CR LF there.
const char kFirstText[] = "Quarterly report (draft)\nRevenue grew 12% in Q3";

TEST_F(ChromiumPdfTest, OpenPDF2ReadsTheViewerTextIntoAFile) {
  const std::string pdf = WritePdf("report.pdf", {"Quarterly report (draft)", "Revenue grew 12% in Q3"});
  const std::string out = (dir / "report.txt").string();
  const std::string envelope = viewer.OpenPDF2(pdf, out, sessionId);
  EXPECT_EQ(envelope, R"({"ok":true,"path":")" + out + R"(","textLen":)" +
                          std::to_string(std::string(kFirstText).size()) + "}");
  EXPECT_EQ(ReadAll(out), "Quarterly report (draft)\r\nRevenue grew 12% in Q3\r\n");
  EXPECT_TRUE(log.HasPrefix("OpenPDF2 navigate res = "));
  EXPECT_TRUE(log.HasPrefix("OpenPDF2 saveRes = {\"ok\":true"));
}

TEST_F(ChromiumPdfTest, OpenPDFThenGetPDFTextAndSavePDFText) {
  const std::string pdf = WritePdf("a.pdf", {"Hello PDF viewer", "path a/b"});
  const std::string opened = viewer.OpenPDF(pdf, sessionId);
  EXPECT_EQ(opened, R"({"ok":true,"url":"file://)" + pdf + R"(","sessionId":)" + core::QuoteJson(sessionId) + "}");
  // OpenPDF answers once the navigation command is done, which can be before the viewer exists;
  // GetPDFText does not wait and would answer "attach failed".
  ASSERT_TRUE(viewer.WaitForPdfViewerTarget(15000));

  const std::string answer = viewer.GetPDFText();
  const auto document = core::ParseJson(answer);
  ASSERT_TRUE(document) << answer;
  EXPECT_EQ(core::GetJsonStr(document.get(), "ok"), "true") << answer;
  EXPECT_EQ(core::GetJsonStr(document.get(), "text"), "Hello PDF viewer\npath a/b");
  // 16 characters, one LF and 8 more make 25.
  EXPECT_EQ(core::GetJsonStr(document.get(), "textLen"), "25");
  EXPECT_EQ(core::GetJsonStr(document.get(), "replyType"), "getSelectedTextReply");
  EXPECT_NE(answer.find(R"("text":"Hello PDF viewer\npath a\/b")"), std::string::npos) << answer;
  EXPECT_TRUE(answer.starts_with(R"({"ok":true,"textLen":25,"text":)")) << answer;

  const std::string out = (dir / "saved.txt").string();
  EXPECT_EQ(viewer.SavePDFText(out), R"({"ok":true,"path":")" + out + R"(","textLen":25})");
  EXPECT_EQ(ReadAll(out), "Hello PDF viewer\r\npath a/b\r\n");
}

// The viewer of the first document may still be listed when the second navigation starts, so
// reading whichever viewer is found first could return the old text. The expected length of 20
// belongs to the second document alone.
TEST_F(ChromiumPdfTest, PDFtoTextOnASecondDocumentInTheSamePageReadsTheSecond) {
  const std::string out1 = (dir / "one.txt").string();
  const std::string out2 = (dir / "two.txt").string();
  ASSERT_TRUE(viewer.PDFtoText(WritePdf("one.pdf", {"First document"}), out1, sessionId).starts_with(R"({"ok":true)"));
  const std::string second = viewer.PDFtoText(WritePdf("two.pdf", {"Second document here"}), out2, sessionId);
  EXPECT_EQ(second, R"({"ok":true,"path":")" + out2 + R"(","textLen":20})");
  EXPECT_EQ(ReadAll(out2), "Second document here\r\n");
}

TEST_F(ChromiumPdfTest, JapaneseTextIsEscapedInTheEnvelopeAndWrittenAsUtf8) {
  const std::string pdf = WritePdf("jp.pdf", {"日本語のテキスト", "Latin line"});
  ASSERT_TRUE(viewer.OpenPDF(pdf, sessionId).starts_with(R"({"ok":true)"));
  ASSERT_TRUE(viewer.WaitForPdfViewerTarget(15000));
  const std::string answer = viewer.GetPDFText();
  EXPECT_TRUE(answer.starts_with(
      R"({"ok":true,"textLen":19,"text":"\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\nLatin line",)"
      R"("replyType":"getSelectedTextReply","messageId":"getSelectedText_)"))
      << answer;
  const std::string out = (dir / "jp.txt").string();
  EXPECT_EQ(viewer.SavePDFText(out), R"({"ok":true,"path":")" + out + R"(","textLen":19})");
  EXPECT_EQ(ReadAll(out), "日本語のテキスト\r\nLatin line\r\n");
}

TEST_F(ChromiumPdfTest, PageWithoutPdfTimesOutWaitingForTheViewer) {
  const fs::path html = dir / "page.html";
  std::ofstream(html) << "<html><body>not a pdf</body></html>";
  viewer.ViewerWaitMs = 1500;
  const auto start = cdp_test::Clock::now();
  EXPECT_EQ(viewer.OpenPDF2(html.string(), (dir / "x.txt").string(), sessionId),
            R"({"ok":false,"error":"pdf viewer target timeout","url":"file://)" + html.string() + R"("})");
  // The wait must use up its whole budget, as a viewer could still appear late.
  EXPECT_GE(cdp_test::ElapsedMs(start), 1500);
  EXPECT_TRUE(log.Has("WaitForPdfViewerTarget timeout"));
  EXPECT_FALSE(fs::exists(dir / "x.txt"));
  EXPECT_EQ(viewer.GetPDFText(), R"({"ok":false,"error":"attach failed"})");
}

// The viewer script against a stand-in viewer element in a plain page, whose
// controller answers scripted reads and counts them.
std::string StandInViewer(const std::string& readsJs, const std::string& extra = "") {
  return R"((() => {
  document.querySelectorAll('pdf-viewer').forEach(e => e.remove());
  const viewer = document.createElement('pdf-viewer');
  viewer.attachShadow({ mode: 'open' }).innerHTML = '<div id="plugin" tabindex="0"></div>';
  document.body.appendChild(viewer);
  const reads = )" + readsJs + R"(;
  window.readCount = 0;
  viewer.currentController = {
    selectAll() {},
    async getSelectedText() { return reads[Math.min(window.readCount++, reads.length - 1)]; }
  };
  )" + extra + R"(
  return true;
})())";
}

std::string Reads(const std::vector<int>& lengths) {
  std::string js = "[";
  for (const int length : lengths) {
    js += "{selectedText:'" + std::string(static_cast<std::size_t>(length), 'x') + "',type:'t',messageId:'m" +
          std::to_string(length) + "'},";
  }
  return js + "]";
}

// A read is compared with the last non-empty one: in 0, 10, 0, 10 the empty third read is skipped
// and the fourth matches the second. In 10, 12, 11, 11 the two 11s end the loop, yet the 12 is
// answered. Lengths that keep growing run into the limit of 15 reads, so the 16th is not seen.
TEST_F(ChromiumPdfTest, ScriptStopsOnTwoEqualNonEmptyReadsAndKeepsTheLongest) {
  const struct {
    std::vector<int> lengths;
    int reads;
    int textLen;
  } rows[] = {
      {{10, 10}, 2, 10},
      {{0, 10, 0, 10}, 4, 10},
      {{10, 12, 11, 11}, 4, 12},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 15, 15},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(Evaluate(StandInViewer(Reads(row.lengths))), "true");
    const std::string answer = RunScript();
    const auto document = core::ParseJson(answer);
    ASSERT_TRUE(document) << answer;
    EXPECT_EQ(Evaluate("window.readCount"), std::to_string(row.reads)) << answer;
    EXPECT_EQ(core::GetJsonStr(document.get(), "textLen"), std::to_string(row.textLen)) << answer;
    EXPECT_EQ(core::GetJsonStr(document.get(), "ok"), "true");
  }
}

TEST_F(ChromiumPdfTest, ScriptAnswersItsFailuresAndKeepsReplyFields) {
  EXPECT_EQ(RunScript(), R"({"ok":false,"error":"pdf-viewer not found"})");
  Evaluate(StandInViewer("[]", "viewer.currentController = null;"));
  EXPECT_EQ(RunScript(), R"({"ok":false,"error":"currentController not found"})");
  Evaluate(StandInViewer("[]", "viewer.shadowRoot.innerHTML = '';"));
  EXPECT_EQ(RunScript(), R"({"ok":false,"error":"plugin not found"})");
  Evaluate(StandInViewer("[]", "viewer.currentController.selectAll = () => { throw new Error('busy'); };"));
  EXPECT_EQ(RunScript(), R"({"ok":false,"error":"selectAll failed: Error: busy"})");

  // No text at all: reply fields still come through; a messageId of 0 counts.
  Evaluate(StandInViewer("[{type:'getSelectedTextReply', messageId:0}]"));
  EXPECT_EQ(RunScript(), R"({"ok":false,"textLen":0,"text":"","replyType":"getSelectedTextReply","messageId":"0"})");
  // Empty reads do not count as a match, so the script uses up its 15 tries.
  EXPECT_EQ(Evaluate("window.readCount"), "15");
}

}  // namespace
}  // namespace pdftext
