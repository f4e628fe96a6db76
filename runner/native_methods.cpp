#include "runner/native_methods.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "cdp/command_text.h"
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

void CheckPathChars(std::string_view path) {
  for (const char c : path) {
    const auto unit = static_cast<unsigned char>(c);
    if (unit < 32 || c == '"' || c == '<' || c == '>' || c == '|') {
      throw std::invalid_argument("Illegal characters in path: " + std::string(path));
    }
  }
}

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
  if (b.front() == '/' || a.empty()) return std::string(b);
  return std::string(a) + (a.back() == '/' ? "" : "/") + std::string(b);
}

std::string Extension(std::string_view path) {
  CheckPathChars(path);
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return std::string(path.substr(dot));
}

std::string ChangeExtension(std::string_view path, std::string_view ext) {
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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The download's target, opened when the first bytes of the body arrive.
struct DownloadSink {
  std::string target;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::string writeError;

  bool Open() {
    file.reset(std::fopen(target.c_str(), "wb"));
    if (!file) writeError = "cannot create " + target;
    return file != nullptr;
  }

  static std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<DownloadSink*>(user);
    const std::size_t bytes = size * count;
    if (!sink->file && !sink->Open()) return 0;
    if (std::fwrite(data, 1, bytes, sink->file.get()) != bytes) {
      sink->writeError = "write to " + sink->target + " failed";
      return 0;
    }
    return bytes;
  }
};

}  // namespace

struct NativeMethods::CaptureKind {
  const char* defaultName;
  const char* extension;
  int cdp::PendingCaptures::*pendingId;
  std::string cdp::PendingCaptures::*pendingPath;
  const char* method;
  const char* params;
};

void NativeMethods::execScript(const std::string& key) {
  try {
    Log("execScript " + key);
    if (key.empty()) return;
    const std::string text = core::ReadUtf8File(host_.IncludeDir + key);
    const std::string content = ExpandTags(text, host_.TokenList.get());
    Required(host_.Services.EvaluateInSession, "EvaluateInSession")(content);
  } catch (const std::exception&) {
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
    if (FolderPart(p).empty()) p = Join(OutFolder(), p.empty() ? kind.defaultName : p);
    if (platform::AsciiLower(Extension(p)) != kind.extension) p = ChangeExtension(p, kind.extension);
    const std::string folder = FolderPart(p);
    std::error_code error;
    if (!folder.empty() && !fs::exists(folder, error)) fs::create_directories(folder, error);

    cdp::PendingCaptures& captures = host_.Captures;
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
  if (IsAddress(exe) && !Exists(exe)) return OpenWithDesktop(exe, host_.ExeDir);
  std::string file = exe;
  const std::string name = FileName(exe);
  if (FolderPart(exe).empty()) file = Join(host_.ExeDir, exe);
  if (!Exists(file)) {
    if (Extension(file).empty() && Exists(file + ".exe")) file += ".exe";
    if (!Exists(file)) {
      if (const std::string found = platform::FindOnPath(name); !found.empty()) file = found;
    }
  }
  const std::string folder = FolderPart(file).empty() ? host_.ExeDir : FolderPart(file);
  if (platform::IsExecutableFile(file)) {
    std::vector<std::string> argv{file};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Spawn(std::move(argv), folder);
  }
  // A document, a folder or something not found: the desktop decides.
  return OpenWithDesktop(file, folder);
}

void NativeMethods::DownloadFile(const std::string& url, const std::string& path) {
  if (url.empty() || path.empty()) {
    Log("DownloadFile: empty url or filename");
    return;
  }
  try {
    std::string target = path;
    if (FolderPart(path).empty()) target = Join(OutFolder(), path);

    const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) {
      Log("DownloadFile: InternetOpen failed");
      return;
    }
    DownloadSink sink{target, nullptr, {}};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Brantock/1.0");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // The protocols of the platform's URL download; never local files.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 60L);
    // A transfer that stalls for a minute is a failed read, not a hang.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &DownloadSink::Write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl.get());

    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK && status == 0 && sink.writeError.empty()) {
      Log("DownloadFile: InternetOpenUrl failed: " + url);
      return;
    }
    bool ok = true;
    if (!sink.writeError.empty()) {
      ok = false;
      Log("DownloadFile: write failed: " + sink.writeError);
    } else if (code != CURLE_OK) {
      ok = false;
      Log("DownloadFile: InternetReadFile failed");
    } else if (!sink.file && !sink.Open()) {  // an empty body still makes the file
      ok = false;
      Log("DownloadFile: write failed: " + sink.writeError);
    }
    if (sink.file && std::fclose(sink.file.release()) != 0 && ok) {
      ok = false;
      Log("DownloadFile: write failed: closing " + target);
    }
    Log(ok ? "DownloadFile OK: " + target : "DownloadFile failed: " + url);
  } catch (const std::exception& e) {
    Log(std::string("DownloadFile exception: ") + e.what());
  }
}

}  // namespace runner
