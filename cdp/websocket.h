// A client WebSocket (RFC 6455) over one TCP socket, shaped like the
// receive-into-a-buffer calls the DevTools transport was written against.
//
// Threads: one thread may send while another receives. Every write (data,
// pong, close) takes one mutex; only the receiving thread reads the socket.
// Shutdown, Abort and Close may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cdp {

// What one Receive delivered.
enum class WsBufferType {
  kBinaryMessage = 0,   // the last bytes of a binary message
  kBinaryFragment = 1,  // bytes of a binary message; more follow
  kUtf8Message = 2,     // the last bytes of a text message
  kUtf8Fragment = 3,    // bytes of a text message; more follow
  kClose = 4,           // the peer's close frame; no bytes
};

// How WaitReadable ended.
enum class WsWaitResult {
  kReadable,  // a Receive has bytes, the end or a failure to report
  kWoken,     // the other descriptor became readable first
  kTimedOut,
};

// The step at which Connect gave up.
enum class WsConnectFailure {
  kNone,
  kSocket,     // no socket could be made
  kResolve,    // the host name does not resolve
  kHandshake,  // no TCP connection, or the upgrade request or its answer failed
  kUpgrade,    // the answer is not a valid upgrade (status, headers, accept value)
};

class WebSocket {
 public:
  // Receives are read from the socket in blocks of this size.
  static constexpr std::size_t kReadBlock = 64 * 1024;
  // Errors of Receive and Send beside the socket's own errno values.
  static constexpr int kProtocolError = 0x7F01;    // the peer broke the framing rules
  static constexpr int kConnectionEnded = 0x7F02;  // the socket ended without a close frame
  static constexpr int kClosed = 0x7F03;           // the close handshake has begun
  static constexpr int kTooLarge = 0x7F04;         // the receiver refused a message's size
  // Not a failure: the peer stopped in the middle of a frame until the
  // receive's time was up. The next Receive goes on where this one stopped.
  static constexpr int kStalled = 0x7F05;

  using Clock = std::chrono::steady_clock;

  // Connects to host:port and upgrades GET `path`. Sends no Origin header. On
  // failure returns null, sets `failure` and leaves nothing open.
  static std::unique_ptr<WebSocket> Connect(const std::string& host, std::uint16_t port,
                                            const std::string& path, WsConnectFailure& failure);

  // Takes over a connected socket whose upgrade is done (tests and fuzzing
  // feed frames through it).
  static std::unique_ptr<WebSocket> FromUpgradedSocket(int fd);

  ~WebSocket();  // closes the socket
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Sends `text` as one whole text message. 0, or an error.
  int SendText(std::string_view text);

  // Blocks until message bytes, a close frame or an error arrive; fills at
  // most `size` bytes of `buffer`. Pings are answered and pongs skipped on
  // the way. 0 with `bytesRead` and `type` set, or an error; after an error
  // or a close frame every later call fails.
  // Once a WaitReadable has set a timeout, a receive whose peer stalls gives
  // up at `giveUpAt` with kStalled, having taken no part of a frame header.
  int Receive(char* buffer, std::size_t size, std::size_t& bytesRead, WsBufferType& type,
              Clock::time_point giveUpAt = Clock::time_point::max());

  // The text of a message a stalled receive had begun, kept for the receive
  // that goes on with it. Receiving thread only.
  std::string& PartialText() { return partialText_; }

  // Receiving thread only: waits without bound until Receive has something
  // to start on, or `wakeFd` becomes readable. Bytes already read from the
  // socket count.
  WsWaitResult WaitReadableOrWoken(int wakeFd);
  // Receiving thread only: waits at most `timeoutMs` until Receive has
  // something to start on, in the read itself (the bound rounds up to the
  // kernel's timer tick). Bytes already read from the socket count.
  WsWaitResult WaitReadable(int timeoutMs);

  // Sends the close frame (once). 0, or an error.
  int Shutdown(std::uint16_t status);

  // Receiving thread only: every later Receive fails with `error`, and the
  // socket ends (what is left of a message cannot be skipped reliably).
  void StopReceiving(int error);
  // Ends the socket for both directions, so a blocked Receive returns.
  void Abort();

  // Shutdown with `status` (errors ignored), then Abort.
  void Close(std::uint16_t status);

 private:
  explicit WebSocket(int fd);

  struct FrameHeader {
    bool fin = false;
    int opcode = 0;
    std::uint64_t length = 0;
  };

  int SendFrame(int opcode, std::string_view payload);
  int WriteAll(const char* data, std::size_t size);
  int Fill(Clock::time_point giveUpAt = Clock::time_point::max());
  void MoveToFront();
  int Buffer(std::size_t size, Clock::time_point giveUpAt);
  int ReadHeader(FrameHeader& header, Clock::time_point giveUpAt);
  int HandleControl(const FrameHeader& header, bool& closed);
  int Fail(int error);
  bool Handshake(const std::string& host, std::uint16_t port, const std::string& path,
                 WsConnectFailure& failure);

  const int fd_;

  std::mutex sendMutex_;
  bool closeSent_ = false;  // guarded by sendMutex_

  // Receiving side, touched by the receiving thread only.
  std::vector<char> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  std::uint64_t frameLeft_ = 0;
  bool frameFin_ = false;
  bool inMessage_ = false;
  bool messageIsText_ = false;
  int failed_ = 0;
  std::string partialText_;
  int receiveTimeoutMs_ = 0;  // the socket's receive timeout that WaitReadable set; 0: none
};

}  // namespace cdp
