/*
 * Turns raw bytes into text formats and back, and splits or joins text in blocks. StrTo always
 * goes from bytes to text and ToStr from text to bytes. The free functions find a format object by
 * its number, ask its IsValid about the direction wanted and only then convert; ConvertFormat
 * joins both directions with raw bytes in between. The formats and the default number live in one
 * list for the whole program. It is changed without a lock, so registering formats or setting the
 * default must not overlap with other calls.
 */
#include "container/crypto/string_formats.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sfs {
namespace {

// A format with an alphabet: the code characters first, then further
// characters that are accepted in text and skipped when decoding.
class TableFormat : public TStringFormat {
 public:
  virtual std::string_view CodeChars() const = 0;
  virtual std::string_view FurtherChars() const = 0;
  std::string CharTable() const { return std::string(CodeChars()) + std::string(FurtherChars()); }
  // The position of a character is its digit value, so the order of CodeChars is part of the
  // format. Alphabets may have characters after the digits, such as '=' at 64 in MIME Base 64. -1
  // means not in the alphabet.
  int CodeIndex(char c) const {
    const auto p = CodeChars().find(c);
    return p == std::string_view::npos ? -1 : static_cast<int>(p);
  }
  bool AllInTable(std::string_view value) const {
    return std::all_of(value.begin(), value.end(), [&](char c) {
      return CodeChars().find(c) != std::string_view::npos || FurtherChars().find(c) != std::string_view::npos;
    });
  }
};

// Also the base of the lowercase and Base 64 formats, which take over IsValid: any bytes can be
// encoded, while text to decode must consist of characters from the two sets. Only the characters
// are checked, not the number of digits.
class TStringFormat_HEX : public TableFormat {
 public:
  std::string Name() const override { return "Hexadecimal"; }
  std::int32_t Format() const override { return fmtHEX; }
  std::string_view CodeChars() const override { return "0123456789ABCDEFX$"; }
  std::string_view FurtherChars() const override { return " abcdefhHx()[]{},;:-_/\\*+\"'\t\n\r"; }
  bool IsValid(std::string_view value, bool toStr) const override { return !toStr || AllInTable(value); }

  std::string StrTo(std::string_view value) const override {
    // CodeChars ends with the two prefix markers, so only the first 16 are digits. The call is
    // virtual, which is how the derived class gets lowercase output from this same code.
    const std::string_view digits = CodeChars().substr(0, 16);
    std::string out;
    out.reserve(value.size() * 2);
    // unsigned char keeps b >> 4 within 0 to 15 for bytes from 0x80 up. 0xAF gives "AF".
    for (unsigned char b : value) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }

  // Collects digits in pairs and skips what is neither digit nor marker. In "0x1F" the 0 is
  // waiting as a first digit when the marker drops it, and 1 and F then make 0x1F. A single digit
  // left at the end yields no byte.
  std::string ToStr(std::string_view value) const override {
    static constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string out;
    bool markerSeen = false;
    int high = -1;
    for (char c : value) {
      // Folding to upper case lets one digit table serve both hex formats and makes 'x' the same
      // marker as 'X'.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c == 'X' || c == '$') {
        // The first marker drops what came before it: a "0x" or "$" prefix.
        if (!markerSeen) out.clear(), high = -1;
        markerSeen = true;
        continue;
      }
      const auto d = kDigits.find(c);
      if (d == std::string_view::npos) continue;
      if (high < 0) {
        high = static_cast<int>(d);
      } else {
        out += static_cast<char>((high << 4) | static_cast<int>(d));
        high = -1;
      }
    }
    return out;
  }
};

class TStringFormat_HEXL : public TStringFormat_HEX {
 public:
  std::string Name() const override { return "Hexadecimal lowercase"; }
  std::int32_t Format() const override { return fmtHEXL; }
  std::string_view CodeChars() const override { return "0123456789abcdefX$"; }
  std::string_view FurtherChars() const override { return " ABCDEFhHx()[]{},;:-_/\\*+\"'\t\n\r"; }
};

class TStringFormat_MIME64 : public TStringFormat_HEX {
 public:
  std::string Name() const override { return "MIME Base 64"; }
  std::int32_t Format() const override { return fmtMIME64; }
  std::string_view CodeChars() const override {
    return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  }
  std::string_view FurtherChars() const override { return " $()[]{},;:-_\\*\"'\t\n\r"; }

  std::string StrTo(std::string_view value) const override {
    const std::string_view code = CodeChars();
    std::string out;
    out.reserve((value.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < value.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, value.size() - i);
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < 3; ++k)
        v = (v << 8) | (k < n ? static_cast<unsigned char>(value[i + k]) : 0u);
      // A group of n bytes gives n + 1 code characters and '=' for the others. The single byte
      // 0x4D makes v = 0x4D0000, whose top sixes are 19 and 16, so the text is "TQ==".
      for (std::size_t k = 0; k < 4; ++k) out += k <= n ? code[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  }

  std::string ToStr(std::string_view value) const override {
    std::string text;
    for (char c : value)
      if (CodeIndex(c) >= 0) text += c;
    // Line breaks and other skipped characters are gone by now, so the length counts code
    // characters only. Filling up to a multiple of four accepts text without its padding: "TQ"
    // becomes "TQ==".
    text.append((4 - text.size() % 4) % 4, '=');
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
      std::uint32_t v = 0;
      int pads = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const int d = CodeIndex(text[i + k]);
        // Index 64 is '='. It adds zero bits and takes one byte off the group, so "TQ==" gives
        // back one byte. With three or four of them the loop below doesn't run at all.
        pads += d == 64 ? 1 : 0;
        v = (v << 6) | static_cast<std::uint32_t>(d == 64 ? 0 : d);
      }
      for (int k = 0; k < 3 - pads; ++k) out += static_cast<char>(v >> (16 - 8 * k));
    }
    return out;
  }
};

// Holds the line format for both this class and XX, which only swaps the characters. The digit for
// zero is a backtick, so spaces in the text can be skipped and are not taken for digits.
class TStringFormat_UU : public TableFormat {
 public:
  std::string Name() const override { return "UU Coding"; }
  std::int32_t Format() const override { return fmtUU; }
  std::string_view CodeChars() const override {
    return "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
  }
  std::string_view FurtherChars() const override { return " \t\n\r"; }

  // Writes lines of up to 45 bytes, each led by a digit for its byte count, with no line breaks
  // added. "Cat" becomes "#0V%T": '#' is digit 3, followed by the digits 16, 54, 5 and 52. A short
  // last group still gets four characters, filled with zero bits, and the count tells the decoder
  // how many bytes to keep.
  std::string StrTo(std::string_view value) const override {
    const std::string_view code = CodeChars();
    std::string out;
    for (std::size_t at = 0; at < value.size(); at += kLine) {
      const std::size_t n = std::min(kLine, value.size() - at);
      out += code[n];
      for (std::size_t i = 0; i < n; i += 3) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
          v = (v << 8) | (i + k < n ? static_cast<unsigned char>(value[at + i + k]) : 0u);
        for (int k = 0; k < 4; ++k) out += code[(v >> (18 - 6 * k)) & 63];
      }
    }
    return out;
  }

  std::string ToStr(std::string_view value) const override {
    std::string out;
    if (!Decode(value, &out)) Invalid();
    return out;
  }

  // Runs the same parser as ToStr but without storing, so both agree on what is well formed. ToStr
  // itself doesn't test the alphabet; that part is done only here.
  bool IsValid(std::string_view value, bool toStr) const override {
    return !toStr || (AllInTable(value) && Decode(value, nullptr));
  }

 private:
  static constexpr std::size_t kLine = 45;

  [[noreturn]] void Invalid() const { throw EStringFormat("Input is not an valid " + Name() + " Format."); }

  // Reads line after line: a count character, then 4 code characters per
  // started group of 3 bytes; characters other than code characters between
  // them are skipped. False for a count above 45, a character outside the
  // code characters where a count is due, or a text that ends inside a line.
  bool Decode(std::string_view value, std::string* out) const {
    std::size_t i = 0;
    // Where a count is due, only the further characters are passed over, so a stray one ends up at
    // the CodeIndex call below and is refused. Inside a line the loop is more lenient and skips
    // anything that isn't a digit.
    auto skip = [&] {
      while (i < value.size() && CodeIndex(value[i]) < 0 && FurtherChars().find(value[i]) != std::string_view::npos) ++i;
    };
    while (true) {
      skip();
      // The end of the text is fine only between lines, so an empty text is valid too.
      if (i >= value.size()) return true;
      const int count = CodeIndex(value[i++]);
      if (count < 0 || count > static_cast<int>(kLine)) return false;
      for (int done = 0; done < count; done += 3) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
          while (i < value.size() && CodeIndex(value[i]) < 0) ++i;
          if (i >= value.size()) return false;
          v = (v << 6) | static_cast<std::uint32_t>(CodeIndex(value[i++]));
        }
        // The last group gives just the bytes that the count still asks for: with a count of 4 the
        // first group yields three and the second one.
        for (int k = 0; k < std::min(3, count - done); ++k)
          if (out != nullptr) *out += static_cast<char>(v >> (16 - 8 * k));
      }
    }
  }
};

// Same lines as the base class with another alphabet, in which the count 45 of a full line is
// written as 'h'.
class TStringFormat_XX : public TStringFormat_UU {
 public:
  std::string Name() const override { return "XX Coding"; }
  std::int32_t Format() const override { return fmtXX; }
  std::string_view CodeChars() const override {
    return "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  }
  std::string_view FurtherChars() const override { return " \"()[]'\t\n\r"; }
};

// The built-in formats are static objects and the list holds bare pointers to them, so nothing
// here is ever deleted.
struct FormatList {
  std::vector<const TStringFormat*> formats;
  std::int32_t defaultFormat = fmtMIME64;
  FormatList() {
    static const TStringFormat copy;
    static const TStringFormat_HEX hex;
    static const TStringFormat_HEXL hexl;
    static const TStringFormat_MIME64 mime64;
    static const TStringFormat_UU uu;
    static const TStringFormat_XX xx;
    formats = {&copy, &hex, &hexl, &mime64, &uu, &xx};
  }
};

// Built on first use, so it is ready even for calls made while other static objects are being
// initialised.
FormatList& List() {
  static FormatList list;
  return list;
}

// The throwing form of the lookup, for the functions that convert; the checking functions use
// StringFormat and treat a null pointer as "not valid".
const TStringFormat& Registered(std::int32_t format) {
  const TStringFormat* f = StringFormat(format);
  if (f == nullptr) throw EStringFormat("String Format \"" + std::to_string(format) + "\" not exists.");
  return *f;
}

}  // namespace

// The base class passes bytes through unchanged both ways and accepts any input; the `copy` object
// in FormatList is this class itself.
std::string TStringFormat::ToStr(std::string_view value) const { return std::string(value); }
std::string TStringFormat::StrTo(std::string_view value) const { return std::string(value); }
bool TStringFormat::IsValid(std::string_view, bool) const { return true; }

// fmtDEFAULT is replaced by the current default before the search. The result is null when no
// format has the number, so callers must test it.
const TStringFormat* StringFormat(std::int32_t format) {
  if (format == fmtDEFAULT) format = List().defaultFormat;
  for (const TStringFormat* f : List().formats)
    if (f->Format() == format) return f;
  return nullptr;
}

std::string StrToFormat(std::string_view value, std::int32_t format) {
  // Returns before the lookup, so an empty value gives an empty result even for a number that
  // isn't registered.
  if (format == 0 || value.empty()) return {};
  const TStringFormat& f = Registered(format);
  if (!f.IsValid(value, false)) throw EStringFormat("Input can not be convert to " + f.Name() + " Format.");
  return f.StrTo(value);
}

std::string FormatToStr(std::string_view value, std::int32_t format) {
  if (format == 0 || value.empty()) return {};
  const TStringFormat& f = Registered(format);
  if (!f.IsValid(value, true)) throw EStringFormat("Input is not an valid " + f.Name() + " Format.");
  return f.ToStr(value);
}

std::string ConvertFormat(std::string_view value, std::int32_t fromFormat, std::int32_t toFormat) {
  if (fromFormat == 0 || toFormat == 0) return {};
  // Equal numbers return the value as it is, without checking that it is valid in that format.
  if (fromFormat == toFormat) return std::string(value);
  return StrToFormat(FormatToStr(value, fromFormat), toFormat);
}

bool IsValidFormat(std::string_view value, std::int32_t format) {
  // Empty text counts as valid before the format is looked up; otherwise an unknown format gives
  // false and no exception.
  if (value.empty()) return true;
  const TStringFormat* f = StringFormat(format);
  return f != nullptr && f->IsValid(value, true);
}

bool IsValidString(std::string_view value, std::int32_t format) {
  if (value.empty()) return true;
  const TStringFormat* f = StringFormat(format);
  return f != nullptr && f->IsValid(value, false);
}

std::int32_t DefaultStringFormat() { return List().defaultFormat; }

void SetDefaultStringFormat(std::int32_t format) {
  // fmtDEFAULT stands for this very setting and can't be its value. It and unknown numbers set
  // MIME Base 64 without an error.
  List().defaultFormat = (format != fmtDEFAULT && StringFormat(format) != nullptr) ? format : fmtMIME64;
}

// A format whose number is already listed takes the place of the old one, built-in ones included.
// Only the pointers are kept, so the objects must outlive their use through the list. Null
// pointers and formats numbered -1 are passed over.
void RegisterStringFormats(const std::vector<const TStringFormat*>& formats) {
  auto& list = List().formats;
  for (const TStringFormat* f : formats) {
    if (f == nullptr || f->Format() == -1) continue;
    auto it = std::find_if(list.begin(), list.end(), [&](const TStringFormat* g) { return g->Format() == f->Format(); });
    if (it != list.end())
      *it = f;
    else
      list.push_back(f);
  }
}

std::vector<std::pair<std::string, const TStringFormat*>> GetStringFormats() {
  std::vector<std::pair<std::string, const TStringFormat*>> out;
  for (const TStringFormat* f : List().formats) out.emplace_back(f->Name(), f);
  return out;
}

// Puts a line break after each full block: "ABCDE" in twos gives "AB\r\nCD\r\nE". A length that
// divides evenly ends with a break, whereas a value no longer than one block comes back without
// any.
std::string InsertCR(std::string_view value, std::int32_t blockSize) {
  if (blockSize <= 0 || static_cast<std::size_t>(blockSize) >= value.size()) return std::string(value);
  const auto b = static_cast<std::size_t>(blockSize);
  std::string out;
  std::size_t at = 0;
  for (; at + b <= value.size(); at += b) {
    out.append(value.substr(at, b));
    out += "\r\n";
  }
  out.append(value.substr(at));
  return out;
}

std::string DeleteCR(std::string_view value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Wraps each piece in the two markers, so "ABCDE" in twos with "[" and "]" gives "[AB][CD][E]".
// The last piece may be short. A value that fits in one block is returned without markers.
std::string InsertBlocks(std::string_view value, std::string_view blockStart, std::string_view blockEnd,
                         std::int32_t blockSize) {
  if (blockSize <= 0 || static_cast<std::size_t>(blockSize) >= value.size()) return std::string(value);
  std::string out;
  for (std::size_t at = 0; at < value.size(); at += static_cast<std::size_t>(blockSize)) {
    out.append(blockStart);
    out.append(value.substr(at, static_cast<std::size_t>(blockSize)));
    out.append(blockEnd);
  }
  return out;
}

// Keeps only what stands between the markers: "[AB]x[C]" gives "ABC". If a start marker is given
// but not found, nothing more is taken, so text without markers gives an empty result.
std::string RemoveBlocks(std::string_view value, std::string_view blockStart, std::string_view blockEnd) {
  std::string out;
  std::size_t at = 0;
  while (at < value.size()) {
    if (!blockStart.empty()) {
      const auto s = value.find(blockStart, at);
      if (s == std::string_view::npos) break;
      at = s + blockStart.size();
    }
    // With an empty end marker, or when none follows, the rest of the text belongs to the block
    // and the loop ends. That also covers two empty markers, where the value is returned whole.
    const auto e = blockEnd.empty() ? std::string_view::npos : value.find(blockEnd, at);
    if (e == std::string_view::npos) {
      out.append(value.substr(at));
      break;
    }
    out.append(value.substr(at, e - at));
    at = e + blockEnd.size();
  }
  return out;
}

}  // namespace sfs
