// The network requests of the attached page while it loads: the Network
// domain is switched on before each navigation, and the four request events
// update one record per request id, each written into its grid row. A page
// keeps its newest kMaxNetworkRequests requests. UI thread only.
#pragma once

#include <deque>
#include <map>
#include <unordered_map>
#include <string>
#include <string_view>

#include "cdp/protocol_json.h"
#include "cdp/request_grid.h"

namespace cdp {

class CdpClient;

struct NetworkRequestRecord {
  std::string requestId;
  std::string loaderId;
  std::string url;
  std::string domain;
  std::string method;
  std::string type;
  std::string initiatorType;
  int status = 0;
  std::string mimeType;
  std::string remoteIPAddress;
  double encodedDataLength = 0.0;
  std::string state;  // "Request", "Response", "Finished" or "Failed"
  std::string errorText;
};

// The host of a URL in lower case: what stands between "://" and the next
// "/", cut at its first ":".
std::string ExtractHostFromUrl(std::string_view url);

class NetworkMonitor {
 public:
  // A page that makes more requests loses its oldest ones (records and rows),
  // which says so once in the log.
  static constexpr std::size_t kMaxNetworkRequests = 10000;

  // Rows go to `grid`; null: the table alone is kept.
  NetworkMonitor(CdpClient& client, StringGrid* grid) : client_(client), grid_(grid) {}

  // Empties the table and the grid, then enables the Network domain with its
  // buffer limits and disables the cache in the session, awaiting nothing.
  // Failures are logged.
  void StartNetworkMonitor(const std::string& pageSessionId);

  // One of the four events, with the whole parsed message; other methods are
  // ignored. Each handler logs its own failures.
  void HandleEvent(std::string_view method, const ProtocolValue& message);
  void HandleNetworkRequestWillBeSent(const ProtocolValue& message);
  void HandleNetworkResponseReceived(const ProtocolValue& message);
  void HandleNetworkLoadingFinished(const ProtocolValue& message);
  void HandleNetworkLoadingFailed(const ProtocolValue& message);

  const std::map<std::string, NetworkRequestRecord>& NetworkRequests() const { return networkRequests_; }

 private:
  void Store(const NetworkRequestRecord& record);
  void Reset();
  void DropOldest();
  void LogDropOnce();

  CdpClient& client_;
  StringGrid* grid_;
  std::map<std::string, NetworkRequestRecord> networkRequests_;
  // The request ids in the order of their first event, oldest first, and
  // the grid row each was last written to, counted with the rows dropped
  // from the top since the page's start.
  std::deque<std::string> order_;
  std::unordered_map<std::string, long long> rowOf_;
  long long droppedRows_ = 0;
  bool dropLogged_ = false;
};

}  // namespace cdp
