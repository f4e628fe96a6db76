#include "webhost/request_checks.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/text.h"
#include "webhost/http_workers.h"
#include "webhost/request_path.h"

namespace webhost {
namespace {

constexpr const char* kTokenHeader = "X-App-Token";
constexpr std::size_t kLongestTarget = 8192;
constexpr std::pair<const char*, const char*> kAnswerHeaders[] = {
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

WebResponse BadRequest() { return TextAnswer(400, "text/plain", "400 Bad Request"); }
// A Host that is not this server's: a page whose own name was made to point
// at 127.0.0.1 would otherwise read the answers.
WebResponse Misdirected() { return TextAnswer(421, "text/plain", "421 Misdirected Request"); }
// Seconds a client turned away at the cap is asked to wait.
constexpr const char* kRetryAfter = "1";


bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }


// True when the target seen whole held no control byte: its first NUL is the
// one before the version. Called once a request, at its first answer.
bool TargetClean(ConnectionWatch::Watched* watched, const char* version) {
  if (watched == nullptr) return false;
  const char* const end = std::exchange(watched->targetEnd, nullptr);
  return end != nullptr && !watched->targetControl && version == end + 1;
}

void ReleaseBody(void* body) { const std::unique_ptr<SharedBytes> owned(static_cast<SharedBytes*>(body)); }

// The bytes are the container's shared copy: sent as they are, released
// with the answer.
MHD_Response* CopiedResponse(SharedBytes bytes) {
  auto body = std::make_unique<SharedBytes>(std::move(bytes));
  const std::string_view view = *body ? std::string_view(**body) : std::string_view("");
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      view.size(), const_cast<char*>(view.data()), &ReleaseBody, body.get());
  if (response != nullptr) body.release();
  return response;
}


MHD_Result Send(MHD_Connection* connection, WebResponse answer, SendGate* gate = nullptr, bool thenClose = false) {
  MHD_Response* response = gate == nullptr ? nullptr : GatedResponse(*gate, connection, answer.Content);
  if (response == nullptr) response = CopiedResponse(std::move(answer.Content));
  if (response == nullptr) return MHD_NO;
  if (!answer.ContentType.empty()) {
    std::string type = std::move(answer.ContentType);
    if (!answer.CharSet.empty()) type += "; charset=" + answer.CharSet;
    MHD_add_response_header(response, "Content-Type", type.c_str());
  }
  // No other origin may embed, sniff or keep what the server answers.
  for (const auto& [name, value] : kAnswerHeaders) MHD_add_response_header(response, name, value);
  if (thenClose) MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.ResponseNo), response);
  MHD_destroy_response(response);
  return queued;
}

// Every slot is taken by a connection not past its header time: the client
// learns it at once, and when to come back.
MHD_Result TurnAway(MHD_Connection* connection) {
  MHD_Response* response = CopiedResponse(Unavailable().Content);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
  MHD_add_response_header(response, "Retry-After", kRetryAfter);
  for (const auto& [name, value] : kAnswerHeaders) MHD_add_response_header(response, name, value);
  MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_SERVICE_UNAVAILABLE, response);
  MHD_destroy_response(response);
  return queued;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The lines of one header field: how many, and whether their values differ.
// A value is read without the blanks around it.
struct FieldLines {
  const char* const name;
  std::string_view first{};
  unsigned count = 0;
  bool differ = false;

  void Take(const char* key, std::string_view value) {
    if (strcasecmp(key, name) != 0) return;
    if (count++ == 0) {
      first = value;
    } else if (first != value) {
      differ = true;
    }
  }
};

// Whether every header value came without a control byte but the tab. The
// library gives a value up to its first NUL, and writes NULs in place over
// each line's end (CR LF, or a bare LF) in the header it read whole: from
// one value's end to the next field's name, anything but one or two NULs is
// the rest of a value cut at a NUL. The last value is followed by its line's
// end and the empty line, two NULs at least; what comes after those cannot
// be told from the header's end. Nor can a NUL right before a bare LF: both
// pass. A browser sends no NUL in a header; the check is for other clients.
// A value folded onto a further line is moved by the library, so it is
// refused too, as a server may.
class ValueBytes {
 public:
  void Take(const char* key, const char* value) {
    if (value == nullptr || (valueEnd_ != nullptr && !LineEndsBefore(key))) {
      clean_ = false;
      return;
    }
    const std::size_t length = std::strlen(value);
    if (std::any_of(value, value + length, [](char c) { return c != '\t' && IsControl(c); })) clean_ = false;
    valueEnd_ = value + length;
  }
  bool Clean() const { return clean_ && (valueEnd_ == nullptr || (valueEnd_[0] == '\0' && valueEnd_[1] == '\0')); }

 private:
  bool LineEndsBefore(const char* key) const {
    const std::uintptr_t gap = reinterpret_cast<std::uintptr_t>(key) - reinterpret_cast<std::uintptr_t>(valueEnd_);
    return gap >= 1 && gap <= 2 && std::all_of(valueEnd_, key, [](char c) { return c == '\0'; });
  }

  const char* valueEnd_ = nullptr;  // where the last value taken ends
  bool clean_ = true;
};

// The fields that decide where the request ends and which server it is for,
// and whether the values are whole.
struct FramingLines {
  FieldLines length{"Content-Length"};
  FieldLines host{"Host"};
  ValueBytes values;
};

MHD_Result TakeFramingLine(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& lines = *static_cast<FramingLines*>(cls);
  lines.values.Take(key, value);
  const std::string_view trimmed = platform::TrimView(value == nullptr ? "" : value);
  lines.length.Take(key, trimmed);
  lines.host.Take(key, trimmed);
  return MHD_YES;
}

FramingLines FramingOf(MHD_Connection* connection) {
  FramingLines lines;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &TakeFramingLine, &lines);
  return lines;
}

// Two Content-Length fields that disagree leave the body's end unknown; a
// server taking either could read the rest as another request. HTTP/1.1
// asks for exactly one Host.
bool Malformed(const FramingLines& lines, std::string_view version) {
  return !lines.values.Clean() || lines.length.differ || lines.host.count > 1 ||
         (lines.host.count == 0 && version != "HTTP/1.0");
}

bool DeclaresBody(MHD_Connection* connection) {
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  return (length != nullptr && std::string_view(length) != "0") ||
         MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr;
}

std::string_view TokenOf(MHD_Connection* connection) {
  const char* token = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kTokenHeader);
  return platform::TrimView(token == nullptr ? "" : token);
}

// Where a request stands between the library's calls; only their addresses
// matter.
char waitingForEnd = 0;
char answered = 0;

// Only the server's own address names it: a name could be made to point at
// 127.0.0.1 by whoever serves it.
bool ForThisServer(const FieldLines& host, std::string_view ownHost) {
  if (host.count == 0) return true;
  const std::string_view named = host.first;
  return named == ownHost || named == LocalHttpServer::kHost;
}

}  // namespace

WebResponse TextAnswer(int status, std::string_view contentType, std::string body) {
  return WebResponse{status, std::string(contentType),
                     contentType.empty() ? std::string() : std::string("utf-8"),
                     std::make_shared<const std::string>(std::move(body))};
}

WebResponse Forbidden() { return TextAnswer(403, {}, "Forbidden"); }
WebResponse NotFound() { return TextAnswer(404, "text/plain", "404 Not Found"); }
WebResponse Unavailable() {
  return TextAnswer(503, "text/plain", "503 Service Unavailable");
}

size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

void* SeeTarget(void*, const char* uri, MHD_Connection* connection) {
  if (ConnectionWatch::Watched* watched = WatchedOf(connection)) {
    const std::size_t length = std::strlen(uri);
    watched->targetEnd = uri + length;
    watched->targetControl = std::any_of(uri, uri + length, IsControl);
  }
  return nullptr;
}

MHD_Result AnswerRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char*, size_t* uploadSize, void** requestContext) {
  auto& [server, watch, gate, ownHost] = *static_cast<Serving*>(cls);
  if (*requestContext == &answered) {
    *uploadSize = 0;
    return MHD_YES;
  }
  const bool first = *requestContext == nullptr;
  *requestContext = &answered;
  if (first) {
    ConnectionWatch::Watched* watched = WatchedOf(connection);
    if (watched != nullptr) watch.Answering(*watched);
    if (watched != nullptr && watched->turnedAway) return TurnAway(connection);
    const FramingLines framing = FramingOf(connection);
    if (!TargetClean(watched, version) || Malformed(framing, version)) {
      return Send(connection, BadRequest(), nullptr, true);
    }
    if (!ForThisServer(framing.host, ownHost)) return Send(connection, Misdirected(), nullptr, true);
    if (!IsGetOrHead(method)) return Send(connection, WebResponse{404, {}, {}, nullptr});
    if (std::strlen(url) > kLongestTarget) return Send(connection, WebResponse{414, {}, {}, nullptr});
    if (server.AcceptsToken(TokenOf(connection)) && !DeclaresBody(connection)) {
      *requestContext = &waitingForEnd;
      return MHD_YES;
    }
  }
  const AnsweringMark answering;
  return Send(connection, server.IdHTTPServer1CommandGet(DecodeRequestPath(url), TokenOf(connection)), &gate);
}

}  // namespace webhost
