// The text of PDF documents, read through the controlled browser's built-in
// PDF viewer: finding and attaching the viewer's target, extracting its text,
// and opening a PDF file in a page and saving its text. Every operation
// answers with a result envelope (pdftext/envelope.h). UI thread only; every
// wait lets the window messages through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cdp {
class CdpClient;
}
namespace platform {
class UiLoop;
}

namespace pdftext {

// The URL origin under which the browser lists its PDF viewer's frames.
inline constexpr std::string_view kPdfViewerOrigin = "chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/";

// What the operations need of the browser connection. Tests script it.
struct DevToolsChannel {
  std::function<int()> NextMessageId;
  // The reply with the command's id, or {"error":"timeout"}; a failed send
  // raises and is not caught by the operations here.
  std::function<std::string(const std::string& command, int id, int budgetMs)> SendAndWait;
  // Pauses about `ms` while the window messages are handled.
  std::function<void(int ms)> Pause;
  // Told the address before the page is sent to a PDF; empty: nobody is.
  std::function<void(const std::string& url)> WillNavigate = {};
};

// The main window's DevTools client and loop as a channel.
DevToolsChannel ChannelOf(cdp::CdpClient& client, platform::UiLoop& loop);

// "C:\docs\a.pdf" -> "file:///C:/docs/a.pdf", "/tmp/a.pdf" -> "file:///tmp/a.pdf";
// a path that begins with "file:///" keeps it. Nothing is escaped and nothing
// made absolute.
std::string PdfFileUrl(std::string_view path);

// The page-side script: gives the viewer up to 5 s to get ready, selects its
// whole text and reads the selection until two non-empty reads agree in
// length (at most 15 reads).
const std::string& PdfViewerTextScript();

// The value of an evaluation reply's result.result.value written back as
// compact JSON: members in received order, numbers as received, "/" as "\/",
// everything outside ASCII and below U+0020 as \uXXXX. Nothing when the reply
// holds no such value.
bool WriteEvaluatedValue(std::string_view reply, std::string& json);

class PdfViewer {
 public:
  explicit PdfViewer(DevToolsChannel channel) : channel_(std::move(channel)) {}

  // Runtime.evaluate in the flat session, awaiting the promise, by value;
  // the reply unchanged.
  std::string CDP_Eval(const std::string& sessionId, const std::string& expression, int budgetMs);

  // The first "iframe" target under kPdfViewerOrigin in the browser's list;
  // empty when there is none or the list cannot be read.
  std::string FindPdfViewerTargetId();
  // A new flat session on the viewer target; empty on any failure.
  std::string AttachPdfViewerTarget();
  // Polls every 300 ms; the budget is checked before each poll only.
  bool WaitForPdfViewerTarget(int budgetMs);

  std::string GetPdfTextViaViewerController(const std::string& sessionId, int budgetMs);
  std::string GetPDFText();
  // Writes the text as UTF-8 without a byte-order mark, CR LF after every
  // line; a failed write keeps the old file.
  std::string SavePDFText(const std::string& path);
  std::string OpenPDF(const std::string& path, const std::string& sessionId);
  // Open the PDF in the page of `sessionId`, wait for a viewer that was not
  // listed before the navigation, and save that viewer's text.
  std::string OpenPDF2(const std::string& path1, const std::string& path2, const std::string& sessionId);
  std::string PDFtoText(const std::string& path1, const std::string& path2, const std::string& sessionId);

  // The budgets the operations use; tests shorten them.
  int ViewerWaitMs = 15000;
  int ExtractMs = 15000;

 private:
  struct ViewerTarget {
    std::string targetId;
    std::string url;
  };
  // The viewer targets in the browser's order; nothing when the list could
  // not be read.
  std::optional<std::vector<ViewerTarget>> ListViewerTargets(std::string_view logName);
  // The first viewer target not in `skip`; empty when there is none.
  std::string FindViewerTarget(const std::vector<std::string>& skip);
  std::string AttachViewerTarget(const std::string& targetId);
  std::optional<std::string> WaitForViewerTarget(int budgetMs, const std::vector<std::string>& skip);
  std::string ReadViewerText(const std::string& targetId);
  // Reads the given viewer, or the first one listed.
  std::string SaveViewerText(const std::string& path, const std::optional<std::string>& targetId);
  std::string Navigate(const std::string& url, const std::string& sessionId, std::string_view logName,
                       std::string_view resLabel);
  std::string OpenAndSave(const std::string& path1, const std::string& path2, const std::string& sessionId,
                          std::string_view name);

  DevToolsChannel channel_;
};

}  // namespace pdftext
