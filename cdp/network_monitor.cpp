#include "cdp/network_monitor.h"

#include <exception>

#include "cdp/command_text.h"
#include "core/json.h"
#include "core/log.h"
#include "cdp/cdp_client.h"

namespace cdp {
namespace {

// Runs one handler's body; its failures end in one log line.
template <typename Body>
void Guarded(const char* name, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    core::Log(std::string(name) + " Error: " + e.what());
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
    core::Log("StartNetworkMonitor");
    networkRequests_.clear();
    ClearNetworkList(grid_);
    if (grid_ != nullptr) SetupNetworkList(*grid_);
    client_.CDP_Send(SessionCommandText(client_.NextMessageId(), pageSessionId, "Network.enable",
                                 CommandParams()
                                     .Int("maxTotalBufferSize", 10485760)
                                     .Int("maxResourceBufferSize", 5242880)
                                     .Int("maxPostDataSize", 1048576)
                                     .Text()));
    client_.CDP_Send(SessionCommandText(client_.NextMessageId(), pageSessionId, "Network.setCacheDisabled",
                                 CommandParams().Bool("cacheDisabled", true).Text()));
    core::Log("Network monitor enabled");
  } catch (const std::exception& e) {
    core::Log(std::string("StartNetworkMonitor Error: ") + e.what());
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
    const core::JsonValue* params = core::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const core::JsonValue* request = core::GetJsonObject(params, "request");
    if (request == nullptr) return;
    NetworkRequestRecord record;
    record.requestId = core::GetJsonStr(params, "requestId");
    record.loaderId = core::GetJsonStr(params, "loaderId");
    record.type = core::GetJsonStr(params, "type");
    record.url = core::GetJsonStr(request, "url");
    record.method = core::GetJsonStr(request, "method");
    record.initiatorType = core::GetJsonStr(core::GetJsonObject(params, "initiator"), "type");
    record.domain = ExtractHostFromUrl(record.url);
    record.state = "Request";
    Store(record);
  });
}

void NetworkMonitor::HandleNetworkResponseReceived(const ProtocolValue& message) {
  Guarded("HandleNetworkResponseReceived", [&] {
    const core::JsonValue* params = core::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const std::string requestId = core::GetJsonStr(params, "requestId");
    const auto stored = networkRequests_.find(requestId);
    if (stored == networkRequests_.end()) return;
    const core::JsonValue* response = core::GetJsonObject(params, "response");
    if (response == nullptr) return;
    NetworkRequestRecord record = stored->second;
    record.requestId = requestId;
    record.loaderId = core::GetJsonStr(params, "loaderId");
    record.state = "Response";
    record.url = core::GetJsonStr(response, "url");
    if (record.domain.empty()) record.domain = ExtractHostFromUrl(record.url);
    record.status = static_cast<int>(core::GetJsonInt(response, "status"));
    record.mimeType = core::GetJsonStr(response, "mimeType");
    record.remoteIPAddress = core::GetJsonStr(response, "remoteIPAddress");
    Store(record);
  });
}

void NetworkMonitor::HandleNetworkLoadingFinished(const ProtocolValue& message) {
  Guarded("HandleNetworkLoadingFinished", [&] {
    const core::JsonValue* params = core::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const auto stored = networkRequests_.find(core::GetJsonStr(params, "requestId"));
    if (stored == networkRequests_.end()) return;
    NetworkRequestRecord record = stored->second;
    record.state = "Finished";
    record.encodedDataLength = core::GetJsonFloat(params, "encodedDataLength");
    Store(record);
  });
}

void NetworkMonitor::HandleNetworkLoadingFailed(const ProtocolValue& message) {
  Guarded("HandleNetworkLoadingFailed", [&] {
    const core::JsonValue* params = core::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const std::string requestId = core::GetJsonStr(params, "requestId");
    const auto stored = networkRequests_.find(requestId);
    NetworkRequestRecord record = stored == networkRequests_.end() ? NetworkRequestRecord{} : stored->second;
    record.requestId = requestId;
    record.state = "Failed";
    record.errorText = core::GetJsonStr(params, "errorText");
    Store(record);
  });
}

}  // namespace cdp
