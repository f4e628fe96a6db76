// The disclosure service's addresses and its documents on disk: query dates,
// file names, downloaded archives unpacked and their pages turned into text.
#pragma once

#include <string>
#include <string_view>

namespace aigen {

// The disclosure service's hosts: "https://api.edinet-fsa.go.jp" unless
// QUORVANE_DISCLOSURE_API_URL / QUORVANE_DISCLOSURE_DOC_URL name another base.
std::string DisclosureApiBaseUrl();
std::string DisclosureDocBaseUrl();

// "yyyy-mm-dd" of today minus `daysBack` days, local time.
std::string FormatQueryDate(int daysBack);
// \ / : * ? " < > | and blanks become "_".
std::string SanitizeFileName(std::string_view text);

// Bytes with a UTF-8 or UTF-16 byte-order mark decoded by it, others as
// UTF-8; malformed sequences become U+FFFD. Returns UTF-8.
std::string DecodeBytesByBom(std::string_view bytes);
// Scripts, styles and tags removed, block ends as line feeds, six entities
// decoded, runs of blanks and of blank lines collapsed, ends trimmed.
std::string HtmlToPlainText(std::string_view html);
// Creates the folder the file would lie in, with its parents.
void EnsureParentFolder(const std::string& path);
// One HTML file to roots.text + its path relative to roots.work + ".txt".
// Throws on failure.
void ConvertHtmlFileToText(const std::string& workRoot, const std::string& textRoot, const std::string& htmlPath);
// Unpacks the archive into the "work" folder of `folder` (default: the
// archive's folder) and converts every .htm, then every .html file there
// into its "text" folder, which it returns (no trailing "/"). Entries whose
// path would leave the work folder are skipped. Throws on failure.
std::string ExtractZipToText(const std::string& archivePath, const std::string& folder = {});

}  // namespace aigen
