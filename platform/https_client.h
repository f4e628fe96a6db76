// A small blocking HTTP/1.1 client over libcurl, for the chat service and the
// other outside services. TLS is OpenSSL's, and the server certificate is
// always verified against the system's CA store. No Qt here.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct HttpResponse {
  long status = 0;     // 200, 401, ...
  std::string reason;  // the status line's reason phrase ("OK"); may be empty
  std::string body;    // the raw bytes of the body, whatever charset was declared

  bool IsSuccess() const { return status >= 200 && status < 300; }
  // "HTTP/1.1 401 Unauthorized": the text the error of a failed status carries.
  std::string StatusLine() const;
};

// No HTTP answer arrived: name resolution, connect, TLS handshake or
// certificate check failed, or a time-out ran out. what() is libcurl's text.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connect limit or the whole-request limit ran out.
class HttpTimeoutError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

// An answer came with a status outside 2xx; what() is the status line.
class HttpStatusError : public std::runtime_error {
 public:
  explicit HttpStatusError(HttpResponse response);
  const HttpResponse& Response() const { return response_; }

 private:
  HttpResponse response_;
};

// One client keeps its request headers between requests, so a caller may set
// them once and reuse them for the rest of the run. Not thread-safe: one
// thread uses one client at a time. Requests block the calling thread.
class HttpsClient {
 public:
  HttpsClient();
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sent with every request. An empty value leaves that header out.
  void SetUserAgent(std::string value) { userAgent_ = std::move(value); }
  void SetAccept(std::string value) { accept_ = std::move(value); }
  // Sent with POST bodies only.
  void SetContentType(std::string value) { contentType_ = std::move(value); }
  const std::string& UserAgent() const { return userAgent_; }
  const std::string& Accept() const { return accept_; }
  const std::string& ContentType() const { return contentType_; }

  // Further header lines, "Name: value", sent with every request in order.
  void ClearCustomHeaders() { customHeaders_.clear(); }
  void AddCustomHeader(std::string line) { customHeaders_.push_back(std::move(line)); }
  const std::vector<std::string>& CustomHeaders() const { return customHeaders_; }

  // A stalled service must not hold the caller for good: by default a
  // connection gets kConnectLimitMs and a whole request kRequestLimitMs, or
  // the milliseconds that QUORVANE_HTTP_CONNECT_TIMEOUT_MS and
  // QUORVANE_HTTP_TIMEOUT_MS give (tests shorten them so). 0: no limit.
  static constexpr long kConnectLimitMs = 15000;
  static constexpr long kRequestLimitMs = 180000;
  void SetConnectTimeoutMs(long ms) { connectTimeoutMs_ = ms; }
  void SetTimeoutMs(long ms) { timeoutMs_ = ms; }

  // Any status comes back as a response; only a missing answer throws
  // HttpTransportError (HttpTimeoutError when a limit ran out). Redirects
  // are not followed.
  HttpResponse Post(const std::string& url, std::string_view body);
  HttpResponse Get(const std::string& url);

  // As Post, but a status outside 2xx throws HttpStatusError.
  HttpResponse PostOrThrow(const std::string& url, std::string_view body);

 private:
  HttpResponse Perform(const std::string& url, const std::string_view* postBody);

  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string userAgent_ = "Mozilla/3.0 (compatible; Quorvane)";
  std::string accept_ = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  std::string contentType_;
  std::vector<std::string> customHeaders_;
  long connectTimeoutMs_;
  long timeoutMs_;
};

// libcurl's process-wide set-up, done once before the first handle.
void InitCurlOnce();

// An outside service's base address: the environment variable's value when
// set (tests point it at a fake on loopback), else fallback. No trailing slash.
std::string ServiceBaseUrl(const char* variable, std::string_view fallback);

}  // namespace platform
