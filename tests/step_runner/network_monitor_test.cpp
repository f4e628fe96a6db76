// The network request monitor and its grid, fed with protocol events.
#include <gtest/gtest.h>

#include <algorithm>

#include "cdp/cdp_client.h"
#include "cdp/network_monitor.h"
#include "cdp/request_grid.h"
#include "tests/browser_connection/log_capture.h"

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
                       "Network monitor: more than 10000 requests on this page; the oldest are dropped"),
            1);

  // The next page starts afresh.
  monitor_.StartNetworkMonitor("S");
  request(1);
  EXPECT_EQ(grid_.RowCount(), 2);
  EXPECT_EQ(grid_.Cell(kRequestIdColumn, 1), "r1");
  EXPECT_EQ(monitor_.NetworkRequests().size(), 1u);
}

}  // namespace
}  // namespace cdp
