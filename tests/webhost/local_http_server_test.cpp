/*
 * Tests LocalHttpServer from outside, over real loopback connections. The fixture fills a
 * MemoryContainer, hands it to the server and activates it; tests then send raw requests through
 * SendRaw or a RawConnection and check status, headers and body. The container stays reachable
 * through container_, so a test can make exports fail, hold them up with a hook or count the calls
 * that reached it. Tests that block exports must release them before any check that can leave the
 * function.
 */
#include "webhost/local_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/trace.h"
#include "tests/webhost/http_probe.h"
#include "tests/webhost/memory_container.h"
#include "webhost/app_token.h"

namespace webhost {
namespace {

using testing::GetRequest;
using testing::HttpReply;
using testing::MemoryContainer;
using testing::SendRaw;

// The length is given because the bytes include NULs, at the first of which a plain C string would
// end.
const std::string kImage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Gives each test its own server, container and port. Requests go out through Get and Send, which
// turn a missing reply into a test failure.
class LocalHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto container = std::make_unique<MemoryContainer>();
    // The 404 page and the home page have different texts, so a test can tell from the body which
    // of them a remapped path reached.
    container->AddFile("\\404.html", "the 404 page");
    container->AddFile("\\index.html", "the home page");
    container->AddFile("\\page.html", "a page");
    container->AddFile("\\old.htm", "an old page");
    container->AddFile("\\css\\site.css", "body{}");
    container->AddFile("\\app.js", "let a;");
    container->AddFile("\\img\\a.jpeg", "jpeg bytes");
    container->AddFile("\\pic.png", kImage);
    container->AddFile("\\anim.gif", "GIF89a");
    container->AddFile("\\data.json", "{}");
    container->AddFile("\\readme", "read me");
    container->AddFile("\\a\\b\\c.html", "deep");
    container->AddFile("\\ページ.html", "japanese name");
    // Taken before the move: the server owns the container from then on, and this pointer only
    // lets tests steer it. A test that hands over another container must not use it afterwards.
    container_ = container.get();
    server_.SetWebContainer(std::move(container));
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // Activate returns the one chosen.
    port_ = server_.Activate(0);
  }

  // The sinks that tests install capture a vector local to the test body, so none may stay
  // installed for the next test.
  void TearDown() override { platform::SetTraceSink({}); }

  HttpReply Get(std::string_view target, std::optional<std::string_view> token,
                std::string_view extraHeaders = {}) {
    return Send(GetRequest(target, token, extraHeaders));
  }
  HttpReply Get(std::string_view target) { return Get(target, token_); }

  HttpReply Send(std::string_view request) {
    std::optional<HttpReply> reply = SendRaw(port_, request);
    EXPECT_TRUE(reply.has_value()) << request;
    // Without a reply the caller gets an empty one with status 0, so its own checks fail too
    // instead of reading an empty optional.
    return reply.value_or(HttpReply{});
  }

  // Must stay declared before server_: members are initialized in declaration order, and server_
  // is built from this token.
  const std::string token_ = "0123456789ABCDEF0123456789ABCDEF";
  LocalHttpServer server_{token_};
  MemoryContainer* container_ = nullptr;
  int port_ = 0;
};

// One request target and the exact status, body and Content-Type value it must bring.
struct PathCase {
  const char* target;
  int status;
  const char* body;
  const char* contentType;
};

// Sends each target with the right token. The first rows pin down the remaps, which depend on
// case: "/index.html" shows the 404 page with status 200, while "/INDEX.HTML" is not remapped and
// finds the home page, because the container ignores case.
TEST_F(LocalHttpServerTest, AnswersPathsAfterConversionAndRemaps) {
  // The later rows cover decoding: a backslash, %2F and %5C separate folders like a slash, %FF is
  // not valid UTF-8, and %00 must not cut the name short to "/index.html". "/a/b" is a folder, for
  // which the container's FileExists answers true, so its 404 shows that the server tells folders
  // from files.
  const std::vector<PathCase> cases = {
      {"/", 200, "the 404 page", "text/html; charset=utf-8"},
      {"/index.html", 200, "the 404 page", "text/html; charset=utf-8"},
      {"/index.htm", 200, "the 404 page", "text/html; charset=utf-8"},
      {"/kXqTrbn731zdp6h.html", 200, "the home page", "text/html; charset=utf-8"},
      {"/kxqtrbn731zdp6h.html", 404, "404 Not Found", "text/plain; charset=utf-8"},
      {"/INDEX.HTML", 200, "the home page", "text/html; charset=utf-8"},
      {"/Index.html", 200, "the home page", "text/html; charset=utf-8"},
      {"/page.html?x=1", 200, "a page", "text/html; charset=utf-8"},
      {"/old.htm", 200, "an old page", "text/html; charset=utf-8"},
      {"/css/site.CSS", 200, "body{}", "text/css; charset=utf-8"},
      {"/app.js", 200, "let a;", "text/javascript; charset=utf-8"},
      {"/img/a.JPEG", 200, "jpeg bytes", "image/jpeg; charset=utf-8"},
      {"/anim.gif", 200, "GIF89a", "image/gif; charset=utf-8"},
      {"/data.json", 200, "{}", "application/octet-stream; charset=utf-8"},
      {"/readme", 200, "read me", "application/octet-stream; charset=utf-8"},
      {"/a/b/c.html", 200, "deep", "text/html; charset=utf-8"},
      {"/a\\b\\c.html", 200, "deep", "text/html; charset=utf-8"},
      {"/a%2Fb%5Cc.html", 200, "deep", "text/html; charset=utf-8"},
      {"/%E3%83%9A%E3%83%BC%E3%82%B8.html", 200, "japanese name", "text/html; charset=utf-8"},
      {"/missing.html", 404, "404 Not Found", "text/plain; charset=utf-8"},
      {"/a/b", 404, "404 Not Found", "text/plain; charset=utf-8"},
      {"/%FF.html", 404, "404 Not Found", "text/plain; charset=utf-8"},
      {"/index.html%00.png", 404, "404 Not Found", "text/plain; charset=utf-8"},
  };
  for (const PathCase& c : cases) {
    const HttpReply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_EQ(reply.Header("content-type"), c.contentType) << c.target;
  }
}

TEST_F(LocalHttpServerTest, EveryAnswerForbidsEmbeddingSniffingAndKeeping) {
  container_->FailExport("\\broken.html", "cannot read");
  // One request for each kind of outcome: 200, 404, 500, a refusal for want of a token, another
  // method and a HEAD. The names only label failures.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"found", GetRequest("/page.html", token_)},
      {"missing", GetRequest("/missing.html", token_)},
      {"failed", GetRequest("/broken.html", token_)},
      {"no token", GetRequest("/page.html", std::nullopt)},
      {"other method", "DELETE /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"head", "HEAD /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + token_ + "\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [name, request] : requests) {
    const HttpReply reply = Send(request);
    EXPECT_EQ(reply.Header("cross-origin-resource-policy"), "same-origin") << name;
    EXPECT_EQ(reply.Header("x-frame-options"), "DENY") << name;
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff") << name;
    EXPECT_EQ(reply.Header("cache-control"), "no-store") << name;
  }
}

TEST_F(LocalHttpServerTest, SendsBinaryFilesWholeWhateverTheRange) {
  // The first round sends no Range header, the second a valid range and the third a malformed one.
  // All must bring status 200 and the whole file, neither a partial answer nor a range error.
  for (const char* range : {"", "Range: bytes=0-3\r\n", "Range: bytes=5-2,x\r\n"}) {
    const HttpReply reply = Get("/pic.png", token_, range);
    EXPECT_EQ(reply.status, 200) << range;
    EXPECT_EQ(reply.body, kImage) << range;
    EXPECT_EQ(reply.Header("content-type"), "image/png; charset=utf-8") << range;
  }
}

// The three remapped targets lead to a page this container lacks, so they answer as any missing
// file does, with status 404 and the plain text. The home page stays reachable under its own
// remapped name.
TEST_F(LocalHttpServerTest, RootShowsPlainNotFoundWhenContainerHasNo404Page) {
  auto bare = std::make_unique<MemoryContainer>();
  bare->AddFile("\\index.html", "the home page");
  server_.SetWebContainer(std::move(bare));
  for (const char* target : {"/", "/index.html", "/index.htm"}) {
    const HttpReply reply = Get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "404 Not Found") << target;
  }
  EXPECT_EQ(Get("/kXqTrbn731zdp6h.html").body, "the home page");
}

TEST_F(LocalHttpServerTest, RefusesRequestsWithoutTheExactTokenUntouched) {
  std::string oneCharOff = token_;
  // The replacement always differs from the character it replaces: this token ends in F, so the
  // copy ends in A.
  oneCharOff.back() = oneCharOff.back() == 'A' ? 'B' : 'A';
  struct TokenCase {
    std::string headers;
    int status;
  };
  // The token must match in case and length. With two token headers the first decides, so
  // wrong-then-right is refused and right-then-wrong accepted. The header's name may be in any
  // case, and blanks around its value do not count.
  const std::vector<TokenCase> cases = {
      {"", 403},
      {"X-App-Token: \r\n", 403},
      {"X-App-Token: " + platform::AsciiLower(token_) + "\r\n", 403},
      {"X-App-Token: " + oneCharOff + "\r\n", 403},
      {"X-App-Token: " + token_ + "0\r\n", 403},
      {"X-App-Token: " + token_.substr(1) + "\r\n", 403},
      {"X-App-Token: " + oneCharOff + "\r\nX-App-Token: " + token_ + "\r\n", 403},
      {"X-App-Token: " + token_ + "\r\nX-App-Token: " + oneCharOff + "\r\n", 200},
      {"x-app-token:   " + token_ + "  \r\n", 200},
  };
  for (const TokenCase& c : cases) {
    // Read before each request, so that an unchanged count afterwards proves a refusal never asked
    // the container about the file.
    const int callsBefore = container_->Calls();
    const HttpReply reply = Get("/page.html", std::nullopt, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Forbidden") << c.headers;
      EXPECT_EQ(container_->Calls(), callsBefore) << c.headers;
    }
  }
}

TEST(LocalHttpServerStartup, EmptyTokenRefusesEveryRequest) {
  LocalHttpServer server{""};
  auto container = std::make_unique<MemoryContainer>();
  container->AddFile("\\page.html", "a page");
  server.SetWebContainer(std::move(container));
  const int port = server.Activate(0);
  // The first optional holds no value, so GetRequest leaves the token header out; the second holds
  // one, so the header is sent.
  for (const std::optional<std::string_view> token :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    const auto reply = SendRaw(port, GetRequest("/page.html", token));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
  }
}

TEST(LocalHttpServerStartup, AnswersUnavailableUntilTheContainerIsOpen) {
  const std::string token = MakeAppToken();
  LocalHttpServer server{token};
  const int port = server.Activate(0);
  // ASSERT_TRUE inside the lambda leaves only the lambda, so the test goes on to its next step
  // after a missing reply.
  const auto check = [&](int status, std::string_view body) {
    const auto reply = SendRaw(port, GetRequest("/page.html", token));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, body);
    if (status == 503) {
      EXPECT_EQ(reply->Header("content-type"), "text/plain; charset=utf-8");
    }
  };
  check(503, "503 Service Unavailable");  // no container at all

  auto container = std::make_unique<MemoryContainer>();
  container->AddFile("\\page.html", "a page");
  container->SetOpen(false);
  MemoryContainer* closed = container.get();
  server.SetWebContainer(std::move(container));
  check(503, "503 Service Unavailable");
  // While the container is closed, the server may ask whether it is open but not look for or
  // export a file.
  EXPECT_EQ(closed->Calls(), 0);

  // The same container opens in place, without another SetWebContainer, so the server has to look
  // at its state again for a later request.
  closed->SetOpen(true);
  check(200, "a page");
}

TEST_F(LocalHttpServerTest, FailedExportAnswers500AndReleasesTheLock) {
  // FailExport also makes the path exist, so the request gets past the lookup and fails in the
  // export: a 500, not a 404.
  container_->FailExport("\\broken.html", "TSFSUserFileStream.Create - unable to open file");
  std::vector<std::string> traces;
  platform::SetTraceSink([&](std::string_view line) { traces.emplace_back(line); });

  const HttpReply failed = Get("/broken.html");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            "500 Internal Server Error\r\nTSFSUserFileStream.Create - unable to open file");
  EXPECT_EQ(failed.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(std::find(traces.begin(), traces.end(),
                      "HTTP GET EXCEPTION File=[\\broken.html] Message=[TSFSUserFileStream.Create "
                      "- unable to open file]"),
            traces.end());

  // A lock still held after the failed export would leave this request unanswered until SendRaw
  // times out.
  EXPECT_EQ(Get("/page.html").body, "a page");
}

TEST_F(LocalHttpServerTest, TracesEachStepButNotRefusals) {
  std::vector<std::string> traces;
  platform::SetTraceSink([&](std::string_view line) { traces.emplace_back(line); });
  // Sent without a token. The trace list must still be empty before the accepted requests below
  // start to fill it.
  Get("/", std::nullopt);
  EXPECT_TRUE(traces.empty());

  Get("/");
  Get("/nothing");
  // The whole list is compared, so an extra line or another order fails too. "/" is traced under
  // its remapped name, Size=12 is the length of "the 404 page", and the missing file gets no
  // export lines.
  const std::vector<std::string> expected = {
      "HTTP GET START File=[\\404.html]",
      "HTTP SFS Export START File=[\\404.html]",
      "HTTP SFS Export OK File=[\\404.html] Size=12",
      "HTTP GET OK File=[\\404.html]",
      "HTTP GET START File=[\\nothing]",
      "HTTP GET 404 File=[\\nothing]",
  };
  EXPECT_EQ(traces, expected);
}

TEST_F(LocalHttpServerTest, ConcurrentRequestsAreAllAnswered) {
  // The pause makes each export last long enough for the eight requests to overlap.
  container_->SetExportHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  std::vector<std::future<std::optional<HttpReply>>> replies;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async gives each request a thread of its own; a deferred task would run only
    // inside get(), one after another. The index is captured by value because the loop goes on
    // changing it.
    replies.push_back(std::async(std::launch::async, [&, i] {
      return SendRaw(port_, GetRequest(i % 2 == 0 ? "/page.html" : "/app.js", token_));
    }));
  }
  for (int i = 0; i < 8; ++i) {
    const auto answered = replies[i].get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, i % 2 == 0 ? "a page" : "let a;");
  }
}

// The server asks the container without holding its lock: an export that
// takes its time holds up no other request.
TEST_F(LocalHttpServerTest, ASlowExportHoldsUpNoOtherRequest) {
  // Two signals in opposite directions: entered tells the test that the slow export has begun, and
  // release lets that export finish.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  container_->SetExportHook([&] {
    // exchange returns true only once, so the first export blocks and the one for "/app.js" passes
    // straight through.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  auto slow = std::async(std::launch::async, [&] { return SendRaw(port_, GetRequest("/page.html", token_)); });
  // Without this wait the second request could reach the server first and become the one that
  // blocks.
  entered.get_future().wait();
  const auto other = SendRaw(port_, GetRequest("/app.js", token_));
  // Released before the checks, because a failing ASSERT leaves the function while the export
  // would still be waiting on these locals.
  release.set_value();
  ASSERT_TRUE(other) << "held up by the slow export";
  EXPECT_EQ(other->body, "let a;");
  const auto slowReply = slow.get();
  ASSERT_TRUE(slowReply);
  EXPECT_EQ(slowReply->body, "a page");
}

// A worker a core, taking connections in turn from the first on: with every
// worker but one held by a slow export, the next request is still answered.
TEST_F(LocalHttpServerTest, EveryWorkerServesFromTheStart) {
  // The number of workers the test counts on. With 8 cores, 7 requests are held and the last needs
  // the eighth worker; hardware_concurrency may return 0 when it does not know, which becomes 2.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2U, 16U);
  std::mutex mutex;
  std::condition_variable changed;
  unsigned entered = 0;
  bool released = false;
  container_->SetExportHook([&] {
    std::unique_lock lock(mutex);
    // Once all but one worker are held, further exports pass, so the last request can be answered.
    // The count is read and raised under the mutex, which keeps it exact.
    if (entered == workers - 1) return;
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  const auto release = [&] {
    {
      // The flag changes under the mutex, so a worker between testing it and falling asleep cannot
      // miss the wake-up.
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  };
  std::vector<std::future<std::optional<HttpReply>>> held;
  // Each request starts only after the one before it is held in the hook, so a request that never
  // enters was stuck behind a busy worker. The 5 second wait turns that into a failure instead of
  // a hang.
  for (unsigned i = 0; i + 1 < workers; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return SendRaw(port_, GetRequest("/page.html", token_)); }));
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered == i + 1; })) {
      // release() locks the same mutex, which this thread must give up first. The held exports
      // have to be let go before FAIL returns, since the futures' destructors wait for their
      // tasks.
      lock.unlock();
      release();
      FAIL() << "request " << i << " waited behind a held one";
    }
  }
  const auto last = SendRaw(port_, GetRequest("/app.js", token_));
  // Comes before the checks for the same reason: a failed ASSERT must not leave workers waiting on
  // locals that are going away.
  release();
  ASSERT_TRUE(last) << "held up by the slow exports";
  EXPECT_EQ(last->body, "let a;");
  for (auto& reply : held) {
    const auto slowReply = reply.get();
    ASSERT_TRUE(slowReply);
    EXPECT_EQ(slowReply->body, "a page");
  }
}

TEST_F(LocalHttpServerTest, HeadAnswersWithoutBodyAndKeepAliveServesInTurn) {
  testing::RawConnection connection(port_);
  ASSERT_TRUE(connection.Connected());
  const std::string token = "X-App-Token: " + token_ + "\r\n";
  // No "Connection: close" here, so all three requests share one connection.
  ASSERT_TRUE(connection.Send("HEAD /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "\r\n"));
  const auto head = connection.ReadReply(std::chrono::seconds(5), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // ReadReply takes no body for a HEAD, so this alone cannot show a stray one. Such bytes would
  // stay in the connection's buffer ahead of the next reply and spoil its status line, which the
  // GETs below would notice.
  EXPECT_EQ(head->body, "");
  for (const char* target : {"/old.htm", "/readme"}) {
    ASSERT_TRUE(connection.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                token + "\r\n"));
    const auto reply = connection.ReadReply(std::chrono::seconds(5));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200) << target;
  }
}

// Keeps the bytes it exported and shares them with later requests, as the
// program's container does; a new container brings new bytes.
class SharingContainer : public MemoryContainer {
 public:
  // Exports a path on its first request and returns the same pointer for later ones. The lock is
  // held through the export, so two requests for one path cannot both make bytes.
  std::shared_ptr<const std::string> ExportShared(std::u16string_view path) override {
    std::lock_guard lock(mutex_);
    // A new path starts with a null pointer. Should the export throw, it stays null and the next
    // request tries again.
    auto& bytes = shared_[std::u16string(path)];
    if (!bytes) bytes = MemoryContainer::ExportShared(path);
    return bytes;
  }

 private:
  std::mutex mutex_;
  std::map<std::u16string, std::shared_ptr<const std::string>> shared_;
};

// Bytes that differ from place to place, so a shifted or stale answer shows.
std::string Patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // Seed 1 gives 1, 132, 12 for the first three bytes and seed 2 gives 2, 133, 13, so twins differ
  // at every place. The i / 4099 term keeps the pattern from simply repeating every 251 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 4099) % 251);
  return bytes;
}

// Large answers leave by another path than small ones: each size on either
// side of the switch comes whole, again on a kept connection, beside a twin
// of the same size and other bytes, and as a HEAD without its body; from a
// container sharing its bytes between requests and from one making them anew
// for each (new bytes may take the place of the last ones).
TEST(LocalHttpServerLargeAnswers, ComeWholeOnEverySendingPath) {
  const std::string token = "0123456789ABCDEF0123456789ABCDEF";
  // 1048575, 1048576 and 3145735 bytes: one below 1 MiB, exactly 1 MiB, and an uneven size well
  // above it.
  const std::size_t sizes[] = {(1U << 20) - 1, 1U << 20, (3U << 20) + 7};
  LocalHttpServer server{token};
  const int port = server.Activate(0);
  for (const bool sharing : {true, false}) {
    auto container = sharing ? std::make_unique<SharingContainer>() : std::make_unique<MemoryContainer>();
    for (const std::size_t size : sizes) {
      container->AddFile("/" + std::to_string(size) + ".bin", Patterned(size, 1));
      container->AddFile("/twin" + std::to_string(size) + ".bin", Patterned(size, 2));
    }
    // The second pass replaces the container while the server keeps running. The paths stay the
    // same, and the new container has exported nothing yet.
    server.SetWebContainer(std::move(container));
    // One connection carries all 12 GETs of a pass: three sizes, two rounds, two seeds. A byte too
    // many or too few in one answer would upset the next.
    testing::RawConnection connection(port);
    ASSERT_TRUE(connection.Connected());
    for (const std::size_t size : sizes) {
      for (int round = 0; round < 2; ++round) {
        for (const unsigned seed : {1U, 2U}) {
          const std::string target = (seed == 1 ? "/" : "/twin") + std::to_string(size) + ".bin";
          ASSERT_TRUE(connection.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + token + "\r\n\r\n"));
          const auto reply = connection.ReadReply(std::chrono::seconds(20));
          ASSERT_TRUE(reply) << target << " round " << round << " sharing " << sharing;
          EXPECT_EQ(reply->status, 200) << target;
          // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
          EXPECT_TRUE(reply->body == Patterned(size, seed)) << target << " round " << round << " sharing " << sharing;
        }
      }
      const std::string target = "/" + std::to_string(size) + ".bin";
      const auto head = SendRaw(port, "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-App-Token: " +
                                          token + "\r\n\r\n");
      ASSERT_TRUE(head) << target;
      // The HEAD must still state the full size of the file, though none of it is sent.
      EXPECT_EQ(head->Header("content-length"), std::to_string(size)) << target;
      EXPECT_EQ(head->body, "") << target;
    }
  }
}

// Another local process must not be able to share the port and take requests.
TEST_F(LocalHttpServerTest, PortCannotBeSharedOrBoundTwice) {
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  const int yes = 1;
  // The intruder asks for both kinds of sharing. On Linux SO_REUSEPORT works only if every socket
  // on the port has set it, and SO_REUSEADDR does not help against a listening one, so bind fails
  // as long as the server's socket does not opt in.
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(other);

  LocalHttpServer second{token_};
  // A second server on a taken port must throw and stay inactive, and the first must go on
  // answering, as the last line checks.
  EXPECT_THROW(second.Activate(port_), std::runtime_error);
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(Get("/page.html").status, 200);
}

TEST_F(LocalHttpServerTest, DeactivateStopsListeningAndCanBeActivatedAgain) {
  server_.Deactivate();
  EXPECT_FALSE(server_.Active());
  // Nothing listens on the old port now, so SendRaw returns no reply.
  EXPECT_FALSE(SendRaw(port_, GetRequest("/page.html", token_)));
  // The new port may differ, so port_ is updated for Get. No container is handed over again: the
  // server must have kept the one it had.
  port_ = server_.Activate(0);
  EXPECT_EQ(Get("/page.html").body, "a page");

  LocalHttpServer quick{token_};
  quick.Activate(0);
  quick.Deactivate();  // returns at once, even right after activation
}

}  // namespace
}  // namespace webhost
