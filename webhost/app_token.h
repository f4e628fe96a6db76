// The run's access token, which the embedded browser sends with every request
// in the header "X-App-Token".
#pragma once

#include <string>
#include <string_view>

namespace webhost {

// A new GUID's text form without braces and dashes: 32 upper-case
// hexadecimal digits, different at every call.
std::string MakeAppToken();

// Exact, case-sensitive comparison whose time does not depend on where the
// texts first differ, so the token cannot be guessed a character at a time.
bool TokensEqual(std::string_view presented, std::string_view expected);

}  // namespace webhost
