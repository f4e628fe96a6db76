/*
 * Keeps one record per request id, built up from the network events of the page, and mirrors each
 * record into a grid row. Each handler assembles a whole record, copying the stored one when the
 * event only adds to it, and passes it to Store, which updates the table, the arrival order, the
 * byte count and the row index together. When a limit is exceeded, Store has the oldest requests
 * taken out of all of them again. StartNetworkMonitor empties everything first, so records of
 * different pages do not mix.
 */
#include "cdp/network_monitor.h"

#include <algorithm>
#include <exception>

#include "cdp/command_text.h"
#include "core/json.h"
#include "core/log.h"
#include "cdp/cdp_client.h"
#include "platform/text.h"

namespace cdp {
namespace {

std::string Cut(std::string text, std::size_t maxBytes) {
  return text.size() <= maxBytes ? text : platform::HeadWithSize(text, maxBytes);
}

// A text member of an event as it is kept.
std::string Text(const core::JsonValue* object, std::string_view name) {
  // Request ids pass through here too. Each handler cuts an id in the same way, so even an
  // overlong one still finds the key it was stored under.
  return Cut(core::GetJsonStr(object, name), NetworkMonitor::kMaxTextBytes);
}

// The URL of a request or a response, cut, and its host when `domain` is asked for.
SharedText Url(const core::JsonValue* object, std::string* domain = nullptr) {
  std::string url = core::GetJsonStr(object, "url");
  // The host is taken from the full URL here, because the next line moves the text away.
  if (domain != nullptr) *domain = Cut(ExtractHostFromUrl(url), NetworkMonitor::kMaxTextBytes);
  return SharedText(Cut(std::move(url), NetworkMonitor::kMaxUrlBytes));
}

// Runs one handler's body; its failures end in one log line.
template <typename Body>
void Guarded(const char* name, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    core::Log(std::string(name) + " Error: " + e.what(), core::LogKind::Failure);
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
    // Only ASCII letters are lowered, whatever the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

void NetworkMonitor::StartNetworkMonitor(const std::string& pageSessionId) {
  try {
    core::Log("StartNetworkMonitor");
    // Both lists are emptied before Network.enable goes out, so the events it brings meet a fresh
    // table. If a send throws, they stay empty and the commands after it are not sent.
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
    core::Log(std::string("StartNetworkMonitor Error: ") + e.what(), core::LogKind::Failure);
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

// The row index and its offset are only valid for the rows now in the grid, so the caller clears
// the grid along with this.
void NetworkMonitor::Reset() {
  networkRequests_.clear();
  order_.clear();
  rowOf_.clear();
  droppedRows_ = 0;
  bytes_ = 0;
  dropLogged_ = false;
}

// A URL of 100 bytes and 60 bytes of other texts weigh 1024 + 100 + 2 * 60 = 1244. Store and
// DropOldest subtract what this returns for the stored record, so a record must not be changed in
// place, or bytes_ would drift.
std::size_t NetworkMonitor::Weight(const NetworkRequestRecord& r) {
  const std::size_t texts = r.requestId.size() + r.loaderId.size() + r.domain.size() + r.method.size() +
                            r.type.size() + r.initiatorType.size() + r.mimeType.size() +
                            r.remoteIPAddress.size() + r.state.size() + r.errorText.size();
  return kRequestOverheadBytes + r.url.Get().size() + 2 * texts;
}

// The row the index names for the request when it still holds it; -1 (search
// the grid) when the grid changed under the index; 0 for a request not seen.
int NetworkMonitor::KnownRow(const std::string& requestId) const {
  const auto known = rowOf_.find(requestId);
  if (known == rowOf_.end()) return 0;
  // A row written as 5 before any drop is row 2 once three rows have left the top. Comparing the
  // id in the cell then catches an index that no longer fits. The grid is used unchecked here, so
  // callers test it for null first.
  const long long row = known->second - droppedRows_;
  if (row < 1 || row >= grid_->RowCount() || grid_->Cell(kRequestIdColumn, static_cast<int>(row)) != requestId) {
    return -1;
  }
  return static_cast<int>(row);
}

void NetworkMonitor::Store(NetworkRequestRecord record) {
  // Taken before the record is moved into the table.
  const std::size_t weight = Weight(record);
  const auto [stored, isNew] = networkRequests_.try_emplace(record.requestId);
  if (isNew) {
    // Only the first event of a request enters the order; later ones update the record without
    // making it any newer.
    order_.push_back(record.requestId);
  } else {
    bytes_ -= Weight(stored->second);
  }
  stored->second = std::move(record);
  bytes_ += weight;
  if (grid_ != nullptr) {
    const int row = UpsertNetworkRow(*grid_, stored->second, KnownRow(stored->first));
    // Stored with the rows dropped so far added, which lets KnownRow subtract the later total
    // without rewriting each entry on a drop.
    rowOf_[stored->first] = row + droppedRows_;
  }
  // The newest request always stays: its texts are cut far below the budget.
  while (order_.size() > kMaxNetworkRequests || (bytes_ > kMaxNetworkListBytes && order_.size() > 1)) DropOldest();
}

void NetworkMonitor::LogDropOnce() {
  if (dropLogged_) return;
  core::Log("Network monitor: more than " + std::to_string(kMaxNetworkRequests) + " requests or " +
            std::to_string(kMaxNetworkListBytes) + " bytes on this page; the oldest are dropped");
  dropLogged_ = true;
}

// The record and its row leave together: rows follow the order of first
// events, so the oldest request's row is the first.
void NetworkMonitor::DropOldest() {
  LogDropOnce();
  // Moved out first, because pop_front destroys the element while the id is still needed below.
  const std::string requestId = std::move(order_.front());
  order_.pop_front();
  if (const auto stored = networkRequests_.find(requestId); stored != networkRequests_.end()) {
    bytes_ -= Weight(stored->second);
    networkRequests_.erase(stored);
  }
  if (grid_ != nullptr) {
    const int row = KnownRow(requestId);
    if (row > 0) {
      grid_->DeleteRow(row);
      // Only a deletion at the top shifts all remaining rows by one. After one further down, the
      // offset stays, and entries for the rows below it fail the id check in KnownRow.
      if (row == 1) ++droppedRows_;
    }
  }
  rowOf_.erase(requestId);
}

void NetworkMonitor::HandleNetworkRequestWillBeSent(const ProtocolValue& message) {
  Guarded("HandleNetworkRequestWillBeSent", [&] {
    const core::JsonValue* params = core::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const core::JsonValue* request = core::GetJsonObject(params, "request");
    if (request == nullptr) return;
    // Starts blank instead of from the stored record: when an id is sent again, as for a redirect,
    // status, type and error of the earlier round vanish, while its place in the order and its row
    // remain.
    NetworkRequestRecord record;
    record.requestId = Text(params, "requestId");
    record.loaderId = Text(params, "loaderId");
    record.type = Text(params, "type");
    record.url = Url(request, &record.domain);
    record.method = Text(request, "method");
    record.initiatorType = Text(core::GetJsonObject(params, "initiator"), "type");
    record.state = "Request";
    Store(std::move(record));
  });
}

void NetworkMonitor::HandleNetworkResponseReceived(const ProtocolValue& message) {
  Guarded("HandleNetworkResponseReceived", [&] {
    const core::JsonValue* params = core::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const std::string requestId = Text(params, "requestId");
    const auto stored = networkRequests_.find(requestId);
    // A response to a request not in the table, for example one already dropped, is ignored.
    if (stored == networkRequests_.end()) return;
    const core::JsonValue* response = core::GetJsonObject(params, "response");
    if (response == nullptr) return;
    // A copy, since Store still needs the old record in the table to subtract its weight.
    NetworkRequestRecord record = stored->second;
    record.requestId = requestId;
    record.loaderId = Text(params, "loaderId");
    record.state = "Response";
    std::string domain;
    // The URL becomes that of the response, but a domain known from the request is kept; the host
    // is worked out only when there is none.
    record.url = Url(response, record.domain.empty() ? &domain : nullptr);
    if (record.domain.empty()) record.domain = std::move(domain);
    record.status = static_cast<int>(core::GetJsonInt(response, "status"));
    record.mimeType = Text(response, "mimeType");
    record.remoteIPAddress = Text(response, "remoteIPAddress");
    Store(std::move(record));
  });
}

void NetworkMonitor::HandleNetworkLoadingFinished(const ProtocolValue& message) {
  Guarded("HandleNetworkLoadingFinished", [&] {
    const core::JsonValue* params = core::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const auto stored = networkRequests_.find(Text(params, "requestId"));
    if (stored == networkRequests_.end()) return;
    NetworkRequestRecord record = stored->second;
    record.state = "Finished";
    record.encodedDataLength = core::GetJsonFloat(params, "encodedDataLength");
    Store(std::move(record));
  });
}

void NetworkMonitor::HandleNetworkLoadingFailed(const ProtocolValue& message) {
  Guarded("HandleNetworkLoadingFailed", [&] {
    const core::JsonValue* params = core::GetJsonObject(&message, "params");
    if (params == nullptr) return;
    const std::string requestId = Text(params, "requestId");
    const auto stored = networkRequests_.find(requestId);
    // Unlike the other follow-up events, a failure of an unknown request creates a record, holding
    // just its id, state and error text. A known one keeps what it had gathered.
    NetworkRequestRecord record = stored == networkRequests_.end() ? NetworkRequestRecord{} : stored->second;
    record.requestId = requestId;
    record.state = "Failed";
    record.errorText = Text(params, "errorText");
    Store(std::move(record));
  });
}

}  // namespace cdp
