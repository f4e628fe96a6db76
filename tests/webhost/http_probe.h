// A raw-socket HTTP/1.1 client for the server's tests: sends exactly the bytes
// given, so tests control every byte of a request, hostile ones included.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace webhost::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Connects to 127.0.0.1:port, sends the request and reads one reply (its
// body by Content-Length, else until the server closes). Nothing when the
// connection fails, is closed without a reply, or the time runs out.
std::optional<HttpReply> SendRaw(int port, std::string_view request,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A GET with "Connection: close" and, when given, the token header.
std::string GetRequest(std::string_view target, std::optional<std::string_view> token,
                       std::string_view extraHeaders = {});

// The bytes that wait unread in a socket's receive queue; 0 when it cannot tell.
std::size_t UnreadIn(int socket);

// A connected socket, closed on destruction; for clients that take their time.
class RawConnection {
 public:
  // receiveBuffer: the socket's receive buffer in bytes, 0 for the system's.
  explicit RawConnection(int port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool Connected() const { return fd_ >= 0; }
  // The bytes the server sent that wait unread in the socket.
  std::size_t Waiting() const;
  // False once the server has closed or stopped reading for 5 s.
  bool Send(std::string_view bytes);
  // True while the server has neither closed nor reset the connection; reads
  // nothing.
  bool Open() const;
  // Waits until the server closes the connection; what it sent is dropped.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  std::optional<HttpReply> ReadReply(std::chrono::milliseconds timeout, bool headRequest = false);
  // Takes at most `perStep` bytes every `step` until the server closes the
  // connection: the bytes taken, or nothing when it is still open at timeout.
  std::optional<std::size_t> ReadSlowlyUntilClosed(std::size_t perStep, std::chrono::milliseconds step,
                                                   std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace webhost::testing
