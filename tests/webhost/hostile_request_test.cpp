// Requests no browser sends: each gets its status, and the server goes on
// answering.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/webhost/http_probe.h"
#include "tests/webhost/memory_container.h"
#include "webhost/local_http_server.h"

namespace webhost {
namespace {

using testing::GetRequest;
using testing::MemoryContainer;
using testing::RawConnection;
using testing::SendRaw;

// The letters matter: the wrong-case test sends this token in lower case, which would be the same
// token if it held digits alone.
constexpr std::string_view kToken = "FEDCBA9876543210FEDCBA9876543210";

// Gives each test a server of its own with two small files and the default limits, so whatever one
// test does to its server cannot reach the next.
class HostileRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto container = std::make_unique<MemoryContainer>();
    container->AddFile("\\index.html", "home");
    container->AddFile("\\css\\site.css", "body{}");
    server_.SetWebContainer(std::move(container));
    // Port 0 lets the system pick a free port, and Activate returns the one it got; every request
    // of the tests has to go there.
    port_ = server_.Activate(0);
  }

  // Sends a plain good request on a new connection and checks status and body. The stylesheet is
  // asked for because its body differs from the "home" of the index page, so a wrong file would
  // show. A failed ASSERT leaves only this helper, and the calling loop goes on with its next
  // case.
  void ExpectStillServing(std::string_view after) {
    const auto reply = SendRaw(port_, GetRequest("/css/site.css", kToken));
    ASSERT_TRUE(reply) << "after " << after;
    EXPECT_EQ(reply->status, 200) << "after " << after;
    EXPECT_EQ(reply->body, "body{}") << "after " << after;
  }

  LocalHttpServer server_{std::string(kToken)};
  int port_ = 0;
};

std::string WithToken(std::string_view target, std::string_view extraHeaders = {}) {
  return GetRequest(target, kToken, extraHeaders);
}

TEST_F(HostileRequestTest, EachIsAnsweredAndTheServerGoesOn) {
  // Passed as an extra header while GetRequest gets no token, so the request carries this one
  // token line and is refused for its case alone.
  const std::string lowerToken =
      "X-App-Token: fedcba9876543210fedcba9876543210\r\n";
  std::string manyHeaders;
  // Two hundred short lines, 3290 bytes in all: many fields but little data, so the case tests the
  // count of headers and not their size.
  for (int i = 0; i < 200; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: closed without an answer
  };
  // The expected numbers also fix an order of checks. Without the token a traversal path gets 403,
  // not 404, so a stranger learns nothing about paths. A POST without the token gets 404, so the
  // method is looked at before the token. The sizes bracket the limits: a path of 4006 bytes is
  // merely not found while one of 20001 gets 414, and a 100000-byte header gets 431.
  const std::vector<Case> cases = {
      {"no token", GetRequest("/index.html", std::nullopt), 403},
      {"wrong-case token", GetRequest("/index.html", std::nullopt, lowerToken), 403},
      {"no token, traversal", GetRequest("/../../etc/passwd", std::nullopt), 403},
      {"long path", WithToken("/" + std::string(4000, 'a') + ".html"), 404},
      {"path over the URI limit", WithToken("/" + std::string(20000, 'a')), 414},
      {"dot-dot stays inside", WithToken("/../../../css/site.css"), 200},
      {"encoded dot-dot", WithToken("/%2e%2e/%2e%2e/etc/passwd"), 404},
      {"NUL", WithToken("/index.html%00.css"), 404},
      {"NUL alone", WithToken("/%00"), 404},
      {"backslashes", WithToken("/css\\site.css"), 200},
      {"encoded backslash", WithToken("/..%5c..%5ccss%5csite.css"), 200},
      {"invalid percent", WithToken("/%zz%4"), 404},
      {"invalid UTF-8", WithToken("/%C0%AF"), 404},
      {"lone surrogate", WithToken("/%uD800.html"), 404},
      {"double separator", WithToken("//css//site.css"), 404},
      {"absolute form", WithToken("http://127.0.0.1:8080/css/site.css"), 404},
      {"huge header", WithToken("/index.html", "X-Big: " + std::string(100000, 'b') + "\r\n"), 431},
      {"many headers", WithToken("/css/site.css", manyHeaders), 200},
      {"body on a GET", "GET /css/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + std::string(kToken) +
                            "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 200},
      {"garbage request line", "BLAH\r\n\r\n", 0},
      {"HTTP/0.9", "GET /index.html\r\n\r\n", 400},
      {"POST", "POST /css/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    const auto reply = SendRaw(port_, c.request);
    // A connection closed without an answer yields no reply and is counted as 0, which keeps such
    // cases in the same table as the others.
    EXPECT_EQ(reply ? reply->status : 0, c.status) << c.name;
    ExpectStillServing(c.name);
  }
}

// A target the server cannot see whole, a Host that is missing or said
// twice, and a Host that names another server (a name rebound to 127.0.0.1
// by a page's own DNS) are refused, the right token notwithstanding.
TEST_F(HostileRequestTest, BadTargetsAndForeignHostsAreRefused) {
  using namespace std::string_literals;
  // The port is known only once the server runs, so the Host lines are built here and not as
  // constants.
  const std::string port = std::to_string(port_);
  const std::string own = "Host: 127.0.0.1:" + port + "\r\n";
  // Builds the request by hand because these cases need a target with raw control bytes and a free
  // choice of Host lines: none, one or two. The hosts text must bring its own line ends.
  const auto request = [](std::string_view target, std::string_view hosts, bool token = true,
                          std::string_view version = "HTTP/1.1") {
    return "GET " + std::string(target) + " " + std::string(version) + "\r\n" + std::string(hosts) +
           (token ? "X-App-Token: " + std::string(kToken) + "\r\n" : std::string()) + "Connection: close\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Literals with a NUL need the s suffix; as plain C strings they would end at the NUL and the
  // case would test a clean path. The table also fixes precedence: a bad target gives 400 and a
  // foreign Host 421 even without the token, and a second Host gives 400 even when the first is
  // foreign. The expression port_ ^ 1 flips the lowest bit, so 50000 becomes 50001 and 50001
  // becomes 50000: a neighbour that is never the own port.
  const std::vector<Case> cases = {
      {"NUL inside the path", request("/css/site.css\0.html"s, own), 400},
      {"NUL ending the path", request("/css/site.css\0"s, own), 400},
      {"NUL in the query", request("/css/site.css?a\0b"s, own), 400},
      {"NUL without the token", request("/css/site.css\0"s, own, false), 400},
      {"start-of-heading byte in the path", request("/css/\x01site.css", own), 400},
      {"tab in the path", request("/css/\tsite.css", own), 400},
      {"escape byte in the query", request("/css/site.css?\x1b[2J", own), 400},
      {"unit separator in the path", request("/css/site.css\x1f", own), 400},
      {"DEL in the path", request("/css/site\x7f.css", own), 400},
      {"bare CR in the path", request("/css/\rsite.css", own), 400},
      {"no Host in HTTP/1.1", request("/css/site.css", ""), 400},
      {"the same Host twice", request("/css/site.css", own + own), 400},
      {"a foreign Host before the own", request("/css/site.css", "Host: rebound.example:" + port + "\r\n" + own), 400},
      {"two Hosts in HTTP/1.0", request("/css/site.css", own + own, true, "HTTP/1.0"), 400},
      {"a rebound name", request("/css/site.css", "Host: rebound.example:" + port + "\r\n"), 421},
      {"a rebound name without the token", request("/css/site.css", "Host: rebound.example\r\n", false), 421},
      {"localhost", request("/css/site.css", "Host: localhost:" + port + "\r\n"), 421},
      {"the own address with a name after it", request("/css/site.css", "Host: 127.0.0.1.rebound.example:" + port + "\r\n"), 421},
      {"the own address on another port", request("/css/site.css", "Host: 127.0.0.1:" + std::to_string(port_ ^ 1) + "\r\n"), 421},
      {"another loopback address", request("/css/site.css", "Host: 127.0.0.2:" + port + "\r\n"), 421},
      {"the IPv6 loopback", request("/css/site.css", "Host: [::1]:" + port + "\r\n"), 421},
      {"an empty Host", request("/css/site.css", "Host: \r\n"), 421},
      {"the own address and port", request("/css/site.css", own), 200},
      {"the own address without a port", request("/css/site.css", "Host: 127.0.0.1\r\n"), 200},
      {"no Host in HTTP/1.0", request("/css/site.css", "", true, "HTTP/1.0"), 200},
      {"an encoded NUL is only a byte of the name", request("/css/site.css%00", own), 404},
  };
  for (const Case& c : cases) {
    const auto reply = SendRaw(port_, c.request);
    EXPECT_EQ(reply ? reply->status : 0, c.status) << c.name;
    // A refusal has to carry its status number in the body as well. Cases that expect 200 are left
    // out, since their body is the file itself.
    if (reply && c.status != 200) {
      EXPECT_NE(reply->body.find(std::to_string(c.status)), std::string::npos) << c.name << ": " << reply->body;
    }
    ExpectStillServing(c.name);
  }
}

// A control byte in any header value, a tab aside, is refused whatever the
// field: a value cut at a NUL would name one server to us and another to
// whoever reads it whole. The blanks around a value are not part of it.
TEST_F(HostileRequestTest, ControlBytesInHeaderValuesAreRefusedAndTheirBlanksPassedOver) {
  using namespace std::string_literals;
  const std::string port = std::to_string(port_);
  const std::string own = "127.0.0.1:" + port;
  const std::string token = "X-App-Token: " + std::string(kToken) + "\r\n";
  // The fields as given, the last of them ending the header.
  const auto request = [](std::string_view fields) {
    return "GET /css/site.css HTTP/1.1\r\n" + std::string(fields) + "\r\n";
  };
  // Puts the Host line first, then the token, then any extra field. Cases that need the odd field
  // last, or other line ends, call request directly instead.
  const auto withHost = [&](std::string_view host, std::string_view more = {}) {
    return request("Host: " + std::string(host) + "\r\n" + token + std::string(more) + "Connection: close\r\n");
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"NUL inside the Host", withHost(own + "\0.rebound.example"s), 400},
      {"NUL ending the Host", withHost(own + "\0"s), 400},
      {"NUL after the Host's blanks", withHost(own + " \0"s), 400},
      {"NUL opening the Host", withHost("\0"s + own), 400},
      {"NUL inside the token", request("Host: " + own + "\r\nX-App-Token: " + std::string(kToken) +
                                       "\0x\r\nConnection: close\r\n"s), 400},
      {"NUL inside another field", withHost(own, "X-Note: a\0b\r\n"s), 400},
      {"NUL inside the last field", request("Host: " + own + "\r\n" + token + "X-Note: a\0b\r\n"s), 400},
      {"NUL and a bare line feed", request("Host: " + own + "\n" + token + "X-Note: a\0b\n"s), 400},
      {"start-of-heading byte in the Host", withHost(own + "\x01"), 400},
      {"escape byte in a field", withHost(own, "X-Note: \x1b[2J\r\n"), 400},
      {"vertical tab in a field", withHost(own, "X-Note: a\vb\r\n"), 400},
      {"bare CR in a field", withHost(own, "X-Note: a\rb\r\n"), 400},
      {"DEL in a field", withHost(own, "X-Note: a\x7f\r\n"), 400},
      {"a tab inside a field", withHost(own, "X-Note: a\tb\r\n"), 200},
      {"blanks after the Host", withHost(own + "  "), 200},
      {"a tab after the Host", withHost(own + "\t"), 200},
      {"blanks and tabs around the Host", withHost(" \t " + own + " \t "), 200},
      {"blanks after the last field's value", request("Host: " + own + "  \r\n" + token), 200},
      {"no blank before the Host", request("Host:" + own + "\r\n" + token + "Connection: close\r\n"), 200},
      {"bare line feeds", request("Host: " + own + "  \n" + token + "Connection: close\n"), 200},
      {"a value folded onto the next line", withHost(own, "X-Note: a\r\n b\r\n"), 400},
      {"a long field", withHost(own, "X-Note: " + std::string(20000, 'n') + "\r\n"), 200},
      {"a blank inside the Host", withHost("127.0.0.1 :" + port), 421},
      {"the same Host twice, once with blanks", withHost(own, "Host: " + own + "  \r\n"), 400},
  };
  for (const Case& c : cases) {
    const auto reply = SendRaw(port_, c.request);
    EXPECT_EQ(reply ? reply->status : 0, c.status) << c.name;
    ExpectStillServing(c.name);
  }
}

TEST_F(HostileRequestTest, SlowAndSilentClientsDoNotHoldOthersUp) {
  // Connects and sends nothing, and stays open until the test ends, so every later check runs
  // beside it.
  RawConnection silent(port_);
  ASSERT_TRUE(silent.Connected());
  RawConnection slow(port_);
  ASSERT_TRUE(slow.Connected());
  // This path is none of the files set up, yet the answer expected below is the body of the index
  // page.
  const std::string request = WithToken("/kXqTrbn731zdp6h.html");
  // Sixteen bytes at a time with a pause between, so that the server has to put the header
  // together from many reads. The last substr is cut at the end of the string, so no size has to
  // be a multiple of 16.
  for (std::size_t sent = 0; sent < request.size(); sent += 16) {
    ASSERT_TRUE(slow.Send(std::string_view(request).substr(sent, 16)));
    // Here sent is the offset of the piece that just went out, so 48 bytes are under way and the
    // request is still incomplete while another client is served.
    if (sent == 32) ExpectStillServing("half a slow request");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto reply = slow.ReadReply(std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "home");
  ExpectStillServing("a silent connection");
}

// A client that never finishes its header: a byte at a time, forever.
class Trickler {
 public:
  // The thread starts in the body, after all members are initialised, because it uses connection_
  // and stop_ from its first step.
  explicit Trickler(int port) : connection_(port) {
    thread_ = std::thread([this] {
      const std::string header = "GET /index.html HTTP/1.1\r\nX-Slow: ";
      // The first 34 rounds send the header text byte by byte; from then on an "x" makes the value
      // of X-Slow longer without ever ending the line. The loop ends when the destructor asks for
      // it or when a send fails, as it does once the server has closed the connection.
      for (std::size_t i = 0; !stop_; ++i) {
        if (!connection_.Send(i < header.size() ? header.substr(i, 1) : "x")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // The flag has to be set before the join, or the join would wait on a thread that has no reason
  // to stop. The join has to come before the members go, since the thread still uses them.
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  testing::RawConnection connection_;
  // Atomic because the destructor writes it while the thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The caller has to keep the returned vector: the connections live in it, and the crowd is gone as
// soon as it is destroyed. With empty firstBytes the clients connect and stay silent; otherwise
// each sends the same opening bytes and then stops.
std::vector<std::unique_ptr<RawConnection>> OpenIdle(int port, int count, std::string_view firstBytes) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < count; ++i) {
    auto connection = std::make_unique<RawConnection>(port);
    if (!firstBytes.empty()) connection->Send(firstBytes);
    connections.push_back(std::move(connection));
  }
  return connections;
}

TEST_F(HostileRequestTest, RefusedRequestsAreAnsweredWithoutWaitingForTheirBody) {
  // Announces 100 million bytes, none of which is ever sent. A server that first read the body in
  // order to drop it would leave ReadReply below without an answer for its five seconds.
  const std::string huge = "Content-Length: 100000000\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "POST /css/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge + "\r\n", 404},
      {"PUT with the token", "PUT /css/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + std::string(kToken) +
                                 "\r\n" + huge + "\r\n", 404},
      {"GET without the token", GetRequest("/css/site.css", std::nullopt, huge), 403},
  };
  for (const Case& c : cases) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.Send(c.head)) << c.name;
    // Only the head was sent: the answer cannot wait for the body.
    const auto reply = connection.ReadReply(std::chrono::seconds(5));
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    ExpectStillServing(c.name);
  }
}

// Here the client is fast, not slow, so it is the size of the header and not its time that has to
// stop it.
TEST_F(HostileRequestTest, HeaderWithoutEndIsCutOff) {
  RawConnection connection(port_);
  ASSERT_TRUE(connection.Send("GET /css/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::string headers;
  // One block of 1000 lines is 9890 bytes, so the loop would need 6786 blocks to reach 64 MB. It
  // normally ends earlier, when a send fails because the server has closed the connection.
  for (int i = 0; i < 1000; ++i) headers += "X-" + std::to_string(i) + ": v\r\n";
  // 64 MB would be sent if the server went on reading.
  std::size_t sent = 0;
  while (sent < (64U << 20) && connection.Send(headers)) sent += headers.size();
  EXPECT_LT(sent, 64U << 20);
  const auto reply = connection.ReadReply(std::chrono::seconds(5));
  // The reply is optional: a server that closes while the client is still sending may reset the
  // connection, and an answer already under way can be lost with it. If one arrives, it has to be
  // a refusal.
  if (reply) {
    EXPECT_GE(reply->status, 400);
  }
  ExpectStillServing("a header without end");
}

TEST_F(HostileRequestTest, IdleAndTricklingConnectionsLeaveRoomForOthers) {
  // Over 1100 connections of three kinds stay open until the test ends: silent ones, ones stopped
  // in the middle of a header, and ones that keep adding to it. The last kind matters because it
  // is never quiet for long, so a limit on silence alone would not catch it.
  const auto idle = OpenIdle(port_, 1000, {});
  const auto halfHeaders = OpenIdle(port_, 100, "GET /index.html HTTP/1.1\r\nX-Slow: ");
  std::vector<std::unique_ptr<Trickler>> tricklers;
  for (int i = 0; i < 16; ++i) tricklers.push_back(std::make_unique<Trickler>(port_));
  // Asked more than once, since the tricklers go on sending between the rounds.
  for (int round = 0; round < 3; ++round) ExpectStillServing("idle and slow connections");
}

TEST(HostileClients, SlowHeaderIsCutOffAtItsDeadline) {
  LocalHttpServer server{std::string(kToken)};
  // A header time of 300 ms keeps the test short. No container is set, which is enough here
  // because the only request completed below lacks the token and gets 403.
  const int port = server.Activate(0, ServerLimits{std::chrono::milliseconds(300)});
  RawConnection slow(port);
  ASSERT_TRUE(slow.Send("GET /index.html HTTP/1.1\r\n"));
  std::atomic<bool> stop{false};
  // A byte every 50 ms is far more often than the 300 ms limit. A timer started afresh by each
  // byte would never run out, so the connection closes only if the time is counted for the header
  // as a whole.
  std::thread trickle([&] {
    while (!stop && slow.Send("X")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been joined,
  // and that terminates the whole process.
  EXPECT_TRUE(slow.ClosedWithin(std::chrono::seconds(10)));
  stop = true;
  trickle.join();

  // A keep-alive connection left idle after its answer is closed too.
  RawConnection idle(port);
  // HTTP/1.1 keeps a connection open unless told otherwise, and this request has no Connection
  // line, so the client leaves the closing to the server.
  ASSERT_TRUE(idle.Send("GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto reply = idle.ReadReply(std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(10)));
}

// Two framings of one request: whichever the server chose, the rest could be
// read as a request the client never showed as one.
TEST_F(HostileRequestTest, DisagreeingContentLengthsAreRefusedAndClosed) {
  // A complete, valid request of 94 bytes that plays the part of the body. A server that takes the
  // length as 94 swallows it; one that takes it as 0 finds a second request there and would answer
  // it with the stylesheet.
  const std::string smuggled = "GET /css/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + std::string(kToken) + "\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"0 then n", "Content-Length: 0\r\nContent-Length: " + length + "\r\n"},
      {"n then 0", "Content-Length: " + length + "\r\nContent-Length: 0\r\n"},
      {"0, n and 0", "Content-Length: 0\r\nContent-Length: " + length + "\r\ncontent-length: 0\r\n"},
  };
  for (const Case& c : cases) {
    // Both ways have to give 400. With 403 for the request without the token, the framing would
    // have been judged only after the token.
    for (const bool withToken : {true, false}) {
      RawConnection connection(port_);
      // There is no "Connection: close", so only the server's refusal can keep it from going on to
      // the bytes behind the header.
      const std::string head = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                               (withToken ? "X-App-Token: " + std::string(kToken) + "\r\n" : std::string()) + c.head;
      ASSERT_TRUE(connection.Send(head + "\r\n" + smuggled)) << c.name;
      const auto reply = connection.ReadReply(std::chrono::seconds(5));
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->status, 400) << c.name << " token " << withToken;
      // Looks for a second answer on the same connection. None may come, neither the stylesheet
      // nor another refusal, since either would mean the bytes after the first header were read as
      // a request.
      EXPECT_FALSE(connection.ReadReply(std::chrono::seconds(5))) << c.name << ": the body was read as a request";
    }
  }
  // The same length twice frames the request one way only.
  const auto reply = SendRaw(port_, WithToken("/css/site.css", "Content-Length: 0\r\nContent-Length: 0\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ExpectStillServing("disagreeing lengths");
}

// Raises the soft limit of open files, for the whole process and for good, but never lowers it.
// The hard limit is the ceiling for an unprivileged process, so a lower one fails with a message
// here and not later as connections that cannot be opened. Client and server share this process,
// which is why callers ask for two descriptors a connection: 10512 for a crowd of 5000.
void AllowDescriptors(rlim_t count) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= count) return;
  ASSERT_GE(limit.rlim_max, count) << "the test needs this many descriptors";
  limit.rlim_cur = count;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Every connection of the crowd is held in a slot; the header time is far
// longer than the test, so none of them may be closed.
TEST(HostileClients, BehindACrowdOfIdleConnectionsAFreshRequestIsServed) {
  // The crowd, the server's side of it and a margin.
  AllowDescriptors(2 * 5000 + 512);
  auto container = std::make_unique<MemoryContainer>();
  container->AddFile("/page.html", "a page");
  LocalHttpServer server{std::string(kToken)};
  server.SetWebContainer(std::move(container));
  const int port = server.Activate(0, ServerLimits{std::chrono::minutes(2)});
  const auto crowd = OpenIdle(port, 5000, {});
  // Checked before the request is sent, as the result says something only if the whole crowd is
  // really connected.
  for (const auto& connection : crowd) ASSERT_TRUE(connection->Connected());
  // A minute is allowed because the server may have thousands of new connections to take before it
  // comes to this one.
  const auto reply = SendRaw(port, WithToken("/page.html"), std::chrono::minutes(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "a page");
  EXPECT_EQ(std::count_if(crowd.begin(), crowd.end(), [](const auto& c) { return !c->Open(); }), 0);
}

// A server of a few slots, each taken by a crowd that is not past its header
// time: a fresh client is told to come back, and nobody is dropped for it.
class FullServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  static constexpr unsigned kSlots = 16;
  // 5 MiB, so that a client with a small receive buffer that reads nothing keeps its answer
  // unfinished, and its slot taken.
  static constexpr std::size_t kLargeAnswer = 5U << 20;

  void SetUp() override {
    auto container = std::make_unique<MemoryContainer>();
    container->AddFile("/page.html", "a page");
    container->AddFile("/big.bin", std::string(kLargeAnswer, 'b'));
    server_.SetWebContainer(std::move(container));
    // The limits are given by position: the header time first, then the number of slots. Two
    // minutes is longer than the test should need, so no slot comes free through a timeout.
    port_ = server_.Activate(0, ServerLimits{std::chrono::minutes(2), kSlots});
  }

  // Each kind of crowd holds its slot in its own way.
  std::vector<std::unique_ptr<RawConnection>> Crowd(std::string_view kind) const {
    // Opens exactly as many connections as there are slots, so the next client finds none. The
    // kinds are compared by content, and "idle" matches neither branch: those clients send
    // nothing.
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (unsigned i = 0; i < kSlots; ++i) {
      auto connection = std::make_unique<RawConnection>(port_, 4096);
      if (kind == "half headers") connection->Send("GET /page.html HTTP/1.1\r\nX-Slow: ");
      if (kind == "unread answers") connection->Send(WithToken("/big.bin"));
      crowd.push_back(std::move(connection));
    }
    return crowd;
  }

  LocalHttpServer server_{std::string(kToken)};
  int port_ = 0;
};

TEST_P(FullServerTest, FreshClientsGetServiceUnavailableAndTheCrowdStays) {
  auto crowd = Crowd(GetParam());
  // More refusals than there are slots, so a refused client that kept hold of something would show
  // within the loop.
  for (int i = 0; i < 40; ++i) {
    const auto reply = SendRaw(port_, WithToken("/page.html"), std::chrono::seconds(30));
    ASSERT_TRUE(reply) << "fresh client " << i << " closed without an answer";
    EXPECT_EQ(reply->status, 503) << "fresh client " << i;
    // The answer has to say when to come back, not only that there is no room.
    EXPECT_FALSE(reply->Header("retry-after").empty()) << "fresh client " << i;
  }
  // Counts the crowd members that are no longer open. One closed to make room for a fresh client
  // would make the count 1.
  EXPECT_EQ(std::count_if(crowd.begin(), crowd.end(), [](const auto& c) { return !c->Open(); }), 0);

  // Once the crowd leaves, its slots serve again.
  crowd.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<testing::HttpReply> reply;
  // The server learns of the closed connections in its own time, so a 503 right after the crowd
  // has gone is no failure yet. The loop asks again until another status comes, an answer fails to
  // come or 30 seconds are over.
  do {
    reply = SendRaw(port_, WithToken("/page.html"));
  } while (reply && reply->status == 503 && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Crowds, FullServerTest, ::testing::Values("idle", "half headers", "unread answers"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // A test name may hold letters, digits and underscores but no blanks,
                           // so "half headers" becomes "half_headers".
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// The answer is larger than what the kernel's buffers hold, so it can only
// go out as fast as the client takes it.
class SlowReaderTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kAnswerSize = 5U << 20;
  static constexpr std::size_t kLeastRate = 64U << 10;  // bytes a second

  void SetUp() override {
    auto container = std::make_unique<MemoryContainer>();
    container->AddFile("/big.bin", std::string(kAnswerSize, 'b'));
    server_.SetWebContainer(std::move(container));
    // By position: a header time of one second, 2048 slots, 8 MiB that a client may leave unread,
    // and the least rate. The 8 MiB exceed the 5 MiB answer, so the answer is never held back for
    // its size and the rate alone decides in these tests.
    port_ = server_.Activate(0, ServerLimits{std::chrono::milliseconds(1000), 2048, 8U << 20, kLeastRate});
  }

  LocalHttpServer server_{std::string(kToken)};
  int port_ = 0;
};

TEST_F(SlowReaderTest, AClientReadingBelowTheLeastRateIsCutOff) {
  struct Case {
    const char* name;
    std::size_t perStep;
    int stepMs;
  };
  // Both far below the least rate; the second takes some at every look.
  for (const Case& c : {Case{"a byte now and then", 1, 20}, Case{"an eighth of the least rate", 2048, 250}}) {
    // The small receive buffer keeps the system from taking in much of the answer on the client's
    // behalf, which would hide how slowly it reads.
    RawConnection reader(port_, 4096);
    ASSERT_TRUE(reader.Send(WithToken("/big.bin"))) << c.name;
    const auto taken = reader.ReadSlowlyUntilClosed(c.perStep, std::chrono::milliseconds(c.stepMs),
                                                    std::chrono::seconds(30));
    ASSERT_TRUE(taken) << c.name << ": still open";
    // Fewer bytes than the file alone has, so the answer was broken off and not merely finished
    // late.
    EXPECT_LT(*taken, kAnswerSize) << c.name;
  }
}

TEST_F(SlowReaderTest, AClientTakingItsAnswerSteadilyGetsItWhole) {
  RawConnection reader(port_, 64 << 10);
  ASSERT_TRUE(reader.Send(WithToken("/big.bin")));
  // Far slower than the server could send, far faster than the limit.
  const auto taken = reader.ReadSlowlyUntilClosed(64U << 10, std::chrono::milliseconds(5), std::chrono::seconds(60));
  ASSERT_TRUE(taken) << "still open";
  // Greater than, not equal: the count includes the status line and headers that come before the
  // file.
  EXPECT_GT(*taken, kAnswerSize);
}

// Clients with wide receive buffers, against a server that lets each hold
// 64 KiB of a large answer unread: the answer waits for them to read.
class HeldAnswerTest : public SlowReaderTest {
 protected:
  static constexpr int kWideBuffer = 1 << 20;
  // The client's share, a block handed over before the gate looked, and
  // what the server's socket held: far under what the buffer would take.
  static constexpr std::size_t kMostWaiting = 512U << 10;

  void SetUp() override {
    SlowReaderTest::SetUp();
    // The base class has already started the server with its own limits, so it is stopped and
    // started again with a share of 64 KiB. The new start may get another port, hence port_ is set
    // anew. The container is not set again, and the tests rely on its files still being served.
    server_.Deactivate();
    port_ = server_.Activate(0, ServerLimits{std::chrono::milliseconds(1000), 2048, 64U << 10});
  }

  // Asks for the large answer and waits until the server holds it back.
  std::unique_ptr<RawConnection> AskAndWaitForHold() {
    auto client = std::make_unique<RawConnection>(port_, kWideBuffer);
    EXPECT_TRUE(client->Send(WithToken("/big.bin")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the lower bound first: until 64 KiB lie unread, the server has had no cause to
    // hold anything back.
    while (client->Waiting() < (64U << 10) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Gives a server that does not hold back the time to send more. Without the pause, the upper
    // bound could be met just because the bytes had not arrived yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // These are EXPECT checks because ASSERT returns without a value and cannot stand in a
    // function that returns a client.
    EXPECT_GE(client->Waiting(), 64U << 10);
    EXPECT_LE(client->Waiting(), kMostWaiting);
    return client;
  }
};

TEST_F(HeldAnswerTest, StalledReadersAreCutOffAndSteadyOnesGetTheAnswerWhole) {
  struct Case {
    std::size_t perStep;
    int stepMs;
    bool whole;
  };
  // Each reader starts from an answer already held, so the two steady ones also show that sending
  // resumes once they read. The single bytes of the first are too slow to count as reading.
  for (const Case& reader : {Case{1, 20, false}, Case{64U << 10, 5, true}, Case{1U << 20, 1, true}}) {
    const auto client = AskAndWaitForHold();
    const auto taken = client->ReadSlowlyUntilClosed(reader.perStep, std::chrono::milliseconds(reader.stepMs),
                                                     std::chrono::seconds(30));
    ASSERT_TRUE(taken) << "still open, " << reader.perStep << " bytes a step";
    EXPECT_EQ(*taken > kAnswerSize, reader.whole) << reader.perStep << " bytes a step";
  }
}

TEST_F(HeldAnswerTest, ClientsLeavingAndTheServerStoppingEndHeldAnswers) {
  std::vector<std::unique_ptr<RawConnection>> clients;
  // Each client is in the held state before the next is opened, so all four are held together.
  for (int i = 0; i < 4; ++i) clients.push_back(AskAndWaitForHold());
  // One goes away while held; the server goes on serving.
  clients.pop_back();
  const auto reply = SendRaw(port_, WithToken("/big.bin"), std::chrono::seconds(20));
  ASSERT_TRUE(reply);
  // The full size shows that neither the client that left nor the three still held cost a new
  // client any of its answer.
  EXPECT_EQ(reply->body.size(), kAnswerSize);

  const auto started = std::chrono::steady_clock::now();
  // Called with three answers still held. Their clients read nothing, so a stop that waited for
  // those answers to finish would not return in time.
  server_.Deactivate();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  for (const auto& client : clients) EXPECT_TRUE(client->ClosedWithin(std::chrono::seconds(10)));
}

// This process's resident memory in bytes; 0 when unread.
std::size_t Resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:    2048 kB". Cutting six characters removes the label, stoull
    // skips the blanks and stops before the unit, and 2048 times 1024 gives 2097152 bytes.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Each large answer under way holds a block of its own; once their clients
// have gone, the memory goes back to the system (it stayed with the
// allocator's arenas before: some 250 MB for this crowd).
TEST(HostileClients, MemoryGoesBackAfterACrowdOfSlowReadersLeaves) {
#ifdef QUORVANE_SANITIZE
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  constexpr int kCrowd = 1000;
  constexpr std::size_t kMargin = 64U << 20;
  AllowDescriptors(2 * kCrowd + 512);
  auto container = std::make_unique<MemoryContainer>();
  container->AddFile("/big.bin", std::string(5U << 20, 'b'));
  LocalHttpServer server{std::string(kToken)};
  server.SetWebContainer(std::move(container));
  // None of the crowd is cut off for reading nothing while the test looks.
  const int port = server.Activate(0, ServerLimits{std::chrono::minutes(2)});
  // One full answer is served before the first measurement, so that memory the server takes once
  // for its first large answer counts as part of the baseline.
  const auto whole = SendRaw(port, WithToken("/big.bin"), std::chrono::seconds(30));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body.size(), 5U << 20);
  const std::size_t before = Resident();
  ASSERT_GT(before, 0U);
  {
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
      crowd.push_back(std::make_unique<RawConnection>(port, 4096));
      ASSERT_TRUE(crowd.back()->Send(WithToken("/big.bin"))) << "reader " << i;
    }
    // Every answer under way holds its block from the start, sent or not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Proves first that there is something to give back: the process must grow by more than 128
    // MiB, about 134 kB for each of the 1000 readers. Without this the later check would pass even
    // if the crowd had taken nothing.
    while (Resident() <= before + 2 * kMargin && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(Resident(), before + 2 * kMargin) << "the crowd never took the memory the test looks for";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The crowd was closed at the end of the block above, but the server notices that and frees the
  // memory in its own time, so this looks every 100 ms for up to 20 seconds.
  while (Resident() > before + kMargin && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(Resident(), before + kMargin) << "before the crowd " << (before >> 20) << " MB";
  // The memory must not have been won at the price of service: a large answer still has to come
  // out whole.
  const auto again = SendRaw(port, WithToken("/big.bin"), std::chrono::seconds(30));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 5U << 20);
}

TEST_F(HostileRequestTest, DeactivateEndsWhateverClientsDo) {
  const auto idle = OpenIdle(port_, 200, {});
  const auto halfHeaders = OpenIdle(port_, 100, "GET /index.html HTTP/1.1\r\nX-Slow: ");
  // On the heap, but alive until the test ends, so its thread is still sending while the server
  // stops.
  auto tricklers = std::make_unique<Trickler>(port_);
  const auto started = std::chrono::steady_clock::now();
  // No client is closed beforehand, so the stop cannot lean on any of them going away by itself.
  server_.Deactivate();
  // The goal is 2 s; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(server_.Active());
}

}  // namespace
}  // namespace webhost
