/*
 * Prepares script text and sends it to the page: it quotes strings for JavaScript, expands
 * template tags from the token list and evaluates the result. ExecJS sends a given script as it is
 * and can aim it at a certain execution context, while IncludeJS reads a file, expands its tags
 * and evaluates that. Neither lets a standard exception out to its caller.
 */
#include "runner/script_eval.h"

#include <exception>

#include "cdp/command_text.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text_file.h"
#include "cdp/cdp_client.h"
#include "cdp/evaluation.h"
#include "cdp/message_processing.h"
#include "core/template_tags.h"

namespace runner {

std::string JsQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Each input character is handled once, so added backslashes are not escaped again. UTF-8
    // bytes pass through unchanged.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string ExpandTags(std::string_view text, const core::TokenStore* tokens) {
  core::TokenLookup lookup;
  // The lookup keeps the bare pointer, so the list must live until the expansion returns. Without
  // a list it stays empty.
  if (tokens != nullptr) lookup = [tokens](std::string_view name) { return tokens->GetTokenValue(name); };
  return core::ExpandTemplateTags(text, lookup);
}

std::string ScriptEvaluation::ExpandTags(std::string_view text) const {
  // The qualifier is needed: the member of the same name hides the free function.
  return runner::ExpandTags(text, context_.TokenList.get());
}

void ScriptEvaluation::ExecJS(const std::string& script) {
  try {
    const std::string& sessionId = context_.PageSessionId;
    if (sessionId.empty()) return;
    const int bindingContextId = context_.Frames.BindingContextId;
    const int mainContextId = context_.Frames.MainContextId;
    core::Log("ExecJS_g_ExecContextId: " + std::to_string(bindingContextId));
    core::Log("ExecJS_g_mainContextId: " + std::to_string(mainContextId));
    core::Log("ExecJS_contextId: " + std::to_string(bindingContextId != 0 ? bindingContextId : mainContextId));
    core::Log("ExecJS_StrGSession1: " + sessionId);
    cdp::CommandParams params;
    params.String("expression", script).Bool("awaitPromise", false);
    // With binding context 7 and main context 3 the script runs in 7. With binding context 0 no
    // contextId is sent, and the page's default context is used.
    if (bindingContextId != 0) params.Int("contextId", bindingContextId);
    const std::string command =
        cdp::SpacedSessionCommandText(context_.Client.NextMessageId(), sessionId, "Runtime.evaluate", params.Text());
    core::Log("ExecJS_contextId: " + std::to_string(bindingContextId));
    core::Log("ExecJS: " + command);
    context_.Client.CDP_Send(command);
  } catch (const std::exception& e) {
    core::Log(std::string("ExecJS error: ") + e.what(), core::LogKind::Failure);
  }
}

void ScriptEvaluation::IncludeJS(const std::string& name) {
  try {
    core::Log("IncludeJS " + name);
    if (name.empty()) return;
    const std::string script = ExpandTags(core::ReadUtf8File(context_.IncludeDir + name));
    cdp::EvaluateInSession(context_.Client, context_.PageSessionId, script);
  } catch (const std::exception&) {
    // An included script that fails in the page does not stop its caller.
  }
}

}  // namespace runner
