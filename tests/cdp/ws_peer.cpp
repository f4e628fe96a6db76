#include "tests/cdp/ws_peer.h"

#include <exception>

namespace cdp_test {

Peer::Peer(RawScript script)
    : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  thread_ = std::thread([this, script = std::move(script)] {
    try {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      accepted_ = true;
      script(socket);
    } catch (const std::exception& e) {
      error_ = e.what();
      if (error_.empty()) error_ = "error";
    }
  });
}

Peer::RawScript Peer::Upgraded(WsScript script, HttpRequest* request) {
  return [script = std::move(script), request](tcp::socket& socket) {
    WsStream ws(std::move(socket));
    boost::beast::flat_buffer buffer;
    HttpRequest received;
    boost::beast::http::read(ws.next_layer(), buffer, received);
    if (request != nullptr) *request = received;
    ws.accept(received);
    script(ws);
  };
}

Peer::~Peer() { Finish(); }

std::string Peer::Url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
}

std::string Peer::Finish() {
  if (thread_.joinable()) {
    if (!accepted_) {
      // Nobody connected (a failed test): let the accept return.
      boost::asio::io_context io;
      tcp::socket poke(io);
      boost::system::error_code ignored;
      poke.connect(acceptor_.local_endpoint(), ignored);
      poke.close(ignored);
    }
    thread_.join();
  }
  return error_;
}

std::string ReadText(WsStream& ws) {
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  return boost::beast::buffers_to_string(buffer.data());
}

void Write(WsStream& ws, const std::string& text) { ws.write(boost::asio::buffer(text)); }

std::string SampleText(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  const std::string_view pieces[] = {"a", "\xE3\x81\x82", "z", "\xE6\xBC\xA2", "0"};
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    const std::string_view piece = pieces[i % 5];
    text += text.size() + piece.size() <= bytes ? piece : std::string_view("x");
  }
  return text;
}

}  // namespace cdp_test
