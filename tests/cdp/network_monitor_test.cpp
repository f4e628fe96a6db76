// The network request monitor and its grid, fed with protocol events.
#include <gtest/gtest.h>

#include <algorithm>

#include "cdp/cdp_client.h"
#include "cdp/network_monitor.h"
#include "cdp/request_grid.h"
#include "tests/support/log_capture.h"

namespace cdp {
namespace {

TEST(ExtractHostFromUrlTest, KeepsTheLowerCaseHostBeforePortAndPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://WWW.Example.COM:8443/a/b?c=d", "www.example.com"},
      {"http://127.0.0.1/x", "127.0.0.1"},
      {"data:text/html,hello", "data"},
      {"https://user:pass@host.example/", "user"},
      {"relative/path", "relative"},
      {"https://ÄBC.example/", "Äbc.example"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(ExtractHostFromUrl(url), host) << url;
}

TEST(FormatSizeTest, WholeNumbersHaveNoDecimalPoint) {
  EXPECT_EQ(FormatSize(0), "");
  EXPECT_EQ(FormatSize(-1), "");
  EXPECT_EQ(FormatSize(1234), "1234");
  EXPECT_EQ(FormatSize(1234.5), "1234.5");
  EXPECT_EQ(FormatSize(123456789012345678.0), "1.23456789012346e+17");
}

TEST(RequestGridTest, ResetLeavesHeaderAndOneEmptyRow) {
  ClearNetworkList(nullptr);  // no grid: nothing
  StringGrid grid;
  grid.SetColCount(3);
  grid.SetRowCount(9);
  grid.SetCell(1, 5, "stale");
  ClearNetworkList(&grid);
  SetupNetworkList(grid);
  ASSERT_EQ(grid.RowCount(), 2);
  ASSERT_EQ(grid.ColCount(), 11);
  EXPECT_EQ(grid.FixedRows(), 1);
  const char* headers[] = {"No", "State", "Method", "Status", "Type", "Domain", "URL", "MIME", "IP", "Size", "RequestId"};
  const int widths[] = {60, 60, 60, 60, 80, 100, 280, 100, 100, 60, 0};
  for (int col = 0; col < 11; ++col) {
    EXPECT_EQ(grid.Cell(col, 0), headers[col]);
    EXPECT_EQ(grid.ColWidth(col), widths[col]);
    EXPECT_EQ(grid.Cell(col, 1), "");
  }
  EXPECT_EQ(FindNetworkRow(grid, ""), 1);
  EXPECT_EQ(FindNetworkRow(grid, "No"), -1) << "the header row is never searched";
}

class NetworkMonitorTest : public testing::Test {
 protected:
  NetworkMonitorTest() : client_(loop_), monitor_(client_, &grid_) {}

  void Event(const std::string& method, const std::string& params) {
    const std::unique_ptr<ProtocolDocument> message =
        ParseProtocolJson(R"({"method":")" + method + R"(","params":)" + params + "}");
    ASSERT_TRUE(message) << params;
    monitor_.HandleEvent(method, *message);
  }
  std::vector<std::string> Row(int row) const {
    std::vector<std::string> cells;
    for (int col = 0; col < grid_.ColCount(); ++col) cells.push_back(grid_.Cell(col, row));
    return cells;
  }

  conn_test::LogCapture log_;
  platform::UiLoop loop_;
  CdpClient client_;
  StringGrid grid_;
  NetworkMonitor monitor_;
};

TEST_F(NetworkMonitorTest, StartWithoutConnectionResetsAndLogsTheSendFailure) {
  grid_.SetColCount(11);
  grid_.SetRowCount(4);
  grid_.SetCell(6, 3, "old");
  Event("Network.requestWillBeSent", R"({"requestId":"r0","request":{"url":"http://a/","method":"GET"}})");
  monitor_.StartNetworkMonitor("S");
  EXPECT_TRUE(monitor_.NetworkRequests().empty());
  EXPECT_EQ(grid_.RowCount(), 2);
  EXPECT_TRUE(log_.Has("StartNetworkMonitor"));
  EXPECT_TRUE(log_.HasPrefix("StartNetworkMonitor Error: ")) << testing::PrintToString(log_.Lines());
  EXPECT_FALSE(log_.Has("Network monitor enabled"));
}

TEST_F(NetworkMonitorTest, EventsFillOneRowPerRequestInOrderOfFirstAppearance) {
  monitor_.StartNetworkMonitor("S");
  Event("Network.requestWillBeSent",
        R"({"requestId":"1","loaderId":"L","type":"Document","initiator":{"type":"other"},)"
        R"("request":{"url":"http://Site.Example:81/old","method":"GET"}})");
  Event("Network.requestWillBeSent", R"({"requestId":"2","type":"Script","request":{"url":"http://b/s.js","method":"GET"}})");
  // A redirect starts the record anew.
  Event("Network.requestWillBeSent",
        R"({"requestId":"1","loaderId":"L","type":"Document","request":{"url":"http://site.example/new","method":"GET"}})");
  EXPECT_EQ(Row(1), (std::vector<std::string>{"1", "Request", "GET", "", "Document", "site.example",
                                              "http://site.example/new", "", "", "", "1"}));
  Event("Network.responseReceived",
        R"({"requestId":"1","loaderId":"L2","response":{"url":"http://site.example/new","status":200,)"
        R"("mimeType":"text/html","remoteIPAddress":"127.0.0.1"}})");
  Event("Network.loadingFinished", R"({"requestId":"1","encodedDataLength":1234})");
  Event("Network.loadingFinished", R"({"requestId":"2"})");
  Event("Network.loadingFailed", R"({"requestId":"9","errorText":"net::ERR_ABORTED"})");
  Event("Network.loadingFailed", R"({"requestId":"2"})");
  // Follow-ups of unknown requests, and events without what they need.
  Event("Network.responseReceived", R"({"requestId":"7","response":{"status":200}})");
  Event("Network.loadingFinished", R"({"requestId":"8","encodedDataLength":5})");
  Event("Network.requestWillBeSent", R"({"requestId":"10"})");
  Event("Network.responseReceived", R"({"requestId":"1"})");

  ASSERT_EQ(grid_.RowCount(), 4);
  EXPECT_EQ(Row(1), (std::vector<std::string>{"1", "Finished", "GET", "200", "Document", "site.example",
                                              "http://site.example/new", "text/html", "127.0.0.1", "1234", "1"}));
  EXPECT_EQ(Row(2), (std::vector<std::string>{"2", "Failed", "GET", "", "Script", "b", "http://b/s.js", "", "", "", "2"}));
  EXPECT_EQ(Row(3), (std::vector<std::string>{"3", "Failed: net::ERR_ABORTED", "", "", "", "", "", "", "", "", "9"}));
  EXPECT_EQ(monitor_.NetworkRequests().size(), 3u);
  EXPECT_EQ(monitor_.NetworkRequests().at("1").loaderId, "L2");
  EXPECT_EQ(monitor_.NetworkRequests().at("1").initiatorType, "");
}

TEST_F(NetworkMonitorTest, AnEmptyRequestIdTakesTheEmptyRowAfterAReset) {
  monitor_.StartNetworkMonitor("S");
  Event("Network.loadingFailed", R"({"requestId":"","errorText":"x"})");
  EXPECT_EQ(grid_.RowCount(), 2);
  EXPECT_EQ(grid_.Cell(1, 1), "Failed: x");
  Event("Network.loadingFailed", R"({"requestId":"a"})");
  Event("Network.loadingFailed", R"({"requestId":"b"})");
  EXPECT_EQ(grid_.RowCount(), 3) << "a row without an id is taken like the empty one";
  EXPECT_EQ(grid_.Cell(kRequestIdColumn, 1), "a");
  EXPECT_EQ(grid_.Cell(kRequestIdColumn, 2), "b");
}

// A page of endless requests keeps its newest ones: records and rows stay
// bounded, later events of kept requests still land on their rows, and the
// cut is logged once.
TEST_F(NetworkMonitorTest, APageKeepsItsNewestRequestsAndSaysSoOnce) {
  constexpr long kMax = static_cast<long>(NetworkMonitor::kMaxNetworkRequests);
  monitor_.StartNetworkMonitor("S");
  const auto request = [&](long n) {
    Event("Network.requestWillBeSent",
          R"({"requestId":"r)" + std::to_string(n) + R"(","request":{"url":"http://a/)" + std::to_string(n) +
              R"(","method":"GET"}})");
  };
  for (long n = 0; n < kMax + 500; ++n) request(n);
  EXPECT_EQ(grid_.RowCount(), kMax + 1);
  EXPECT_EQ(monitor_.NetworkRequests().size(), static_cast<std::size_t>(kMax));
  EXPECT_EQ(grid_.Cell(kRequestIdColumn, 1), "r500") << "the oldest went";
  EXPECT_EQ(grid_.Cell(kRequestIdColumn, static_cast<int>(kMax)), "r" + std::to_string(kMax + 499));
  EXPECT_EQ(monitor_.NetworkRequests().count("r499"), 0u);

  // A kept request finishes on its own row; a dropped one is not revived.
  Event("Network.loadingFinished", R"({"requestId":"r600","encodedDataLength":42})");
  Event("Network.loadingFinished", R"({"requestId":"r3","encodedDataLength":42})");
  EXPECT_EQ(grid_.Cell(kRequestIdColumn, 101), "r600");
  EXPECT_EQ(grid_.Cell(1, 101), "Finished");
  EXPECT_EQ(grid_.Cell(9, 101), "42");
  EXPECT_EQ(grid_.RowCount(), kMax + 1);
  EXPECT_EQ(std::count(log_.Lines().begin(), log_.Lines().end(),
                       "Network monitor: more than 10000 requests or 67108864 bytes on this page; the oldest are dropped"),
            1);

  // The next page starts afresh.
  monitor_.StartNetworkMonitor("S");
  request(1);
  EXPECT_EQ(grid_.RowCount(), 2);
  EXPECT_EQ(grid_.Cell(kRequestIdColumn, 1), "r1");
  EXPECT_EQ(monitor_.NetworkRequests().size(), 1u);
}

// A URL of a megabyte enters cut to its head, and the record and the grid
// row hold that one text between them, through every later event.
TEST_F(NetworkMonitorTest, ALongUrlIsCutToItsHeadAndKeptOnce) {
  monitor_.StartNetworkMonitor("S");
  const std::string host(5000, 'H');
  const std::string url = "http://" + host + "/" + std::string((1 << 20) - 8 - host.size(), 'u');
  Event("Network.requestWillBeSent", R"({"requestId":"1","request":{"url":")" + url + R"(","method":"GET"}})");
  Event("Network.responseReceived",
        R"({"requestId":"1","response":{"url":")" + url + R"(","status":200,"mimeType":")" +
            std::string(3000, 'm') + R"("}})");
  Event("Network.loadingFinished", R"({"requestId":"1","encodedDataLength":7})");

  const std::string head = url.substr(0, NetworkMonitor::kMaxUrlBytes) + "\u2026 (1048576 bytes)";
  ASSERT_EQ(grid_.RowCount(), 2);
  EXPECT_EQ(grid_.Cell(6, 1), head);
  EXPECT_EQ(grid_.Cell(5, 1), std::string(NetworkMonitor::kMaxTextBytes, 'h') + "\u2026 (5000 bytes)")
      << "the host of the whole URL, cut as any other text";
  EXPECT_EQ(grid_.Cell(7, 1), std::string(NetworkMonitor::kMaxTextBytes, 'm') + "\u2026 (3000 bytes)");
  EXPECT_EQ(grid_.Cell(1, 1), "Finished");
  const NetworkRequestRecord& record = monitor_.NetworkRequests().at("1");
  EXPECT_EQ(&record.url.Get(), &grid_.Cell(6, 1)) << "one copy of the URL";
}

// Requests whose texts are all as long as they may be: the list stops at its
// byte budget, well before its count, and drops its oldest requests, records
// and rows together; later events still find the rows of kept requests.
TEST_F(NetworkMonitorTest, APageOfHeavyRequestsKeepsItsNewestWithinTheByteBudget) {
  monitor_.StartNetworkMonitor("S");
  const std::string big(2 * NetworkMonitor::kMaxTextBytes, 'x');
  const std::string url = "http://a/" + std::string(2 * NetworkMonitor::kMaxUrlBytes, 'u');
  const auto id = [](int n) { return "r" + std::to_string(n) + "-" + std::string(NetworkMonitor::kMaxTextBytes, 'i'); };
  constexpr int kRequests = 4000;
  for (int n = 0; n < kRequests; ++n) {
    Event("Network.requestWillBeSent", R"({"requestId":")" + id(n) + R"(","loaderId":")" + big +
                                           R"(","type":")" + big + R"(","initiator":{"type":")" + big +
                                           R"("},"request":{"url":")" + url + R"(","method":")" + big + R"("}})");
    Event("Network.responseReceived", R"({"requestId":")" + id(n) + R"(","loaderId":")" + big +
                                          R"(","response":{"url":")" + url + R"(","mimeType":")" + big +
                                          R"(","remoteIPAddress":")" + big + R"("}})");
    Event("Network.loadingFailed", R"({"requestId":")" + id(n) + R"(","errorText":")" + big + R"("})");
  }
  std::size_t bytes = 0;
  for (const auto& [requestId, record] : monitor_.NetworkRequests()) bytes += NetworkMonitor::Weight(record);
  const std::size_t kept = monitor_.NetworkRequests().size();
  EXPECT_LE(bytes, NetworkMonitor::kMaxNetworkListBytes);
  EXPECT_GT(bytes, NetworkMonitor::kMaxNetworkListBytes - NetworkMonitor::Weight(monitor_.NetworkRequests().begin()->second));
  EXPECT_LT(kept, static_cast<std::size_t>(kRequests));
  ASSERT_EQ(grid_.RowCount(), static_cast<int>(kept) + 1);
  const int firstKept = kRequests - static_cast<int>(kept);
  EXPECT_EQ(grid_.Cell(kRequestIdColumn, 1).substr(0, 8), id(firstKept).substr(0, 8));
  EXPECT_EQ(monitor_.NetworkRequests().count(id(firstKept - 1).substr(0, NetworkMonitor::kMaxTextBytes) +
                                             "\u2026 (" + std::to_string(id(firstKept - 1).size()) + " bytes)"),
            0u);
  Event("Network.loadingFinished", R"({"requestId":")" + id(firstKept + 1) + R"(","encodedDataLength":42})");
  EXPECT_EQ(grid_.Cell(1, 2), "Finished");
  EXPECT_EQ(grid_.Cell(9, 2), "42");
  EXPECT_EQ(grid_.RowCount(), static_cast<int>(kept) + 1);
  EXPECT_TRUE(log_.Has("Network monitor: more than 10000 requests or 67108864 bytes on this page; the oldest are dropped"));
}

}  // namespace
}  // namespace cdp
