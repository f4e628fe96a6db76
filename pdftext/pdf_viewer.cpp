/*
 * Gets the text of a PDF out of the browser's own viewer over the DevTools protocol: it finds the
 * viewer's iframe target, attaches to it, runs a script that selects everything, and unwraps the
 * script's answer from the reply. Each command takes a fresh message id and waits for its reply
 * through the channel, which is also what pauses between polls. The open-and-save calls put a
 * navigation in front and wait for a viewer that was not there before. Most failures come back as
 * error envelopes, so a caller must look at "ok".
 */
#include "pdftext/pdf_viewer.h"

#include <chrono>
#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include <rapidjson/reader.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text_file.h"
#include "cdp/cdp_client.h"
#include "cdp/command_text.h"
#include "pdftext/envelope.h"
#include "platform/text.h"
#include "platform/ui_loop.h"

namespace pdftext {
namespace {

using core::Log;
using core::FindMember;
using core::QuoteJson;
using Clock = std::chrono::steady_clock;

constexpr int kTargetCommandMs = 10000;
constexpr int kNavigateMs = 10000;
constexpr int kPollPauseMs = 300;

// JSON string content as the document model writes it: "/" escaped, and
// everything outside printable ASCII as \uXXXX of its UTF-16 code units.
void AppendModelEscaped(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (const char16_t unit : platform::Utf8ToUtf16(utf8)) {
    switch (unit) {
      case u'"': out += "\\\""; break;
      case u'\\': out += "\\\\"; break;
      case u'/': out += "\\/"; break;
      case u'\b': out += "\\b"; break;
      case u'\t': out += "\\t"; break;
      case u'\n': out += "\\n"; break;
      case u'\f': out += "\\f"; break;
      case u'\r': out += "\\r"; break;
      default:
        if (unit < 0x20 || unit >= 0x80) {
          out += "\\u";
          // For the unit 0x3042 the shifts 12, 8, 4 and 0 pick the digits 3, 0, 4 and 2. A
          // character beyond U+FFFF arrives as two surrogate units and so becomes two escapes.
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
        } else {
          out += static_cast<char>(unit);
        }
    }
  }
  out += '"';
}

// Walks a whole reply and writes the first result.result.value back as text.
// Reading events rather than a document keeps numbers exactly as received
// and tells them from strings.
class EvaluatedValueWriter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EvaluatedValueWriter> {
 public:
  bool Null() { return Scalar("null"); }
  bool Bool(bool value) { return Scalar(value ? "true" : "false"); }
  // RapidJSON calls this only when its flags ask for numbers as strings, and passes the characters
  // of the source: 1.50 is written back as 1.50, not 1.5. Without that flag numbers would go to
  // the base class's handlers and be absent from the output.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar(std::string_view(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    BeginValue();
    if (capturing_) AppendModelEscaped(out_, std::string_view(text, length));
    EndValue();
    return true;
  }
  bool StartObject() { return StartContainer(true); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    Frame& frame = frames_.back();
    // Stored even while nothing is captured, since AtTarget compares the keys of the open objects
    // with its path.
    frame.key.assign(text, length);
    if (capturing_ && frames_.size() > base_) {
      // The count still excludes this key, so the comma comes before the second member and later
      // ones, not before the first.
      if (frame.count > 0) out_ += ',';
      AppendModelEscaped(out_, frame.key);
    }
    ++frame.count;
    if (capturing_ && frames_.size() > base_) out_ += ':';
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return EndContainer('}'); }
  bool StartArray() { return StartContainer(false); }
  bool EndArray(rapidjson::SizeType) { return EndContainer(']'); }

  bool Found() const { return done_; }
  std::string& Out() { return out_; }

 private:
  // One open object or array: the key last read in it, and a count that tells whether the next
  // member or element needs a comma before it.
  struct Frame {
    bool isObject = false;
    std::string key;
    int count = 0;
  };

  // True when the next value is the wanted one: exactly three objects are open and their current
  // keys are result, result and value. In {"result":{"result":{"value":7}}} that holds at the 7;
  // an array on the way or one more level of nesting makes it false.
  bool AtTarget() const {
    static constexpr const char* kPath[] = {"result", "result", "value"};
    if (frames_.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!frames_[i].isObject || frames_[i].key != kPath[i]) return false;
    }
    return true;
  }
  // Must run before a value is written: it starts the capture at the target, or puts the comma
  // between array elements. base_ is the depth outside the captured value, here 3, so containers
  // inside the value lie deeper. For [1,2] the array's frame makes the depth 4; the 1 finds a
  // count of 0 and the 2 a count of 1, which gives the comma. done_ keeps a repeated "value"
  // member from starting a second capture.
  void BeginValue() {
    if (!capturing_ && !done_ && AtTarget()) {
      capturing_ = true;
      base_ = frames_.size();
      return;
    }
    if (capturing_ && frames_.size() > base_ && !frames_.back().isObject) {
      if (frames_.back().count++ > 0) out_ += ',';
    }
  }
  // Being back at base_ means that the value which began the capture has ended: at once for a
  // scalar, after its closing bracket for a container.
  void EndValue() {
    if (capturing_ && frames_.size() == base_) {
      capturing_ = false;
      done_ = true;
    }
  }
  bool Scalar(std::string_view text) {
    BeginValue();
    if (capturing_) out_ += text;
    EndValue();
    return true;
  }
  bool StartContainer(bool isObject) {
    // Runs before the push, so that a comma is counted in the parent's frame and base_ gets the
    // parent's depth.
    BeginValue();
    if (capturing_) out_ += isObject ? '{' : '[';
    frames_.push_back(Frame{isObject, {}, 0});
    return true;
  }
  bool EndContainer(char close) {
    // The frame goes before EndValue compares depths; otherwise the outermost bracket would not
    // end the capture.
    frames_.pop_back();
    if (capturing_) out_ += close;
    EndValue();
    return true;
  }

  std::vector<Frame> frames_;
  std::string out_;
  std::size_t base_ = 0;
  bool capturing_ = false;
  bool done_ = false;
};

// The text split into lines, each ended by CR LF.
std::string WithCrLfLines(std::string_view text) {
  std::string out;
  // The extra sixteenth leaves room for the added CRs when lines average 16 bytes or more; with
  // shorter lines the string just grows.
  out.reserve(text.size() + text.size() / 16 + 2);
  for (const std::string& line : platform::SplitLines(text)) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace

// The functions hold references, so the client and the loop must outlive the channel. WillNavigate
// is not set here; Navigate tests it before calling.
DevToolsChannel ChannelOf(cdp::CdpClient& client, platform::UiLoop& loop) {
  DevToolsChannel channel;
  channel.NextMessageId = [&client] { return client.NextMessageId(); };
  channel.SendAndWait = [&client](const std::string& command, int id, int budgetMs) {
    return client.SendAndWait(command, id, budgetMs);
  };
  channel.Pause = [&loop](int ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // The time left is worked out anew on each turn, so a wait that returns early does not
      // shorten the pause. Less than a whole millisecond counts as none.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      loop.WaitMessages(static_cast<int>(left));
    }
  };
  return channel;
}

std::string PdfFileUrl(std::string_view path) {
  std::string url(path);
  for (char& c : url) {
    if (c == '\\') c = '/';
  }
  if (url.starts_with("file:///")) return url;
  // An absolute path here starts with its own slash, as "C:" does not.
  url.insert(0, url.starts_with('/') ? "file://" : "file:///");
  return url;
}

// The answer is an object whose ok, textLen and text SaveViewerText reads, so these names must
// match there. The script keeps the longest text of up to 15 reads and stops early once two
// successive non-empty reads agree in length: with lengths 0, 120, 480, 480 it stops at the
// fourth. Its pauses alone can reach 9.5 s (5 s to get ready, then 15 times 0.3 s), which the
// budget of the call has to cover.
const std::string& PdfViewerTextScript() {
  // The viewer's frame is listed before the viewer has made its controller,
  // so the script first gives it up to 5 s to get ready. A read that finds
  // nothing selects again: the document may still have been loading.
  static const std::string script = R"JS((async () => {
  const pause = ms => new Promise(resolve => setTimeout(resolve, ms));
  const findPlugin = v => v && v.shadowRoot ? v.shadowRoot.querySelector('#plugin') : null;
  for (let waited = 0; waited < 5000; waited += 100) {
    const v = document.querySelector('pdf-viewer');
    if (v && v.currentController !== null && v.currentController !== undefined && findPlugin(v)) break;
    await pause(100);
  }
  const viewer = document.querySelector('pdf-viewer');
  if (!viewer) return { ok: false, error: 'pdf-viewer not found' };
  const controller = viewer.currentController;
  if (controller === null || controller === undefined) return { ok: false, error: 'currentController not found' };
  const plugin = findPlugin(viewer);
  if (!plugin) return { ok: false, error: 'plugin not found' };
  try { viewer.focus(); } catch (e) {}
  try { plugin.focus(); } catch (e) {}
  try { controller.selectAll(); } catch (e) { return { ok: false, error: 'selectAll failed: ' + String(e) }; }
  let best = '', lastLength = -1, stable = 0, replyType = '', messageId = '';
  for (let read = 0; read < 15; read++) {
    try {
      const reply = await controller.getSelectedText();
      const text = reply && reply.selectedText ? String(reply.selectedText) : '';
      if (text.length > best.length) best = text;
      if (reply && reply.type) replyType = String(reply.type);
      if (reply && reply.messageId !== null && reply.messageId !== undefined) messageId = String(reply.messageId);
      if (text.length > 0) {
        stable = text.length === lastLength ? stable + 1 : 0;
        lastLength = text.length;
        if (stable >= 1) break;
      } else {
        try { controller.selectAll(); } catch (e) {}
      }
    } catch (e) {}
    await pause(300);
  }
  return { ok: best.length > 0, textLen: best.length, text: best, replyType: replyType, messageId: messageId };
})())JS";
  return script;
}

bool WriteEvaluatedValue(std::string_view reply, std::string& json) {
  EvaluatedValueWriter writer;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(reply.data(), reply.size());
  // The parse has to succeed to the end of the reply: a value already captured is dropped when
  // what follows is broken, and `json` then stays as it was.
  if (reader.Parse<core::kJsonReadFlags>(stream, writer).IsError() || !writer.Found()) return false;
  json = std::move(writer.Out());
  return true;
}

// Hands back the reply as received, so a protocol error or an exception in the page is left for
// the caller to find. returnByValue asks for the result's contents instead of a handle to it, and
// awaitPromise waits for an async script to finish; without it the answer would describe a pending
// promise.
std::string PdfViewer::CDP_Eval(const std::string& sessionId, const std::string& expression, int budgetMs) {
  if (sessionId.empty()) return ErrorEnvelope("empty sessionId");
  const int id = channel_.NextMessageId();
  const std::string command = cdp::SessionCommandText(id, sessionId, "Runtime.evaluate",
                                              cdp::CommandParams()
                                                  .String("expression", expression)
                                                  .Bool("returnByValue", true)
                                                  .Bool("awaitPromise", true)
                                                  .Text());
  Log("CDP_Eval req = " + command);
  std::string reply = channel_.SendAndWait(command, id, budgetMs);
  Log("CDP_Eval res = " + reply);
  return reply;
}

// Nothing means that the reply had no list of targets; an empty vector means that the browser
// answered and no viewer is open.
std::optional<std::vector<PdfViewer::ViewerTarget>> PdfViewer::ListViewerTargets(std::string_view logName) {
  const int id = channel_.NextMessageId();
  const std::string command = cdp::BrowserCommandText(id, "Target.getTargets");
  Log(std::string(logName) + " req = " + command);
  const std::string reply = channel_.SendAndWait(command, id, kTargetCommandMs);
  Log(std::string(logName) + " res = " + reply);

  const auto document = core::ParseJson(reply);
  const core::JsonValue* infos = FindMember(core::GetJsonObject(document.get(), "result"), "targetInfos");
  if (infos == nullptr || !infos->IsArray()) return std::nullopt;
  std::vector<ViewerTarget> viewers;
  for (const core::JsonValue& info : infos->GetArray()) {
    if (!info.IsObject()) continue;
    std::string url = core::GetJsonStr(&info, "url");
    if (core::GetJsonStr(&info, "type") == "iframe" && url.starts_with(kPdfViewerOrigin)) {
      viewers.push_back(ViewerTarget{core::GetJsonStr(&info, "targetId"), std::move(url)});
    }
  }
  return viewers;
}

// Takes the first listed viewer that is not in `skip`. A failed listing gives an empty id just as
// no match does, so a polling caller simply tries again.
std::string PdfViewer::FindViewerTarget(const std::vector<std::string>& skip) {
  const auto viewers = ListViewerTargets("FindPdfViewerTargetId");
  if (!viewers) return {};
  for (const ViewerTarget& viewer : *viewers) {
    if (!viewer.targetId.empty() && std::find(skip.begin(), skip.end(), viewer.targetId) != skip.end()) continue;
    Log("FindPdfViewerTargetId hit = " + viewer.targetId + " url=" + viewer.url);
    return viewer.targetId;
  }
  Log("FindPdfViewerTargetId: not found");
  return {};
}

std::string PdfViewer::FindPdfViewerTargetId() { return FindViewerTarget({}); }

std::string PdfViewer::AttachPdfViewerTarget() { return AttachViewerTarget(FindPdfViewerTargetId()); }

// With flatten the session's messages travel on the browser's own connection, told apart by their
// sessionId, so the id returned here is all that later commands need. It is empty when there is no
// target or the reply carries no session.
std::string PdfViewer::AttachViewerTarget(const std::string& targetId) {
  if (targetId.empty()) {
    Log("AttachPdfViewerTarget: targetId not found");
    return {};
  }
  const int id = channel_.NextMessageId();
  const std::string command = cdp::BrowserCommandText(
      id, "Target.attachToTarget", cdp::CommandParams().String("targetId", targetId).Bool("flatten", true).Text());
  Log("AttachPdfViewerTarget req = " + command);
  const std::string reply = channel_.SendAndWait(command, id, kTargetCommandMs);
  Log("AttachPdfViewerTarget res = " + reply);

  const auto document = core::ParseJson(reply);
  const core::JsonValue* result = core::GetJsonObject(document.get(), "result");
  if (FindMember(result, "sessionId") == nullptr) return {};
  std::string sessionId = core::GetJsonStr(result, "sessionId");
  Log("AttachPdfViewerTarget sid = " + sessionId);
  return sessionId;
}

// Tells only that a viewer is there; its id is dropped, and a later attach searches the list anew.
bool PdfViewer::WaitForPdfViewerTarget(int budgetMs) { return WaitForViewerTarget(budgetMs, {}).has_value(); }

std::optional<std::string> PdfViewer::WaitForViewerTarget(int budgetMs, const std::vector<std::string>& skip) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    // Tested before each look, so a budget of 0 gives up without asking the browser. A look that
    // starts just in time may overrun the budget by its own command limit.
    if (Clock::now() - start >= std::chrono::milliseconds(budgetMs)) {
      Log("WaitForPdfViewerTarget timeout");
      return std::nullopt;
    }
    std::string targetId = FindViewerTarget(skip);
    if (!targetId.empty()) {
      Log("WaitForPdfViewerTarget hit = " + targetId);
      return targetId;
    }
    channel_.Pause(kPollPauseMs);
  }
}

std::string PdfViewer::GetPdfTextViaViewerController(const std::string& sessionId, int budgetMs) {
  if (sessionId.empty()) return ErrorEnvelope("empty sessionId");
  Log("GetPdfTextViaViewerController js = " + PdfViewerTextScript());
  std::string reply = CDP_Eval(sessionId, PdfViewerTextScript(), budgetMs);
  Log("GetPdfTextViaViewerController res = " + reply);
  return reply;
}

// Reads whichever viewer is listed first, which need not be the newest one when several PDFs are
// open; OpenAndSave therefore passes an exact target instead.
std::string PdfViewer::GetPDFText() { return ReadViewerText(FindPdfViewerTargetId()); }

// The outer "result" belongs to the protocol reply and the inner one describes the evaluated
// object; each absent layer has its own error text, which tells where the chain broke. On success
// the script's object is returned as it is, so it may itself say "ok":false.
std::string PdfViewer::ReadViewerText(const std::string& targetId) {
  const std::string sessionId = AttachViewerTarget(targetId);
  if (sessionId.empty()) return ErrorEnvelope("attach failed");
  const std::string reply = GetPdfTextViaViewerController(sessionId, ExtractMs);
  try {
    const auto document = core::ParseJson(reply);
    if (!document || !document->IsObject()) return ErrorEnvelope("invalid cdp json");
    const core::JsonValue* result = core::GetJsonObject(document.get(), "result");
    if (result == nullptr) return ErrorEnvelope("cdp result missing");
    const core::JsonValue* evaluated = core::GetJsonObject(result, "result");
    if (evaluated == nullptr) return ErrorEnvelope("eval result missing");
    std::string value;
    // The parsed document only checks the shape; the value is written from the raw reply, to keep
    // its numbers as the browser sent them.
    if (core::GetJsonStr(evaluated, "type") != "object" || FindMember(evaluated, "value") == nullptr ||
        !WriteEvaluatedValue(reply, value)) {
      return ErrorEnvelope("eval value missing");
    }
    return value;
  } catch (const std::exception& error) {
    return ErrorEnvelope(error.what());
  }
}

std::string PdfViewer::SavePDFText(const std::string& path) { return SaveViewerText(path, std::nullopt); }

std::string PdfViewer::SaveViewerText(const std::string& path, const std::optional<std::string>& targetId) {
  if (path.empty()) return ErrorEnvelope("empty path");
  const std::string answer = targetId ? ReadViewerText(*targetId) : GetPDFText();
  try {
    const auto document = core::ParseJson(answer);
    if (!document || !document->IsObject()) return ErrorEnvelope("invalid GetPDFText json");
    const bool ok = platform::AsciiLower(core::GetJsonStr(document.get(), "ok")) == "true";
    // The reason held in `answer` is not passed on: the caller gets this fixed text, and the
    // browser's replies are in the log.
    if (!ok) return ErrorEnvelope("GetPDFText failed", "path", path);
    const std::string text = core::GetJsonStr(document.get(), "text");
    // The script's count, in UTF-16 units and taken before the lines get CR LF, so it is not the
    // file's size: "é" counts as 1 but makes a file of 4 bytes.
    const std::string textLen =
        FindMember(document.get(), "textLen") != nullptr ? core::GetJsonStr(document.get(), "textLen") : "0";
    if (!core::WriteFileAtomically(path, WithCrLfLines(text))) {
      // Thrown to reach the handler below, so that a failed write is answered with the path like
      // the other exceptions.
      throw std::runtime_error("Cannot create file \"" + path + "\".");
    }
    return SavedTextEnvelope(path, textLen);
  } catch (const std::exception& error) {
    return ErrorEnvelope(error.what(), "path", path);
  }
}

std::string PdfViewer::Navigate(const std::string& url, const std::string& sessionId, std::string_view logName,
                                std::string_view resLabel) {
  const int id = channel_.NextMessageId();
  const std::string command =
      cdp::SessionCommandText(id, sessionId, "Page.navigate", cdp::CommandParams().String("url", url).Text());
  Log(std::string(logName) + " req = " + command);
  // Told before the command goes out, so the receiver knows of the navigation before the browser
  // can act on it.
  if (channel_.WillNavigate) channel_.WillNavigate(url);
  std::string reply = channel_.SendAndWait(command, id, kNavigateMs);
  Log(std::string(logName) + " " + std::string(resLabel) + " = " + reply);
  return reply;
}

// "ok":true means that the arguments were usable and the command was issued, not that the PDF has
// loaded: the reply is logged but not examined.
std::string PdfViewer::OpenPDF(const std::string& path, const std::string& sessionId) {
  if (path.empty()) return ErrorEnvelope("empty path");
  if (sessionId.empty()) return ErrorEnvelope("empty sessionId");
  const std::string url = PdfFileUrl(path);
  Navigate(url, sessionId, "OpenPDF", "res");
  return R"({"ok":true,"url":)" + QuoteJson(url) + R"(,"sessionId":)" + QuoteJson(sessionId) + "}";
}

// The steps depend on their order: list the old viewers, navigate, wait for a new one, save its
// text. The arguments are checked ahead of all that, so a call with an empty one leaves the page
// where it was.
std::string PdfViewer::OpenAndSave(const std::string& path1, const std::string& path2, const std::string& sessionId,
                                   std::string_view name) {
  if (path1.empty()) return ErrorEnvelope("empty path1");
  if (path2.empty()) return ErrorEnvelope("empty path2");
  if (sessionId.empty()) return ErrorEnvelope("empty sessionId");
  const std::string url = PdfFileUrl(path1);
  // A viewer listed before the navigation shows another document, or the
  // page's previous one while it goes away: only a new viewer counts.
  std::vector<std::string> earlier;
  // When this listing fails, `earlier` stays empty and the first viewer found counts as new.
  if (const auto viewers = ListViewerTargets(std::string(name) + " viewers")) {
    for (const ViewerTarget& viewer : *viewers) earlier.push_back(viewer.targetId);
  }
  Navigate(url, sessionId, name, "navigate res");
  const std::optional<std::string> targetId = WaitForViewerTarget(ViewerWaitMs, earlier);
  // A navigation that brought up no viewer also ends here, once the wait is over, since its reply
  // is not examined.
  if (!targetId) return ErrorEnvelope("pdf viewer target timeout", "url", url);
  std::string saved = SaveViewerText(path2, targetId);
  Log(std::string(name) + " saveRes = " + saved);
  return saved;
}

std::string PdfViewer::OpenPDF2(const std::string& path1, const std::string& path2, const std::string& sessionId) {
  return OpenAndSave(path1, path2, sessionId, "OpenPDF2");
}

// Works exactly as OpenPDF2 does; the two differ only in the name their log lines carry.
std::string PdfViewer::PDFtoText(const std::string& path1, const std::string& path2, const std::string& sessionId) {
  return OpenAndSave(path1, path2, sessionId, "PDFtoText");
}

}  // namespace pdftext
