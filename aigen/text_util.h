// Small text helpers shared by the generation and data tools.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.h"

namespace aigen {

using platform::ReplaceAll;

bool StartsWith(std::string_view text, std::string_view prefix);

// The folder of the running executable, ending in "/".
std::string ExecutableFolder();

}  // namespace aigen
