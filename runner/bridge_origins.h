// Which pages may call the bridge. A bridge call runs programs, writes files
// and sends raw DevTools commands, so only the pages the user chose get an
// answer: the documents the program itself opened, as the browser reports
// them, the local server's origin while the program's own server holds its
// port, and the origins listed in config.ini. The caller is the execution
// context Chromium reports for the call; a page cannot forge it. UI thread
// only.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/message_processing.h"

namespace runner {

// The config.ini key that lists further origins, as the refusal names it.
inline constexpr char kBridgeOriginsSection[] = "Browser";
inline constexpr char kBridgeOriginsKey[] = "BridgeOrigins";

// The origin of an http or https URL as Chromium writes it, read with QUrl:
// the scheme and host in small letters, an international host in its ASCII
// form, an IPv4 host in four decimals whatever its spelling (127.1,
// 2130706433, 0x7f.0.0.1, 127.0.0.1.), an IPv6 host shortened in brackets,
// a percent-encoded host decoded, the port only when it is not the scheme's
// default; no user, path, query or fragment ("HTTP://User@Example.COM:80/a?b"
// gives "http://example.com"). Empty for any other scheme (about:, data:,
// file: and the like have no origin pages could share) and for a URL that
// cannot be read (no host, a port that is no number, a host that ends in a
// number but is no IPv4 address).
std::string OriginOfUrl(std::string_view url);

class BridgeOrigins {
 public:
  // Refused origins are logged once each, up to this many.
  static constexpr std::size_t kMaxLoggedRefusals = 1024;
  // Documents (of schemes without an origin of their own) trusted at most;
  // the oldest goes first.
  static constexpr std::size_t kMaxTrustedDocuments = 256;

  // Allows the origin of `url`; true when it was not allowed before. A URL
  // without an origin allows nothing.
  bool AllowUrl(std::string_view url);

  // Allows the origins of a config.ini list (separated by commas or blanks,
  // each written as a URL or an origin); returns the entries that are not
  // readable http or https origins, which allow nothing.
  std::vector<std::string> AllowListed(std::string_view list);

  // The program sends the page's main frame to `url`. The next document the
  // browser reports there is the program's when it is what was asked for:
  // for http and https, a document of the origin asked for (a redirect
  // elsewhere is not); for another scheme, a document of that scheme, which
  // alone is trusted, not every page of the scheme.
  void ExpectOpened(std::string_view url);
  // The browser reports a change of the main frame: a new document other
  // than the one expected gains nothing, and a move within the document
  // means the navigation expected made no new one. Only the page's own
  // session (`pageSessionId`) counts, not a popup's or a viewer's.
  void MainFrameChanged(const cdp::MainFrameChange& change, std::string_view pageSessionId);

  // True when a page of `origin` (as Chromium reports it) may call.
  bool Allows(std::string_view origin) const;
  // True when the document the browser loaded as `loaderId` is one the
  // program opened whose scheme has no origin to allow.
  bool TrustsDocument(std::string_view loaderId) const;

  // Why a call from `origin` is refused, naming it and the key that allows it.
  static std::string Refusal(std::string_view origin);

  // True the first time an origin is refused, so the log says it once.
  bool FirstRefusal(const std::string& origin);

  const std::set<std::string, std::less<>>& Allowed() const { return allowed_; }

 private:
  struct Expected {
    std::string url;
    std::string scheme;
    std::string origin;  // empty unless http or https
  };

  void TrustDocument(const std::string& loaderId);

  std::set<std::string, std::less<>> allowed_;
  std::set<std::string, std::less<>> refused_;
  std::optional<Expected> expected_;
  std::deque<std::string> trustedDocuments_;
};

}  // namespace runner
