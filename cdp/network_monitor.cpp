#include "cdp/network_monitor.h"

#include <exception>

#include "app/json.h"
#include "app/log.h"
#include "cdp/cdp_client.h"

namespace cdp {
namespace {

// Runs one handler's body; its failures end in one log line.
template <typename Body>
void Guarded(const char* name, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    app::Log(std::string(name) + " Error: " + e.what());
  }
}

}  // namespace

std::string ExtractHostFromUrl(std::string_view url) {
  std::string_view rest = url;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  std::string host(rest);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

void NetworkMonitor::StartNetworkMonitor(const std::string& pageSessionId) {
  try {
    app::Log("StartNetworkMonitor");
    networkRequests_.clear();
    ClearNetworkList(grid_);
    if (grid_ != nullptr) SetupNetworkList(*grid_);
    client_.CDP_Send("{\"id\":" + std::to_string(client_.NextMessageId()) + ",\"sessionId\":\"" + pageSessionId +
                     R"(","method":"Network.enable")"
                     R"(,"params":{"maxTotalBufferSize":10485760,"maxResourceBufferSize":5242880,"maxPostDataSize":1048576}})");
    client_.CDP_Send("{\"id\":" + std::to_string(client_.NextMessageId()) + ",\"sessionId\":\"" + pageSessionId +
                     R"(","method":"Network.setCacheDisabled","params":{"cacheDisabled":true}})");
    app::Log("Network monitor enabled");
  } catch (const std::exception& e) {
    app::Log(std::string("StartNetworkMonitor Error: ") + e.what());
  }
}

void NetworkMonitor::HandleEvent(std::string_view method, const ProtocolValue& message) {
  if (method == "Network.requestWillBeSent") {
    HandleNetworkRequestWillBeSent(message);
  } else if (method == "Network.responseReceived") {
    HandleNetworkResponseReceived(message);
  } else if (method == "Network.loadingFinished") {
    HandleNetworkLoadingFinished(message);
  } else if (method == "Network.loadingFailed") {
    HandleNetworkLoadingFailed(message);
  }
}

void NetworkMonitor::Store(const NetworkRequestRecord& record) {
  networkRequests_[record.requestId] = record;
  if (grid_ != nullptr) UpsertNetworkRow(*grid_, record);
}

void NetworkMonitor::HandleNetworkRequestWillBeSent(const ProtocolValue& message) {
  Guarded("HandleNetworkRequestWillBeSent", [&] {
    const app::JsonValue* params = app::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const app::JsonValue* request = app::GetJsonObject(params, "request");
    if (request == nullptr) return;
    NetworkRequestRecord record;
    record.requestId = app::GetJsonStr(params, "requestId");
    record.loaderId = app::GetJsonStr(params, "loaderId");
    record.type = app::GetJsonStr(params, "type");
    record.url = app::GetJsonStr(request, "url");
    record.method = app::GetJsonStr(request, "method");
    record.initiatorType = app::GetJsonStr(app::GetJsonObject(params, "initiator"), "type");
    record.domain = ExtractHostFromUrl(record.url);
    record.state = "Request";
    Store(record);
  });
}

void NetworkMonitor::HandleNetworkResponseReceived(const ProtocolValue& message) {
  Guarded("HandleNetworkResponseReceived", [&] {
    const app::JsonValue* params = app::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const std::string requestId = app::GetJsonStr(params, "requestId");
    const auto stored = networkRequests_.find(requestId);
    if (stored == networkRequests_.end()) return;
    const app::JsonValue* response = app::GetJsonObject(params, "response");
    if (response == nullptr) return;
    NetworkRequestRecord record = stored->second;
    record.requestId = requestId;
    record.loaderId = app::GetJsonStr(params, "loaderId");
    record.state = "Response";
    record.url = app::GetJsonStr(response, "url");
    if (record.domain.empty()) record.domain = ExtractHostFromUrl(record.url);
    record.status = static_cast<int>(app::GetJsonInt(response, "status"));
    record.mimeType = app::GetJsonStr(response, "mimeType");
    record.remoteIPAddress = app::GetJsonStr(response, "remoteIPAddress");
    Store(record);
  });
}

void NetworkMonitor::HandleNetworkLoadingFinished(const ProtocolValue& message) {
  Guarded("HandleNetworkLoadingFinished", [&] {
    const app::JsonValue* params = app::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const auto stored = networkRequests_.find(app::GetJsonStr(params, "requestId"));
    if (stored == networkRequests_.end()) return;
    NetworkRequestRecord record = stored->second;
    record.state = "Finished";
    record.encodedDataLength = app::GetJsonFloat(params, "encodedDataLength");
    Store(record);
  });
}

void NetworkMonitor::HandleNetworkLoadingFailed(const ProtocolValue& message) {
  Guarded("HandleNetworkLoadingFailed", [&] {
    const app::JsonValue* params = app::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const std::string requestId = app::GetJsonStr(params, "requestId");
    const auto stored = networkRequests_.find(requestId);
    NetworkRequestRecord record = stored == networkRequests_.end() ? NetworkRequestRecord{} : stored->second;
    record.requestId = requestId;
    record.state = "Failed";
    record.errorText = app::GetJsonStr(params, "errorText");
    Store(record);
  });
}

}  // namespace cdp
