/*
 * Builds the JSON text of a command by appending strings, with no JSON tree in between. The three
 * command functions differ only in the session id and layout they hand to Compose; the
 * CommandParams adders all end in Raw, which grows one member list that Text() later wraps in
 * braces.
 */
#include "cdp/command_text.h"

#include <optional>

#include "core/json.h"

namespace cdp {
namespace {

std::string Compose(int id, std::optional<std::string_view> sessionId, std::string_view method,
                    std::string_view params, const CommandLayout& layout) {
  std::string command = "{";
  command += layout.open;
  command += "\"id\":" + std::to_string(id);
  // Tests presence, not emptiness: nullopt drops the member, while an empty id still writes
  // "sessionId":"".
  if (sessionId) {
    command += ",";
    command += layout.session;
    command += "\"sessionId\":" + core::QuoteJson(*sessionId);
  }
  command += ",";
  command += layout.method;
  command += "\"method\":" + core::QuoteJson(method);
  if (!params.empty()) {
    command += ",";
    command += layout.params;
    command += "\"params\":";
    // Copied without quoting, so it must be one complete JSON value or the whole command is
    // malformed.
    command += params;
  }
  command += "}";
  return command;
}

}  // namespace

std::string BrowserCommandText(int id, std::string_view method, std::string_view params) {
  return Compose(id, std::nullopt, method, params, kCompactLayout);
}

std::string SessionCommandText(int id, std::string_view sessionId, std::string_view method,
                               std::string_view params, const CommandLayout& layout) {
  return Compose(id, sessionId, method, params, layout);
}

std::string SpacedSessionCommandText(int id, std::string_view sessionId, std::string_view method,
                                     std::string_view params) {
  static constexpr CommandLayout kSpaced{"  ", "  ", "  ", "  "};
  return Compose(id, sessionId, method, params, kSpaced);
}

CommandParams& CommandParams::String(std::string_view name, std::string_view value) {
  return Raw(name, core::QuoteJson(value));
}

CommandParams& CommandParams::Int(std::string_view name, long long value) {
  return Raw(name, std::to_string(value));
}

CommandParams& CommandParams::Bool(std::string_view name, bool value) { return Raw(name, value ? "true" : "false"); }

CommandParams& CommandParams::Raw(std::string_view name, std::string_view json) {
  // The first member gets no comma: Int("x", 1) then Bool("y", true) leaves "x":1,"y":true. A name
  // added twice is written twice.
  if (!members_.empty()) members_ += ',';
  members_ += memberGap_;
  members_ += core::QuoteJson(name);
  members_ += ':';
  members_ += json;
  return *this;
}

}  // namespace cdp
