#include "cdp/websocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace cdp {
namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxHandshakeAnswer = 16 * 1024;
constexpr int kHandshakeTimeoutSeconds = 30;

std::string Base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  return out;
}

std::string AcceptValue(const std::string& key) {
  const std::string input = key + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  return Base64(digest, length);
}

void RandomBytes(unsigned char* out, int size) {
  if (RAND_bytes(out, size) != 1) {
    // The pool is never empty on Linux; keep the frame valid regardless.
    std::memset(out, 0x5A, static_cast<std::size_t>(size));
  }
}

void SetTimeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Opens a TCP connection to one of the host's addresses; -1 with `failure` set.
int OpenTcp(const std::string& host, std::uint16_t port, WsConnectFailure& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    failure = WsConnectFailure::kResolve;
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  failure = WsConnectFailure::kHandshake;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = WsConnectFailure::kSocket;
      continue;
    }
    SetTimeouts(fd, kHandshakeTimeoutSeconds);
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    failure = WsConnectFailure::kHandshake;
    ::close(fd);
  }
  return -1;
}

// The value of the first header line named `name`, a view into `headers`.
std::string_view HeaderValue(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        platform::EqualsIgnoreAsciiCase(platform::TrimView(line.substr(0, colon)), name)) {
      return platform::TrimView(line.substr(colon + 1));
    }
    if (end == std::string_view::npos) break;
    headers.remove_prefix(end + 2);
  }
  return {};
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (platform::EqualsIgnoreAsciiCase(platform::TrimView(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool IsUpgradeAnswer(std::string_view answer, const std::string& key) {
  const std::size_t lineEnd = answer.find("\r\n");
  const std::string_view status = answer.substr(0, lineEnd);
  // "HTTP/1.1 101 Switching Protocols"
  const std::size_t blank = status.find(' ');
  if (status.substr(0, 5) != "HTTP/" || blank == std::string_view::npos ||
      status.substr(blank + 1, 3) != "101" ||
      (status.size() > blank + 4 && status[blank + 4] != ' ')) {
    return false;
  }
  const std::string_view headers = answer.substr(lineEnd + 2);
  return platform::EqualsIgnoreAsciiCase(HeaderValue(headers, "Upgrade"), "websocket") &&
         HasToken(HeaderValue(headers, "Connection"), "upgrade") &&
         HeaderValue(headers, "Sec-WebSocket-Accept") == AcceptValue(key);
}

}  // namespace

WebSocket::WebSocket(int fd) : fd_(fd), in_(kReadBlock) {}

std::unique_ptr<WebSocket> WebSocket::FromUpgradedSocket(int fd) {
  return std::unique_ptr<WebSocket>(new WebSocket(fd));
}

WebSocket::~WebSocket() { ::close(fd_); }

std::unique_ptr<WebSocket> WebSocket::Connect(const std::string& host, std::uint16_t port,
                                              const std::string& path, WsConnectFailure& failure) {
  failure = WsConnectFailure::kNone;
  const int fd = OpenTcp(host, port, failure);
  if (fd < 0) return nullptr;
  std::unique_ptr<WebSocket> socket(new WebSocket(fd));
  if (!socket->Handshake(host, port, path, failure)) return nullptr;  // the destructor closes fd
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeouts(fd, 0);  // a connection waits for the browser as long as it lives
  return socket;
}

bool WebSocket::Handshake(const std::string& host, std::uint16_t port, const std::string& path,
                          WsConnectFailure& failure) {
  unsigned char nonce[16];
  RandomBytes(nonce, sizeof nonce);
  const std::string key = Base64(nonce, sizeof nonce);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: CdpClient/1.0\r\n\r\n";
  failure = WsConnectFailure::kHandshake;
  if (WriteAll(request.data(), request.size()) != 0) return false;
  std::size_t end;
  for (;;) {
    const std::string_view received(in_.data(), inEnd_);
    end = received.find("\r\n\r\n");
    if (end != std::string_view::npos) break;
    if (inEnd_ >= kMaxHandshakeAnswer || Fill() != 0) return false;
  }
  if (!IsUpgradeAnswer(std::string_view(in_.data(), end + 2), key)) {
    failure = WsConnectFailure::kUpgrade;
    return false;
  }
  inBegin_ = end + 4;  // anything after the answer is the first frames
  failure = WsConnectFailure::kNone;
  return true;
}

int WebSocket::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return 0;
}

int WebSocket::SendFrame(int opcode, std::string_view payload) {
  unsigned char header[14];
  std::size_t headerSize = 2;
  header[0] = static_cast<unsigned char>(0x80 | opcode);
  const std::uint64_t length = payload.size();
  if (length < 126) {
    header[1] = static_cast<unsigned char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    header[1] = 0x80 | 126;
    header[2] = static_cast<unsigned char>(length >> 8);
    header[3] = static_cast<unsigned char>(length);
    headerSize = 4;
  } else {
    header[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    headerSize = 10;
  }
  unsigned char* mask = header + headerSize;
  RandomBytes(mask, 4);
  headerSize += 4;

  std::string frame;
  frame.resize(headerSize + payload.size());
  std::memcpy(frame.data(), header, headerSize);
  char* out = frame.data() + headerSize;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out[i] = static_cast<char>(payload[i] ^ static_cast<char>(mask[i & 3]));
  }

  std::lock_guard lock(sendMutex_);
  if (closeSent_) return kClosed;
  if (opcode == kOpClose) closeSent_ = true;
  return WriteAll(frame.data(), frame.size());
}

int WebSocket::SendText(std::string_view text) { return SendFrame(kOpText, text); }

int WebSocket::Shutdown(std::uint16_t status) {
  const char payload[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
  return SendFrame(kOpClose, std::string_view(payload, 2));
}

void WebSocket::Abort() { ::shutdown(fd_, SHUT_RDWR); }

void WebSocket::StopReceiving(int error) {
  Fail(error);
  Abort();
}

void WebSocket::Close(std::uint16_t status) {
  Shutdown(status);
  Abort();
}

WsWaitResult WebSocket::WaitReadableOrWoken(int wakeFd) {
  if (failed_ != 0 || inBegin_ < inEnd_) return WsWaitResult::kReadable;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    // Anything but an interruption is left for the receive to report.
    if (errno != EINTR) return WsWaitResult::kReadable;
  }
  return fds[1].revents != 0 ? WsWaitResult::kWoken : WsWaitResult::kReadable;
}

// A wait for a reply is one read, not a poll and then a read: the read wakes
// on the first bytes and takes them at once. The timeout stays on the socket
// for the next such wait; any other read outlasts it (see Fill).
WsWaitResult WebSocket::WaitReadable(int timeoutMs) {
  if (failed_ != 0 || inBegin_ < inEnd_) return WsWaitResult::kReadable;
  if (timeoutMs > 0 && timeoutMs != receiveTimeoutMs_) {
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      Fail(errno);
      return WsWaitResult::kReadable;
    }
    receiveTimeoutMs_ = timeoutMs;
  }
  inBegin_ = inEnd_ = 0;
  for (;;) {
    const ssize_t got = ::recv(fd_, in_.data(), in_.size(), timeoutMs <= 0 ? MSG_DONTWAIT : 0);
    if (got > 0) {
      inEnd_ = static_cast<std::size_t>(got);
      return WsWaitResult::kReadable;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WsWaitResult::kTimedOut;
    // The end or a failure: the next Receive reports it, as its own read would.
    Fail(got == 0 ? kConnectionEnded : errno);
    return WsWaitResult::kReadable;
  }
}

int WebSocket::Fill(Clock::time_point giveUpAt) {
  // Read into the whole buffer when it is empty, and make room when it is full.
  if (inBegin_ == inEnd_ || inEnd_ == in_.size()) MoveToFront();
  for (;;) {
    const ssize_t got = ::recv(fd_, in_.data() + inEnd_, in_.size() - inEnd_, 0);
    if (got > 0) {
      inEnd_ += static_cast<std::size_t>(got);
      return 0;
    }
    if (got == 0) return kConnectionEnded;
    // A wait's receive timeout fails no message; before any wait, a timeout
    // is the handshake's own and does fail it.
    const bool waitTimeout = receiveTimeoutMs_ > 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (errno != EINTR && !waitTimeout) return errno;
    if (waitTimeout && Clock::now() >= giveUpAt) return kStalled;
  }
}

void WebSocket::MoveToFront() {
  std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
  inEnd_ -= inBegin_;
  inBegin_ = 0;
}

// Until `size` bytes are buffered, none of them taken.
int WebSocket::Buffer(std::size_t size, Clock::time_point giveUpAt) {
  if (in_.size() - inBegin_ < size) MoveToFront();
  while (inEnd_ - inBegin_ < size) {
    if (const int error = Fill(giveUpAt)) return error;
  }
  return 0;
}

// Takes a frame's header, and buffers a control frame's payload with it, only
// once all of it is here: a receive that stalls leaves the frame untouched.
int WebSocket::ReadHeader(FrameHeader& header, Clock::time_point giveUpAt) {
  if (const int error = Buffer(2, giveUpAt)) return error;
  const auto* head = reinterpret_cast<const unsigned char*>(in_.data() + inBegin_);
  header.fin = (head[0] & 0x80) != 0;
  header.opcode = head[0] & 0x0F;
  // No extension was negotiated, and a server never masks.
  if ((head[0] & 0x70) != 0 || (head[1] & 0x80) != 0) return kProtocolError;
  header.length = head[1] & 0x7F;
  std::size_t headerSize = 2;
  if (header.length >= 126) {
    const std::size_t bytes = header.length == 126 ? 2 : 8;
    headerSize += bytes;
    if (const int error = Buffer(headerSize, giveUpAt)) return error;
    const auto* extended = reinterpret_cast<const unsigned char*>(in_.data() + inBegin_ + 2);
    header.length = 0;
    for (std::size_t i = 0; i < bytes; ++i) header.length = (header.length << 8) | extended[i];
    if (header.length >> 63) return kProtocolError;
  }
  if (header.opcode >= 0x8 && header.length <= 125) {
    if (const int error = Buffer(headerSize + static_cast<std::size_t>(header.length), giveUpAt)) return error;
  }
  inBegin_ += headerSize;
  return 0;
}

int WebSocket::HandleControl(const FrameHeader& header, bool& closed) {
  if (!header.fin || header.length > 125 ||
      (header.opcode != kOpClose && header.opcode != kOpPing && header.opcode != kOpPong)) {
    return kProtocolError;
  }
  // ReadHeader buffered the payload with the header.
  const auto size = static_cast<std::size_t>(header.length);
  const std::string_view body(in_.data() + inBegin_, size);
  inBegin_ += size;
  // A failed answer fails no receive: what the peer sent before it went away
  // is still to be read, and the next read reports the end.
  if (header.opcode == kOpPing) SendFrame(kOpPong, body);
  if (header.opcode == kOpClose) {
    closed = true;
    // Echo the peer's status; a close without one is answered with a plain close.
    SendFrame(kOpClose, body.substr(0, std::min<std::size_t>(size, 2)));
    // Both close frames are out: nothing more is sent, and the server may
    // wait for our end of the stream before it lets go of the connection.
    std::lock_guard lock(sendMutex_);
    ::shutdown(fd_, SHUT_WR);
  }
  return 0;
}

int WebSocket::Fail(int error) {
  failed_ = error;
  return error;
}

int WebSocket::Receive(char* buffer, std::size_t size, std::size_t& bytesRead, WsBufferType& type,
                       Clock::time_point giveUpAt) {
  bytesRead = 0;
  if (failed_ != 0) return failed_;
  while (frameLeft_ == 0) {
    FrameHeader header;
    if (const int error = ReadHeader(header, giveUpAt)) return error == kStalled ? error : Fail(error);
    if (header.opcode >= 0x8) {
      bool closed = false;
      if (const int error = HandleControl(header, closed)) return Fail(error);
      if (closed) {
        failed_ = kClosed;  // nothing more may be read
        type = WsBufferType::kClose;
        return 0;
      }
      continue;
    }
    if (header.opcode == kOpContinuation) {
      if (!inMessage_) return Fail(kProtocolError);
    } else if (header.opcode == kOpText || header.opcode == kOpBinary) {
      if (inMessage_) return Fail(kProtocolError);
      inMessage_ = true;
      messageIsText_ = header.opcode == kOpText;
    } else {
      return Fail(kProtocolError);
    }
    frameLeft_ = header.length;
    frameFin_ = header.fin;
    if (frameLeft_ == 0 && frameFin_) break;  // an empty last frame ends the message
  }

  if (frameLeft_ > 0 && size > 0) {
    if (inBegin_ == inEnd_) {
      if (const int error = Fill(giveUpAt)) return error == kStalled ? error : Fail(error);
    }
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({frameLeft_, size, inEnd_ - inBegin_}));
    std::memcpy(buffer, in_.data() + inBegin_, take);
    inBegin_ += take;
    frameLeft_ -= take;
    bytesRead = take;
  }
  const bool last = frameLeft_ == 0 && frameFin_;
  if (last) inMessage_ = false;
  if (messageIsText_) {
    type = last ? WsBufferType::kUtf8Message : WsBufferType::kUtf8Fragment;
  } else {
    type = last ? WsBufferType::kBinaryMessage : WsBufferType::kBinaryFragment;
  }
  return 0;
}

}  // namespace cdp
