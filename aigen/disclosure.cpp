// The disclosure service client: the document list of a date, the download
// of one document's archive, and its HTML turned into one merged text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "aigen/disclosure.h"

#include <pcre2.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "aigen/report_window.h"
#include "aigen/text_util.h"
#include "core/chat_client.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text_file.h"
#include "platform/https_client.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace aigen {
namespace {

// One compiled pattern, replacing every match from left to right.
class Pattern {
 public:
  // PCRE2_UTF makes an escape such as \x{3000} match a whole character. PCRE2_NO_UTF_CHECK skips
  // validation, so both the pattern and each subject must already be valid UTF-8. A pattern that
  // doesn't compile is a programming mistake, hence the logic_error.
  explicit Pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_NO_UTF_CHECK,
                          &error, &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("bad pattern: " + std::string(pattern));
  }
  ~Pattern() { pcre2_code_free(code_); }
  // The destructor frees code_, so a copy would free the same pattern twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  std::string Replace(const std::string& subject, std::string_view replacement) const {
    // The 64 spare bytes let a small growth of the text fit at the first attempt.
    PCRE2_SIZE length = subject.size() + 64;
    std::string out(length, '\0');
    for (;;) {
      // `length` goes in as the buffer size. On success it comes back as the result's length, and
      // on overflow as the size needed, including the closing zero, so the second attempt fits.
      // The literal option keeps "$" in the replacement from being read as a group reference.
      const int rc = pcre2_substitute(
          code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
          nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      // A count of 0 is a success too: nothing matched, and `out` holds the subject unchanged.
      if (rc >= 0) {
        out.resize(length);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) throw std::runtime_error("regular expression failed: " + std::to_string(rc));
      out.assign(length, '\0');
    }
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Searches a lower-case copy but copies from the original, which works because lowering ASCII
// letters keeps the byte offsets equal. In "A&NBSP;b", "&nbsp;" is found at 1, so "A" and the
// replacement are appended and the search resumes at 7. `from` must not be empty, as the search
// would then never move on.
std::string ReplaceAllIgnoreAsciiCase(const std::string& text, std::string_view from, std::string_view to) {
  const std::string lower = platform::AsciiLower(text);
  const std::string lowerFrom = platform::AsciiLower(from);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = lower.find(lowerFrom); at != std::string::npos; at = lower.find(lowerFrom, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

std::string Utf8Repaired(std::string_view bytes) {
  if (platform::IsValidUtf8(bytes)) return std::string(bytes);
  // The round trip through UTF-16 replaces malformed sequences with U+FFFD, so the result is valid
  // for the patterns, which don't check it.
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
}

std::string TrimControls(std::string_view text) { return std::string(platform::TrimView(text)); }

// Whole-name mask "*<suffix>", ASCII case ignored.
bool HasSuffixIgnoreCase(const std::string& name, std::string_view suffix) {
  // The length is tested first, because the subtraction would wrap around for a name shorter than
  // the suffix.
  return name.size() >= suffix.size() &&
         platform::EqualsIgnoreAsciiCase(std::string_view(name).substr(name.size() - suffix.size()), suffix);
}

std::vector<std::string> ListFiles(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> files;
  // The standard leaves the iterator's order unspecified, so callers can't count on sorted files.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && HasSuffixIgnoreCase(entry.path().filename().string(), suffix)) {
      files.push_back(entry.path().string());
    }
  }
  return files;
}

std::string WithSlash(std::string folder) {
  // The empty test must come first, since back() needs at least one character. An empty folder
  // becomes "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// `full` below `root` (ASCII case ignored), or else the file's name alone.
std::string RelativeTo(const std::string& full, const std::string& root) {
  // `root` must end in "/" for the rest to be a relative path: "/out/work/a/b.htm" below
  // "/out/work/" gives "a/b.htm".
  if (full.size() >= root.size() &&
      platform::EqualsIgnoreAsciiCase(std::string_view(full).substr(0, root.size()), root)) {
    return full.substr(root.size());
  }
  return fs::path(full).filename().string();
}

void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file \"" + path + "\".");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Buffered bytes may reach the disk only at close, so the stream is tested once more after it.
  if (!out) throw std::runtime_error("Cannot write file \"" + path + "\".");
}

// The stored path of an entry as a path under the work folder, or nothing
// for a path that is absolute or climbs out with "..".
std::optional<fs::path> SafeEntryPath(const std::string& storedName) {
  // Backslashes are turned into slashes first, so that "..\x" is split into parts and its ".." is
  // noticed.
  const std::string name = ReplaceAll(storedName, "\\", "/");
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  fs::path relative;
  for (const fs::path& part : fs::path(name)) {
    // One ".." rejects the whole name, even in "a/../b", which would stay inside the folder. Empty
    // and "." parts are merely dropped, so "./a/b" becomes "a/b".
    if (part == ".." || part.has_root_name()) return std::nullopt;
    if (part.empty() || part == ".") continue;
    relative /= part;
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

struct ZipCloser {
  // zip_discard closes the archive without writing changes back, which suits one opened read-only.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

void ExtractEntry(zip_t* archive, zip_uint64_t index, const fs::path& target) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (file == nullptr) throw std::runtime_error(std::string("ZIP entry cannot be read: ") + zip_strerror(archive));
  // Parent folders are made here, because ExtractArchive skips the archive's own folder entries.
  fs::create_directories(target.parent_path());
  // Truncating means that a later entry with the same path replaces an earlier one.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create file \"" + target.string() + "\".");
  // Copying in pieces of 65536 bytes keeps memory use independent of the entry's size.
  std::string buffer(1 << 16, '\0');
  for (;;) {
    // A negative count is a failure and zero is the end of the entry. Otherwise `got` may be less
    // than the buffer, so only that many bytes are written.
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) throw std::runtime_error(std::string("ZIP entry is damaged: ") + zip_file_strerror(file.get()));
    if (got == 0) break;
    out.write(buffer.data(), got);
  }
  out.close();
  if (!out) throw std::runtime_error("Cannot write file \"" + target.string() + "\".");
}

void ExtractArchive(const std::string& archivePath, const fs::path& workFolder) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &error));
  if (archive == nullptr) {
    // zip_open reports a bare code, which needs a zip_error_t to become text. The message is
    // copied before zip_error_fini, which releases the string that zip_error_strerror returned.
    zip_error_t detail;
    zip_error_init_with_code(&detail, error);
    const std::string message = std::string("ZIP archive cannot be opened: ") + zip_error_strerror(&detail);
    zip_error_fini(&detail);
    throw std::runtime_error(message);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The raw flag returns the name's stored bytes without libzip's own conversion, and
    // Utf8Repaired then makes them valid UTF-8.
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) throw std::runtime_error(std::string("ZIP archive is damaged: ") + zip_strerror(archive.get()));
    const std::string name = Utf8Repaired(raw);
    if (!name.empty() && name.back() == '/') continue;
    const std::optional<fs::path> relative = SafeEntryPath(name);
    // A refused path costs just that entry; the rest of the archive is still unpacked.
    if (!relative) continue;
    ExtractEntry(archive.get(), index, workFolder / *relative);
  }
}

// A document id names files and a URL path: letters, digits, "-" and "_".
bool IsSafeDocumentId(const std::string& docId) {
  // DownloadAndMergeDocument deletes the folder OutputDir() + docId with all its contents. An
  // empty id would name the output folder itself, and dots or slashes could lead elsewhere, so
  // such ids are refused.
  if (docId.empty()) return false;
  for (const char c : docId) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Both the document list and the downloads come from this host.
constexpr std::string_view kDisclosureHost = "https://api.edinet-fsa.go.jp";

std::string DisclosureApiBaseUrl() { return platform::ServiceBaseUrl("QUORVANE_DISCLOSURE_API_URL", kDisclosureHost); }
std::string DisclosureDocBaseUrl() { return platform::ServiceBaseUrl("QUORVANE_DISCLOSURE_DOC_URL", kDisclosureHost); }

std::string FormatQueryDate(int daysBack) {
  // Goes back in steps of 24 hours from the current instant and only then formats the local date,
  // so 1 gives yesterday.
  return core::FormatLocalTime(core::Now() - std::chrono::hours(24) * daysBack, "yyyy-mm-dd");
}

std::string SanitizeFileName(std::string_view text) {
  std::string out(text);
  // Each character is replaced by exactly one "_", so "A/B C" becomes "A_B_C" and text outside the
  // list, such as Japanese, is kept.
  for (const char c : std::string_view("\\/:*?\"<>|")) out = ReplaceAll(out, std::string(1, c), "_");
  return ReplaceAll(out, " ", "_");
}

std::string DecodeBytesByBom(std::string_view bytes) {
  if (std::optional<std::string> decoded = platform::DecodeByBom(bytes)) return *std::move(decoded);
  return Utf8Repaired(bytes);
}

std::string HtmlToPlainText(std::string_view html) {
  // The static patterns are compiled at the first call and reused. The "s" flag lets the dot cross
  // line breaks, and the lazy ".*?" stops at the first closing tag, so text between two scripts
  // survives.
  static const Pattern kScript("(?is)<script[^>]*>.*?</script>");
  static const Pattern kStyle("(?is)<style[^>]*>.*?</style>");
  static const Pattern kLineBreak("(?i)<\\s*(br|hr)\\s*/?>");
  static const Pattern kBlockEnd(
      "(?i)</\\s*(p|div|li|tr|h[1-6]|section|header|footer|article|table|thead|tbody|tfoot|th|td)>");
  static const Pattern kTag("(?is)<[^>]+>");
  static const Pattern kWideSpace("[\\x{00A0}\\x{3000}]");
  static const Pattern kBlankRun("[ \\t\\r\\f]+");
  static const Pattern kBlankLines("\\n\\s*\\n+");

  // The patterns run without a UTF-8 check, so the input is repaired before the first of them.
  std::string text = Utf8Repaired(html);
  // Scripts and styles go first, together with their contents; kTag alone would strip the tags and
  // leave the code in the text. Line breaks and block ends also come before kTag, which would
  // otherwise remove them without a line feed.
  text = kScript.Replace(text, "\n");
  text = kStyle.Replace(text, "\n");
  text = kLineBreak.Replace(text, "\n");
  text = kBlockEnd.Replace(text, "\n");
  text = kTag.Replace(text, "");
  // Entities are decoded after the tags are gone, so "&lt;b&gt;" ends up as the visible text "<b>"
  // instead of being removed as a tag.
  text = ReplaceAllIgnoreAsciiCase(text, "&nbsp;", " ");
  text = ReplaceAllIgnoreAsciiCase(text, "&amp;", "&");
  text = ReplaceAllIgnoreAsciiCase(text, "&lt;", "<");
  text = ReplaceAllIgnoreAsciiCase(text, "&gt;", ">");
  text = ReplaceAllIgnoreAsciiCase(text, "&quot;", "\"");
  text = ReplaceAllIgnoreAsciiCase(text, "&#39;", "'");
  // Wide spaces become plain blanks before the blank runs are collapsed, so a mix of both shrinks
  // to one blank.
  text = kWideSpace.Replace(text, " ");
  text = kBlankRun.Replace(text, " ");
  // The step before turns each CR into a blank: "a\r\n\r\nb" becomes "a \n \nb", and the \s* here
  // bridges the blank between the line feeds, giving "a \nb".
  text = kBlankLines.Replace(text, "\n");
  return TrimControls(text);
}

void EnsureParentFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  // A bare file name has an empty parent path, for which there is nothing to create.
  if (!folder.empty() && !fs::exists(folder)) fs::create_directories(folder);
}

void ConvertHtmlFileToText(const std::string& workRoot, const std::string& textRoot, const std::string& htmlPath) {
  std::string bytes;
  if (!core::ReadFileBytes(htmlPath, bytes)) throw std::runtime_error("Cannot open file \"" + htmlPath + "\".");
  const std::string plain = HtmlToPlainText(DecodeBytesByBom(bytes));
  // The old extension stays in the name, so a/b.htm becomes a/b.htm.txt and can't collide with the
  // text of a/b.html. `workRoot` must be absolute and end in "/", or RelativeTo may fall back to
  // the file name and lose the subfolder.
  const std::string target = textRoot + RelativeTo(fs::absolute(htmlPath).string(), workRoot) + ".txt";
  EnsureParentFolder(target);
  WriteBytes(target, plain);
}

std::string ExtractZipToText(const std::string& archivePath, const std::string& folder) {
  // Made absolute because ConvertHtmlFileToText compares absolute file paths with the work root.
  // Without a folder, "/out/X.zip" gives "/out/".
  const std::string base =
      WithSlash(folder.empty() ? fs::absolute(archivePath).parent_path().string() : fs::absolute(folder).string());
  const std::string workFolder = base + "work";
  const std::string textFolder = base + "text";
  fs::create_directories(workFolder);
  fs::create_directories(textFolder);
  ExtractArchive(archivePath, workFolder);
  const std::string workRoot = WithSlash(workFolder);
  const std::string textRoot = WithSlash(textFolder);
  // The masks are compared with the end of the name, so ".htm" doesn't match "x.html" and no file
  // is converted twice.
  for (const std::string_view mask : {".htm", ".html"}) {
    for (const std::string& file : ListFiles(workFolder, mask)) ConvertHtmlFileToText(workRoot, textRoot, file);
  }
  return textFolder;
}

void ReportWindowCore::SaveDocumentListJson(const std::string& reply, const std::string& queryDate,
                                            const std::string& searchText) {
  // A failure to create the folder is ignored here, since the write below then fails and reports
  // it.
  std::error_code ignored;
  fs::create_directories(OutputDir(), ignored);
  const std::string stamp = core::FormatLocalTime(core::Now(), "hhnnss_zzz");
  const std::string suffix = searchText.empty() ? std::string() : std::string("_").append(SanitizeFileName(searchText));
  const std::string path = OutputDir() + "edinet_" + queryDate + "_" + stamp + suffix + ".json";
  if (!core::WriteUtf8File(path, reply)) throw std::runtime_error("Cannot create file \"" + path + "\".");
}

std::string ReportWindowCore::FindDisclosure(const std::string& searchText, const std::string& queryDate) {
  // A bad status, an unusable reply, no match and an exception all end in an empty string. The
  // caller can't tell them apart except through the log, and btnRunClick goes on to the day
  // before.
  try {
    platform::HttpsClient client;
    client.SetUserAgent("EDINET-DEMO/1.0");
    const std::string url = DisclosureApiBaseUrl() + "/api/v2" + "/documents.json?date=" + queryDate +
                            "&type=2&Subscription-Key=" + reportSettings_.SubscriptionKey;
    const platform::HttpResponse response = client.Get(url);
    if (response.status != 200) {
      WriteChatLog("EDINET HTTP=" + std::to_string(response.status));
      return {};
    }
    const std::string body = Utf8Repaired(response.body);
    // The reply is saved before it is parsed, so it can be inspected even when it isn't valid
    // JSON. A failed save throws and ends the search.
    SaveDocumentListJson(body, queryDate, searchText);
    const auto document = core::ParseJson(body);
    if (document == nullptr || !document->IsObject()) return {};
    const auto results = document->FindMember("results");
    if (results == document->MemberEnd() || !results->value.IsArray()) return {};
    for (const core::JsonValue& element : results->value.GetArray()) {
      if (!element.IsObject()) continue;
      const std::string filerName = core::GetJsonStr(&element, "filerName");
      // The first filer whose name contains the search text wins, compared byte by byte and so
      // with case. A match without a docID is passed over and the search continues.
      if (filerName.empty() || searchText.empty() || filerName.find(searchText) == std::string::npos) continue;
      const std::string docId = core::GetJsonStr(&element, "docID");
      if (!docId.empty()) return docId;
    }
    return {};
  } catch (const std::exception& e) {
    core::LogServiceTimeout("FindDisclosure", e);
    WriteChatLog(std::string("EDINET err: ") + e.what());
    return {};
  }
}

std::string ReportWindowCore::DownloadAndMergeDocument(const std::string& docId) {
  try {
    // Checked before the id becomes part of the URL, the file names and the folder removed below.
    if (!IsSafeDocumentId(docId)) throw std::runtime_error("invalid document id: " + docId);
    platform::HttpsClient client;
    const std::string url =
        DisclosureDocBaseUrl() + "/api/v2/documents/" + docId + "?type=1&Subscription-Key=" + reportSettings_.SubscriptionKey;
    const platform::HttpResponse response = client.Get(url);
    if (response.status != 200) {
      WriteChatLog("ZIP HTTP=" + std::to_string(response.status));
      return {};
    }
    fs::create_directories(OutputDir());
    const std::string archivePath = OutputDir() + docId + ".zip";
    WriteBytes(archivePath, response.body);

    // A fresh folder for this document, so that no earlier one is merged in.
    const std::string documentFolder = OutputDir() + docId;
    fs::remove_all(documentFolder);
    const std::string textFolder = ExtractZipToText(archivePath, documentFolder);
    WriteChatLog("Extracted text to: " + textFolder);
    const std::string textRoot = WithSlash(fs::absolute(textFolder).string());
    // The merged file lies beside the document's folder, not in its text folder, so the listing
    // below doesn't pick it up.
    const std::string mergedPath = OutputDir() + docId + ".txt";
    std::ofstream merged(mergedPath, std::ios::binary | std::ios::trunc);
    if (!merged) throw std::runtime_error("Cannot create file \"" + mergedPath + "\".");
    // An archive without HTML files gives an empty merged file whose path is still returned;
    // btnRunClick detects that case by the empty text.
    for (const std::string& file : ListFiles(textFolder, ".txt")) {
      std::string bytes;
      if (!core::ReadFileBytes(file, bytes)) throw std::runtime_error("Cannot open file \"" + file + "\".");
      // The heading tells the chat service where each part begins, for example "===== a/b.htm.txt
      // =====".
      merged << "\r\n===== " << RelativeTo(fs::absolute(file).string(), textRoot) << " =====\r\n"
             << DecodeBytesByBom(bytes) << "\r\n";
    }
    merged.close();
    if (!merged) throw std::runtime_error("Cannot write file \"" + mergedPath + "\".");
    WriteChatLog("Merged to: " + mergedPath);
    return mergedPath;
  } catch (const std::exception& e) {
    core::LogServiceTimeout("DownloadAndMergeDocument", e);
    WriteChatLog(std::string("ZIP err: ") + e.what());
    return {};
  }
}

}  // namespace aigen
