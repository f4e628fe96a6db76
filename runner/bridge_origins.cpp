#include "runner/bridge_origins.h"

#include <algorithm>

#include "platform/text.h"

namespace runner {
namespace {

bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port as Chromium writes it: leading zeros dropped, the default left out.
// False when it is not a port number.
bool CanonicalPort(std::string_view digits, int defaultPort, std::string& port) {
  if (!IsDigits(digits)) return false;
  if (digits.empty()) return true;
  const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
  const std::string_view number = digits.substr(first);
  if (number.size() > 5) return false;
  const int value = number.empty() ? 0 : std::stoi(std::string(number));
  if (value > 65535) return false;
  // Appended, not concatenated: GCC 12 at -O3 warns falsely on ":" + string.
  if (value != defaultPort) port.append(":").append(std::to_string(value));
  return true;
}

}  // namespace

std::string OriginOfUrl(std::string_view url) {
  url = platform::TrimView(url);
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  const std::string scheme = platform::AsciiLower(url.substr(0, schemeEnd));
  int defaultPort = 0;
  if (scheme == "http") {
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else {
    return {};
  }
  std::string_view authority = url.substr(schemeEnd + 3);
  // A backslash ends the host as a slash does in these schemes.
  authority = authority.substr(0, std::min(authority.find_first_of("/?#\\"), authority.size()));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view portDigits;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    portDigits = rest.empty() ? rest : rest.substr(1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    portDigits = authority.substr(colon + 1);
  }
  std::string port;
  if (host.empty() || !CanonicalPort(portDigits, defaultPort, port)) return {};
  return scheme + "://" + platform::AsciiLower(host) + port;
}

bool BridgeOrigins::AllowUrl(std::string_view url) {
  std::string origin = OriginOfUrl(url);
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
    if (origin.empty()) {
      ignored.emplace_back(entry);
    } else {
      allowed_.insert(std::move(origin));
    }
    begin = list.find_first_not_of(kSeparators, end);
  }
  return ignored;
}

bool BridgeOrigins::Allows(std::string_view origin) const {
  return !origin.empty() && allowed_.find(origin) != allowed_.end();
}

std::string BridgeOrigins::Refusal(std::string_view origin) {
  return "bridge call refused: the origin " + std::string(origin) +
         " is not one the program opened; to allow it, add it to " + kBridgeOriginsKey + " in section [" +
         kBridgeOriginsSection + "] of config.ini";
}

bool BridgeOrigins::FirstRefusal(const std::string& origin) {
  if (refused_.size() >= kMaxLoggedRefusals) return false;
  return refused_.insert(origin).second;
}

}  // namespace runner
