// The network requests of the attached page while it loads: the Network
// domain is switched on before each navigation, and the four request events
// update one record per request id, each written into its grid row. A page
// keeps its newest requests, at most kMaxNetworkRequests of them and
// kMaxNetworkListBytes of their texts. UI thread only.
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

// The host of a URL in lower case: what stands between "://" and the next
// "/", cut at its first ":".
std::string ExtractHostFromUrl(std::string_view url);

class NetworkMonitor {
 public:
  // A page that makes more requests, or requests whose texts weigh more,
  // loses its oldest ones (records and rows), which says so once in the log.
  static constexpr std::size_t kMaxNetworkRequests = 10000;
  static constexpr std::size_t kMaxNetworkListBytes = std::size_t{64} << 20;
  // Texts are cut to their head when they enter, before anything is kept:
  // a URL to this many bytes, any other text of an event to kMaxTextBytes,
  // each followed by "… (n bytes)".
  static constexpr std::size_t kMaxUrlBytes = 4096;
  static constexpr std::size_t kMaxTextBytes = 1024;
  // What a request is counted at against kMaxNetworkListBytes: the texts of
  // its record and of its row (the URL once, the two share it), and this
  // much for the containers that hold them.
  static constexpr std::size_t kRequestOverheadBytes = 1024;
  static std::size_t Weight(const NetworkRequestRecord& record);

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
  void Store(NetworkRequestRecord record);
  int KnownRow(const std::string& requestId) const;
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
  std::size_t bytes_ = 0;  // the Weight of every record kept
  bool dropLogged_ = false;
};

}  // namespace cdp
