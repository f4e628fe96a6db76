// Test scaffolding over a browser-level DevTools connection opened before
// any reader runs: a fresh blank page, attached in flat mode.
#pragma once

#include <string>

#include "cdp/message_ids.h"
#include "cdp/ws_transport.h"

namespace test_support {

// Creates an about:blank page and attaches to it; returns the session id.
// Raises std::runtime_error when the browser does not answer as expected.
std::string AttachToNewPage(const cdp::WsConnection& connection, cdp::MessageIds& ids);

// The same in two steps, so that several connections can share one page:
// CreatePage returns the page's target id, AttachToPage a session id.
std::string CreatePage(const cdp::WsConnection& connection, cdp::MessageIds& ids);
std::string AttachToPage(const cdp::WsConnection& connection, cdp::MessageIds& ids, const std::string& targetId);

// A Runtime.evaluate command for the session, awaiting the promise and
// returning the value by value.
std::string EvaluateCommand(int id, const std::string& sessionId, const std::string& expression);

// The "value" of the remote object of an evaluation reply, as text.
std::string EvaluatedValue(const std::string& reply);

}  // namespace test_support
