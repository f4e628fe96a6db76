// The library's request handler: what a request must be before its token is
// looked at, and how every answer leaves. A request with a control byte in
// its target or in a header value (a tab aside), a value folded onto another
// line, or without exactly one Host in HTTP/1.1 (at most one in HTTP/1.0),
// gets 400; one whose Host, without the blanks around it, is not the
// server's own address gets 421; both then close. A request with the token
// and no body is answered once it is whole; any other at once, its body
// unread. Every answer carries the headers that keep other origins out.
#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "webhost/connection_watch.h"
#include "webhost/local_http_server.h"
#include "webhost/send_gate.h"

namespace webhost {

// What the handler is given: the server it asks, the watch and the gate of
// its connections, and the address and port bound.
struct Serving {
  LocalHttpServer& server;
  ConnectionWatch& watch;
  SendGate gate;
  const std::string ownHost;  // the address and port bound
};

// The library calls this once the header is in, before any body is read, and
// again when the request is whole. A refused request, or one that brings a
// body, is answered at the first call: the library then closes the
// connection without reading the body. Any other request is answered at the
// end, which keeps its connection open for the next. `cls` is the Serving.
MHD_Result AnswerRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char*, size_t* uploadSize, void** requestContext);

// The library's own decoding stops at the first NUL; the path is decoded
// here instead, whole.
size_t KeepEscapes(void*, MHD_Connection*, char* text);

// The library passes the target on cut at its first NUL and splits off the
// query in place; here it is still as it came, ended by the NUL the library
// wrote over the space before the version.
void* SeeTarget(void*, const char* uri, MHD_Connection* connection);

// The answers with a text of their own.
WebResponse TextAnswer(int status, std::string_view contentType, std::string body);
WebResponse Forbidden();
WebResponse NotFound();
WebResponse Unavailable();

}  // namespace webhost
