// The native side of a "nativeHost" bridge call.
#pragma once

#include <string>

namespace runner {

// For now it only logs the call: the dispatch to the native methods and the
// reply to the page come with the bridge methods.
void OnBindingCalled(const std::string& sessionId, const std::string& payload);

}  // namespace runner
