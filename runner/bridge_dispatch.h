// The native side of a "nativeHost" bridge call: the payload is read, the
// named method runs, and the page's promise is settled by evaluating
// window.__external_resolve(id, ok, result) in the calling session.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "runner/bridge_host.h"
#include "runner/browser_shutdown.h"
#include "runner/native_commands.h"
#include "runner/native_methods.h"

namespace runner {

// The most one bridge call may carry: the bytes of its payload. A larger
// call, or one nested deeper than core::kMaxJsonDepth, is refused.
inline constexpr std::size_t kMaxBridgeCallBytes = 16 * 1024 * 1024;

// One call as the page sent it.
struct BridgeCall {
  bool valid = false;  // the payload is exactly one JSON object
  std::string id;
  std::string method;
  std::unique_ptr<core::JsonDocument> params;  // a copy of "params" when it is an object
  // Why a call that is too large or too deep is refused; its id and method
  // are read from the payload's head when they stand there.
  std::string refusal;
};

// Never raises: a payload that is not one JSON object gives `valid` false.
BridgeCall ParseBridgeCall(std::string_view payload);

// False, leaving `out` untouched, when `object` is null or has no such member
// (case-sensitive, the first of duplicates); otherwise `out` is the member's
// text: a string's content, a number as written, "true", "false", "null", or
// empty for an object or an array.
bool JsonMember(const core::JsonValue* object, std::string_view name, std::string& out);

// The JSON text of params.cdpParams of a payload; "{}" when there is none.
std::string CdpParamsText(std::string_view payload);

class BridgeDispatcher {
 private:
  BridgeHost host_;  // first: the parts below keep a reference to it

 public:
  static constexpr int kCdpForwardBudgetMs = 10000;

  explicit BridgeDispatcher(BridgeHost host);
  ~BridgeDispatcher();  // no longer current
  BridgeDispatcher(const BridgeDispatcher&) = delete;
  BridgeDispatcher& operator=(const BridgeDispatcher&) = delete;

  // Runs one call and answers the page. Re-entrant: methods that wait pump
  // the message loop, and calls arriving meanwhile are dispatched inside.
  void OnBindingCalled(const std::string& sessionId, const std::string& payload);

  // The free OnBindingCalled forwards here from now on.
  void MakeCurrent();

  // The program's store behind SetGlobalVar and GetGlobalVar.
  std::map<std::string, std::string> GlobalVarMap;

  NativeMethods Methods;
  NativeCommands Commands;
  BrowserShutdown Shutdown;

 private:
  // False when the call ends without a reply ("Quit").
  bool RunMethod(const BridgeCall& call, const std::string& sessionId, const std::string& payload, bool& ok,
                 std::string& result);
  std::string ForwardCdp(const BridgeCall& call, const std::string& payload);
};

// Hands the call to the current dispatcher; without one the payload is only
// logged.
void OnBindingCalled(const std::string& sessionId, const std::string& payload);

}  // namespace runner
