// Page scripts call window.external against a real headless Chromium and a
// loopback site; the dispatcher answers through window.__external_resolve.
#include <gtest/gtest.h>

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "cdp/connection_setup.h"
#include "cdp/message_processing.h"
#include "platform/messages.h"
#include "runner/bridge.h"
#include "runner/bridge_dispatch.h"
#include "runner/bridge_origins.h"
#include "runner/message_routing.h"
#include "tests/support/browser_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/devtools_page.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"

namespace runner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kFormPage[] = R"(<html><body style="margin:0">
<button id="b" style="position:absolute;left:0;top:0;width:100px;height:100px"
  onclick="window.clicks = (window.clicks || 0) + 1">b</button>
<textarea id="t" style="position:absolute;left:0;top:200px"></textarea>
<script>window.keys = []; document.addEventListener('keydown', e => window.keys.push(e.key + ':' + e.keyCode));</script>
</body></html>)";

class Site {
 public:
  Site() {
    server_.Http().Get("/form.html", [](const httplib::Request&, httplib::Response& r) { r.set_content(kFormPage, "text/html"); });
    server_.Http().Get("/data.bin", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(std::string(200000, 'x') + q.get_header_value("User-Agent"), "application/octet-stream");
    });
    server_.Http().Get("/partial", [](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(100000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection ends mid-body
                               sink.write(std::string(500, 'p').data(), 500);
                               return true;
                             });
    });
    // A page with a frame of `src`, which reports what it was answered.
    server_.Http().Get("/with-frame", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content("<html><body><script>addEventListener('message', e => { window.frameResult = e.data; });"
                    "</script><iframe src=\"" + q.get_param_value("src") + "\"></iframe></body></html>",
                    "text/html");
    });
    server_.Http().Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("not here", "text/plain");
    });
    // A byte every 0.5 s, for as long as the client stays.
    server_.Http().Get("/drip", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(100000, "application/octet-stream",
                             [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                               for (int i = 0; i < 5 && !stopping_.load(); ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               }
                               ++dripped;
                               return !stopping_.load() && sink.write("d", 1);
                             });
    });
    server_.Start();
  }
  ~Site() { stopping_.store(true); }
  std::string Url(const std::string& path) const { return server_.Url(path); }

  std::atomic<int> dripped{0};

 private:
  std::atomic<bool> stopping_{false};
  test_support::LoopbackServer server_;
};

// Bodies the test lets go, on a server of its own with room for many
// connections: /held answers its headers, then waits with its body until
// Release(); /trickle sends 1,100 bytes a second of a 1 GB body for as long
// as the client stays.
class HeldSite {
 public:
  HeldSite() {
    server_.Http().new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Http().Get("/held", [this](const httplib::Request&, httplib::Response& r) {
      ++arrived;
      r.set_content_provider(Body().size(), "application/octet-stream",
                             [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                               while (!released_.load() && !stopping_.load()) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               return !stopping_.load() && sink.write(Body().data(), Body().size());
                             });
    });
    server_.Http().Get("/trickle", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(1000000000, "application/octet-stream",
                             [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               if (stopping_.load() || !sink.write(std::string(110, 't').data(), 110)) return false;
                               trickled += 110;
                               return true;
                             });
    });
    server_.Start();
  }
  ~HeldSite() {
    stopping_.store(true);
    server_.Stop();
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  void Release() { released_.store(true); }
  static const std::string& Body() {
    static const std::string body(1000, 'h');
    return body;
  }

  std::atomic<int> arrived{0};
  std::atomic<std::size_t> trickled{0};

 private:
  std::atomic<bool> released_{false};
  std::atomic<bool> stopping_{false};
  test_support::LoopbackServer server_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program's side of the browser, built from the browser-control pieces,
// with the dispatcher behind the routing.
// With `gated`, only the origins of `origins` may call, as in the program.
struct Program {
  Program(const fs::path& folder, BridgeLimits limits, bool gated)
      : exeDir(folder.string() + "/"), includeDir(exeDir + "include/") {
    fs::create_directories(folder / "include");
    BridgeServices services;
    services.IncludeJS = [this](const std::string& name) { included.push_back(name); };
    services.GetPDFText = [] { return std::string(); };
    services.SavePDFText = [](const std::string& path) -> std::string {
      throw std::runtime_error("cannot write " + path);
    };
    // Waits as the real one does, pumping the loop: for a round trip to the
    // page, or with "hold:N" until N more bridge calls have arrived (and
    // with "close:N" then closes the dispatcher, as the program's end does).
    services.OpenPDF = [this](const std::string& path, const std::string& sessionId) {
      ++depth;
      maxDepth = std::max(maxDepth, depth);
      opened.push_back(path);
      if (path.starts_with("hold:") || path.starts_with("close:")) {
        const std::size_t until = BindingCalls() + std::stoul(path.substr(path.find(':') + 1));
        while (BindingCalls() < until) loop.WaitMessages(10);
        if (path.starts_with("close:")) dispatcher->Close("closing");
      } else {
        const int id = client.Ids().NextEvalId();
        client.SendAndWait(test_support::EvaluateCommand(id, connection.PageSessionId, "0"), id, 10000);
      }
      --depth;
      return R"({"ok":true,"url":)" + core::QuoteJson(path) + R"(,"sessionId":)" + core::QuoteJson(sessionId) + "}";
    };
    services.BtnRecv1Click = [this] { busyDuringRiskCheck = busy; };
    dispatcher = std::make_unique<BridgeDispatcher>(BridgeHost{client, connection, messages.Captures, messages.Frames, loop.Poster(),
                                                               busy, memo, tokens, exeDir, includeDir,
                                                               services},
                                                    limits);
    loop.SetWindowProc([this, gated](platform::WindowMessage& m) {
      const RoutingTargets targets{
          .Memo1 = memo,
          .BindingContextId = messages.Frames.BindingContextId,
          .Busy = busy,
          .Advance = [this] { ++advances; },
          .OnBindingCalled = [this](const std::string& sessionId, int contextId,
                                    const std::string& payload) {
            dispatcher->OnBindingCalled(sessionId, contextId, payload);
          },
          .OnLoadEventFired = [] {},
          .ProcessCDPMessage = [this](const cdp::ProtocolEvent& event) { messages.ProcessCDPMessage(event); },
          .RefuseOversizedReply = [this](std::string_view text) { return client.RefuseOversizedReply(text); },
          .Frames = gated ? &messages.Frames : nullptr,
          .Origins = gated ? &origins : nullptr,
          .RefuseBindingCall = [this](const std::string& sessionId, int contextId, const std::string& payload,
                                      const std::string& reason) {
            dispatcher->Refuse(sessionId, contextId, payload, reason);
          }};
      if (RouteWindowMessage(m, targets)) return;
      if (m.message == platform::WM_CLOSE) ++closes;
      if (m.message == platform::WM_APP_ADVANCE) ++advances;
    });
  }
  ~Program() {
    loop.SetWindowProc({});
    connection.Browser().End();
  }

  // The bridge calls the routing has handed on.
  std::size_t BindingCalls() const {
    return std::count_if(memo.Lines().begin(), memo.Lines().end(),
                         [](const std::string& line) { return line.starts_with("[binding] "); });
  }

  std::string exeDir;
  std::string includeDir;
  int depth = 0;
  int maxDepth = 0;
  std::vector<std::string> opened;
  platform::UiLoop loop;
  core::Memo memo;
  bool busy = false;
  bool cdpReady = false;
  bool busyDuringRiskCheck = false;
  int closes = 0;
  int advances = 0;
  std::vector<std::string> included;
  std::unique_ptr<core::TokenStore> tokens = std::make_unique<core::TokenStore>();
  cdp::CdpClient client{loop};
  cdp::BrowserConnection connection{client, loop.Poster()};
  BridgeInstaller bridge{client.Ids(), [this](std::string_view command) { client.CDP_Send(command); }};
  cdp::MessageProcessor messages{cdp::MessageHooks{
      .HandleCDPResponse = [this](long long id, const std::string& message) { client.HandleCDPResponse(id, message); },
      .NetworkEvent = {},
      .InstallBridgeForContext =
          [this](int contextId) { bridge.InstallBridgeForContext(connection.PageSessionId, contextId); },
      .HandleNativeHostStep = {},
      .MainFrameChanged =
          [this](const cdp::MainFrameChange& change) { origins.MainFrameChanged(change, connection.PageSessionId); },
  }};
  std::unique_ptr<BridgeDispatcher> dispatcher;
  BridgeOrigins origins;
};

class ChromiumBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("quorvane-bridge-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    program_ = std::make_unique<Program>(folder_ / "exe", Limits(), Gated());
    program_->connection.Budgets = test_support::kLoadedMachineBudgets;
    const bool ready = program_->connection.InitCDPOnce(
        program_->cdpReady, cdp::BrowserSettings{"", (folder_ / "profile").string(), test_support::FreePort(), 0},
        BridgeScript(), program_->memo);
    ASSERT_TRUE(ready) << testing::PrintToString(log_.Lines());
    Navigate(site_.Url("/form.html"));
  }
  void TearDown() override {
    program_.reset();
    fs::remove_all(folder_);
  }
  virtual BridgeLimits Limits() const { return {}; }
  virtual bool Gated() const { return false; }

  bool PumpUntil(const std::function<bool()>& done, int boundMs = 10000) {
    const Clock::time_point start = Clock::now();
    while (!done() && Clock::now() - start < std::chrono::milliseconds(boundMs)) program_->loop.WaitMessages(10);
    return done();
  }
  std::string Evaluate(const std::string& expression, int budgetMs = 20000) {
    const int id = program_->client.NextMessageId();
    return test_support::EvaluatedValue(program_->client.SendAndWait(
        test_support::EvaluateCommand(id, program_->connection.PageSessionId, expression), id, budgetMs));
  }
  // The settled promise of a page call: "ok:" or "err:" and the JSON of its value.
  std::string Call(const std::string& call, int budgetMs = 20000) {
    return Evaluate("(" + call + ").then(v => 'ok:' + JSON.stringify(v), e => 'err:' + JSON.stringify(e))", budgetMs);
  }
  // A call of the page that goes out as the raw `payload`, its own id in the
  // place of `id`: "true:" or "false:" and the JSON of the answer.
  std::string RawCall(const std::string& id, const std::string& payload) {
    return Evaluate("new Promise(resolve => { const send = window.nativeHost;"
                    "  window.nativeHost = message => { window.nativeHost = send;"
                    "    send(" + core::QuoteJson(payload) + ".replace(" + core::QuoteJson(core::QuoteJson(id)) +
                    ", JSON.stringify(JSON.parse(message).id))); };"
                    "  window.external.GetGlobalVar('').then(v => resolve('true:' + JSON.stringify(v)),"
                    "                                         e => resolve('false:' + JSON.stringify(e))); })");
  }
  // Opens `url` as the program's step runner does and waits for the bridge
  // script in the new document.
  void Navigate(const std::string& url) {
    const std::size_t installed = program_->bridge.InstalledContexts().size();
    NavigateTo(url, url);
    ASSERT_TRUE(PumpUntil([&] { return program_->bridge.InstalledContexts().size() > installed; }));
  }
  // The same for a URL the browser shows as `arrival` once loaded; the new
  // document has the bridge from the registration (a context id used before
  // in the run, in another renderer, is not sent the script again).
  void NavigateTo(const std::string& url, const std::string& arrival) {
    program_->origins.ExpectOpened(url);
    const int id = program_->client.NextMessageId();
    program_->client.CDP_Send("{\"id\":" + std::to_string(id) + ",\"sessionId\":\"" + program_->connection.PageSessionId +
                              R"(","method":"Page.navigate","params":{"url":)" + core::QuoteJson(url) + "}}");
    ASSERT_TRUE(
        PumpUntil([&] { return Evaluate("location.href + ' ' + document.readyState") == arrival + " complete"; }));
  }
  fs::path Out(const std::string& name) const { return folder_ / "exe" / "out" / name; }

  conn_test::LogCapture log_;
  Site site_;
  HeldSite held_;
  fs::path folder_;
  std::unique_ptr<Program> program_;
};

TEST_F(ChromiumBridgeTest, GlobalVarsAreStoredExactlyByKey) {
  EXPECT_EQ(Call("window.external.SetGlobalVar('a', 1)"), "ok:true");
  EXPECT_EQ(Call("window.external.GetGlobalVar('a')"), "ok:\"1\"");
  EXPECT_EQ(Call("window.external.GetGlobalVar('A')"), "ok:\"\"") << "keys are case-sensitive";
  EXPECT_EQ(Call("window.external.SetGlobalVar('a', 'second')"), "ok:true");
  EXPECT_EQ(Call("window.external.GetGlobalVar('a')"), "ok:\"second\"");
  EXPECT_EQ(Call("window.external.GetGlobalVar('never')"), "ok:\"\"");
  EXPECT_EQ(Call("window.external.SetGlobalVar('q', 'say \"hi\"\\n')"), "ok:true");
  EXPECT_EQ(Call("window.external.GetGlobalVar('q')"), "ok:\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(RawCall("x1", R"({"id":"x1","method":"GetGlobalVar"})"), "true:\"\"") << "no key looks up the empty key";

  // The program's store outlives the page.
  Navigate(site_.Url("/form.html"));
  EXPECT_EQ(Call("window.external.GetGlobalVar('a')"), "ok:\"second\"");
  EXPECT_EQ(program_->dispatcher->GlobalVarMap.Map().size(), 2U);
  EXPECT_TRUE(log_.Has("OnBindingCalled method = [GetGlobalVar]"));
}

TEST_F(ChromiumBridgeTest, UnknownMethodsAreRejected) {
  EXPECT_EQ(RawCall("u1", R"({"id":"u1","method":"savetopdf","params":{"path":"x"}})"), "false:\"unknown method\"");
  EXPECT_EQ(Call("window.excmd.stepFail('why')"), "err:\"unknown method\"");
  EXPECT_EQ(RawCall("u2", R"({"id":"u2"})"), "false:\"unknown method\"") << "no method";
  EXPECT_FALSE(fs::exists(Out("x.pdf")));
}

TEST_F(ChromiumBridgeTest, MalformedPayloadsGetNoReply) {
  for (const std::string payload : {"", "null", "not json", "[1,2]", "{\"id\":\"m\"} trailing"}) {
    SCOPED_TRACE(payload);
    log_.Clear();
    Evaluate("window.nativeHost(" + core::QuoteJson(payload) + "); 0");
    ASSERT_TRUE(PumpUntil([&] { return log_.Has("OnBindingCalled payload = " + payload); }));
    // A later call is answered, so the malformed one was handled by then.
    EXPECT_EQ(Call("window.external.GetGlobalVar('z')"), "ok:\"\"");
    for (const std::string& line : log_.Lines()) EXPECT_NE(line, "OnBindingCalled method = []");
  }
  // Params that are not an object read as empty parameters.
  EXPECT_EQ(RawCall("p1", R"({"id":"p1","method":"SetGlobalVar","params":["k","v"]})"), "true:true");
  EXPECT_EQ(program_->dispatcher->GlobalVarMap.Map().at(""), "");
}

TEST_F(ChromiumBridgeTest, EmptySessionIdSkipsTheReply) {
  program_->dispatcher->OnBindingCalled("", 0, R"({"id":"s","method":"SetGlobalVar","params":{"key":"k","value":"v"}})");
  EXPECT_TRUE(log_.Has("OnBindingCalled: empty sessionId, skip resolve"));
  EXPECT_EQ(program_->dispatcher->GlobalVarMap.Map().at("k"), "v") << "the method still runs";
}

TEST_F(ChromiumBridgeTest, RawProtocolCallsResolveWithTheWholeReply) {
  const std::string version = Call("window.external.CDP('Browser.getVersion')");
  ASSERT_TRUE(version.starts_with("ok:")) << version;
  const auto reply = core::ParseJson(version.substr(3));
  ASSERT_TRUE(reply && reply->IsObject()) << version;
  EXPECT_FALSE(core::GetJsonStr(reply.get(), "id").empty());
  EXPECT_FALSE(core::GetJsonStr(core::GetJsonObject(reply.get(), "result"), "product").empty());
  EXPECT_TRUE(log_.HasPrefix("CDP forward req = "));
  EXPECT_TRUE(log_.Has("CDP forward req = {\"id\":" + core::GetJsonStr(reply.get(), "id") +
                       R"(,"method":"Browser.getVersion","params":{}})"));

  const std::string rejected = Call("window.external.CDP('No.such')");
  EXPECT_TRUE(rejected.starts_with("ok:{") && rejected.find("\"error\"") != std::string::npos) << rejected;

  // In the page's session, with parameters whose numbers and booleans stay what they are.
  const std::string evaluated = Evaluate(
      "window.external.CDP('Runtime.evaluate', {expression: '6*7', returnByValue: true, timeout: 5000}, " +
      core::QuoteJson(program_->connection.PageSessionId) + ").then(r => r.result.result.value)");
  EXPECT_EQ(evaluated, "42");
  EXPECT_TRUE(log_.HasPrefix("CDP session forward res = "));
}

TEST_F(ChromiumBridgeTest, RawProtocolCallTimesOutAfterTenSeconds) {
  const std::string timedOut = Call(
      "window.external.CDP('Runtime.evaluate', {expression: 'new Promise(() => {})', awaitPromise: true}, " +
          core::QuoteJson(program_->connection.PageSessionId) + ")",
      30000);
  EXPECT_EQ(timedOut, "ok:{\"error\":\"timeout\"}");
}

// Calls the page does not await, arriving while one waits: each runs after
// the one before has ended, in the order sent, never inside its wait.
TEST_F(ChromiumBridgeTest, CallsArrivingDuringAWaitRunOneAfterAnother) {
  EXPECT_EQ(Evaluate("Promise.all(Array.from({length: 300}, (_, i) => window.external.OpenPDF(String(i))))"
                     ".then(r => r.filter(e => e.ok).length)"),
            "300");
  EXPECT_EQ(program_->maxDepth, 1);
  std::vector<std::string> inOrder;
  for (int i = 0; i < 300; ++i) inOrder.push_back(std::to_string(i));
  EXPECT_EQ(program_->opened, inOrder);
}

// The program's end rejects every call still waiting, queued behind a running
// one or sent on to the browser, without running any of them; the call that
// runs ends as it would, and a later call is rejected too.
TEST_F(ChromiumBridgeTest, ClosingRejectsEveryWaitingCallWithoutRunningIt) {
  const std::string never = "window.external.CDP('Runtime.evaluate', {expression: 'new Promise(() => {})', "
                            "awaitPromise: true}, " + core::QuoteJson(program_->connection.PageSessionId) + ")";
  const std::string settled = Evaluate(
      "Promise.allSettled([" + never + ", " + never + ", window.external.OpenPDF('close:20'), "
      "...Array.from({length: 20}, (_, i) => window.external.SetGlobalVar('k' + i, 'v'))])"
      ".then(r => r.map(x => x.status === 'fulfilled' ? 'ok' : x.reason))"
      ".then(o => o.slice(0, 2).join('|') + '|' + (o[2] === 'ok') + '|' + o.slice(3).every(x => x === 'closing'))");
  EXPECT_EQ(settled, "closing|closing|true|true");
  EXPECT_TRUE(program_->dispatcher->GlobalVarMap.Map().empty()) << "no queued call ran";
  EXPECT_TRUE(log_.Has("BridgeDispatcher closed: 20 queued and 2 forwarded calls rejected: closing"));
  EXPECT_EQ(Call("window.external.GetGlobalVar('k0')"), "err:\"closing\"");
}

TEST_F(ChromiumBridgeTest, CapturesBecomeFiles) {
  EXPECT_EQ(Call("window.external.SaveToPNG('shot')"), "ok:\"ok\"");
  EXPECT_EQ(Call("window.external.SaveToPDF('')"), "ok:\"ok\"") << "both may be outstanding together";
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(Out("shot.png")) && fs::exists(Out("output.pdf")); }));
  EXPECT_EQ(ReadFile(Out("shot.png")).substr(1, 3), "PNG");
  EXPECT_EQ(ReadFile(Out("output.pdf")).substr(0, 4), "%PDF");

  const fs::path deep = folder_ / "new" / "sub" / "r";
  EXPECT_EQ(Call("window.external.SaveToPDF(" + core::QuoteJson(deep.string()) + ")"), "ok:\"ok\"");
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(deep.string() + ".pdf"); }));

  EXPECT_EQ(Call("window.external.SaveToPNG('shot.PNG')"), "ok:\"ok\"");
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(Out("shot.PNG")); }));

  const int before = program_->messages.Captures.PendingPdfId;
  EXPECT_EQ(Call("window.external.SaveToPDF('a|b')"), "ok:\"ok\"");
  EXPECT_EQ(program_->messages.Captures.PendingPdfId, before) << "nothing recorded or sent";
}

TEST_F(ChromiumBridgeTest, ExecScriptRunsTheIncludeFileWithTagsExpanded) {
  program_->tokens->SetTokenValue("tok_name", "x");
  std::ofstream(folder_ / "exe" / "include" / "a.js") << "window.ran = '<#tok_name>' + '<#missing>';\n";
  EXPECT_EQ(Call("window.external.execScript('a.js')"), "ok:\"ok\"");
  EXPECT_EQ(Evaluate("window.ran"), "x");
  std::ofstream(folder_ / "exe" / "include" / "bad.js") << "throw new Error('boom');\n";
  EXPECT_EQ(Call("window.external.execScript('bad.js')"), "ok:\"ok\"") << "a throwing script is swallowed";
  EXPECT_EQ(Call("window.external.execScript('')"), "ok:\"ok\"");
  EXPECT_TRUE(log_.Has("execScript "));
}

// The page hears "ok" only for a file written whole; a failure (an HTTP
// error status among them) resolves with its reason (a script that ignores
// the value goes on as before) and leaves no part of a file behind.
TEST_F(ChromiumBridgeTest, DownloadsStreamTheBodyIntoTheFile) {
  EXPECT_EQ(Call("window.external.DownloadFile(" + core::QuoteJson(site_.Url("/data.bin")) + ", 'data.zip')"),
            "ok:\"ok\"");
  EXPECT_EQ(ReadFile(Out("data.zip")), std::string(200000, 'x') + "Brantock/1.0");
  EXPECT_TRUE(log_.Has("DownloadFile OK: " + Out("data.zip").string()));

  std::ofstream(Out("missing.txt")) << "earlier";
  EXPECT_EQ(Call("window.external.DownloadFile(" + core::QuoteJson(site_.Url("/missing")) + ", 'missing.txt')"),
            "ok:\"DownloadFile: HTTP 404 from " + site_.Url("/missing") + "\"");
  EXPECT_EQ(ReadFile(Out("missing.txt")), "earlier") << "an error page is not the file";
  EXPECT_TRUE(log_.Has("DownloadFile failed: " + site_.Url("/missing")));

  log_.Clear();
  std::ofstream(Out("partial.bin")) << "earlier";
  const std::string broken =
      Call("window.external.DownloadFile(" + core::QuoteJson(site_.Url("/partial")) + ", 'partial.bin')");
  EXPECT_TRUE(broken.starts_with("ok:\"DownloadFile: the transfer broke off: ")) << broken;
  EXPECT_TRUE(log_.HasPrefix("DownloadFile: the transfer broke off: "));
  EXPECT_TRUE(log_.Has("DownloadFile failed: " + site_.Url("/partial")));
  EXPECT_EQ(ReadFile(Out("partial.bin")), "earlier") << "no half file takes the old one's place";

  const std::string nowhere = (folder_ / "nowhere" / "x.zip").string();
  EXPECT_EQ(Call("window.external.DownloadFile(" + core::QuoteJson(site_.Url("/data.bin")) + ", " +
                 core::QuoteJson(nowhere) + ")"),
            "ok:\"DownloadFile: write failed: cannot create " + nowhere + ": No such file or directory\"");
  EXPECT_TRUE(log_.HasPrefix("DownloadFile: write failed: "));
  EXPECT_TRUE(log_.Has("DownloadFile failed: " + site_.Url("/data.bin")));
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));

  EXPECT_EQ(Call("window.external.DownloadFile(" + core::QuoteJson(site_.Url("/data.bin")) + ", '/dev/full')"),
            "ok:\"DownloadFile: write failed: cannot write /dev/full: No space left on device\"");

  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::FreePort()) + "/x";
  EXPECT_TRUE(Call("window.external.DownloadFile(" + core::QuoteJson(refused) + ", 'refused.bin')")
                  .starts_with("ok:\"DownloadFile: no answer from " + refused + ": "));
  EXPECT_TRUE(log_.HasPrefix("DownloadFile: no answer from " + refused + ": "));
  EXPECT_FALSE(fs::exists(Out("refused.bin")));

  Call("window.external.DownloadFile('file:///etc/hostname', 'local.txt')");
  EXPECT_TRUE(log_.HasPrefix("DownloadFile: no answer from file:///etc/hostname: "));
  EXPECT_FALSE(fs::exists(Out("local.txt"))) << "local files are not downloads";

  EXPECT_EQ(Call("window.external.DownloadFile(" + core::QuoteJson(site_.Url("/data.bin")) + ", '')"),
            "ok:\"DownloadFile: empty url or filename\"");
  EXPECT_TRUE(log_.Has("DownloadFile: empty url or filename"));
}

// A download with no end of its own holds no other call, and the program's
// close ends it at once with the reason, leaving no file.
TEST_F(ChromiumBridgeTest, ADripDownloadHoldsNoOtherCallAndEndsAtTheClose) {
  Evaluate("window.external.DownloadFile(" + core::QuoteJson(site_.Url("/drip")) +
           ", 'drip.bin').then(v => window.dl = v); "
           "window.external.SetGlobalVar('k', 'v').then(v => window.sv = 'set', e => window.sv = 'refused: ' + e); 0");
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("String(window.sv)") == "set"; })) << Evaluate("String(window.sv)");
  ASSERT_TRUE(PumpUntil([&] { return site_.dripped.load() > 0; }));
  EXPECT_EQ(Evaluate("String(window.dl)"), "undefined") << "the download was still under way";
  EXPECT_FALSE(log_.HasPrefix("DownloadFile failed"));

  const Clock::time_point closedAt = Clock::now();
  program_->dispatcher->Close("closing");
  ASSERT_TRUE(PumpUntil([&] { return log_.Has("DownloadFile failed: " + site_.Url("/drip")); }));
  EXPECT_LT(Clock::now() - closedAt, std::chrono::seconds(1));
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("String(window.dl)") != "undefined"; }));
  EXPECT_EQ(Evaluate("window.dl"), "DownloadFile: cancelled: closing");
  EXPECT_TRUE(fs::is_empty(Out(""))) << "no file, whole or part";
}

// Downloads whose bodies the server holds back: a call made meanwhile is
// answered while every one of them is still open, and each then ends whole.
TEST_F(ChromiumBridgeTest, CallsAreAnsweredWhileManyDownloadsAreHeld) {
  const std::size_t noted = program_->BindingCalls();
  Evaluate("window.downloads = []; for (let i = 0; i < 50; ++i) window.external.DownloadFile(" +
           core::QuoteJson(held_.Url("/held")) + ", 'held' + i + '.bin').then(v => window.downloads.push(v)); 0");
  ASSERT_TRUE(PumpUntil([&] { return program_->BindingCalls() == noted + 50 && held_.arrived.load() > 0; }));
  const std::string answer = Call("(() => { const t = performance.now(); return window.external.SetGlobalVar("
                                  "'during', 'held').then(v => v + '|' + Math.round(performance.now() - t)); })()");
  ASSERT_TRUE(answer.starts_with("ok:\"true|")) << answer;
  RecordProperty("answer_ms", answer.substr(answer.find('|') + 1, answer.size() - answer.find('|') - 2));
  EXPECT_EQ(Evaluate("String(window.downloads.length)"), "0") << "every download was still open";

  held_.Release();
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("String(window.downloads.length)") == "50"; }, 60000));
  EXPECT_EQ(Evaluate("String(window.downloads.every(v => v === 'ok'))"), "true") << Evaluate("window.downloads.join()");
  EXPECT_EQ(held_.arrived.load(), 50);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadFile(Out("held" + std::to_string(i) + ".bin")), HeldSite::Body());
}

// A download just above the stall limit that would run for days holds no
// other call: one made while it trickles is answered.
TEST_F(ChromiumBridgeTest, ATrickleDownloadHoldsNoOtherCall) {
  Evaluate("window.external.DownloadFile(" + core::QuoteJson(held_.Url("/trickle")) +
           ", 'trickle.bin').then(v => window.dl = v); 0");
  ASSERT_TRUE(PumpUntil([&] { return held_.trickled.load() > 0; }));
  const std::string answer = Call("(() => { const t = performance.now(); return window.external.GetGlobalVar("
                                  "'none').then(v => v + '|' + Math.round(performance.now() - t)); })()");
  ASSERT_TRUE(answer.starts_with("ok:\"|")) << answer;
  RecordProperty("answer_ms", answer.substr(answer.find('|') + 1, answer.size() - answer.find('|') - 2));
  const std::size_t trickled = held_.trickled.load();
  ASSERT_TRUE(PumpUntil([&] { return held_.trickled.load() > trickled; }));
  EXPECT_EQ(Evaluate("String(window.dl)"), "undefined") << "the download was still under way";
}

// The script's promise awaits further calls of the bridge: they are answered
// while execScript waits, and then execScript is.
TEST_F(ChromiumBridgeTest, ExecScriptOfAScriptAwaitingOtherCallsSettles) {
  std::ofstream(folder_ / "exe" / "include" / "awaits.js")
      << "(async () => { await window.external.SetGlobalVar('inner', 'set');"
         " window.inner = await window.external.GetGlobalVar('inner'); })()\n";
  EXPECT_EQ(Call("window.external.execScript('awaits.js').then(v => v + '|' + window.inner)"), "ok:\"ok|set\"");
  std::ofstream(folder_ / "exe" / "include" / "rejects.js") << "Promise.reject(new Error('no'))\n";
  EXPECT_EQ(Call("window.external.execScript('rejects.js')"), "ok:\"ok\"") << "a rejected promise is swallowed";
}

TEST_F(ChromiumBridgeTest, RunProgramStartsAProgramBesideTheExecutable) {
  const fs::path tool = folder_ / "exe" / "tool";
  std::ofstream(tool) << "#!/bin/sh\nls -l /proc/$$/fd | grep -c socket > sockets.txt\n"
                          "printf '%s|' \"$@\" > args.txt\npwd >> args.txt\n";
  fs::permissions(tool, fs::perms::owner_all);
  EXPECT_EQ(Call(R"(window.external.RunProgram('tool', 'a "b c"'))"), "ok:\"ok\"");
  const fs::path args = folder_ / "exe" / "args.txt";
  ASSERT_TRUE(PumpUntil([&] { return ReadFile(args).find('\n') != std::string::npos; }));
  EXPECT_EQ(ReadFile(args), "a|b c|" + (folder_ / "exe").string() + "\n");
  EXPECT_EQ(ReadFile(folder_ / "exe" / "sockets.txt"), "0\n") << "the program inherits none of our sockets";

  const std::string rejected = Call("window.external.RunProgram('to|ol', '')");
  EXPECT_TRUE(rejected.starts_with("err:\"Illegal characters in path")) << rejected;
}

TEST_F(ChromiumBridgeTest, StepDoneAndRiskCheckSettleAfterTheirWork) {
  program_->busy = true;
  const int advances = program_->advances;
  EXPECT_EQ(Call("window.excmd.stepDone()"), "ok:\"ok\"");
  ASSERT_TRUE(PumpUntil([&] { return program_->advances > advances; }));
  EXPECT_FALSE(program_->busy);
  EXPECT_TRUE(log_.Has("WndProc:WM_APP_STEP_DONE"));

  program_->busy = false;
  EXPECT_EQ(Call("window.external.RiskCheckFile()"), "ok:null");
  EXPECT_TRUE(program_->busyDuringRiskCheck);
}

TEST_F(ChromiumBridgeTest, PdfMethodsAnswerWithTheirEnvelopeUnchanged) {
  EXPECT_EQ(Call("window.external.OpenPDF('/tmp/a.pdf')"),
            R"(ok:{"ok":true,"url":"/tmp/a.pdf","sessionId":)" + core::QuoteJson(program_->connection.PageSessionId) + "}")
      << "the calling page's session is passed";
  EXPECT_EQ(Call("window.external.GetPDFText()"), "ok:null") << "an empty text becomes null";
  EXPECT_EQ(Call("window.external.SavePDFText('/x.txt')"), "err:\"cannot write /x.txt\"");
  EXPECT_EQ(Call("window.external.OpenPDF2('a', 'b')"), "err:\"OpenPDF2 is not available\"");
}

TEST_F(ChromiumBridgeTest, NativeCommandsReachThePage) {
  Evaluate("document.getElementById('t').focus(); 0");
  EXPECT_EQ(Call("window.external.ExecuteNative('CDP_InsertText=a<br>b***  ')"), "ok:\"ok\"");
  // The blanks stand before the producer's CR LF, so the trim keeps them.
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("document.getElementById('t').value") == "a\nb#  \n"; }))
      << Evaluate("JSON.stringify(document.getElementById('t').value)");

  EXPECT_EQ(Call("window.external.ExecuteNative('CDP_MouseClick=50|60')"), "ok:\"ok\"");
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("String(window.clicks)") == "1"; }));

  EXPECT_EQ(Call("window.external.ExecuteNative('CDP_KeyEvent=rawKeyDown|Enter|Enter|13|0')"), "ok:\"ok\"");
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("window.keys.join(',')") == "Enter:13"; }, 3000))
      << Evaluate("window.keys.join(',')") << testing::PrintToString(log_.Lines());

  program_->memo.Add("before");
  EXPECT_EQ(Call("window.external.ExecuteNative('CDP_MouseClick=50|x')"), "ok:\"ok\"");
  EXPECT_EQ(program_->memo.Lines(), (std::vector<std::string>{"err", ""}));
  EXPECT_EQ(Evaluate("String(window.clicks)"), "1") << "no click for a bad field";
}

TEST_F(ChromiumBridgeTest, QuitClosesThePageAndTheConnectionWithoutAReply) {
  const std::string target = program_->connection.PageTargetId;
  // Not awaited: the connection is gone before the evaluation could answer.
  const int id = program_->client.NextMessageId();
  program_->client.CDP_Send(test_support::EvaluateCommand(id, program_->connection.PageSessionId,
                                                          "window.external.Quit(); 0"));
  ASSERT_TRUE(PumpUntil([&] { return program_->closes == 1; }));
  EXPECT_TRUE(log_.Has("Quit"));
  EXPECT_TRUE(log_.Has("CloseBrowserAndExit - begin"));
  EXPECT_TRUE(log_.Has(R"(CloseBrowserAndExit - send: {"id":2001,"method":"Target.closeTarget","params":{"targetId":")" +
                       target + "\"}}"));
  EXPECT_TRUE(log_.Has("CloseBrowserAndExit - WS closed"));
  EXPECT_FALSE(program_->client.Connection().websocket);
  EXPECT_FALSE(program_->client.ReaderExists());

  // A second close finds no connection: no command, the close posted again.
  log_.Clear();
  CloseBrowserAndExit(program_->client, target, program_->loop.Poster());
  ASSERT_TRUE(PumpUntil([&] { return program_->closes == 2; }));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Quit", "CloseBrowserAndExit - begin", "CloseBrowserAndExit - WS closed"}));
}

TEST_F(ChromiumBridgeTest, ShowDevToolsWithAHeadlessBrowserOnlyLogs) {
  log_.Clear();
  EXPECT_EQ(Call("window.external.ShowDevTools()"), "ok:\"ok\"");
  EXPECT_TRUE(log_.Has("ShowDevTools(F12)"));
  EXPECT_FALSE(log_.HasPrefix("ShowDevTools - SendInput sent="));
  EXPECT_EQ(program_->dispatcher->Shutdown.ChromeWindow, 0UL);
}

// A dispatcher with small bounds: a call that finds no room is refused with
// an error the page receives; the calls before it run.
struct WaitingBound {
  const char* name;
  BridgeLimits limits;
  std::string refusal;
  std::size_t accepted;  // of the twenty; 0: as many as fit in the bytes
};

void PrintTo(const WaitingBound& bound, std::ostream* out) { *out << bound.name; }

class BoundedBridgeTest : public ChromiumBridgeTest, public testing::WithParamInterface<WaitingBound> {
 protected:
  BridgeLimits Limits() const override { return GetParam().limits; }
};

TEST_P(BoundedBridgeTest, CallsPastTheBoundAreRefusedWithAnError) {
  // The first call holds the dispatcher until the other twenty have arrived.
  const std::string settled = Evaluate(
      "Promise.allSettled([window.external.OpenPDF('hold:20'), ...Array.from({length: 20}, (_, i) => "
      "window.external.SetGlobalVar('k' + i, 'x'.repeat(1000)))])"
      ".then(r => r.map(x => x.status === 'fulfilled' ? 'ok' : x.reason).join('|'))");
  std::vector<std::string> outcomes;
  for (std::size_t begin = 0, end; begin <= settled.size(); begin = end + 1) {
    end = std::min(settled.find('|', begin), settled.size());
    outcomes.push_back(settled.substr(begin, end - begin));
  }
  ASSERT_EQ(outcomes.size(), 21U) << settled;
  EXPECT_EQ(outcomes[0], "ok");
  const auto firstRefused = std::find(outcomes.begin() + 1, outcomes.end(), GetParam().refusal);
  const auto accepted = static_cast<std::size_t>(firstRefused - outcomes.begin() - 1);
  if (GetParam().accepted > 0) {
    EXPECT_EQ(accepted, GetParam().accepted) << settled;
  }
  EXPECT_GE(accepted, 1U) << settled;
  EXPECT_LT(accepted, 20U) << settled;
  EXPECT_TRUE(std::all_of(outcomes.begin() + 1, firstRefused, [](const std::string& o) { return o == "ok"; }))
      << settled;
  EXPECT_TRUE(std::all_of(firstRefused, outcomes.end(), [](const std::string& o) { return o == GetParam().refusal; }))
      << settled;
  EXPECT_EQ(program_->dispatcher->GlobalVarMap.Map().size(), accepted);
  EXPECT_EQ(Call("window.external.GetGlobalVar('k0')"), "ok:\"" + std::string(1000, 'x') + "\"")
      << "the dispatcher goes on";
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BoundedBridgeTest,
    testing::Values(WaitingBound{"FiveCalls", BridgeLimits{.waitingCalls = 5, .waitingBytes = 1 << 20},
                                 "too many bridge calls waiting: at most 5 calls or 1048576 bytes", 5},
                    WaitingBound{"FiveThousandBytes", BridgeLimits{.waitingCalls = 100, .waitingBytes = 5000},
                                 "too many bridge calls waiting: at most 100 calls or 5000 bytes", 0}),
    [](const testing::TestParamInfo<WaitingBound>& info) { return std::string(info.param.name); });

// Calls under way count against the bound as queued ones do: downloads past
// it are refused at once, and those within it end whole.
class FiveWaitingBridgeTest : public ChromiumBridgeTest {
 protected:
  BridgeLimits Limits() const override { return BridgeLimits{.waitingCalls = 5, .waitingBytes = 1 << 20}; }
};

TEST_F(FiveWaitingBridgeTest, DownloadsPastTheBoundAreRefusedWithAnError) {
  Evaluate("window.outcomes = []; for (let i = 0; i < 20; ++i) window.external.DownloadFile(" +
           core::QuoteJson(held_.Url("/held")) + ", 'held' + i + '.bin')"
           ".then(v => window.outcomes.push(i + ':' + v), e => window.outcomes.push(i + ':' + e)); 0");
  const std::string refusal = "too many bridge calls waiting: at most 5 calls or 1048576 bytes";
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("String(window.outcomes.length)") == "15"; }));
  EXPECT_EQ(Evaluate("window.outcomes.map(o => o.split(':')[0]).join()"), "5,6,7,8,9,10,11,12,13,14,15,16,17,18,19");
  EXPECT_EQ(Evaluate("String(window.outcomes.every(o => o.endsWith(':' + " + core::QuoteJson(refusal) + ")))"),
            "true");
  EXPECT_EQ(Call("window.external.GetGlobalVar('k')"), "ok:\"\"") << "a call that waits on nothing takes no place";

  held_.Release();
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("String(window.outcomes.length)") == "20"; }));
  EXPECT_EQ(Evaluate("window.outcomes.slice(15).sort().join()"), "0:ok,1:ok,2:ok,3:ok,4:ok");
  EXPECT_EQ(Call("window.external.DownloadFile(" + core::QuoteJson(held_.Url("/held")) + ", 'after.bin')"),
            "ok:\"ok\"")
      << "each ended call gave its place back";
}

// The global variables within a budget of bytes for all of them: a set past
// it is refused and changes nothing; replacing a value counts the new one only.
class SmallStoreBridgeTest : public ChromiumBridgeTest {
 protected:
  BridgeLimits Limits() const override { return BridgeLimits{.globalVarBytes = 10000}; }
};

TEST_F(SmallStoreBridgeTest, GlobalVarsPastTheirBudgetAreRefused) {
  const auto set = [&](const std::string& key, std::size_t bytes) {
    return Call("window.external.SetGlobalVar('" + key + "', 'v'.repeat(" + std::to_string(bytes) + "))");
  };
  EXPECT_EQ(set("a", 4000), "ok:true");
  EXPECT_EQ(set("b", 4000), "ok:true");
  EXPECT_EQ(set("c", 4000), "err:\"global variables too large: at most 10000 bytes in all, 8130 kept\"");
  EXPECT_EQ(Call("window.external.GetGlobalVar('c')"), "ok:\"\"");
  EXPECT_EQ(set("b", 4000), "ok:true") << "a replaced value counts once";
  EXPECT_EQ(program_->dispatcher->GlobalVarMap.Bytes(), 8130U);
  EXPECT_EQ(set("b", 0), "ok:true");
  EXPECT_EQ(set("c", 4000), "ok:true") << "an emptied value leaves room";
  EXPECT_EQ(Call("window.external.GetGlobalVar('c')"), "ok:\"" + std::string(4000, 'v') + "\"");
}

// A reply larger than a page's raw protocol call may get is refused before
// it is parsed, and the page hears why, not "timeout"; one within the cap
// passes. (The cap is small here: a loaded machine takes the browser many
// seconds to send 16 MiB.)
class SmallReplyBridgeTest : public ChromiumBridgeTest {
 protected:
  BridgeLimits Limits() const override { return BridgeLimits{.cdpReplyBytes = 100000}; }
};

TEST_F(SmallReplyBridgeTest, ARawProtocolReplyPastItsCapIsRefused) {
  const std::string session = core::QuoteJson(program_->connection.PageSessionId);
  const auto lengthOfReply = [&](std::size_t length) {
    return Call("window.external.CDP('Runtime.evaluate', {expression: \"'x'.repeat(" + std::to_string(length) +
                ")\", returnByValue: true}, " + session + ").then(r => r.result.result.value.length)");
  };
  const std::string refused = lengthOfReply(100000);
  EXPECT_TRUE(refused.starts_with("err:\"reply too large: 100")) << refused.substr(0, 200);
  EXPECT_TRUE(refused.ends_with(" bytes, at most 100000\"")) << refused.substr(0, 200);
  EXPECT_TRUE(log_.HasPrefix("CDP session forward refused: reply too large: "));
  EXPECT_FALSE(log_.HasPrefix("CDP session forward res = "));
  EXPECT_EQ(lengthOfReply(99000), "ok:99000");
  EXPECT_EQ(Call("window.external.CDP('Browser.getVersion').then(r => typeof r.result.product)"), "ok:\"string\"")
      << "other calls go on";
}

// Another origin on loopback: a plain page, and a frame that calls the
// bridge and tells its parent how the call settled and how long it took.
class OtherSite {
 public:
  OtherSite() {
    server_.Http().Get("/page.html", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><body>other</body></html>", "text/html");
    });
    server_.Http().Get("/redirect", [](const httplib::Request& q, httplib::Response& r) {
      r.set_redirect(q.get_param_value("to"), 302);
    });
    // A page that tries every way to catch answers meant for the document
    // before it: it replaces the settling function and watches every lookup
    // of the bridge's table of calls.
    server_.Http().Get("/catcher.html", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><body><script>window.caught = 0;"
                    "const catcher = function () { window.caught++; };"
                    "try { window.__external_resolve = catcher; } catch (e) {}"
                    "try { Object.defineProperty(window, '__external_resolve', {value: catcher}); } catch (e) {}"
                    "const get = Map.prototype.get;"
                    "Map.prototype.get = function (key) { window.caught++; return get.call(this, key); };"
                    "window.replaced = window.__external_resolve === catcher;"
                    "</script>catcher</body></html>",
                    "text/html");
    });
    server_.Http().Get("/frame.html", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><body><script>const t = performance.now();"
                    "window.external.RunProgram('tool', '').then(v => 'ok:' + v, e => 'err:' + e)"
                    ".then(o => parent.postMessage(o + '|' + Math.round(performance.now() - t), '*'));"
                    "</script></body></html>",
                    "text/html");
    });
    server_.Start();
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server_.Port()) + path;
  }
  std::string Origin(const std::string& host) const { return "http://" + host + ":" + std::to_string(server_.Port()); }
  int Port() const { return server_.Port(); }

 private:
  test_support::LoopbackServer server_;
};

// Only the origins the program opened (and those it is given) may call;
// a page of any other origin, main frame or frame, has its call rejected
// at once in its own context, and nothing runs.
class OriginGateBridgeTest : public ChromiumBridgeTest {
 protected:
  bool Gated() const override { return true; }
  void SetUp() override {
    ChromiumBridgeTest::SetUp();
    std::ofstream(Tool()) << "#!/bin/sh\ntouch ran\n";
    fs::permissions(Tool(), fs::perms::owner_all);
  }
  fs::path Tool() const { return folder_ / "exe" / "tool"; }
  bool ToolRan() const { return fs::exists(folder_ / "exe" / "ran"); }
  // The page sends its main frame on by itself, as a link or a script would.
  // The new document has the bridge from the registration: a context id
  // used before in the run is not sent the script again.
  void FollowLink(const std::string& url) {
    Evaluate("location.href = " + core::QuoteJson(url) + "; 0");
    ASSERT_TRUE(PumpUntil([&] { return Evaluate("location.href + ' ' + document.readyState") == url + " complete"; }));
  }
  // RunProgram from the main frame: "ok:" or "err:" and the value, then "|"
  // and the milliseconds the promise took to settle.
  std::string TimedRunProgram() {
    return Evaluate("(() => { const t = performance.now(); return window.external.RunProgram('tool', '')"
                    ".then(v => 'ok:' + v, e => 'err:' + e).then(o => o + '|' + Math.round(performance.now() - t)); })()");
  }
  static std::string Refusal(const std::string& origin) {
    return "bridge call refused: the origin " + origin +
           " is not one the program opened; to allow it, add it to BridgeOrigins in section [Browser] of config.ini";
  }
  static int Milliseconds(const std::string& outcome) { return std::stoi(outcome.substr(outcome.rfind('|') + 1)); }

  OtherSite other_;
};

TEST_F(OriginGateBridgeTest, AMainFrameThatLeavesForAnotherOriginIsRefusedAtOnce) {
  EXPECT_EQ(Call("window.external.SetGlobalVar('a', 'opened')"), "ok:true") << "the opened page calls";

  FollowLink(other_.Url("localhost", "/page.html"));
  log_.Clear();
  const std::size_t noted = program_->BindingCalls();
  for (int i = 0; i < 2; ++i) {
    const std::string outcome = TimedRunProgram();
    EXPECT_EQ(outcome.substr(0, outcome.rfind('|')), "err:" + Refusal(other_.Origin("localhost")));
    RecordProperty("refusal_ms", outcome.substr(outcome.rfind('|') + 1));
    EXPECT_LT(Milliseconds(outcome), 1000) << outcome;
  }
  EXPECT_EQ(Call("window.external.GetGlobalVar('a')"), "err:" + core::QuoteJson(Refusal(other_.Origin("localhost"))));
  EXPECT_EQ(std::count_if(log_.Lines().begin(), log_.Lines().end(),
                          [](const std::string& l) { return l.starts_with("OnBindingCalled: bridge call refused: "); }),
            1)
      << "logged once per origin";
  EXPECT_FALSE(log_.HasPrefix("OnBindingCalled payload = ")) << "the dispatcher never saw the calls";
  EXPECT_EQ(program_->BindingCalls(), noted);
  program_->loop.WaitMessages(300);
  EXPECT_FALSE(ToolRan());

  // Listed, the origin is answered.
  EXPECT_TRUE(program_->origins.AllowListed(other_.Origin("localhost")).empty());
  EXPECT_EQ(TimedRunProgram().substr(0, 5), "ok:ok");
  ASSERT_TRUE(PumpUntil([&] { return ToolRan(); }));
  EXPECT_EQ(Call("window.external.GetGlobalVar('a')"), "ok:\"opened\"");

  // Back on the opened origin by the page's own navigation: answered too.
  FollowLink(site_.Url("/form.html"));
  EXPECT_EQ(Call("window.external.GetGlobalVar('a')"), "ok:\"opened\"");
}

TEST_F(OriginGateBridgeTest, AFrameOfAnotherOriginHasItsCallRejectedInTheFrame) {
  // Same host, another port: another origin in the page's own process.
  Navigate(site_.Url("/with-frame?src=" + other_.Url("127.0.0.1", "/frame.html")));
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("String(window.frameResult)") != "undefined"; }))
      << testing::PrintToString(log_.Lines());
  const std::string outcome = Evaluate("window.frameResult");
  EXPECT_EQ(outcome.substr(0, outcome.rfind('|')), "err:" + Refusal(other_.Origin("127.0.0.1")));
  EXPECT_LT(Milliseconds(outcome), 1000) << outcome;
  EXPECT_EQ(Call("window.external.SetGlobalVar('b', 'x')"), "ok:true") << "the page itself still calls";
  program_->loop.WaitMessages(300);
  EXPECT_FALSE(ToolRan());
}

// A file page the program opened keeps the bridge; the browser gives every
// file page one origin, so the file page it leads to by itself does not.
TEST_F(OriginGateBridgeTest, AFilePageTheProgramOpenedCallsButNotTheFilePageItLeadsTo) {
  std::ofstream(folder_ / "opened.html") << "<html><body>opened</body></html>";
  std::ofstream(folder_ / "led.html") << "<html><body>led</body></html>";
  const std::string opened = "file://" + (folder_ / "opened.html").string();
  const std::string led = "file://" + (folder_ / "led.html").string();
  Navigate(opened);
  EXPECT_EQ(Evaluate("window.origin"), "null") << "as the page sees it";
  EXPECT_EQ(Call("window.external.SetGlobalVar('f', 'opened')"), "ok:true");

  FollowLink(led);
  const std::string outcome = TimedRunProgram();
  EXPECT_EQ(outcome.substr(0, outcome.rfind('|')), "err:" + Refusal("file://"));
  EXPECT_LT(Milliseconds(outcome), 1000) << outcome;
  program_->loop.WaitMessages(300);
  EXPECT_FALSE(ToolRan());

  Navigate(led);
  EXPECT_EQ(Call("window.external.GetGlobalVar('f')"), "ok:\"opened\"") << "opened by the program now";
}

// The program's navigation that the server redirects to another origin
// gives that origin nothing; a redirect within the origin asked for keeps it.
TEST_F(OriginGateBridgeTest, TheProgramsNavigationRedirectedElsewhereGetsNoBridge) {
  const std::string away = other_.Url("localhost", "/page.html");
  NavigateTo(other_.Url("127.0.0.1", "/redirect?to=" + away), away);
  const std::string outcome = TimedRunProgram();
  EXPECT_EQ(outcome.substr(0, outcome.rfind('|')), "err:" + Refusal(other_.Origin("localhost")));
  program_->loop.WaitMessages(300);
  EXPECT_FALSE(ToolRan());

  NavigateTo(other_.Url("127.0.0.1", "/redirect?to=/page.html"), other_.Url("127.0.0.1", "/page.html"));
  EXPECT_EQ(TimedRunProgram().substr(0, 5), "ok:ok");
  EXPECT_TRUE(PumpUntil([&] { return ToolRan(); }));
}

// A navigation spelled otherwise than the browser writes its address keeps
// the bridge for the page it arrives at.
TEST_F(OriginGateBridgeTest, AProgramsNavigationSpelledOtherwiseKeepsTheBridge) {
  const std::string port = std::to_string(other_.Port());
  for (const std::string& spelling : {"http://127.0.0.1.:" + port + "/page.html", "http://2130706433:" + port +
                                      "/page.html", "http://127.1:" + port + "/page.html",
                                      "HTTP://0x7F.0.0.1:" + port + "/page.html"}) {
    SCOPED_TRACE(spelling);
    program_->origins = BridgeOrigins();
    NavigateTo(spelling, other_.Url("127.0.0.1", "/page.html"));
    EXPECT_EQ(Call("window.external.SetGlobalVar('s', 'x')"), "ok:true");
  }
}

// Every spelling is read as the browser reads it: the origin the browser
// writes for the URL is ours too, and a URL the browser refuses has none.
TEST_F(ChromiumBridgeTest, OriginsAreReadAsTheBrowserReadsThem) {
  const std::string spellings[] = {
      "http://127.0.0.1:8080/",       "http://127.0.0.1.:9593/",       "http://2130706433:9594/",
      "http://127.1:9593/",           "http://0x7f.0.0.1/",            "http://0177.0.0.1:81/",
      "http://[0:0:0:0:0:0:0:1]:80/", "http://[::FFFF:127.0.0.1]/",    "https://B\u00fccher.example/",
      "https://fa\u00df.example/",     "http://%65xample.com/",         "HTTP://User@Example.COM:80/a?b",
      "https://example.com:0443/",    "http://example.com./",          "http://evil.test\\@good.test/",
      "http://good.test?@evil.test/", "http://256.1.1.1/",             "http://1.2.3.4.5/",
      "http://999999999999/",         "http://ex%2Fample.com/",        "http://host.test:65536/",
      "http:///path",                 "http:\\\\example.com/",        "http://[::1/",
      "http://[1:0:0:2:0:0:0:3]/",    "http://[0:0:1::]/",             "http://010.0.0.1./",
      "http://foo.123/",              "http://1.2.3.09/",
  };
  for (const std::string& spelling : spellings) {
    const std::string browser = Evaluate("(() => { try { return new URL(" + core::QuoteJson(spelling) +
                                         ").origin; } catch (e) { return ''; } })()");
    EXPECT_EQ(OriginOfUrl(spelling), browser) << spelling;
  }
  // The browser writes a blank in a host as %20 (no such host can be
  // reached) and a bare "0x" as 0.0.0.0; the program reads neither, so
  // neither allows anything.
  EXPECT_EQ(Evaluate("new URL('http://a b.test/').origin"), "http://a%20b.test");
  EXPECT_EQ(OriginOfUrl("http://a b.test/"), "");
  EXPECT_EQ(Evaluate("new URL('http://0x/').origin"), "http://0.0.0.0");
  EXPECT_EQ(OriginOfUrl("http://0x/"), "");
}

// The chosen page has calls in flight (downloads the server holds, raw
// protocol calls awaiting the page) when its main frame moves to an origin
// the program refuses: their answers reach no one there, and say so.
TEST_F(OriginGateBridgeTest, AnswersInFlightReachNoPageThatFollowsTheCaller) {
  const std::size_t noted = program_->BindingCalls();
  Evaluate("for (let i = 0; i < 20; ++i) window.external.DownloadFile(" + core::QuoteJson(held_.Url("/held")) +
           ", 'held' + i + '.bin');"
           "for (let i = 0; i < 5; ++i) window.external.CDP('Runtime.evaluate', {expression: "
           "'new Promise(() => {})', awaitPromise: true}, " + core::QuoteJson(program_->connection.PageSessionId) +
           "); 0");
  ASSERT_TRUE(PumpUntil([&] { return program_->BindingCalls() == noted + 25 && held_.arrived.load() > 0; }));

  FollowLink(other_.Url("localhost", "/catcher.html"));
  held_.Release();
  const auto dropped = [&] {
    return std::count_if(log_.Lines().begin(), log_.Lines().end(),
                         [](const std::string& l) { return l.ends_with(" is gone, answer dropped"); });
  };
  ASSERT_TRUE(PumpUntil([&] { return dropped() == 25; }, 60000)) << dropped();
  EXPECT_EQ(Evaluate("window.caught + '|' + window.replaced"), "0|false");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(Out("held" + std::to_string(i) + ".bin"))) << "the work was done";
}

// A frame of an origin the user listed calls the bridge and has its answer
// in its own document.
TEST_F(OriginGateBridgeTest, AFrameOfAListedOriginHasItsCallAnswered) {
  EXPECT_TRUE(program_->origins.AllowListed(other_.Origin("127.0.0.1")).empty());
  Navigate(site_.Url("/with-frame?src=" + other_.Url("127.0.0.1", "/frame.html")));
  ASSERT_TRUE(PumpUntil([&] { return Evaluate("String(window.frameResult)") != "undefined"; }))
      << testing::PrintToString(log_.Lines());
  const std::string outcome = Evaluate("window.frameResult");
  EXPECT_EQ(outcome.substr(0, outcome.rfind('|')), "ok:ok");
  EXPECT_TRUE(PumpUntil([&] { return ToolRan(); }));
}

}  // namespace
}  // namespace runner
