// Putting JavaScript into the controlled page: a script sent without waiting
// (ExecJS), a script file of include/ with its template tags expanded and
// awaited (IncludeJS), string literals for generated scripts (JsQuote) and
// template tags from the token list (ExpandTags). UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/token_store.h"

namespace cdp {
class CdpClient;
struct FrameState;
}  // namespace cdp

namespace runner {

// A double-quoted JavaScript string literal: backslashes and double quotes
// escaped, and carriage returns and line feeds as \r and \n, so that a value
// with a line break cannot break the script around it.
std::string JsQuote(std::string_view text);

// The text with every "<#name>" tag replaced by the token of that name (or by
// nothing), followed by CR LF. A null list replaces every tag by nothing.
std::string ExpandTags(std::string_view text, const core::TokenStore* tokens);

// What the evaluations read: the connection, the page session and the
// execution contexts of the browser control, and the window's token list
// and include folder. All are held by reference and read at each call.
struct ScriptContext {
  cdp::CdpClient& Client;
  const std::string& PageSessionId;
  const cdp::FrameState& Frames;  // BindingContextId, MainContextId
  const std::unique_ptr<core::TokenStore>& TokenList;
  const std::string& IncludeDir;  // ends with "/"
};

class ScriptEvaluation {
 public:
  explicit ScriptEvaluation(ScriptContext context) : context_(context) {}

  // Sends the script for evaluation in the page session, in the context of
  // the last bridge call when there is one; awaits nothing. Does nothing
  // without a page session. Never raises: failures are logged.
  void ExecJS(const std::string& script);

  // Reads IncludeDir + name (a missing file reads as empty), expands its
  // tags and evaluates it, waiting for the reply. Never raises and logs
  // nothing beyond "IncludeJS " + name.
  void IncludeJS(const std::string& name);

  // ExpandTags with the window's token list.
  std::string ExpandTags(std::string_view text) const;

 private:
  ScriptContext context_;
};

}  // namespace runner
