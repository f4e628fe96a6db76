#include "runner/script_eval.h"

#include <exception>

#include "app/json.h"
#include "app/log.h"
#include "app/text_file.h"
#include "cdp/cdp_client.h"
#include "cdp/evaluation.h"
#include "cdp/message_processing.h"
#include "webhost/template_tags.h"

namespace runner {

std::string JsQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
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

std::string ExpandTags(std::string_view text, const app::TokenStore* tokens) {
  webhost::TokenLookup lookup;
  if (tokens != nullptr) lookup = [tokens](std::string_view name) { return tokens->GetTokenValue(name); };
  return webhost::ExpandTemplateTags(text, lookup);
}

std::string ScriptEvaluation::ExpandTags(std::string_view text) const {
  return runner::ExpandTags(text, context_.TokenList.get());
}

void ScriptEvaluation::ExecJS(const std::string& script) {
  try {
    const std::string& sessionId = context_.PageSessionId;
    if (sessionId.empty()) return;
    const int bindingContextId = context_.Frames.BindingContextId;
    const int mainContextId = context_.Frames.MainContextId;
    app::Log("ExecJS_g_ExecContextId: " + std::to_string(bindingContextId));
    app::Log("ExecJS_g_mainContextId: " + std::to_string(mainContextId));
    app::Log("ExecJS_contextId: " + std::to_string(bindingContextId != 0 ? bindingContextId : mainContextId));
    app::Log("ExecJS_StrGSession1: " + sessionId);
    std::string params = "\"expression\":" + app::QuoteJson(script) + ",\"awaitPromise\":false";
    if (bindingContextId != 0) params += ",\"contextId\":" + std::to_string(bindingContextId);
    const std::string command = "{  \"id\":" + std::to_string(context_.Client.NextMessageId()) +
                                ",  \"sessionId\":" + app::QuoteJson(sessionId) +
                                ",  \"method\":\"Runtime.evaluate\",  \"params\":{" + params + "}}";
    app::Log("ExecJS_contextId: " + std::to_string(bindingContextId));
    app::Log("ExecJS: " + command);
    context_.Client.CDP_Send(command);
  } catch (const std::exception& e) {
    app::Log(std::string("ExecJS error: ") + e.what());
  }
}

void ScriptEvaluation::IncludeJS(const std::string& name) {
  try {
    app::Log("IncludeJS " + name);
    if (name.empty()) return;
    const std::string script = ExpandTags(app::ReadUtf8File(context_.IncludeDir + name));
    cdp::EvaluateInSession(context_.Client, context_.PageSessionId, script);
  } catch (const std::exception&) {
    // An included script that fails in the page does not stop its caller.
  }
}

}  // namespace runner
