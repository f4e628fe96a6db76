// Base64 in the standard alphabet with padding. No Qt, no OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// One line, padded, no line breaks.
std::string EncodeBase64(std::string_view bytes);

// Blanks and line breaks anywhere are skipped. Nothing for text with any
// other character outside the alphabet, a missing or misplaced pad, or a
// length that is not a whole number of four-character groups.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace platform
