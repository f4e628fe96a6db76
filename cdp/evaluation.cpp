/*
 * Runs JavaScript in a page session and turns the reply into plain text. EvaluateInSession draws
 * an id, builds the command, blocks in SendAndWait for the reply with that id, and passes it to
 * EvaluationResult, which either returns text or throws. CaptureCurrentPageSnapshot does this four
 * times and keeps whatever it got before a failure.
 */
#include "cdp/evaluation.h"

#include <memory>

#include "cdp/command_text.h"
#include "core/json.h"
#include "core/log.h"

namespace cdp {
using core::FindMember;

std::string EvaluateCommand(int id, std::string_view sessionId, std::string_view script) {
  // One blank after each comma of the command, three before each parameter.
  static constexpr CommandLayout kLayout{"", " ", " ", " "};
  // The blanks are layout between JSON tokens and do not change what the command means.
  const std::string params = CommandParams("   ", " ")
                                 .String("expression", script)
                                 .Bool("awaitPromise", true)
                                 .Bool("returnByValue", true)
                                 .Bool("userGesture", true)
                                 .Text();
  return SessionCommandText(id, sessionId, "Runtime.evaluate", params, kLayout);
}

// The reply nests two members named "result": the outer belongs to the protocol reply, the inner
// is the script's value. {"id":3001,"result":{"result":{"type":"number","value":42}}} therefore
// gives "42". The exception test comes before the inner one is read, because a reply for a script
// that threw can carry both.
std::string EvaluationResult(const std::string& reply) {
  const std::unique_ptr<core::JsonDocument> document = core::ParseJson(reply);
  if (!document || !document->IsObject()) throw std::runtime_error("Runtime.evaluate failed: " + reply);
  const core::JsonValue* outer = core::GetJsonObject(document.get(), "result");
  // Only the reply's own member counts: a value that merely holds the word
  // (a page about the protocol) is a value.
  if (FindMember(outer, "exceptionDetails") != nullptr) throw JsException(reply);
  // Reached only without an outer result, so a script value that contains the word "error" is not
  // taken for a failure.
  if (outer == nullptr && FindMember(document.get(), "error") != nullptr) {
    throw std::runtime_error("Runtime.evaluate failed: " + reply);
  }
  const core::JsonValue* remote = core::GetJsonObject(outer, "result");
  if (remote == nullptr) return {};
  const std::string type = core::GetJsonStr(remote, "type");
  if (type.empty()) return {};
  const core::JsonValue* value = FindMember(remote, "value");
  if (type == "string") return value != nullptr && value->IsString() ? core::JsonValueText(*value) : std::string();
  if (type == "number" || type == "boolean") return value != nullptr ? core::JsonValueText(*value) : std::string();
  if (type == "null") return {};
  // Objects and undefined end here; a script that needs structured data back has to return it as a
  // string, for instance through JSON.stringify.
  return "[object]";
}

std::string EvaluateInSession(CdpClient& client, const std::string& sessionId, std::string_view script,
                              int budgetMs) {
  // The same id goes into the command and into the wait, which is how the reply is matched to this
  // evaluation.
  const int id = client.Ids().NextEvalId();
  return EvaluationResult(client.SendAndWait(EvaluateCommand(id, sessionId, script), id, budgetMs));
}

std::string EvaluateInSessionById(CdpClient& client, const std::string& sessionId, std::string_view script,
                                  int budgetMs) {
  return EvaluateInSession(client, sessionId, script, budgetMs);
}

// The four values come from separate evaluations, so a page that navigates meanwhile can yield
// parts of two documents. The scripts catch their own exceptions and return '', so what stops the
// loop is a failure of the evaluation itself: if the third one fails, url and title are filled and
// html and text stay empty.
PageSnapshot CaptureCurrentPageSnapshot(CdpClient& client, const std::string& sessionId) {
  static constexpr const char* kScripts[] = {
      "(function(){  try { return String(location.href || ''); }  catch(e) { return ''; }})();",
      "(function(){  try { return String(document.title || ''); }  catch(e) { return ''; }})();",
      "(function(){  try {    return (document && document.documentElement)      ? "
      "String(document.documentElement.outerHTML || '')      : '';  }  catch(e) { return ''; }})();",
      "(function(){  try {    return (document && document.body)      ? String(document.body.innerText || '')"
      "      : '';  }  catch(e) { return ''; }})();",
  };
  PageSnapshot snapshot;
  // Must stay in the order of kScripts, as one index serves both.
  std::string* const members[] = {&snapshot.url, &snapshot.title, &snapshot.html, &snapshot.text};
  try {
    for (std::size_t i = 0; i < std::size(kScripts); ++i) {
      *members[i] = EvaluateInSessionById(client, sessionId, kScripts[i]);
    }
  } catch (const std::exception& e) {
    core::Log(std::string("CaptureCurrentPageSnapshot Error: ") + e.what(), core::LogKind::Failure);
  }
  return snapshot;
}

}  // namespace cdp
