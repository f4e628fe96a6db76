/*
 * Tests what ClientBacklog reports, from the server's end of a TCP connection, about bytes the
 * client has not read. Loopback supplies a real connection whose two ends the test holds in one
 * thread. The first test sends and reads set amounts, compares the count with the difference, then
 * closes the client and expects no count. The second passes descriptors that Of() must turn down.
 */
#include "webhost/client_backlog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/webhost/http_probe.h"

namespace webhost {
namespace {

using platform::UniqueFd;
using testing::UnreadIn;

// A client connected to a listener on the loopback address, and the
// listener's side of the connection.
class Loopback {
 public:
  Loopback() {
    const UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port was left at 0, so the system picks one at bind, and getsockname() reads it back for
    // the client's connect.
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.Get(), 1) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection in the listener's queue, so connect() returns before
    // accept4() is called and one thread is enough. On any failure server_ stays at -1, which the
    // test checks.
    if (connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    server_ = accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Loopback() {
    CloseClient();
    if (server_ >= 0) close(server_);
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  int Client() const { return client_; }
  int Server() const { return server_; }
  void CloseClient() {
    if (client_ >= 0) close(client_);
    // Resetting the descriptor keeps the destructor from closing its number again, which may
    // belong to another file by then.
    client_ = -1;
  }

 private:
  int client_ = -1;
  int server_ = -1;
};

TEST(ClientBacklog, CountsWhatTheClientHasNotReadUntilItCloses) {
  struct Case {
    std::size_t sent;
    std::size_t read;
  };
  // The cases cover an idle connection, a single byte, nothing read, one byte left (30000 - 29999
  // = 1) and everything read.
  for (const Case& row : {Case{0, 0}, Case{1, 0}, Case{30000, 0}, Case{30000, 29999}, Case{30000, 30000}}) {
    Loopback connection;
    ASSERT_GE(connection.Server(), 0);
    const std::optional<ClientBacklog> backlog = ClientBacklog::Of(connection.Server());
    ASSERT_TRUE(backlog);
    const std::string bytes(row.sent, 'x');
    ASSERT_EQ(send(connection.Server(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(row.sent));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // send() can return before the bytes reach the client's socket, so wait for them to arrive;
    // the deadline keeps the test from hanging.
    while (UnreadIn(connection.Client()) < row.sent && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string taken(row.read, '\0');
    if (row.read > 0) {
      // Without MSG_WAITALL, recv() could return fewer bytes than asked for.
      ASSERT_EQ(recv(connection.Client(), taken.data(), taken.size(), MSG_WAITALL), static_cast<ssize_t>(row.read));
    }
    EXPECT_EQ(backlog->Unread(), row.sent - row.read) << row.sent << " sent, " << row.read << " read";

    connection.CloseClient();
    // Bytes still unread when the client closes must not be reported as a backlog.
    EXPECT_FALSE(backlog->Unread()) << row.sent << " sent, " << row.read << " read, client gone";
  }
}

TEST(ClientBacklog, NeedsAConnectedTcpSocket) {
  int pair[2];
  // This pair is connected but not TCP, while the socket below is TCP but not connected, so each
  // breaks just one condition.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd local(pair[0]);
  const UniqueFd other(pair[1]);
  const UniqueFd unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(ClientBacklog::Of(local.Get()));
  EXPECT_FALSE(ClientBacklog::Of(unconnected.Get()));
  EXPECT_FALSE(ClientBacklog::Of(-1));
}

}  // namespace
}  // namespace webhost
