/*
 * Converts text between UTF-8, UTF-16 and CP932, and offers small helpers for cutting, trimming
 * and comparing it. UTF-8 input is decoded by one strict routine, which conversion, validation and
 * length counting share, so they agree on what is malformed and how many replacements it yields.
 * Bytes of unknown encoding are tried in order: byte-order mark, valid UTF-8, CP932, and last a
 * lossy UTF-8 reading that always gives a result. The functions keep no state between calls.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `pos`; advances `pos`. Invalid input yields
// U+FFFD and advances by one byte.
char32_t DecodeUtf8At(std::string_view s, std::size_t& pos) {
  // Bytes are taken as unsigned, since a plain char may be negative from 0x80 up and would spoil
  // the comparisons. The caller must pass a `pos` inside the text.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the number of continuation bytes, the top bits of the value, and the least
  // value that needs this length. E3 81 82 starts with 3 and gains six bits per byte: 3, 0xC1,
  // 0x3042.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // The last continuation byte would lie past the end. Only the lead is consumed, so a text ending
  // in E3 81 yields two replacements, one for each byte.
  if (pos + extra >= s.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the Unicode range (F4 90
  // 80 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += extra + 1;
  return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves 0xF600: the upper ten bits are 0x3D and the lower ten 0x200, giving the pair
    // D83D DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Owns one iconv descriptor. iconv_open reports failure as -1, not null, so that value is tested
// before both use and close; copying is barred because two owners would close it twice.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  std::optional<std::string> Convert(std::string_view in) const {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Room for three output bytes per input byte, which a one-byte half-width katakana of CP932
    // needs in UTF-8.
    std::string out(in.size() * 3 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    // An invalid byte, a sequence cut off at the end and a full buffer all return -1, so the
    // result is the whole text or nothing.
    if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
      return std::nullopt;
    }
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) AppendUtf16(out, DecodeUtf8At(utf8, pos));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 3);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t unit = utf16[i];
    // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600, and the extra step of `i` skips the low half.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::size_t ValidUtf8Prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t before = pos;
    const char32_t cp = DecodeUtf8At(bytes, pos);
    // A genuine U+FFFD is three bytes long; a replacement for bad input is one.
    if (cp == kReplacement && pos - before == 1) return before;
  }
  return pos;
}

bool IsValidUtf8(std::string_view bytes) { return ValidUtf8Prefix(bytes) == bytes.size(); }

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // The protocol's messages are mostly ASCII, which is counted a word at a
    // time: every DevTools message read is measured for the log.
    std::uint64_t word = 0;
    while (utf8.size() - pos >= sizeof word) {
      std::memcpy(&word, utf8.data() + pos, sizeof word);
      // One mask tests the top bit of all eight bytes, whatever the byte order. When a word has a
      // non-ASCII byte, one character is decoded below and the outer loop tries whole words again.
      if ((word & 0x8080808080808080u) != 0) break;
      pos += sizeof word;
      units += sizeof word;
    }
    // The word loop may have used up the text, and DecodeUtf8At must not be called at its end.
    if (pos == utf8.size()) break;
    units += DecodeUtf8At(utf8, pos) >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string CutUtf16(std::string_view utf8, std::size_t units) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  // A text that fits comes back byte for byte, malformed bytes included; one that is cut has
  // passed through UTF-16, so these have become U+FFFD.
  if (wide.size() <= units) return std::string(utf8);
  return Utf16ToUtf8(std::u16string_view(wide).substr(0, units));
}

std::string HeadWithSize(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // The index is in range because the text is longer than maxBytes. With three 2-byte letters and
  // a limit of 3, byte 3 is a continuation, so the cut moves to 2. The size note is added on top
  // of the limit.
  std::size_t cut = maxBytes;
  // Back over continuation bytes to the start of the sequence they belong to.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026 (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string Utf16LeBytes(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 2);
  for (const char16_t unit : utf16) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::u16string FromUtf16LeBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // Takes whole pairs only, so an odd last byte is dropped. The unsigned casts keep a byte from
  // 0x80 up from spreading its sign into the other half.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

Bom DetectBom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return Bom::Utf8;
  if (bytes.starts_with("\xFF\xFE")) return Bom::Utf16Le;
  if (bytes.starts_with("\xFE\xFF")) return Bom::Utf16Be;
  return Bom::None;
}

std::size_t BomLength(Bom bom) {
  switch (bom) {
    case Bom::Utf8:
      return 3;
    case Bom::Utf16Le:
    case Bom::Utf16Be:
      return 2;
    case Bom::None:
      break;
  }
  return 0;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::optional<std::string> DecodeCp932(std::string_view bytes) {
  return Iconv("UTF-8", "CP932").Convert(bytes);
}

std::string DecodeAnsi(std::string_view bytes) {
  // UTF-8 must be tried first: CP932 would accept many UTF-8 sequences as other characters, C3 A9
  // for one as two half-width katakana.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  if (auto decoded = DecodeCp932(bytes)) return *std::move(decoded);
  // Neither: keep what can be kept rather than lose the whole text.
  return Utf16ToUtf8(Utf8ToUtf16(bytes));
}

std::string EncodeAnsi(std::u16string_view utf16) { return Utf16ToUtf8(utf16); }

std::optional<std::string> DecodeByBom(std::string_view bytes) {
  const Bom bom = DetectBom(bytes);
  const std::string_view body = bytes.substr(BomLength(bom));
  switch (bom) {
    case Bom::Utf8:
      // The trip through UTF-16 is what turns malformed sequences into U+FFFD.
      return Utf16ToUtf8(Utf8ToUtf16(body));
    case Bom::Utf16Le:
      return Utf16ToUtf8(FromUtf16LeBytes(body));
    case Bom::Utf16Be: {
      // Swaps each pair in a copy, since the input is a view of the caller's bytes, and then reads
      // it as little-endian.
      std::string swapped(body);
      for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
      return Utf16ToUtf8(FromUtf16LeBytes(swapped));
    }
    case Bom::None:
      break;
  }
  return std::nullopt;
}

std::string DecodeText(std::string_view bytes) {
  if (std::optional<std::string> decoded = DecodeByBom(bytes)) return *std::move(decoded);
  return DecodeAnsi(bytes);
}

std::optional<std::string> DecodeTextFile(std::string_view bytes) {
  const Bom bom = DetectBom(bytes);
  const bool utf16 = bom == Bom::Utf16Le || bom == Bom::Utf16Be;
  // UTF-16 is exempt because its ASCII characters contain a zero byte: "a" is 61 00 in
  // little-endian.
  if (!utf16 && bytes.find('\0') != std::string_view::npos) return std::nullopt;
  return DecodeText(bytes);
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 sequences survive intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  // Folding never changes the length, so texts of different size cannot be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Drops control characters as well as blanks at both ends. The unsigned comparison keeps UTF-8
// bytes from counting as below a space. The result points into the caller's text and must not
// outlive it.
std::string_view TrimView(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

// Built afresh rather than replaced in place: GCC 12 at -O3 warns about
// std::string::replace.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position without moving `start`, so the loop would not end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The search runs over the source, so inserted text is not searched again: replacing "aa" by "b"
  // in "aaa" gives "ba".
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace platform
