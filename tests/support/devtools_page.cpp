#include "tests/support/devtools_page.h"

#include <stdexcept>

#include "core/json.h"
#include "cdp/cdp_client.h"

namespace test_support {
namespace {

std::string ResultMember(const std::string& reply, const char* name) {
  const auto document = core::ParseJson(reply);
  const std::string value = core::GetJsonStr(core::GetJsonObject(document.get(), "result"), name);
  if (value.empty()) throw std::runtime_error("no result." + std::string(name) + " in " + reply);
  return value;
}

}  // namespace

std::string CreatePage(const cdp::WsConnection& connection, cdp::MessageIds& ids) {
  return ResultMember(
      cdp::SendAndReadReply(connection, "{\"id\":" + std::to_string(ids.NextCommandId()) +
                                            R"(,"method":"Target.createTarget","params":{"url":"about:blank"}})"),
      "targetId");
}

std::string AttachToPage(const cdp::WsConnection& connection, cdp::MessageIds& ids, const std::string& targetId) {
  return ResultMember(
      cdp::SendAndReadReply(connection, "{\"id\":" + std::to_string(ids.NextCommandId()) +
                                            R"(,"method":"Target.attachToTarget","params":{"targetId":)" +
                                            core::QuoteJson(targetId) + R"(,"flatten":true}})"),
      "sessionId");
}

std::string AttachToNewPage(const cdp::WsConnection& connection, cdp::MessageIds& ids) {
  return AttachToPage(connection, ids, CreatePage(connection, ids));
}

std::string EvaluateCommand(int id, const std::string& sessionId, const std::string& expression) {
  return "{\"id\":" + std::to_string(id) + ",\"sessionId\":" + core::QuoteJson(sessionId) +
         R"(,"method":"Runtime.evaluate","params":{"expression":)" + core::QuoteJson(expression) +
         R"(,"awaitPromise":true,"returnByValue":true}})";
}

std::string EvaluatedValue(const std::string& reply) {
  const auto document = core::ParseJson(reply);
  const core::JsonValue* remote = core::GetJsonObject(core::GetJsonObject(document.get(), "result"), "result");
  return core::GetJsonStr(remote, "value");
}

}  // namespace test_support
