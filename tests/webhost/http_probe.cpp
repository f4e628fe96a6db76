/*
 * Speaks HTTP/1.1 over a blocking loopback socket, so that a test decides each byte of a request.
 * GetRequest builds the text, and SendRaw opens a RawConnection, sends the text and waits in
 * ReadReply, which hands the head to ParseHead. Bytes received past the end of one reply stay in
 * buffer_ for the next ReadReply on the same connection. ClosedWithin and ReadSlowlyUntilClosed
 * read straight from the socket and bypass that buffer.
 */
#include "tests/webhost/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/text.h"

namespace webhost::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Parses the status line and headers; the header block ends at CR LF CR LF.
std::optional<HttpReply> ParseHead(std::string_view head) {
  HttpReply reply;
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  const std::size_t space = statusLine.find(' ');
  // Three characters must follow the first space: in "HTTP/1.1 200" the space is at 8, so the line
  // needs at least 12.
  if (space == std::string_view::npos || statusLine.size() < space + 4) return std::nullopt;
  reply.status = std::stoi(std::string(statusLine.substr(space + 1, 3)));
  while (lineEnd != std::string_view::npos && lineEnd + 2 < head.size()) {
    const std::size_t begin = lineEnd + 2;
    lineEnd = head.find("\r\n", begin);
    const std::string_view line = head.substr(begin, lineEnd - begin);
    const std::size_t colon = line.find(':');
    // lineEnd has already moved on, so skipping a line without a colon still advances the loop.
    if (colon == std::string_view::npos) continue;
    // emplace keeps the first value when a header name comes twice.
    reply.headers.emplace(platform::AsciiLower(line.substr(0, colon)),
                          std::string(platform::TrimView(line.substr(colon + 1))));
  }
  return reply;
}

}  // namespace

RawConnection::RawConnection(int port, int receiveBuffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (fd_ >= 0 && receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Lets a send into a full buffer fail after 5 seconds, so a server that stops reading cannot
  // hang the test.
  const timeval sendTimeout{5, 0};
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::size_t UnreadIn(int socket) {
  int waiting = 0;
  return ioctl(socket, FIONREAD, &waiting) == 0 ? static_cast<std::size_t>(waiting) : 0;
}

std::size_t RawConnection::Waiting() const { return UnreadIn(fd_); }

bool RawConnection::Open() const {
  tcp_info info{};
  socklen_t length = sizeof(info);
  // The peer's close or reset moves the socket out of TCP_ESTABLISHED even while received bytes
  // still wait unread.
  return fd_ >= 0 && getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

bool RawConnection::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Worked out anew each round, so a server that keeps sending cannot stretch the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiter{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&waiter, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    // An orderly close (0) and an error such as a reset (-1) both count as closed.
    if (recv(fd_, chunk, sizeof(chunk), 0) <= 0) return true;
  }
}

std::optional<std::size_t> RawConnection::ReadSlowlyUntilClosed(std::size_t perStep, std::chrono::milliseconds step,
                                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t taken = 0;
  // At least 64 KiB even for a small perStep, since after the close the rest is drained in full
  // chunks without pauses.
  std::string chunk(std::max<std::size_t>(perStep, 65536), '\0');
  while (Clock::now() < deadline) {
    // The close is seen at once, before the bytes still waiting here.
    pollfd waiter{fd_, POLLIN | POLLRDHUP, 0};
    const bool closed = poll(&waiter, 1, 0) > 0 && (waiter.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    const ssize_t got = recv(fd_, chunk.data(), closed ? chunk.size() : perStep, MSG_DONTWAIT);
    // 0 comes only after the queued bytes have been read; an empty queue on an open connection
    // gives EAGAIN and the loop goes on.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return taken;
    if (got > 0) taken += static_cast<std::size_t>(got);
    if (!closed) std::this_thread::sleep_for(step);
  }
  return std::nullopt;
}

std::optional<HttpReply> RawConnection::ReadReply(std::chrono::milliseconds timeout,
                                                  bool headRequest) {
  const auto deadline = Clock::now() + timeout;
  std::optional<HttpReply> reply;
  std::size_t bodyStart = 0;
  std::optional<std::size_t> length;
  bool closed = false;
  while (true) {
    if (!reply) {
      // The buffer is searched before the socket is read, as an earlier call may have left a whole
      // reply in it.
      const std::size_t headEnd = buffer_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // The head keeps the CR LF of its last line, while the body starts after all four bytes of
        // the separator.
        reply = ParseHead(std::string_view(buffer_).substr(0, headEnd + 2));
        if (!reply) return std::nullopt;
        bodyStart = headEnd + 4;
        const std::string contentLength = reply->Header("content-length");
        // A HEAD reply may state a length but carries no body; waiting for one would run into the
        // timeout.
        if (headRequest) length = 0;
        else if (!contentLength.empty()) length = std::stoul(contentLength);
      }
    }
    if (reply && length && buffer_.size() - bodyStart >= *length) {
      reply->body = buffer_.substr(bodyStart, *length);
      buffer_.erase(0, bodyStart + *length);
      return reply;
    }
    if (closed) {
      // Without a stated length the close ends the body; with one, closing early means the reply
      // was cut short.
      if (!reply || length) return std::nullopt;
      reply->body = buffer_.substr(bodyStart);
      buffer_.clear();
      return reply;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiter{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&waiter, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0) return std::nullopt;
    // Only noted here: the next round decides what the buffered bytes amount to.
    if (got == 0) closed = true;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<HttpReply> SendRaw(int port, std::string_view request,
                                 std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  if (!connection.Connected()) return std::nullopt;
  // A server may answer and close before it has read everything sent.
  connection.Send(request);
  return connection.ReadReply(timeout, request.starts_with("HEAD "));
}

std::string GetRequest(std::string_view target, std::optional<std::string_view> token,
                       std::string_view extraHeaders) {
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) request += "X-App-Token: " + std::string(*token) + "\r\n";
  // Each extra header must bring its own CR LF, since the Connection line follows directly.
  request += extraHeaders;
  request += "Connection: close\r\n\r\n";
  return request;
}

}  // namespace webhost::testing
