// DevTools round trips against a headless Chromium: SendAndWait (reader
// thread, UI loop, pending-request table) beside a minimal client that only
// sends and matches ids on its own socket, which is as fast as the browser
// answers; and the time for 20,000 console messages of a page to reach the
// UI thread.
#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "cdp/cdp_client.h"
#include "platform/messages.h"
#include "tests/support/devtools_page.h"
#include "tests/support/headless_chromium.h"

namespace {

test_support::HeadlessChromium& Browser() {
  static test_support::HeadlessChromium browser;
  return browser;
}

// A client with its own connection and page, the reader running and the
// replies wired as the main window wires them.
struct ReaderSetUp {
  ReaderSetUp() {
    loop.SetWindowProc([this](platform::WindowMessage& m) {
      if (m.message != platform::WM_CDPMSG || m.wParam != 0) return;
      if (m.payload.find(R"("method":"Runtime.consoleAPICalled")") != std::string::npos) {
        ++consoleMessages;
        return;
      }
      client.HandleCDPResponse(m.payload);
    });
    client.Connection() = cdp::WS_Connect(Browser().BrowserWebSocketUrl());
    sessionId = test_support::AttachToNewPage(client.Connection(), client.Ids());
    client.StartCDPReader();
  }

  std::string Evaluate(const std::string& expression) {
    const int id = client.NextMessageId();
    return client.SendAndWait(test_support::EvaluateCommand(id, sessionId, expression), id, 10000);
  }

  platform::UiLoop loop;
  cdp::CdpClient client{loop};
  std::string sessionId;
  long consoleMessages = 0;
};

void BM_SendAndWaitRoundTrip(benchmark::State& state) {
  ReaderSetUp setUp;
  for (auto _ : state) {
    if (test_support::EvaluatedValue(setUp.Evaluate("1+1")) != "2") {
      state.SkipWithError("wrong reply");
      break;
    }
  }
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void BM_MinimalClientRoundTrip(benchmark::State& state) {
  cdp::WsConnection connection = cdp::WS_Connect(Browser().BrowserWebSocketUrl());
  cdp::MessageIds ids;
  const std::string sessionId = test_support::AttachToNewPage(connection, ids);
  for (auto _ : state) {
    const int id = ids.NextMessageId();
    cdp::WS_Send(connection, test_support::EvaluateCommand(id, sessionId, "1+1"));
    std::string reply;
    do {
      reply = cdp::WS_Recv(connection);
    } while (cdp::MessageId(reply) != id);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  cdp::WS_Close(connection);
}

void BM_TwentyThousandConsoleMessages(benchmark::State& state) {
  constexpr long kMessages = 20000;
  ReaderSetUp setUp;
  const int enableId = setUp.client.Ids().NextCommandId();
  setUp.client.SendAndWait("{\"id\":" + std::to_string(enableId) + ",\"sessionId\":\"" + setUp.sessionId +
                               R"(","method":"Runtime.enable"})",
                           enableId, 10000);
  for (auto _ : state) {
    setUp.consoleMessages = 0;
    const int id = setUp.client.NextMessageId();
    setUp.client.CDP_Send(test_support::EvaluateCommand(
        id, setUp.sessionId, "for (let i = 0; i < " + std::to_string(kMessages) + "; i++) console.log('m' + i)"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (setUp.consoleMessages < kMessages && std::chrono::steady_clock::now() < deadline) {
      setUp.loop.WaitMessages(10);
    }
    if (setUp.consoleMessages < kMessages) {
      state.SkipWithError("console messages missing");
      break;
    }
  }
}

// The same 20,000 messages read straight off the socket: the browser's pace.
void BM_MinimalClientConsoleMessages(benchmark::State& state) {
  constexpr long kMessages = 20000;
  cdp::WsConnection connection = cdp::WS_Connect(Browser().BrowserWebSocketUrl());
  cdp::MessageIds ids;
  const std::string sessionId = test_support::AttachToNewPage(connection, ids);
  cdp::SendAndReadReply(connection, "{\"id\":" + std::to_string(ids.NextCommandId()) + ",\"sessionId\":\"" +
                                        sessionId + R"(","method":"Runtime.enable"})");
  for (auto _ : state) {
    cdp::WS_Send(connection, test_support::EvaluateCommand(
                                 ids.NextMessageId(), sessionId,
                                 "for (let i = 0; i < " + std::to_string(kMessages) + "; i++) console.log('m' + i)"));
    long seen = 0;
    while (seen < kMessages) {
      if (cdp::WS_Recv(connection).find(R"("method":"Runtime.consoleAPICalled")") != std::string::npos) ++seen;
    }
  }
  cdp::WS_Close(connection);
}

BENCHMARK(BM_MinimalClientRoundTrip)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SendAndWaitRoundTrip)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_MinimalClientConsoleMessages)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TwentyThousandConsoleMessages)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
