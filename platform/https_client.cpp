/*
 * Sends blocking HTTP requests through libcurl and gathers status, reason phrase and body into a
 * response. Post and Get both end in Perform, which sets all options anew for each request on one
 * curl handle kept for the client's lifetime. A request that gets no complete answer throws; an
 * answer with an error status is returned normally, and only PostOrThrow turns it into an
 * exception. Environment variables can replace the time limits and a service's base address.
 */
#include "platform/https_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace platform {

// Global curl setup should not run in two threads at once, so every user of curl goes through this
// one flag; later calls return at once.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

void Append(HeaderList& list, const std::string& line) {
  // The call returns the head of the list, which for a non-empty list is the pointer already
  // owned. It is therefore released before the reset, which would otherwise free the list it had
  // just stored. On failure the old list is still owned and gets freed as the exception leaves.
  curl_slist* const grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw HttpTransportError("out of memory for request headers");
  (void)list.release();
  list.reset(grown);
}

// Answering the full size tells curl that everything was taken.
size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line: after a 100 Continue or a
// proxy's answer the final one wins.
size_t ReadHeaderLine(char* data, size_t size, size_t count, void* target) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto& reason = *static_cast<std::string*>(target);
    reason.clear();
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 enclose the code, and the rest is the
    // reason. Without a second space the reason stays empty.
    const size_t codeStart = line.find(' ');
    const size_t reasonStart =
        codeStart == std::string_view::npos ? std::string_view::npos : line.find(' ', codeStart + 1);
    if (reasonStart != std::string_view::npos) {
      std::string_view text = line.substr(reasonStart + 1);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      reason.assign(text);
    }
  }
  return size * count;
}

// The variable's value when it is a number of milliseconds, else fallback.
long LimitMs(const char* variable, long fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long ms = std::strtol(value, &end, 10);
  // Overflow shows in errno and trailing text in *end, so "30s" gives the fallback. Zero is
  // accepted; curl takes it as no limit for the whole request and as its built-in default for
  // connecting.
  return errno == 0 && *end == '\0' && ms >= 0 ? ms : fallback;
}

}  // namespace

std::string HttpResponse::StatusLine() const {
  std::string line = "HTTP/1.1 " + std::to_string(status);
  if (!reason.empty()) line += " " + reason;
  return line;
}

// The base class is initialised first, so the status line is built before the response is moved
// away.
HttpStatusError::HttpStatusError(HttpResponse response)
    : std::runtime_error(response.StatusLine()), response_(std::move(response)) {}

// Owns the curl handle, which stays null until the first request.
struct HttpsClient::Handle {
  std::unique_ptr<CURL, void (*)(CURL*)> curl{nullptr, curl_easy_cleanup};
};

// The limits are read once here; a later change of the environment affects new clients only.
HttpsClient::HttpsClient()
    : handle_(std::make_unique<Handle>()),
      connectTimeoutMs_(LimitMs("QUORVANE_HTTP_CONNECT_TIMEOUT_MS", kConnectLimitMs)),
      timeoutMs_(LimitMs("QUORVANE_HTTP_TIMEOUT_MS", kRequestLimitMs)) {}
HttpsClient::~HttpsClient() = default;

HttpResponse HttpsClient::Post(const std::string& url, std::string_view body) {
  return Perform(url, &body);
}

HttpResponse HttpsClient::Get(const std::string& url) { return Perform(url, nullptr); }

HttpResponse HttpsClient::PostOrThrow(const std::string& url, std::string_view body) {
  HttpResponse response = Post(url, body);
  // The whole response moves into the exception, so a handler can still get at the service's error
  // body.
  if (!response.IsSuccess()) throw HttpStatusError(std::move(response));
  return response;
}

// A null postBody means GET. The curl handle is shared by all calls, so one client must not run
// two requests at the same time.
HttpResponse HttpsClient::Perform(const std::string& url, const std::string_view* postBody) {
  InitCurlOnce();
  if (!handle_->curl) {
    handle_->curl.reset(curl_easy_init());
    if (!handle_->curl) throw HttpTransportError("curl_easy_init failed");
  }
  CURL* const curl = handle_->curl.get();
  // A reset keeps the connection cache, so a second request may reuse the
  // connection of the first.
  curl_easy_reset(curl);

  // curl does not copy this list, so it has to live until the request is done.
  HeaderList headers;
  if (!accept_.empty()) Append(headers, "Accept: " + accept_);
  if (postBody != nullptr && !contentType_.empty()) Append(headers, "Content-Type: " + contentType_);
  for (const std::string& line : customHeaders_) Append(headers, line);
  // The body goes out at once, without waiting for a 100 Continue.
  if (postBody != nullptr) Append(headers, "Expect:");

  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, including any named in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Sets the lowest version accepted; newer ones may still be negotiated.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A redirect is handed back as the response itself, so the caller sees the 3xx status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  if (!userAgent_.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs_);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs_);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.reason);
  if (postBody != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl reads the body from the caller's memory, without a copy. The explicit size lets it
    // contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode result = curl_easy_perform(curl);
  // Leave no pointers to this frame's buffers behind in the kept handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (result != CURLE_OK) {
    // The buffer holds curl's detailed message if there is one; otherwise the general text for the
    // code is used.
    const std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) throw HttpTimeoutError(text);
    throw HttpTransportError(text);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// A variable set to nothing counts as unset. Trailing slashes go, so a path starting with "/" can
// be appended: a base ending in "/v1//" comes back ending in "/v1".
std::string ServiceBaseUrl(const char* variable, std::string_view fallback) {
  const char* override = std::getenv(variable);
  std::string base = override != nullptr && *override != '\0' ? std::string(override) : std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace platform
