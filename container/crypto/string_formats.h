// Registry of bytes-to-text conversions (copy, hexadecimal, MIME Base 64, UU
// and XX). Byte data travel in std::string; the formatted texts are ASCII.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/errors.h"

namespace sfs {

inline constexpr std::int32_t fmtCOPY = 1;
inline constexpr std::int32_t fmtHEX = 16;
inline constexpr std::int32_t fmtHEXL = 1016;
inline constexpr std::int32_t fmtMIME64 = 4196;
inline constexpr std::int32_t fmtUU = 21845;
inline constexpr std::int32_t fmtXX = 22616;
inline constexpr std::int32_t fmtDEFAULT = -1;

// A format class: its operations are class operations, so a format is a
// stateless object registered once.
class TStringFormat {
 public:
  virtual ~TStringFormat() = default;
  // Formatted text to bytes.
  virtual std::string ToStr(std::string_view value) const;
  // Bytes to formatted text.
  virtual std::string StrTo(std::string_view value) const;
  virtual std::string Name() const { return "copy Input to Output"; }
  virtual std::int32_t Format() const { return fmtCOPY; }
  // toStr true: is `value` a valid text of this format; false: can these
  // bytes be formatted.
  virtual bool IsValid(std::string_view value, bool toStr) const;
};

// The registered class with that identifier (-1: the default), or nullptr.
const TStringFormat* StringFormat(std::int32_t format);
// Bytes to text; throws EStringFormat for unknown formats and refused input.
std::string StrToFormat(std::string_view value, std::int32_t format);
// Text to bytes; throws EStringFormat likewise.
std::string FormatToStr(std::string_view value, std::int32_t format);
std::string ConvertFormat(std::string_view value, std::int32_t fromFormat, std::int32_t toFormat);
bool IsValidFormat(std::string_view value, std::int32_t format);  // a text
bool IsValidString(std::string_view value, std::int32_t format);  // bytes
std::int32_t DefaultStringFormat();
void SetDefaultStringFormat(std::int32_t format);
// Replaces a registered format with the same identifier, else appends.
// The objects must outlive their registration.
void RegisterStringFormats(const std::vector<const TStringFormat*>& formats);
// Each format's Name with its class, in registration order.
std::vector<std::pair<std::string, const TStringFormat*>> GetStringFormats();

std::string InsertCR(std::string_view value, std::int32_t blockSize);
std::string DeleteCR(std::string_view value);
std::string InsertBlocks(std::string_view value, std::string_view blockStart, std::string_view blockEnd,
                         std::int32_t blockSize);
std::string RemoveBlocks(std::string_view value, std::string_view blockStart, std::string_view blockEnd);

}  // namespace sfs
