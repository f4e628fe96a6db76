/*
 * Makes a token by stripping the dashes from a random UUID's upper-case text, and compares tokens
 * by gathering differences instead of returning at the first.
 */
#include "webhost/app_token.h"

#include <uuid/uuid.h>

#include <array>

namespace webhost {

std::string MakeAppToken() {
  uuid_t guid;
  uuid_generate_random(guid);
  // UUID text takes 36 characters, and the 37th is the NUL that ends the view below.
  std::array<char, 37> text{};
  uuid_unparse_upper(guid, text.data());
  std::string token;
  for (const char c : std::string_view(text.data())) {
    if (c != '-') token.push_back(c);
  }
  return token;
}

bool TokensEqual(std::string_view presented, std::string_view expected) {
  // Every byte of the expected token is visited whatever the presented text.
  unsigned difference = presented.size() == expected.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char theirs =
        i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0U;
    difference |= theirs ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

}  // namespace webhost
