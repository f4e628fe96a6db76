// One entry of a container's directory: a file or folder, 512 bytes on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "container/crypto/password_header.h"
#include "container/open_modes.h"  // faDirectory

namespace sfs {

inline constexpr std::int32_t kDirectoryElementSize = 512;
inline constexpr std::int32_t kFileNameSize = 260;
// Names are stored, and path components looked up, cut to this many bytes.
inline constexpr std::int32_t kMaxNameLength = 259;
inline constexpr std::int32_t kRootDir = -1;
// 1970-01-01 in file-time units (100 ns since 1601).
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

#pragma pack(push, 1)
// 64-bit fields at offsets 4 to 35 are not 8-aligned: read them by value.
struct alignas(8) TDirectoryElement {
  std::int32_t FirstMapPageNo;
  std::int64_t FileSize;
  std::int64_t CreationTime;
  std::int64_t LastModifiedTime;
  std::int64_t LastAccessTime;
  std::uint32_t Attributes;
  std::int32_t ParentID;
  std::uint32_t FileCRC;
  TPasswordHeader PasswordHeader;
  std::uint8_t IsFolder;
  std::uint8_t IsDeleted;
  std::uint8_t EncMethod;
  std::uint8_t Reserved1;
  char FileName[kFileNameSize];
  std::uint8_t Reserved2[28];
};
#pragma pack(pop)
static_assert(sizeof(TDirectoryElement) == kDirectoryElementSize);

// Zeroes all 512 bytes.
void InitDirectoryElement(TDirectoryElement& element);
// Stores the name in the ANSI code page, cut to its first 259 bytes, with a
// zero byte after it.
void SetFileName(std::u16string_view name, TDirectoryElement& element);
// The stored name's bytes, up to the first zero byte (at most 260).
std::string_view ElementName(const TDirectoryElement& element);
// The stored name as text.
std::u16string ElementNameText(const TDirectoryElement& element);
// The current time, at the two-second precision of a DOS time, as a file
// time (100-ns units since 1601, UTC). Returned by value: the element's time
// fields are packed.
std::int64_t CurrentFileTime();

}  // namespace sfs
