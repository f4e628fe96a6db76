// Running a script in a page session and having its result as text before
// going on, and the page snapshot built on it. The reply comes through the
// reader thread like every awaited reply (SendAndWait), so the UI loop is
// pumped while the script runs. UI thread only.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "cdp/cdp_client.h"

namespace cdp {

// A script that threw or whose promise was rejected: "JS exception: " + the
// whole reply. The other failures (no reply, an error reply of the browser)
// raise std::runtime_error.
class JsException : public std::runtime_error {
 public:
  explicit JsException(const std::string& reply) : std::runtime_error("JS exception: " + reply) {}
};

// How long an evaluation waits for its reply before it raises.
inline constexpr int kEvaluateBudgetMs = 600000;

// The Runtime.evaluate command (awaitPromise, returnByValue, userGesture).
std::string EvaluateCommand(int id, std::string_view sessionId, std::string_view script);

// The reply's remote object as text: a string's content, a number or a
// boolean as JSON, empty for null or a missing value, "[object]" for every
// other type. Raises JsException when the reply carries "exceptionDetails",
// std::runtime_error when it is an error reply or no reply at all.
std::string EvaluationResult(const std::string& reply);

// Evaluates `script` in the session with an id from EvalIdCounter and
// returns EvaluationResult of the reply. Raises as EvaluationResult does,
// when the budget runs out, when the connection is lost, and what the send
// raises.
std::string EvaluateInSession(CdpClient& client, const std::string& sessionId, std::string_view script,
                              int budgetMs = kEvaluateBudgetMs);
std::string EvaluateInSessionById(CdpClient& client, const std::string& sessionId, std::string_view script,
                                  int budgetMs = kEvaluateBudgetMs);

struct PageSnapshot {
  std::string url;
  std::string title;
  std::string html;
  std::string text;
};

// The current page's address, title, HTML and body text, in that order;
// stops at the first failing evaluation (logged) and returns what it has.
// Never raises.
PageSnapshot CaptureCurrentPageSnapshot(CdpClient& client, const std::string& sessionId);

}  // namespace cdp
