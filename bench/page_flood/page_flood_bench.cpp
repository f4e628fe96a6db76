// The UI thread's work for one page as it grows, which must stay linear in
// its size: a page's requests (three DevTools events each) posted to the
// message loop, parsed and written into the request grid; requests whose
// URLs are a megabyte long, then the request list written to its file (with
// the process's peak memory); and a token.txt of many names loaded and made
// into the token script of a page load.
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cdp/cdp_client.h"
#include "cdp/network_monitor.h"
#include "cdp/protocol_json.h"
#include "core/token_store.h"
#include "platform/messages.h"
#include "platform/ui_loop.h"
#include "runner/page_load.h"

namespace {

// The events of request `n` as the browser sends them (shortened).
std::vector<std::string> RequestEvents(long n) {
  const std::string id = "\"requestId\":\"1000." + std::to_string(n) + "\"";
  const std::string url = "\"http://127.0.0.1:8000/f?" + std::to_string(n) + "\"";
  return {
      R"({"method":"Network.requestWillBeSent","params":{)" + id + R"(,"loaderId":"L1","type":"Fetch",)"
          R"("request":{"url":)" + url + R"(,"method":"GET","headers":{}},"initiator":{"type":"script"},)"
          R"("timestamp":1.5,"wallTime":1.7e9},"sessionId":"S1"})",
      R"({"method":"Network.responseReceived","params":{)" + id + R"(,"loaderId":"L1","type":"Fetch",)"
          R"("response":{"url":)" + url + R"(,"status":200,"mimeType":"text/plain",)"
          R"("remoteIPAddress":"127.0.0.1","headers":{}}},"sessionId":"S1"})",
      R"({"method":"Network.loadingFinished","params":{)" + id + R"(,"timestamp":1.6,"encodedDataLength":97},)"
          R"("sessionId":"S1"})",
  };
}

void BM_RequestsOfOnePage(benchmark::State& state) {
  const long requests = state.range(0);
  std::vector<std::string> events;
  events.reserve(static_cast<std::size_t>(requests) * 3);
  for (long n = 0; n < requests; ++n) {
    for (std::string& event : RequestEvents(n)) events.push_back(std::move(event));
  }
  platform::UiLoop loop;
  cdp::CdpClient client(loop);
  for (auto _ : state) {
    cdp::StringGrid grid;
    cdp::NetworkMonitor monitor(client, &grid);
    cdp::SetupNetworkList(grid);
    loop.SetWindowProc([&monitor](platform::WindowMessage& message) {
      const std::unique_ptr<cdp::ProtocolDocument> document = cdp::ParseProtocolJson(message.payload);
      if (document) monitor.HandleEvent(cdp::StringMember(document.get(), "method"), *document);
    });
    // As the reader posts them while the UI thread keeps up.
    constexpr std::size_t kBurst = 3000;
    for (std::size_t first = 0; first < events.size(); first += kBurst) {
      const std::size_t end = std::min(events.size(), first + kBurst);
      for (std::size_t i = first; i < end; ++i) loop.Post(platform::WM_CDPMSG, 0, 0, events[i]);
      loop.ProcessMessages();
    }
    if (grid.RowCount() != static_cast<int>(std::min<long>(requests, cdp::NetworkMonitor::kMaxNetworkRequests)) + 1) {
      state.SkipWithError("rows lost");
      break;
    }
  }
  state.SetComplexityN(requests);
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsIterationInvariantRate);
}

// The request event of request `n` with a URL of `urlBytes`, written into
// `event` (kept between calls: the bench itself holds one event at a time).
void LongUrlEvent(long n, std::size_t urlBytes, std::string& event) {
  event = R"({"method":"Network.requestWillBeSent","params":{"requestId":"1000.)" + std::to_string(n) +
          R"(","loaderId":"L1","type":"Fetch","request":{"url":"http://127.0.0.1:8000/f?)" + std::to_string(n) + "&";
  event.append(urlBytes, 'u');
  event += R"(","method":"GET","headers":{}},"initiator":{"type":"script"}},"sessionId":"S1"})";
}

void BM_LongUrlsThenTheListFile(benchmark::State& state) {
  const long requests = state.range(0);
  constexpr std::size_t kUrlBytes = 1 << 20;
  const std::string path =
      std::filesystem::temp_directory_path() / ("long_url_bench_" + std::to_string(::getpid()) + ".txt");
  platform::UiLoop loop;
  cdp::CdpClient client(loop);
  std::uintmax_t fileBytes = 0;
  std::string event;
  for (auto _ : state) {
    cdp::StringGrid grid;
    cdp::NetworkMonitor monitor(client, &grid);
    cdp::SetupNetworkList(grid);
    for (long n = 0; n < requests; ++n) {
      LongUrlEvent(n, kUrlBytes, event);
      const std::unique_ptr<cdp::ProtocolDocument> document = cdp::ParseProtocolJson(event);
      monitor.HandleEvent(cdp::StringMember(document.get(), "method"), *document);
    }
    runner::SaveGridToText(&grid, path);
    fileBytes = std::filesystem::file_size(path);
  }
  std::filesystem::remove(path);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["list MB"] = static_cast<double>(fileBytes) / 1e6;
  state.counters["peak RSS MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_TokenScriptOfManyNames(benchmark::State& state) {
  const long names = state.range(0);
  const std::string path = std::filesystem::temp_directory_path() / ("token_bench_" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(path, std::ios::binary);
    // Short lines: 270,000 of them stay under the 4 MiB a token.txt may hold.
    for (long n = 0; n < names; ++n) out << "k" << n << "=v\n";
  }
  core::TokenStore tokens;
  std::size_t scriptBytes = 0;
  for (auto _ : state) {
    tokens.LoadFromFile(path);
    scriptBytes = runner::TokenScript(&tokens).size();
    benchmark::DoNotOptimize(scriptBytes);
  }
  std::filesystem::remove(path);
  state.SetComplexityN(names);
  state.counters["script MB"] = static_cast<double>(scriptBytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_RequestsOfOnePage)
    ->Arg(37500)
    ->Arg(75000)
    ->Arg(150000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(BM_LongUrlsThenTheListFile)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TokenScriptOfManyNames)
    ->Arg(33750)
    ->Arg(67500)
    ->Arg(135000)
    ->Arg(270000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
