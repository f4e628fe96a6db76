// A scripted stand-in for the browser, started by the launch in its place:
// it reads its port from --remote-debugging-port=, serves /json/version and
// answers the set-up's commands on one WebSocket as the scenario in
// QUORVANE_FAKE_SCENARIO says. Every command it receives is appended as one
// line to the file QUORVANE_FAKE_RECORD. QUORVANE_FAKE_DELAY_MS delays the
// listening socket; the scenario "never" never listens.
//
// Scenarios: "ready" (a page exists), "stray" (an event and a foreign reply
// before every reply), "phase2" (a page only after Target.createTarget),
// "phase3" (pages only through discovery), "nopage" (never a page),
// "attach-no-session", "attach-silent", "no-ws-url" ("{}" at /json/version),
// "foreign" (a child process listens and answers in its place, as when
// another program holds the port), "large-event" (after the binding is added,
// one console event whose text is QUORVANE_FAKE_EVENT_BYTES long, then a
// small one).
#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const std::string kScenario = Env("QUORVANE_FAKE_SCENARIO");

void Record(const std::string& line) {
  static std::mutex mutex;
  const std::string path = Env("QUORVANE_FAKE_RECORD");
  if (path.empty()) return;
  const std::lock_guard<std::mutex> lock(mutex);
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::string TargetList(const std::string& page) {
  return page.empty() ? R"({"targetInfos":[{"type":"browser","targetId":"B"}]})"
                      : R"({"targetInfos":[{"type":"browser","targetId":"B"},{"type":"page","targetId":")" + page +
                            R"(","url":"about:blank"}]})";
}

void ServeWebSocket(websocket::stream<tcp::socket>& ws) {
  bool created = false;
  ws.text(true);
  const auto send = [&](const std::string& text) { ws.write(boost::asio::buffer(text)); };
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    const std::string command = beast::buffers_to_string(buffer.data());
    Record(command);
    rapidjson::Document document;
    document.Parse(command.c_str());
    if (!document.IsObject() || !document.HasMember("id") || !document["id"].IsInt()) continue;
    const std::string id = std::to_string(document["id"].GetInt());
    const std::string method = document.HasMember("method") ? document["method"].GetString() : "";
    std::string result = "{}";
    if (kScenario == "stray") {
      send(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":1}}})");
      send(R"({"id":987654,"result":{}})");
    }
    if (method == "Browser.getVersion") {
      result = R"({"product":"Fake/1.0"})";
    } else if (method == "Target.getTargets") {
      if (kScenario == "phase2") {
        result = TargetList(created ? "P2" : "");
      } else {
        result = TargetList(kScenario == "phase3" || kScenario == "nopage" ? "" : "P1");
      }
    } else if (method == "Target.createTarget") {
      created = true;
      result = kScenario == "phase2" ? R"({"targetId":"P2"})" : R"({"targetId":"ignored"})";
    } else if (method == "Target.setDiscoverTargets" && kScenario == "phase3") {
      send(R"({"id":)" + id + R"(,"result":{}})");
      send(R"({"method":"Target.targetCreated","params":{"targetInfo":{"type":"iframe","targetId":"F"}}})");
      send(R"({"method":"Target.targetCreated","params":{"targetInfo":{"attached":false,"type":"page","targetId":"P3","url":""}}})");
      continue;
    } else if (method == "Target.attachToTarget") {
      if (kScenario == "attach-silent") continue;
      if (kScenario != "attach-no-session") result = R"({"sessionId":"S-1"})";
    }
    send(R"({"id":)" + id + R"(,"result":)" + result + "}");
    if (kScenario == "large-event" && method == "Runtime.addBinding") {
      const std::string head = R"({"method":"Runtime.consoleAPICalled","params":{"type":"log","args":[{"type":"string","value":")";
      const std::string tail = R"("}]},"sessionId":"S-1"})";
      const std::size_t bytes = std::strtoull(Env("QUORVANE_FAKE_EVENT_BYTES").c_str(), nullptr, 10);
      std::string event = head;
      event.append(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, 'x');
      event += tail;
      send(event);
      send(R"({"method":"Runtime.consoleAPICalled","params":{"type":"log","args":[{"type":"string","value":"after"}]},"sessionId":"S-1"})");
    }
  }
}

void Serve(tcp::socket socket, unsigned short port) {
  try {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    if (websocket::is_upgrade(request)) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(request);
      ServeWebSocket(ws);
      return;
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    if (request.target() == "/json/version") {
      response.body() = kScenario == "no-ws-url"
                            ? "{}"
                            : R"({"Browser":"Fake/1.0","webSocketDebuggerUrl":"ws://127.0.0.1:)" +
                                  std::to_string(port) + R"(/devtools/browser/fake"})";
    } else {
      response.result(http::status::not_found);
    }
    response.keep_alive(false);
    response.prepare_payload();
    http::write(socket, response);
  } catch (const std::exception&) {
    // The peer went away: nothing to do.
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  const std::string portSwitch = "--remote-debugging-port=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(portSwitch, 0) == 0) port = static_cast<unsigned short>(std::atoi(arg.c_str() + portSwitch.size()));
  }
  if (port == 0) return 2;
  // The child is in our process group, so it ends with us.
  if (kScenario == "never" || (kScenario == "foreign" && ::fork() > 0)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(Env("QUORVANE_FAKE_DELAY_MS").c_str())));
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  for (;;) {
    tcp::socket socket(context);
    acceptor.accept(socket);
    std::thread(Serve, std::move(socket), port).detach();
  }
}
