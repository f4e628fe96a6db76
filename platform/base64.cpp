/*
 * Translates bytes to padded Base64 and back, with a single alphabet string serving both ways: the
 * encoder indexes it, the decoder uses its inverse, built at compile time. Both gather a group in
 * a 32-bit accumulator, first item in the highest bits, and cut it up again by shifts. Input the
 * decoder refuses gives nullopt, never a partial result.
 */
#include "platform/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Cannot collide with a digit value, which runs from 0 to 63.
constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // The cast keeps the index at 0 to 255 where char is signed; the decoder's lookup needs the
    // same.
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

bool IsSkippedBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group <<= 8;
      if (k < n) group |= static_cast<unsigned char>(bytes[i + k]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 digits and the rest are pads. "M" (0x4D) makes the group 0x4D0000,
      // whose digits 19 and 16 give "TQ==".
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (const char c : text) {
    if (!IsSkippedBlank(c)) digits.push_back(c);
  }
  if (digits.size() % 4 != 0) return std::nullopt;
  // At most two pads come off; a third stays among the digits and is refused by the table.
  std::size_t pads = 0;
  while (pads < 2 && pads < digits.size() && digits[digits.size() - 1 - pads] == '=') ++pads;
  std::string out;
  out.reserve(digits.size() / 4 * 3);
  std::uint32_t group = 0;
  const std::size_t significant = digits.size() - pads;
  for (std::size_t i = 0; i < significant; ++i) {
    const int value = kDecodeTable[static_cast<unsigned char>(digits[i])];
    if (value == kNotInAlphabet) return std::nullopt;  // also a pad in the middle
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
    }
  }
  // The last group: 2 digits give one byte, 3 give two.
  switch (significant % 4) {
    case 0:
      break;
    case 2:
      // Two digits hold 12 bits, the low four being filler: "TQ" is 19 * 64 + 16 = 1232, and 1232
      // >> 4 is 77, "M".
      out.push_back(static_cast<char>(group >> 4));
      break;
    case 3:
      out.push_back(static_cast<char>(group >> 10));
      out.push_back(static_cast<char>(group >> 2));
      break;
    // A remainder of 1 cannot arise here: the length is a multiple of four and at most two pads
    // were taken off.
    default:
      return std::nullopt;
  }
  return out;
}

}  // namespace platform
