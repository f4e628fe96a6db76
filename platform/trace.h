// Diagnostic traces in place of debugger output: off unless QUORVANE_TRACE is
// set in the environment (or a test turns them on). Never the program's log.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

bool TraceEnabled();
void Trace(std::string_view text);

// Replaces the sink (standard error by default); an empty function restores it.
// Setting a sink turns traces on.
void SetTraceSink(std::function<void(std::string_view)> sink);

}  // namespace platform
