/*
 * Runs the longer native operations for a page script and keeps the UI thread free while they go
 * on. Evaluations and captures are handed to the CDP client, programs to a detached start, and
 * downloads to a queue of transfers with a limit on how many run at once. A download's end travels
 * from its thread through the window's loop to TransferEnded, which frees the place, starts the
 * next one waiting and then answers. The queue's members are touched on the UI thread alone and
 * have no lock. CancelDownloads closes the queue for good.
 */
#include "runner/native_methods.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "cdp/command_text.h"
#include "cdp/evaluation.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text_file.h"
#include "platform/process.h"
#include "platform/text.h"
#include "runner/script_eval.h"

namespace runner {

using core::Log;
namespace fs = std::filesystem;

namespace path_rules {

// The cast to unsigned matters: where char is signed, the bytes of a UTF-8 name would be negative
// and fail the test against 32.
void CheckPathChars(std::string_view path) {
  for (const char c : path) {
    const auto unit = static_cast<unsigned char>(c);
    if (unit < 32 || c == '"' || c == '<' || c == '>' || c == '|') {
      throw std::invalid_argument("Illegal characters in path: " + std::string(path));
    }
  }
}

// Unlike Join and Extension, this does not check the characters, so it can be asked about a path
// before any check.
std::string FolderPart(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string FileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  CheckPathChars(a);
  CheckPathChars(b);
  if (b.empty()) return std::string(a);
  // An empty a is handled here, so the a.back() below has a character to look at.
  if (b.front() == '/' || a.empty()) return std::string(b);
  return std::string(a) + (a.back() == '/' ? "" : "/") + std::string(b);
}

std::string Extension(std::string_view path) {
  CheckPathChars(path);
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::size_t slash = path.rfind('/');
  // A dot in a folder name does not count: in "/a.b/c" the last slash comes after the dot, so
  // there is no extension.
  if (slash != std::string_view::npos && slash > dot) return {};
  return std::string(path.substr(dot));
}

std::string ChangeExtension(std::string_view path, std::string_view ext) {
  // "a.txt" with ".pdf" keeps 5 - 4 = 1 character and gives "a.pdf"; a name without an extension
  // just gets the new one added.
  const std::string current = Extension(path);
  return std::string(path.substr(0, path.size() - current.size())) + std::string(ext);
}

}  // namespace path_rules

namespace {

using namespace path_rules;

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// "scheme:..." with a scheme of two or more characters.
bool IsAddress(std::string_view text) {
  const std::size_t colon = text.find(':');
  // The colon must stand at index 2 or later, so "c:/x" (index 1) is a path and "mailto:x" (index
  // 6) an address.
  if (colon == std::string_view::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  for (const char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Starts the program in `folder`; it lives on when the program ends. False
// when it could not be started.
bool Spawn(std::vector<std::string> argv, const std::string& folder) {
  platform::StartRequest request;
  request.argv = std::move(argv);
  request.folder = folder;
  return platform::StartDetached(request);
}

// Hands a document, a folder or an address to the desktop.
bool OpenWithDesktop(const std::string& target, const std::string& folder) {
  const std::string opener = platform::FindOnPath("xdg-open");
  return !opener.empty() && Spawn({opener, target}, folder);
}

// Logs a failed download's reason (and with `logFailed` its address) and
// gives the reason as the answer.
std::string DownloadFailed(const std::string& url, std::string reason, bool logFailed = true) {
  Log(reason);
  if (logFailed) Log("DownloadFile failed: " + url);
  return reason;
}

}  // namespace

// What differs between PDF and PNG. The member pointers choose which pending id and path Capture
// fills, so one routine serves both.
struct NativeMethods::CaptureKind {
  const char* defaultName;
  const char* extension;
  int cdp::PendingCaptures::*pendingId;
  std::string cdp::PendingCaptures::*pendingPath;
  const char* method;
  const char* params;
};

void NativeMethods::execScript(const std::string& key, std::function<void()> done) {
  try {
    Log("execScript " + key);
    if (key.empty()) return done();
    const std::string text = core::ReadUtf8File(host_.IncludeDir + key);
    const std::string content = ExpandTags(text, host_.TokenList.get());
    cdp::CdpClient& client = host_.Client;
    const int id = client.Ids().NextEvalId();
    // Its reply is not read: only its end counts.
    constexpr std::size_t kReplyBytes = 1 << 20;
    // The callback owns a copy of done, since this call returns before the evaluation ends. Any
    // outcome, a failed one too, runs it.
    client.SendAsync(cdp::EvaluateCommand(id, host_.Connection.PageSessionId, content), id, cdp::kEvaluateBudgetMs,
                     kReplyBytes, [done](const cdp::CommandOutcome&) { done(); });
  } catch (const std::exception&) {
    done();
  }
}

void NativeMethods::SaveToPDF(const std::string& path) {
  static const CaptureKind kPdf{"output.pdf", ".pdf", &cdp::PendingCaptures::PendingPdfId,
                                &cdp::PendingCaptures::PendingPdfPath,
                                "Page.printToPDF", R"({"printBackground":true})"};
  Capture(path, kPdf);
}

void NativeMethods::SaveToPNG(const std::string& path) {
  static const CaptureKind kPng{"output.png", ".png", &cdp::PendingCaptures::PendingPngId,
                                &cdp::PendingCaptures::PendingPngPath,
                                "Page.captureScreenshot", R"({"format":"png","fromSurface":true})"};
  Capture(path, kPng);
}

std::string NativeMethods::OutFolder() const {
  const std::string out = Join(host_.ExeDir, "out");
  std::error_code error;
  if (!fs::exists(out, error)) fs::create_directories(out, error);
  return out;
}

void NativeMethods::Capture(const std::string& path, const CaptureKind& kind) {
  try {
    std::string p = path;
    // A bare "report" becomes ExeDir/out/report and then, for a PDF, report.pdf. The extension is
    // compared in lower case, so "shot.PNG" keeps its spelling, while "a.txt" turns into "a.pdf".
    if (FolderPart(p).empty()) p = Join(OutFolder(), p.empty() ? kind.defaultName : p);
    if (platform::AsciiLower(Extension(p)) != kind.extension) p = ChangeExtension(p, kind.extension);
    const std::string folder = FolderPart(p);
    std::error_code error;
    if (!folder.empty() && !fs::exists(folder, error)) fs::create_directories(folder, error);

    cdp::PendingCaptures& captures = host_.Captures;
    // File and id are recorded before the request goes out, so that the reply cannot arrive while
    // they are still unset.
    captures.*kind.pendingPath = p;
    const int n = host_.Client.Ids().NextCommandId();
    captures.*kind.pendingId = n;
    host_.Client.CDP_Send(cdp::SessionCommandText(n, host_.Connection.PageSessionId, kind.method, kind.params));
  } catch (const std::exception&) {
  }
}

bool NativeMethods::RunProgram(const std::string& exe, const std::string& args) {
  CheckPathChars(exe);
  const std::vector<std::string> arguments = platform::SplitCommandLine(args);
  // A file that exists under such a name is treated as a file, not as an address.
  if (IsAddress(exe) && !Exists(exe)) return OpenWithDesktop(exe, host_.ExeDir);
  std::string file = exe;
  const std::string name = FileName(exe);
  if (FolderPart(exe).empty()) file = Join(host_.ExeDir, exe);
  // Tried in this order: the path itself, the path with ".exe" if it has no extension, then the
  // bare file name on the PATH. The last step applies even if the caller gave a folder.
  if (!Exists(file)) {
    if (Extension(file).empty() && Exists(file + ".exe")) file += ".exe";
    if (!Exists(file)) {
      if (const std::string found = platform::FindOnPath(name); !found.empty()) file = found;
    }
  }
  const std::string folder = FolderPart(file).empty() ? host_.ExeDir : FolderPart(file);
  if (platform::IsExecutableFile(file)) {
    // The file comes first, as argv[0], and each argument is an element of its own.
    std::vector<std::string> argv{file};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Spawn(std::move(argv), folder);
  }
  // A document, a folder or something not found: the desktop decides.
  return OpenWithDesktop(file, folder);
}

void NativeMethods::DownloadFile(const std::string& url, const std::string& path, DownloadDone done) {
  if (url.empty() || path.empty()) return done(DownloadFailed(url, "DownloadFile: empty url or filename", false));
  std::string target = path;
  try {
    if (FolderPart(path).empty()) target = Join(OutFolder(), path);
  } catch (const std::exception& e) {
    return done(DownloadFailed(url, std::string("DownloadFile exception: ") + e.what(), false));
  }
  // A filled closing_ is the sign that no transfer may be added any more.
  if (!closing_.empty()) return done(DownloadFailed(url, "DownloadFile: cancelled: " + closing_));
  transfers_.emplace(nextTicket_++, Transfer{url, target, std::move(done), nullptr});
  StartWaitingTransfers();
}

// Each transfer runs on a thread of its own; its end is posted to the loop.
void NativeMethods::StartWaitingTransfers() {
  // Tickets rise, so the map's order is the order of the requests. With eight running, the ninth
  // stays without a download object until TransferEnded calls here again.
  for (auto& entry : transfers_) {
    if (running_ >= kMaxTransfers) return;
    Transfer& transfer = entry.second;
    if (transfer.download) continue;
    // Runs on the transfer's thread, so it holds no plain pointer to this object. The weak pointer
    // is locked only inside the posted call, on the loop, where it shows whether the object still
    // exists.
    const auto ended = [window = host_.Window, self = std::weak_ptr<NativeMethods*>(self_), ticket = entry.first] {
      window.Invoke([self, ticket] {
        if (const auto alive = self.lock()) (*alive)->TransferEnded(ticket);
      });
    };
    transfer.download = std::make_unique<platform::FileDownload>(
        platform::DownloadRequest{transfer.url, transfer.target, "Brantock/1.0"}, ended);
    ++running_;
  }
}

void NativeMethods::TransferEnded(std::uint64_t ticket) {
  const auto entry = transfers_.find(ticket);
  // An unknown ticket is ignored. Tickets are not reused, so a late call cannot hit another
  // transfer.
  if (entry == transfers_.end() || !entry->second.download || !entry->second.download->Finished()) return;
  Transfer transfer = std::move(entry->second);
  transfers_.erase(entry);
  --running_;
  const std::string answer = DownloadAnswer(transfer, transfer.download->Outcome());
  transfer.download.reset();
  StartWaitingTransfers();
  // The callback comes last because it may ask for another download or cancel them all. By now the
  // entry is gone, the count is right, and no member is used afterwards.
  transfer.done(answer);
}

std::string NativeMethods::DownloadAnswer(const Transfer& transfer, const platform::DownloadOutcome& outcome) const {
  const std::string& url = transfer.url;
  const std::string& target = transfer.target;
  switch (outcome.end) {
    case platform::DownloadEnd::Whole:
      Log("DownloadFile OK: " + target);
      return "ok";
    case platform::DownloadEnd::NoAnswer:
      // The text already names the address, so it is not logged a second time.
      return DownloadFailed(url, "DownloadFile: no answer from " + url + ": " + outcome.reason, false);
    case platform::DownloadEnd::HttpError:
      return DownloadFailed(url, "DownloadFile: " + outcome.reason + " from " + url);
    case platform::DownloadEnd::ReadFailed:
      return DownloadFailed(url, "DownloadFile: the transfer broke off: " + outcome.reason);
    case platform::DownloadEnd::WriteFailed:
      return DownloadFailed(url, "DownloadFile: write failed: " + outcome.reason);
    case platform::DownloadEnd::Cancelled:
      break;
  }
  return DownloadFailed(url, "DownloadFile: cancelled: " + closing_);
}

void NativeMethods::CancelDownloads(const std::string& reason) {
  // Must not be empty, since DownloadFile reads an empty closing_ as still running.
  closing_ = reason.empty() ? "the program is closing" : reason;
  std::vector<std::pair<std::string, DownloadDone>> unstarted;
  for (auto entry = transfers_.begin(); entry != transfers_.end();) {
    if (entry->second.download) {
      // The entry stays in the map until its end is posted; TransferEnded then removes it and
      // answers with the reason set above.
      entry->second.download->Cancel();
      ++entry;
      continue;
    }
    unstarted.emplace_back(DownloadFailed(entry->second.url, "DownloadFile: cancelled: " + closing_),
                           std::move(entry->second.done));
    entry = transfers_.erase(entry);
  }
  // Called only after the loop, because a callback that comes back into this object could change
  // the map during the walk.
  for (const auto& [answer, done] : unstarted) done(answer);
}

}  // namespace runner
