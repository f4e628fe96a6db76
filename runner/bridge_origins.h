// Which pages may call the bridge. A bridge call runs programs, writes files
// and sends raw DevTools commands, so only the pages the user chose get an
// answer: the origins of the pages the program itself opened, the local
// server's, and those listed in config.ini. The caller's origin is the one
// Chromium reports for the calling execution context; a page cannot forge it.
// UI thread only.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// The config.ini key that lists further origins, as the refusal names it.
inline constexpr char kBridgeOriginsSection[] = "Browser";
inline constexpr char kBridgeOriginsKey[] = "BridgeOrigins";

// The origin of an http or https URL as Chromium writes it: the scheme and
// host in small letters, the port only when it is not the scheme's default,
// no user, path, query or fragment ("HTTP://User@Example.COM:80/a?b" gives
// "http://example.com"). Empty for any other scheme (about:, data:, file:
// and the like have no origin a page could share) and for a URL without a
// host or with a port that is not a number.
std::string OriginOfUrl(std::string_view url);

class BridgeOrigins {
 public:
  // Refused origins are logged once each, up to this many.
  static constexpr std::size_t kMaxLoggedRefusals = 1024;

  // Allows the origin of `url`; true when it was not allowed before. A URL
  // without an origin allows nothing.
  bool AllowUrl(std::string_view url);

  // Allows the origins of a config.ini list (separated by commas or blanks,
  // each written as a URL or an origin); returns the entries that are not
  // http or https origins, which allow nothing.
  std::vector<std::string> AllowListed(std::string_view list);

  // True when a page of `origin` (as Chromium reports it) may call.
  bool Allows(std::string_view origin) const;

  // Why a call from `origin` is refused, naming it and the key that allows it.
  static std::string Refusal(std::string_view origin);

  // True the first time an origin is refused, so the log says it once.
  bool FirstRefusal(const std::string& origin);

  const std::set<std::string, std::less<>>& Allowed() const { return allowed_; }

 private:
  std::set<std::string, std::less<>> allowed_;
  std::set<std::string, std::less<>> refused_;
};

}  // namespace runner
