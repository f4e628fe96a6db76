// Text encodings. In memory, text is UTF-8 in std::string; UTF-16 appears only
// where behaviour depends on code units. No Qt here: the container library
// links this too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

bool IsValidUtf8(std::string_view bytes);
// The length of the longest prefix that is valid UTF-8: the offset of the
// first bad byte, or the whole size.
std::size_t ValidUtf8Prefix(std::string_view bytes);
// One code point's UTF-8 bytes, appended.
void AppendUtf8(std::string& out, char32_t cp);

// Length in UTF-16 code units.
std::size_t Utf16Length(std::string_view utf8);
// The first `units` UTF-16 code units, back as UTF-8. A cut through a
// surrogate pair keeps its high half, as a UTF-16 cut would; that half
// becomes U+FFFD in UTF-8.
std::string CutUtf16(std::string_view utf8, std::size_t units);

// `text` when it holds at most `maxBytes` bytes; else its head, cut before a
// UTF-8 sequence, with "… (n bytes)" naming the whole size. For lines that
// must stay short whatever they quote.
std::string HeadWithSize(std::string_view text, std::size_t maxBytes);

// The UTF-16LE bytes of a text.
std::string Utf16LeBytes(std::u16string_view utf16);
std::u16string FromUtf16LeBytes(std::string_view bytes);

enum class Bom { None, Utf8, Utf16Le, Utf16Be };
Bom DetectBom(std::string_view bytes);
std::size_t BomLength(Bom bom);
// The text after a UTF-8, UTF-16LE or UTF-16BE byte-order mark, decoded by
// it to UTF-8 (malformed sequences become U+FFFD); nothing without a mark.
std::optional<std::string> DecodeByBom(std::string_view bytes);

// Splits at CR LF, LF alone and CR alone. A final line break does not make an
// empty last line; an empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text);
// The same lines, one at a time, as views into `text`.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      visit(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) visit(text.substr(start));
}

// The ANSI code page rule: writing is UTF-8; reading takes bytes as UTF-8
// when they are valid UTF-8, otherwise as CP932 (files from Japanese Windows).
std::string DecodeAnsi(std::string_view bytes);
// Strict CP932 decoding; nothing when the bytes are not CP932.
std::optional<std::string> DecodeCp932(std::string_view bytes);
// UTF-16 text through the ANSI code page (UTF-8 here) to bytes.
std::string EncodeAnsi(std::u16string_view utf16);

// Whole-file text with BOM detection: UTF-8 / UTF-16LE / UTF-16BE with a BOM,
// else the ANSI rule. Returns UTF-8.
std::string DecodeText(std::string_view bytes);
// DecodeText for a file's content; nothing when it is not text: without a
// UTF-16 byte-order mark, a NUL byte means UTF-16 or binary data.
std::optional<std::string> DecodeTextFile(std::string_view bytes);

// ASCII-only case folding, for names compared "without regard to ASCII case".
std::string AsciiLower(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

std::string_view TrimView(std::string_view text);

// Every occurrence, left to right, without overlap; an empty `from` changes
// nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace platform
