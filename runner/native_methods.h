// Native operations a page script asks for through the bridge: run an
// include file, capture the page as PDF or PNG, start a program, download a
// file. Each works on the UI thread and none waits there: an include file's
// evaluation and a download end later, on the loop, and say so through the
// callback they were given. Only RunProgram lets an exception out, every
// other failure ends in the log (or nowhere, as noted).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_download.h"
#include "runner/bridge_host.h"

namespace runner {

// Path rules of these operations. A path may not hold control characters or
// '"', '<', '>', '|'; the functions below raise std::invalid_argument for one.
namespace path_rules {
void CheckPathChars(std::string_view path);
// Up to and including the last "/"; empty for a bare name.
std::string FolderPart(std::string_view path);
std::string FileName(std::string_view path);
// a alone when b is empty; b alone when b is rooted; else a + "/" + b
// (no second separator when a ends in one).
std::string Join(std::string_view a, std::string_view b);
// From the last "." of the file name to the end; empty when none.
std::string Extension(std::string_view path);
// `ext` carries its leading ".".
std::string ChangeExtension(std::string_view path, std::string_view ext);
}  // namespace path_rules

class NativeMethods {
 public:
  explicit NativeMethods(BridgeHost& host) : host_(host) {}

  // Evaluates IncludeDir + key, its template tags expanded, in the page,
  // and runs `done` once the evaluation (and the promise the script gives)
  // has ended. Swallows every failure: `done` runs then too, perhaps at once.
  void execScript(const std::string& key, std::function<void()> done);

  // Sends the capture request without waiting and records its id and file;
  // the message processing writes the file when the reply arrives. A bare
  // name goes to ExeDir/out (made when missing); the extension is forced.
  // Swallows every failure.
  void SaveToPDF(const std::string& path);
  void SaveToPNG(const std::string& path);

  // Starts `exe` (beside the executable, or on the PATH) with `args`, or
  // hands a document, folder or address to xdg-open; never waits. False when
  // nothing could be started. Raises std::invalid_argument for a path with a
  // character paths may not hold.
  bool RunProgram(const std::string& exe, const std::string& args);

  // At most this many transfers run at once; later ones wait their turn.
  static constexpr std::size_t kMaxTransfers = 8;

  // Streams the body at `url` into `path` (a bare name: into ExeDir/out),
  // whatever the status, on a thread of its own. The target appears only
  // whole. `done` gets "ok" when it did, otherwise the failure's text, which
  // the log holds too: on the UI thread once the transfer has ended, or at
  // once for a request that cannot start. Never raises.
  using DownloadDone = std::function<void(std::string answer)>;
  void DownloadFile(const std::string& url, const std::string& path, DownloadDone done);

  // The program is closing: a download under way ends at once with `reason`,
  // one waiting its turn answers so at once, and a later one does not start.
  void CancelDownloads(const std::string& reason);

 private:
  struct CaptureKind;
  struct Transfer {
    std::string url;
    std::string target;
    DownloadDone done;
    std::unique_ptr<platform::FileDownload> download;  // none while it waits its turn
  };
  void Capture(const std::string& path, const CaptureKind& kind);
  std::string OutFolder() const;
  void StartWaitingTransfers();
  void TransferEnded(std::uint64_t ticket);
  std::string DownloadAnswer(const Transfer& transfer, const platform::DownloadOutcome& outcome) const;

  BridgeHost& host_;
  std::map<std::uint64_t, Transfer> transfers_;  // by ticket, in the order asked for
  std::uint64_t nextTicket_ = 1;
  std::size_t running_ = 0;
  std::string closing_;  // why downloads end; empty while the program runs
  // Lent to the transfers' threads: their end does nothing once we are gone.
  std::shared_ptr<NativeMethods*> self_ = std::make_shared<NativeMethods*>(this);
};

}  // namespace runner
