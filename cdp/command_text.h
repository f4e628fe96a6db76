// The text of a numbered DevTools command, the one way the program writes
// one: {"id":N,"sessionId":S,"method":M,"params":P}, without blanks unless a
// layout says where. The session id and the method are written as JSON
// strings; a browser-level command has no "sessionId", and one without
// parameters no "params".
#pragma once

#include <string>
#include <string_view>

namespace cdp {

// The blanks of a command's text. The browser reads past them; a few
// commands keep the blanks they have always been sent and logged with.
struct CommandLayout {
  std::string_view open;     // after the opening brace
  std::string_view session;  // after the comma before "sessionId"
  std::string_view method;   // after the comma before "method"
  std::string_view params;   // after the comma before "params"
};
inline constexpr CommandLayout kCompactLayout{};

// `params` is the text of one JSON value (CommandParams builds one), put in
// as it is; empty leaves the member out.
std::string BrowserCommandText(int id, std::string_view method, std::string_view params = {});
// Addressed to a session; an empty session id is written too (the browser
// then answers with an error).
std::string SessionCommandText(int id, std::string_view sessionId, std::string_view method,
                               std::string_view params = {}, const CommandLayout& layout = kCompactLayout);

// The session command with two blanks after the opening brace and after each
// of the first three commas: the layout ExecJS sends and logs.
std::string SpacedSessionCommandText(int id, std::string_view sessionId, std::string_view method,
                                     std::string_view params);

// A command's "params" object, its members in the order added; no blanks
// unless given: `memberGap` before each member, `closeGap` before the
// closing brace.
class CommandParams {
 public:
  CommandParams() = default;
  CommandParams(std::string_view memberGap, std::string_view closeGap) : memberGap_(memberGap), closeGap_(closeGap) {}

  // The value written as a JSON string.
  CommandParams& String(std::string_view name, std::string_view value);
  CommandParams& Int(std::string_view name, long long value);
  CommandParams& Bool(std::string_view name, bool value);
  // The text of a JSON value, put in as it is.
  CommandParams& Raw(std::string_view name, std::string_view json);

  // "{...}"; "{}" without members and gaps.
  std::string Text() const { return "{" + members_ + closeGap_ + "}"; }

 private:
  std::string memberGap_;
  std::string closeGap_;
  std::string members_;
};

}  // namespace cdp
