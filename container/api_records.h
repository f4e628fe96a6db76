// The records the container object's API fills for its callers: a search
// result and a file's password header. Here, at the bottom of the library,
// so that the rooms that fill them and the callers outside share one
// definition. The password header is stored as it is laid out here.
#pragma once

#include <cstdint>
#include <string>

namespace sfs {

// The system's find data of a search result.
struct TWin32FindData {
  std::uint32_t dwFileAttributes = 0;
  std::int64_t ftCreationTime = 0;
  std::int64_t ftLastAccessTime = 0;
  std::int64_t ftLastWriteTime = 0;
  std::uint32_t nFileSizeHigh = 0;
  std::uint32_t nFileSizeLow = 0;
  std::u16string cFileName;
};

struct TSearchRec {
  std::int32_t Time = 0;  // DOS date (high 16 bits) and time (low 16 bits), local
  std::int64_t Size = 0;
  std::uint32_t Attr = 0;
  std::u16string Name;
  std::uint32_t ExcludeAttr = 0;
  std::int32_t FindHandle = -1;
  TWin32FindData FindData;
};

// The 172-byte password header (crypto/password_header.h seals and opens it).
#pragma pack(push, 1)
struct TPasswordHeader {
  std::uint8_t Key[32];        // content key, sealed under the password
  std::uint8_t Pass[32];       // password bytes, sealed under the answer
  std::uint32_t KeyCRC;        // CRC-16 of the plain content key
  std::uint32_t PassCRC;       // CRC-16 of the plain Pass bytes
  std::uint8_t Question[100];  // question bytes, sealed under the question key
};
#pragma pack(pop)
static_assert(sizeof(TPasswordHeader) == 172);

}  // namespace sfs
