// Small text helpers shared by the generation and data tools.
#pragma once

#include <string>
#include <string_view>

namespace aigen {

// Every occurrence, left to right, without overlap; an empty `from` changes
// nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

bool StartsWith(std::string_view text, std::string_view prefix);

// The folder of the running executable, ending in "/".
std::string ExecutableFolder();

}  // namespace aigen
