// DevTools round trips against a headless Chromium: SendAndWait (reader
// thread, UI loop, pending-request table) beside a minimal blocking client
// that only sends and matches ids on its own socket, which is as fast as the
// browser answers; and the time for 20,000 console messages of a page to
// reach the UI thread.
//
// The round trips run in rounds, the order turning from round to round
// (the browser and the machine drift). Every client evaluates in one page, so
// that the ratio compares the clients and not two renderers as well, and on a
// new connection in every round (the browser favours some connections). CPU
// is the whole process's, the reader thread included. At the end a table
// gives, per round and as min and median, ours against the minimal client:
// round trips (ours/minimal, higher is better) and CPU per call
// (ours/minimal, lower is better).
// Beside them, the process's context switches per call: every hand-over
// between threads costs at least one; and a control, a second minimal client
// on its own connection against the first, which shows how far two equal
// clients differ on this machine (the browser's own spread).
// A second table puts the three clients call by call in turn, each call
// timed alone, in blocks on new connections: whatever drifts then drifts
// under all three alike, and a block's ratio is the cost on each call's own
// path.
// `--rounds=N` sets the number of rounds, and of blocks (default 7);
// `--in-turn=N` how many calls a client makes a turn in the blocks (default 1).
#include <QCoreApplication>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/cdp_client.h"
#include "platform/messages.h"
#include "tests/support/devtools_page.h"
#include "tests/support/headless_chromium.h"

namespace {

test_support::HeadlessChromium& Browser() {
  static test_support::HeadlessChromium browser;
  return browser;
}

// A fresh page's first evaluations start its renderer's script engine.
constexpr int kWarmUpCalls = 50;

// The page of the round trips, shared by every client so that none gets the
// faster renderer. It is made on a connection of its own that lives for the
// whole run, so that it outlives the clients' connections.
struct RoundTripPage {
  RoundTripPage() : connection(cdp::WS_Connect(Browser().BrowserWebSocketUrl())) {
    targetId = test_support::CreatePage(connection, ids);
  }
  ~RoundTripPage() { cdp::WS_Close(connection); }
  RoundTripPage(const RoundTripPage&) = delete;
  RoundTripPage& operator=(const RoundTripPage&) = delete;

  cdp::WsConnection connection;
  cdp::MessageIds ids;
  std::string targetId;
};

std::unique_ptr<RoundTripPage> g_roundTripPage;

const std::string* RoundTripPageId() {
  if (!g_roundTripPage) g_roundTripPage = std::make_unique<RoundTripPage>();
  return &g_roundTripPage->targetId;
}

// A session on `page`, or on a fresh page when no page is given.
std::string AttachSession(const cdp::WsConnection& connection, cdp::MessageIds& ids, const std::string* page) {
  if (page == nullptr) return test_support::AttachToNewPage(connection, ids);
  return test_support::AttachToPage(connection, ids, *page);
}

// A client with its own connection and page, the reader running and the
// replies wired as the main window wires them.
struct ReaderSetUp {
  explicit ReaderSetUp(const std::string* page = nullptr) {
    loop.SetWindowProc([this](platform::WindowMessage& m) {
      if (m.message != platform::WM_CDPMSG || m.wParam != 0) return;
      if (m.payload.find(R"("method":"Runtime.consoleAPICalled")") != std::string::npos) {
        ++consoleMessages;
        return;
      }
      client.HandleCDPResponse(m.payload);
    });
    client.Connection() = cdp::WS_Connect(Browser().BrowserWebSocketUrl());
    sessionId = AttachSession(client.Connection(), client.Ids(), page);
    client.StartCDPReader();
    for (int i = 0; i < kWarmUpCalls; ++i) Evaluate("1+1");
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

// The minimal client: its own connection and page, no thread, no loop.
struct MinimalSetUp {
  explicit MinimalSetUp(const std::string* page = nullptr)
      : connection(cdp::WS_Connect(Browser().BrowserWebSocketUrl())) {
    sessionId = AttachSession(connection, ids, page);
    for (int i = 0; i < kWarmUpCalls; ++i) Evaluate("1+1");
  }
  ~MinimalSetUp() { cdp::WS_Close(connection); }
  MinimalSetUp(const MinimalSetUp&) = delete;
  MinimalSetUp& operator=(const MinimalSetUp&) = delete;

  std::string Evaluate(const std::string& expression) {
    const int id = ids.NextMessageId();
    cdp::WS_Send(connection, test_support::EvaluateCommand(id, sessionId, expression));
    std::string reply;
    do {
      reply = cdp::WS_Recv(connection);
    } while (cdp::MessageId(reply) != id);
    return reply;
  }

  cdp::WsConnection connection;
  cdp::MessageIds ids;
  std::string sessionId;
};

// One client each, on the one page, made anew for every round and ended
// before the application object.
template <typename SetUp>
struct RoundClient {
  std::unique_ptr<SetUp> setUp;
  int round = 0;

  // Two equal clients on connections of their own can differ by several per
  // cent for a whole run: the browser answers some connections faster. A new
  // connection in every round, made in the round's order, gives each client
  // every place in turn.
  SetUp& For(int newRound) {
    if (!setUp || round != newRound) {
      setUp.reset();
      setUp = std::make_unique<SetUp>(RoundTripPageId());
      round = newRound;
    }
    return *setUp;
  }
};

RoundClient<ReaderSetUp> g_ours;
RoundClient<MinimalSetUp> g_minimal;
RoundClient<MinimalSetUp> g_control;

// Context switches of the whole process so far, voluntary or not: each
// thread that sleeps and is woken costs one.
double ContextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

template <typename SetUp>
void RoundTrips(benchmark::State& state, SetUp& setUp) {
  const double switchesBefore = ContextSwitches();
  for (auto _ : state) {
    if (test_support::EvaluatedValue(setUp.Evaluate("1+1")) != "2") {
      state.SkipWithError("wrong reply");
      break;
    }
  }
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["switches"] = benchmark::Counter(ContextSwitches() - switchesBefore,
                                                  benchmark::Counter::kAvgIterations);
}

void BM_SendAndWaitRoundTrip(benchmark::State& state, int round) { RoundTrips(state, g_ours.For(round)); }

void BM_MinimalClientRoundTrip(benchmark::State& state, int round) { RoundTrips(state, g_minimal.For(round)); }

void BM_ControlClientRoundTrip(benchmark::State& state, int round) { RoundTrips(state, g_control.For(round)); }

// The same three clients call by call in turn, each call timed alone: what
// drifts (the browser, the machine's load) drifts under all three alike, so
// a block's ratio shows the cost on each call's own path. Every block has
// new connections, made in a turning order, and turns the order of the calls
// from cycle to cycle. A client makes `g_callsInTurn` calls a turn (one
// unless `--in-turn=N`): a cost that grows when a client's calls follow each
// other closely shows as a lower ratio there than at one.
constexpr int kPairedCalls = 600;  // per client and block
int g_callsInTurn = 1;

struct PairedBlock {
  double oursRatio = 0;     // ours' round trips against the minimal client's
  double controlRatio = 0;  // the control's against the minimal client's
};

std::vector<PairedBlock> g_pairedBlocks;

void BM_PairedRoundTrips(benchmark::State& state, int block) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::array<std::unique_ptr<MinimalSetUp>, 2> minimal;  // the minimal client and the control
    std::unique_ptr<ReaderSetUp> ours;
    for (int made = 0; made < 3; ++made) {
      switch ((block + made) % 3) {
        case 0: minimal[0] = std::make_unique<MinimalSetUp>(RoundTripPageId()); break;
        case 1: ours = std::make_unique<ReaderSetUp>(RoundTripPageId()); break;
        default: minimal[1] = std::make_unique<MinimalSetUp>(RoundTripPageId()); break;
      }
    }
    std::array<double, 3> seconds{};  // minimal, ours, control
    std::array<int, 3> order{0, 1, 2};
    for (int cycle = 0; cycle < kPairedCalls / g_callsInTurn; ++cycle) {
      for (const int client : order) {
        for (int call = 0; call < g_callsInTurn; ++call) {
          const Clock::time_point start = Clock::now();
          const std::string reply = client == 1 ? ours->Evaluate("1+1") : minimal[client / 2]->Evaluate("1+1");
          seconds[client] += std::chrono::duration<double>(Clock::now() - start).count();
          if (test_support::EvaluatedValue(reply) != "2") {
            state.SkipWithError("wrong reply");
            return;
          }
        }
      }
      std::next_permutation(order.begin(), order.end());
    }
    g_pairedBlocks.push_back(PairedBlock{seconds[0] / seconds[1], seconds[0] / seconds[2]});
  }
}

constexpr long kConsoleMessages = 20000;

std::string ConsoleLoop() {
  return "for (let i = 0; i < " + std::to_string(kConsoleMessages) + "; i++) console.log('m' + i)";
}

void BM_TwentyThousandConsoleMessages(benchmark::State& state) {
  ReaderSetUp setUp;
  const int enableId = setUp.client.Ids().NextCommandId();
  setUp.client.SendAndWait("{\"id\":" + std::to_string(enableId) + ",\"sessionId\":\"" + setUp.sessionId +
                               R"(","method":"Runtime.enable"})",
                           enableId, 10000);
  for (auto _ : state) {
    setUp.consoleMessages = 0;
    const int id = setUp.client.NextMessageId();
    setUp.client.CDP_Send(test_support::EvaluateCommand(id, setUp.sessionId, ConsoleLoop()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (setUp.consoleMessages < kConsoleMessages && std::chrono::steady_clock::now() < deadline) {
      setUp.loop.WaitMessages(10);
    }
    if (setUp.consoleMessages < kConsoleMessages) {
      state.SkipWithError("console messages missing");
      break;
    }
  }
}

// The same 20,000 messages read straight off the socket: the browser's pace.
void BM_MinimalClientConsoleMessages(benchmark::State& state) {
  MinimalSetUp setUp;
  cdp::SendAndReadReply(setUp.connection, "{\"id\":" + std::to_string(setUp.ids.NextCommandId()) +
                                              ",\"sessionId\":\"" + setUp.sessionId +
                                              R"(","method":"Runtime.enable"})");
  for (auto _ : state) {
    cdp::WS_Send(setUp.connection, test_support::EvaluateCommand(setUp.ids.NextMessageId(), setUp.sessionId,
                                                                  ConsoleLoop()));
    long seen = 0;
    while (seen < kConsoleMessages) {
      if (cdp::WS_Recv(setUp.connection).find(R"("method":"Runtime.consoleAPICalled")") != std::string::npos) {
        ++seen;
      }
    }
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void PrintPairedTable() {
  if (g_pairedBlocks.empty()) return;
  std::vector<double> ours;
  std::vector<double> control;
  std::printf("\nCalls in turn (%d a turn, %d a client and block), round trips against the minimal client's\n",
              g_callsInTurn, kPairedCalls / g_callsInTurn * g_callsInTurn);
  std::printf("%-10s %8s %9s\n", "block", "ours", "control");
  for (std::size_t i = 0; i < g_pairedBlocks.size(); ++i) {
    ours.push_back(g_pairedBlocks[i].oursRatio);
    control.push_back(g_pairedBlocks[i].controlRatio);
    std::printf("block:%02zu   %8.3f %9.3f\n", i + 1, ours.back(), control.back());
  }
  std::printf("%-10s %8.3f %9.3f\n", "median", Median(ours), Median(control));
  std::printf("%-10s %8.3f %9.3f\n", "worst", *std::min_element(ours.begin(), ours.end()),
              *std::min_element(control.begin(), control.end()));
  std::printf("(higher is better; the control is a second minimal client)\n");
}

// Per call, of one round's run: seconds, wall and process CPU, and the
// process's context switches.
struct Figures {
  double seconds = 0;
  double cpuSeconds = 0;
  double switches = 0;
};

// The console report, and the round trips kept for the table at the end.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.run_name.function_name;
      const bool minimal = name.starts_with("RoundTrip/minimal");
      const bool control = name.starts_with("RoundTrip/control");
      if (!minimal && !control && !name.starts_with("RoundTrip/ours")) continue;
      const auto switches = run.counters.find("switches");
      const Figures figures{run.real_accumulated_time / static_cast<double>(run.iterations),
                            run.cpu_accumulated_time / static_cast<double>(run.iterations),
                            switches == run.counters.end() ? 0.0 : switches->second.value};
      const std::string round = name.substr(name.rfind('/') + 1);
      (minimal ? minimal_ : control ? control_ : ours_)[round] = figures;
    }
  }

  void PrintTable() const {
    std::vector<double> rateRatios;
    std::vector<double> cpuRatios;
    std::vector<double> controlRatios;
    std::vector<double> minimalRates, oursRates, minimalCpu, oursCpu, minimalSwitches, oursSwitches;
    std::printf("\nRound trips, ours (SendAndWait) against the minimal blocking client\n");
    std::printf("%-10s %14s %14s %8s %16s %16s %8s %12s %12s %9s\n", "round", "minimal /s", "ours /s", "ratio",
                "minimal CPU us", "ours CPU us", "ratio", "minimal sw", "ours sw", "control");
    for (const auto& [round, minimal] : minimal_) {
      const auto ours = ours_.find(round);
      if (ours == ours_.end()) continue;
      minimalRates.push_back(1 / minimal.seconds);
      oursRates.push_back(1 / ours->second.seconds);
      minimalCpu.push_back(minimal.cpuSeconds * 1e6);
      oursCpu.push_back(ours->second.cpuSeconds * 1e6);
      rateRatios.push_back(oursRates.back() / minimalRates.back());
      cpuRatios.push_back(oursCpu.back() / minimalCpu.back());
      minimalSwitches.push_back(minimal.switches);
      oursSwitches.push_back(ours->second.switches);
      const auto control = control_.find(round);
      const double controlRatio = control == control_.end() ? 0 : minimal.seconds / control->second.seconds;
      if (controlRatio > 0) controlRatios.push_back(controlRatio);
      std::printf("%-10s %14.0f %14.0f %8.2f %16.1f %16.1f %8.2f %12.2f %12.2f %9.2f\n", round.c_str(),
                  minimalRates.back(), oursRates.back(), rateRatios.back(), minimalCpu.back(), oursCpu.back(),
                  cpuRatios.back(), minimalSwitches.back(), oursSwitches.back(), controlRatio);
    }
    if (rateRatios.empty()) return;
    std::printf("%-10s %14.0f %14.0f %8.2f %16.1f %16.1f %8.2f %12.2f %12.2f %9.2f\n", "median", Median(minimalRates),
                Median(oursRates), Median(rateRatios), Median(minimalCpu), Median(oursCpu), Median(cpuRatios),
                Median(minimalSwitches), Median(oursSwitches), controlRatios.empty() ? 0 : Median(controlRatios));
    std::printf("%-10s %14s %14s %8.2f %16s %16s %8.2f %12s %12s %9.2f\n", "worst", "", "",
                *std::min_element(rateRatios.begin(), rateRatios.end()), "", "",
                *std::max_element(cpuRatios.begin(), cpuRatios.end()), "", "",
                controlRatios.empty() ? 0 : *std::min_element(controlRatios.begin(), controlRatios.end()));
    std::printf("(rate ratio: higher is better, worst = min; CPU ratio: lower is better, worst = max;\n"
                " sw: context switches of the process per call, which the machine's load inflates less;\n"
                " control: a second minimal client's round trips against the first's, as the rate ratio)\n");
  }

 private:
  // By round name ("round:07"), so the table keeps the rounds' order.
  std::map<std::string, Figures> minimal_;
  std::map<std::string, Figures> ours_;
  std::map<std::string, Figures> control_;
};

// Every order of the three clients in turn, so each runs first, second and
// third as often.
void RegisterRoundTrips(int rounds) {
  struct Client {
    const char* name;
    void (*run)(benchmark::State&, int);
  };
  static constexpr Client kClients[] = {{"RoundTrip/minimal", BM_MinimalClientRoundTrip},
                                        {"RoundTrip/ours", BM_SendAndWaitRoundTrip},
                                        {"RoundTrip/control", BM_ControlClientRoundTrip}};
  std::array<int, 3> order{0, 1, 2};
  for (int round = 1; round <= rounds; ++round) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "/round:%02d", round);
    for (const int client : order) {
      benchmark::RegisterBenchmark((std::string(kClients[client].name) + suffix).c_str(), kClients[client].run, round)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->MinTime(1.0);
    }
    std::next_permutation(order.begin(), order.end());
  }
  for (int block = 1; block <= rounds; ++block) {
    char name[48];
    std::snprintf(name, sizeof name, "RoundTrip/paired/block:%02d", block);
    benchmark::RegisterBenchmark(name, BM_PairedRoundTrips, block)->UseRealTime()->Iterations(1);
  }
}

// Takes "--name=N" (N at least 1) out of the arguments; `fallback` without it.
int TakeCount(int& argc, char** argv, std::string_view name, int fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  int count = fallback;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      count = std::max(1, std::atoi(argv[i] + prefix.size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return count;
}

}  // namespace

BENCHMARK(BM_MinimalClientConsoleMessages)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TwentyThousandConsoleMessages)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  g_callsInTurn = std::min(kPairedCalls, TakeCount(argc, argv, "in-turn", 1));
  RegisterRoundTrips(TakeCount(argc, argv, "rounds", 7));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  PrintPairedTable();
  benchmark::Shutdown();
  g_ours.setUp.reset();
  g_minimal.setUp.reset();
  g_control.setUp.reset();
  g_roundTripPage.reset();
  return 0;
}
