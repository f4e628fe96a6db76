// A CdpClient wired as the main window wires it: WM_CDPMSG texts go to
// HandleCDPResponse, and lost-connection notices are counted.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cdp/cdp_client.h"
#include "platform/messages.h"

namespace cdp_test {

using Clock = std::chrono::steady_clock;

inline long long ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

struct WiredClient {
  WiredClient() {
    loop.SetWindowProc([this](platform::WindowMessage& m) {
      if (m.message != platform::WM_CDPMSG) return;
      if (m.wParam == 1) {
        ++lost;
        return;
      }
      delivered.push_back(m.payload);
      if (onMessage) onMessage(m.payload);
      client.HandleCDPResponse(m.payload);
    });
  }

  // Pumps the loop until `done` holds or `boundMs` has passed.
  bool PumpUntil(const std::function<bool()>& done, int boundMs = 5000) {
    const Clock::time_point start = Clock::now();
    while (!done() && ElapsedMs(start) < boundMs) loop.WaitMessages(10);
    return done();
  }

  platform::UiLoop loop;
  cdp::CdpClient client{loop};
  std::vector<std::string> delivered;
  int lost = 0;
  std::function<void(const std::string&)> onMessage;
};

}  // namespace cdp_test
