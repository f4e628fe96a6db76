// The 172-byte password header: a random content key sealed under the
// password, optionally the password sealed under a control answer and the
// control question under a built-in key, with CRC-16s that tell whether a
// decryption was right.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "container/api_records.h"  // TPasswordHeader
#include "container/checksum.h"  // CountCRC, CheckCRC

namespace sfs {

inline constexpr std::size_t kMaxPasswordLength = 32;   // UTF-16 code units
inline constexpr std::size_t kMaxQuestionLength = 100;  // UTF-16 code units

// Fills the header with a fresh content key. Throws sfs::Exception when the
// password or question is too long, ECipherException (code 3) for an empty
// password.
void CreatePasswordHeader(TPasswordHeader& header, std::u16string_view password, std::u16string_view question,
                          std::u16string_view answer);
// Tries the current key form, then the legacy 8-bit form. On true
// contentKey holds 32 bytes (current) or 33 bytes ending in 0 (legacy).
bool CheckPassword(const TPasswordHeader& header, std::string_view password, std::string& contentKey);
// The password through the ANSI code page, then CheckPassword. The check
// used when a container is opened.
bool CheckPasswordCompatible(const TPasswordHeader& header, std::u16string_view password, std::string& contentKey);
// True when the answer opens Pass; password receives the text read from it.
bool CheckAnswer(const TPasswordHeader& header, std::u16string_view answer, std::u16string& password);
std::u16string DecryptQuestion(const TPasswordHeader& header);
// Fresh random bytes from the operating system's random source.
void GenerateRandomBuffer(void* buffer, std::int64_t size);

}  // namespace sfs
