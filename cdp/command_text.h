// The text of a numbered DevTools command, the one way the program writes
// one: {"id":N,"sessionId":S,"method":M,"params":P} without blanks. The
// session id and the method are written as JSON strings; a browser-level
// command has no "sessionId", and one without parameters no "params".
#pragma once

#include <string>
#include <string_view>

namespace cdp {

// `params` is the text of one JSON value (CommandParams builds one), put in
// as it is; empty leaves the member out.
std::string BrowserCommandText(int id, std::string_view method, std::string_view params = {});
// Addressed to a session; an empty session id is written too (the browser
// then answers with an error).
std::string SessionCommandText(int id, std::string_view sessionId, std::string_view method,
                               std::string_view params = {});

// The session command with two blanks after the opening brace and after each
// of the first three commas: the layout ExecJS sends and logs.
std::string SpacedSessionCommandText(int id, std::string_view sessionId, std::string_view method,
                                     std::string_view params);

// A command's "params" object, its members in the order added and no blanks.
class CommandParams {
 public:
  // The value written as a JSON string.
  CommandParams& String(std::string_view name, std::string_view value);
  CommandParams& Int(std::string_view name, long long value);
  CommandParams& Bool(std::string_view name, bool value);
  // The text of a JSON value, put in as it is.
  CommandParams& Raw(std::string_view name, std::string_view json);

  // "{...}"; "{}" without members.
  std::string Text() const { return "{" + members_ + "}"; }

 private:
  std::string members_;
};

}  // namespace cdp
