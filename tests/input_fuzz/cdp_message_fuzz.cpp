// DevTools messages as the window procedure routes them: binding calls,
// load events, console lines, replies and captures, frame and context
// events, inner messages and the four network events.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/messages.h"
#include "runner/browser_control.h"

namespace {

std::string CapturePath(const char* kind) {
  return "/tmp/quorvane-cdp-fuzz-" + std::to_string(::getpid()) + "." + kind;
}

struct Harness {
  platform::UiLoop loop;
  core::Memo memo;
  bool busy = false;
  bool cdpReady = false;
  platform::Timer waitTimer;
  cdp::StringGrid grid;
  runner::BrowserControl control{loop, runner::WindowState{memo, busy, cdpReady, waitTimer, [] {}, &grid}};

  Harness() {
    std::atexit([] {
      std::remove(CapturePath("pdf").c_str());
      std::remove(CapturePath("png").c_str());
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  // Replies with ids 1 and 2 are the outstanding captures.
  cdp::PendingCaptures& captures = harness.control.Messages.Captures;
  captures = {1, CapturePath("pdf"), 2, CapturePath("png")};
  platform::WindowMessage message{platform::WM_CDPMSG, 0, 0, std::string(reinterpret_cast<const char*>(data), size)};
  try {
    harness.control.WndProc(message);
  } catch (const std::exception&) {
    // A handler's failure reaches the window procedure's caller, as designed.
  }
  harness.loop.ProcessMessages();
  harness.control.Network.StartNetworkMonitor("");  // empties the table; the send fails
  harness.memo.Clear();
  harness.busy = false;
  return 0;
}
