#include "runner/bridge_dispatch.h"

#include "app/log.h"

namespace runner {

void OnBindingCalled(const std::string& /*sessionId*/, const std::string& payload) {
  app::Log("OnBindingCalled payload = " + payload);
}

}  // namespace runner
