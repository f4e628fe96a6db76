// Native operations a page script asks for through the bridge: run an
// include file, capture the page as PDF or PNG, start a program, download a
// file. Each works on the UI thread; a download waits for its transfer with
// the loop pumping. Only RunProgram lets an exception out, every other
// failure ends in the log (or nowhere, as noted).
#pragma once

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

  // Evaluates IncludeDir + key, its template tags expanded, in the page.
  // Swallows every failure.
  void execScript(const std::string& key);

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

  // Streams the body at `url` into `path` (a bare name: into ExeDir/out),
  // whatever the status, while the message loop goes on. The target appears
  // only whole. "ok" when it did, otherwise the failure's text, which the log
  // holds too; never raises.
  std::string DownloadFile(const std::string& url, const std::string& path);

  // The program is closing: a download under way ends at once with `reason`,
  // and a later one does not start.
  void CancelDownloads(const std::string& reason);

 private:
  struct CaptureKind;
  void Capture(const std::string& path, const CaptureKind& kind);
  std::string OutFolder() const;
  platform::DownloadOutcome AwaitDownload(platform::DownloadRequest request);

  BridgeHost& host_;
  std::vector<platform::FileDownload*> downloads_;  // under way, innermost last
  std::string closing_;  // why downloads end; empty while the program runs
};

}  // namespace runner
