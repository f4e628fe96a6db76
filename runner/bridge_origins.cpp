/*
 * Reduces URLs to the origin text a browser reports, so that exact string lookups can decide who
 * may call. OriginOfUrl does the reduction, leaving host spelling to BrowserHost, and both the
 * allow methods and the navigation tracking store its results. A page the program opens gains
 * access in two steps: ExpectOpened records one pending navigation, then the next MainFrameChanged
 * from the page's session consumes it and grants an origin, a single document or nothing. Allowed
 * origins stay for the object's lifetime, while trusted documents sit in a bounded queue.
 */
#include "runner/bridge_origins.h"

#include <QString>
#include <QUrl>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstddef>

#include "core/log.h"
#include "platform/text.h"

namespace runner {
namespace {

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The prefix alone passes too, because all_of is true for an empty range; "0x" therefore takes the
// IPv4 path in BrowserHost.
bool IsHexNumber(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return false;
  text.remove_prefix(2);
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Four decimals of at most 255 without leading zeros, as the browser writes
// an IPv4 host.
bool IsDottedQuad(std::string_view host) {
  int parts = 0;
  // The bound includes host.size(), so an empty host or a trailing dot yields one last empty part,
  // which IsDigits rejects.
  for (std::size_t begin = 0; begin <= host.size(); ++parts) {
    const std::size_t end = std::min(host.find('.', begin), host.size());
    const std::string_view part = host.substr(begin, end - begin);
    // The length check comes before std::stoi, which thus sees at most three digits and cannot
    // overflow.
    if (!IsDigits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    begin = end + 1;
  }
  return parts == 4;
}

// An IPv6 address as the browser writes it: eight groups in small hex
// letters, the first longest run of two or more zero groups shortened to
// "::", no IPv4 tail. Nothing when it is no address.
std::optional<std::string> BrowserIpv6(const std::string& host) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET6, host.c_str(), bytes) != 1) return std::nullopt;
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = (bytes[2 * i] << 8U) | bytes[2 * i + 1];
  std::size_t runStart = groups.size();
  // Starting at 1 keeps a lone zero group from being shortened, and the strict comparison below
  // keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  std::size_t runLength = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > runLength) {
      runStart = i;
      runLength = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string text;
  char group[8];
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == runStart) {
      text += "::";
      // The loop's own increment supplies the last step past the run.
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return "[" + text + "]";
}

// A host whose last label is a number is an IPv4 address to the browser,
// with one trailing dot or without: written as four decimals, or, when it is
// no address, nothing (the browser refuses such a URL).
std::optional<std::string> BrowserHost(const std::string& host) {
  if (host.find(':') != std::string::npos) return BrowserIpv6(host);
  const std::string_view bare = host.ends_with('.') ? std::string_view(host).substr(0, host.size() - 1) : host;
  const std::size_t dot = bare.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? bare : bare.substr(dot + 1);
  // A name keeps its trailing dot, so "example.com." and "example.com" stay different origins.
  if (!IsDigits(last) && !IsHexNumber(last)) return host;
  // QUrl reads the shortened, decimal, octal and hexadecimal forms, but not
  // with the trailing dot.
  const std::string address =
      QUrl(QStringLiteral("http://") + QString::fromUtf8(bare.data(), static_cast<qsizetype>(bare.size())))
          .host(QUrl::FullyEncoded)
          .toStdString();
  if (IsDottedQuad(address)) return address;
  return std::nullopt;
}

// The URL's scheme in small letters; empty when it has none.
std::string SchemeOf(std::string_view url) {
  url = platform::TrimView(url);
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = url.substr(0, colon);
  const bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                     std::all_of(scheme.begin(), scheme.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                     });
  return valid ? platform::AsciiLower(scheme) : std::string();
}

}  // namespace

std::string OriginOfUrl(std::string_view url) {
  // Trimmed here as well as in SchemeOf, because the offset of the host below is counted from the
  // first letter of the scheme.
  url = platform::TrimView(url);
  const std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") return {};
  // In these schemes any slashes or backslashes may lead to the host, and a
  // backslash ends it as a slash does.
  const std::size_t hostStart = url.find_first_not_of("/\\", scheme.size() + 1);
  if (hostStart == std::string_view::npos) return {};
  std::string text = scheme + "://" + std::string(url.substr(hostStart));
  const std::size_t hostEnd = std::min(text.find_first_of("?#"), text.size());
  std::replace(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(hostEnd), '\\', '/');
  const QUrl parsed(QString::fromStdString(text), QUrl::TolerantMode);
  if (!parsed.isValid()) return {};
  const std::optional<std::string> host = BrowserHost(parsed.host(QUrl::FullyEncoded).toStdString());
  if (!host || host->empty()) return {};
  const int defaultPort = scheme == "http" ? 80 : 443;
  const int port = parsed.port(defaultPort);
  // Appended, not concatenated: GCC 12 at -O3 warns falsely on ":" + string.
  std::string origin = scheme + "://" + *host;
  if (port != defaultPort) origin.append(":").append(std::to_string(port));
  return origin;
}

bool BridgeOrigins::AllowUrl(std::string_view url) {
  std::string origin = OriginOfUrl(url);
  // False here looks the same to the caller as false for an origin already allowed.
  if (origin.empty()) return false;
  return allowed_.insert(std::move(origin)).second;
}

std::vector<std::string> BridgeOrigins::AllowListed(std::string_view list) {
  std::vector<std::string> ignored;
  constexpr std::string_view kSeparators = ", \t";
  std::size_t begin = list.find_first_not_of(kSeparators);
  while (begin != std::string_view::npos) {
    const std::size_t end = std::min(list.find_first_of(kSeparators, begin), list.size());
    const std::string_view entry = list.substr(begin, end - begin);
    std::string origin = OriginOfUrl(entry);
    // An entry without a scheme lands here: "localhost:8080" parses as the scheme "localhost". An
    // origin listed twice is not reported.
    if (origin.empty()) {
      ignored.emplace_back(entry);
    } else {
      allowed_.insert(std::move(origin));
    }
    begin = list.find_first_not_of(kSeparators, end);
  }
  return ignored;
}

void BridgeOrigins::ExpectOpened(std::string_view url) {
  Expected expected{std::string(platform::TrimView(url)), SchemeOf(url), OriginOfUrl(url)};
  // Such a URL must not be stored: with an empty origin, MainFrameChanged would take its scheme
  // branch and trust a document from any http or https host. The reset also drops an older
  // expectation, so the next document is not matched against that one.
  if ((expected.scheme == "http" || expected.scheme == "https") && expected.origin.empty()) {
    core::Log("Bridge: the origin of " + expected.url + " cannot be read; its page gets no bridge");
    expected_.reset();
    return;
  }
  expected_ = std::move(expected);
}

void BridgeOrigins::MainFrameChanged(const cdp::MainFrameChange& document, std::string_view pageSessionId) {
  if (!expected_ || document.sessionId != pageSessionId) return;
  const Expected expected = std::move(*expected_);
  // Consumed before the outcome is known, so one ExpectOpened grants at most once. The reset is
  // needed because moving out of an optional leaves it engaged.
  expected_.reset();
  if (!document.newDocument) return;
  // An origin here means http or https, where the whole origin is allowed; otherwise the scheme
  // must match and the loader id alone is trusted. A URL without a scheme matches neither branch
  // and gains nothing.
  if (!expected.origin.empty()) {
    const std::string origin =
        document.securityOrigin.empty() ? OriginOfUrl(document.url) : document.securityOrigin;
    if (origin == expected.origin) {
      if (allowed_.insert(origin).second) core::Log("Bridge: calls allowed from " + origin);
      return;
    }
  } else if (!expected.scheme.empty() && SchemeOf(document.url) == expected.scheme && !document.loaderId.empty()) {
    TrustDocument(document.loaderId);
    core::Log("Bridge: calls allowed from the document at " + document.url);
    return;
  }
  core::Log("Bridge: the page opened at " + expected.url + " arrived at " + document.url + " (" +
            document.securityOrigin + "), which gets no bridge");
}

void BridgeOrigins::TrustDocument(const std::string& loaderId) {
  // A repeated id takes no second slot and keeps its old place in the eviction order.
  if (TrustsDocument(loaderId)) return;
  if (trustedDocuments_.size() >= kMaxTrustedDocuments) trustedDocuments_.pop_front();
  trustedDocuments_.push_back(loaderId);
}

bool BridgeOrigins::Allows(std::string_view origin) const {
  return !origin.empty() && allowed_.find(origin) != allowed_.end();
}

bool BridgeOrigins::TrustsDocument(std::string_view loaderId) const {
  return !loaderId.empty() && std::find(trustedDocuments_.begin(), trustedDocuments_.end(), loaderId) !=
                                  trustedDocuments_.end();
}

std::string BridgeOrigins::Refusal(std::string_view origin) {
  return "bridge call refused: the origin " + std::string(origin) +
         " is not one the program opened; to allow it, add it to " + kBridgeOriginsKey + " in section [" +
         kBridgeOriginsSection + "] of config.ini";
}

bool BridgeOrigins::FirstRefusal(const std::string& origin) {
  // Once the set is full, new origins return false as well, which keeps its memory bounded however
  // many origins call.
  if (refused_.size() >= kMaxLoggedRefusals) return false;
  return refused_.insert(origin).second;
}

}  // namespace runner
