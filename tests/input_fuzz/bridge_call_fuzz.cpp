// A page's bridge call payloads, and the same bytes as an ExecuteNative text,
// through a dispatcher with no browser behind it. Calls that reach outside
// the process (programs, downloads, the end of the run, windows) are left out.
#include <QGuiApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "runner/bridge_dispatch.h"
#include "tests/support/bridge_host_parts.h"

namespace {

struct Harness {
  test_support::BridgeHostParts parts;
  runner::BridgeDispatcher dispatcher{parts.Host()};
};

bool OutOfReach(const std::string& method) {
  return method == "RunProgram" || method == "DownloadFile" || method == "Quit" || method == "ShowDevTools";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  static QGuiApplication application(*argc, *argv);  // the clipboard needs one
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::string payload(reinterpret_cast<const char*>(data), size);
  if (!OutOfReach(runner::ParseBridgeCall(payload).method)) {
    // No session: the answer is logged, not sent.
    harness.dispatcher.OnBindingCalled("", 0, payload);
  }
  harness.dispatcher.Commands.ExecuteNative(payload);
  harness.parts.loop.ProcessMessages();
  harness.dispatcher.GlobalVarMap.Clear();
  harness.parts.tokens->Clear();
  harness.parts.memo.Clear();
  harness.parts.busy = false;
  return 0;
}
