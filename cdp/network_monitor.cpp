#include "cdp/network_monitor.h"

#include <algorithm>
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
    Reset();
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

void NetworkMonitor::Reset() {
  networkRequests_.clear();
  order_.clear();
  rowOf_.clear();
  droppedRows_ = 0;
  dropLogged_ = false;
}

void NetworkMonitor::Store(const NetworkRequestRecord& record) {
  const auto [stored, isNew] = networkRequests_.insert_or_assign(record.requestId, record);
  if (isNew) order_.push_back(record.requestId);
  if (grid_ != nullptr) {
    // The index is checked against the row, so a grid reset elsewhere only
    // costs the new rows the old search.
    const auto known = rowOf_.find(record.requestId);
    // 0 (none) also for a row already dropped from the top.
    const int knownRow = known == rowOf_.end() ? 0 : static_cast<int>(std::max(0LL, known->second - droppedRows_));
    const int row = UpsertNetworkRow(*grid_, record, knownRow);
    rowOf_[record.requestId] = row + droppedRows_;
    if (grid_->RowCount() - 1 > static_cast<int>(kMaxNetworkRequests)) {
      LogDropOnce();
      grid_->DeleteRow(1);
      ++droppedRows_;
    }
  }
  if (order_.size() > kMaxNetworkRequests) DropOldest();
}

void NetworkMonitor::LogDropOnce() {
  if (dropLogged_) return;
  core::Log("Network monitor: more than " + std::to_string(kMaxNetworkRequests) +
            " requests on this page; the oldest are dropped");
  dropLogged_ = true;
}

void NetworkMonitor::DropOldest() {
  LogDropOnce();
  const std::string requestId = std::move(order_.front());
  order_.pop_front();
  networkRequests_.erase(requestId);
  rowOf_.erase(requestId);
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
