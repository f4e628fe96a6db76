// The page target and its flat session: finding or making a page, attaching
// to it, and sending commands in the attached session. The search and the
// attach read the connection themselves, so they run only while no reader
// thread does; each of their reads is bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cdp/message_ids.h"
#include "cdp/ws_transport.h"

namespace cdp {

class CdpClient;

using SteadyTime = std::chrono::steady_clock::time_point;

// A set-up read that passed its deadline. The socket has been ended: the
// connection is of no further use.
class SetupTimeout : public std::runtime_error {
 public:
  SetupTimeout() : std::runtime_error("no reply from the browser within the time budget") {}
  // Names the command whose reply did not come.
  explicit SetupTimeout(std::string_view method)
      : std::runtime_error("no reply to " + std::string(method) + " from the browser within the time budget") {}
};

// The next whole message, or empty text on a close frame. Raises
// SetupTimeout once `deadline` has passed (at once when it has already), and
// what WS_Recv raises.
std::string ReceiveBefore(const WsConnection& connection, SteadyTime deadline);

// Reads until the reply whose "id" is `id`, that of command `method`;
// events and other replies on the way are dropped. Raises when the
// connection closes first, and a SetupTimeout naming `method`.
std::string ReadReplyBefore(const WsConnection& connection, int id, std::string_view method, SteadyTime deadline);

// WS_Send, then ReadReplyBefore.
std::string SendAndReadReplyBefore(const WsConnection& connection, std::string_view command, int id,
                                   std::string_view method, SteadyTime deadline);

// The target id of the first page of a Target.getTargets reply, or of the
// first page whose "url" contains `filter` when one does; empty when the
// list holds no page. Raises "getTargets: JSON parse error" or
// "getTargets: targetInfos missing" for a message that is not a list.
std::string ParseTargets(std::string_view message, std::string_view filter);

struct TargetSearchBudget {
  std::uint32_t phaseMs = 8000;  // each of the three phases
  int replyMs = 10000;           // each awaited reply
};

// An existing page (polled every 100 ms), else a new about:blank page, else
// the first page that target discovery announces; empty text when every
// phase ran out of time. Target discovery stays switched on afterwards.
std::string EnsurePageTarget(const WsConnection& connection, MessageIds& ids, std::string_view filter,
                             const TargetSearchBudget& budget);

// Attaches in flat mode; returns the session id of the reply. Raises
// "sessionId not found".
std::string AttachToTarget(const WsConnection& connection, MessageIds& ids, const std::string& targetId,
                           int replyMs);

// Sends `method` with `params` (a JSON value text) in the session; awaits
// nothing. Raises what the send raises.
void SendSessionCommand(CdpClient& client, const std::string& sessionId, std::string_view method,
                        std::string_view params);

}  // namespace cdp
