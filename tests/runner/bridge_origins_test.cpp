// The origins that may call the bridge: a URL's origin as Chromium writes
// it, and the list of config.ini.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/bridge_origins.h"

namespace runner {
namespace {

TEST(BridgeOriginsTest, AUrlsOriginIsWrittenAsChromiumWritesIt) {
  const struct {
    const char* url;
    const char* origin;  // empty: none
  } cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"  https://example.com/a/b?c#d  ", "https://example.com"},
      {"HTTP://Example.COM:80/x", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://example.com:/", "http://example.com"},
      {"http://example.com:0080/", "http://example.com"},
      {"http://user:pw@Host.test:81/", "http://host.test:81"},
      {"http://evil.test\\@good.test/", "http://evil.test"},
      {"http://good.test?@evil.test/", "http://good.test"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"http://[::1]/", "http://[::1]"},
      {"http://[::1/", ""},
      {"http://[::1]x/", ""},
      {"http://host.test:65536/", ""},
      {"http://host.test:8o/", ""},
      {"https://B\u00fccher.example/", "https://xn--bcher-kva.example"},
      {"http://127.1:9593/", "http://127.0.0.1:9593"},
      {"http://2130706433:9594", "http://127.0.0.1:9594"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1"},
      {"http://127.0.0.1.:9593/", "http://127.0.0.1:9593"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]"},
      {"http://%65xample.com/", "http://example.com"},
      {"http://example.com./", "http://example.com."},
      {"http://256.1.1.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://a b.test/", ""},
      {"http://ex%2Fample.com/", ""},
      {"http:///path", "http://path"},
      {"http:\\\\Host.test\\x", "http://host.test"},
      {"http://", ""},
      {"about:blank", ""},
      {"data:text/html,<script>1</script>", ""},
      {"file:///etc/hostname", ""},
      {"javascript://x.test/%0aalert(1)", ""},
      {"ftp://x.test/", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginOfUrl(c.url), c.origin) << c.url;
}

TEST(BridgeOriginsTest, OnlyOpenedAndListedOriginsAreAllowed) {
  BridgeOrigins origins;
  // A new object allows nothing until an origin is added.
  EXPECT_FALSE(origins.Allows("http://127.0.0.1:8080"));
  // The path is dropped and the origin stored; true means that something new was added.
  EXPECT_TRUE(origins.AllowUrl("http://127.0.0.1:8080/start.html"));
  EXPECT_FALSE(origins.AllowUrl("http://127.0.0.1:8080/other.html")) << "allowed already";
  // False also stands for a URL without an origin, so the result does not mean "allowed already"
  // by itself.
  EXPECT_FALSE(origins.AllowUrl("about:blank"));
  // Commas, blanks and tabs separate entries, and empty ones between them are skipped. Entries
  // that give no origin are returned in their order for the caller to report; "*" is among them
  // and is no wildcard.
  EXPECT_EQ(origins.AllowListed(" https://A.test, http://b.test:81/app/,,\thttp://c.test null * b.test about:blank "),
            (std::vector<std::string>{"null", "*", "b.test", "about:blank"}));
  EXPECT_TRUE(origins.AllowListed("").empty());
  for (const char* allowed : {"http://127.0.0.1:8080", "https://a.test", "http://b.test:81", "http://c.test"}) {
    EXPECT_TRUE(origins.Allows(allowed)) << allowed;
  }
  // Allows compares with the stored spelling and does not normalize its argument: a trailing slash
  // or a capital scheme is enough to be refused. Scheme, host and port must all agree.
  for (const char* refused : {"http://localhost:8080", "http://a.test", "https://c.test", "http://b.test", "null", "",
                              "http://127.0.0.1:8080/", "HTTP://c.test"}) {
    EXPECT_FALSE(origins.Allows(refused)) << refused;
  }
}

TEST(BridgeOriginsTest, ListedEntriesAreReadAsTheBrowserWritesThem) {
  BridgeOrigins origins;
  // Entries go through the same reading as URLs, so a host spelled as a number is stored in the
  // form the browser later reports. The invalid address and the bare file scheme come back as
  // unusable.
  EXPECT_EQ(origins.AllowListed("http://127.0.0.1.:9593 http://2130706433:9594 https://B\u00fccher.example "
                                "http://256.1.1.1 file:// http://[0:0:0:0:0:0:0:1]:81"),
            (std::vector<std::string>{"http://256.1.1.1", "file://"}));
  for (const char* allowed :
       {"http://127.0.0.1:9593", "http://127.0.0.1:9594", "https://xn--bcher-kva.example", "http://[::1]:81"}) {
    EXPECT_TRUE(origins.Allows(allowed)) << allowed;
  }
  EXPECT_FALSE(origins.Allows("file://"));
}

// Leaves sessionId empty, which matches the empty page session that most calls below pass to
// MainFrameChanged.
cdp::MainFrameChange NewDocument(const std::string& loaderId, const std::string& url, const std::string& origin) {
  return {.newDocument = true, .loaderId = loaderId, .url = url, .securityOrigin = origin};
}

// What the browser reports after the program's own navigation is trusted,
// when it is what was asked for; a document the page reached by itself,
// or by a redirect elsewhere, is not.
TEST(BridgeOriginsTest, TheDocumentTheProgramOpenedIsTrustedAsTheBrowserReportsIt) {
  BridgeOrigins origins;
  origins.MainFrameChanged(NewDocument("L0", "http://a.test/", "http://a.test"), "");
  EXPECT_FALSE(origins.Allows("http://a.test")) << "not opened by the program";

  // ExpectOpened grants nothing by itself; it sets up one expectation, which the next new document
  // of the page's session either meets or uses up. The trailing dot in the host shows that origins
  // are compared after normalizing.
  origins.ExpectOpened("http://127.0.0.1.:9593/x");
  origins.MainFrameChanged(NewDocument("L1", "http://127.0.0.1:9593/x", "http://127.0.0.1:9593"), "");
  EXPECT_TRUE(origins.Allows("http://127.0.0.1:9593"));

  origins.ExpectOpened("http://b.test/go");
  origins.MainFrameChanged(NewDocument("L2", "http://c.test/", "http://c.test"), "");
  EXPECT_FALSE(origins.Allows("http://b.test"));
  EXPECT_FALSE(origins.Allows("http://c.test")) << "a redirect elsewhere";
  // This document is at the very origin that was expected, so it would be allowed if the redirect
  // had left the expectation standing.
  origins.MainFrameChanged(NewDocument("L3", "http://b.test/", "http://b.test"), "");
  EXPECT_FALSE(origins.Allows("http://b.test")) << "the expectation went with the first document";

  // A file page: that document alone, not every file page.
  origins.ExpectOpened("file:///tmp/a b.pdf");
  // The browser reports the blank as %20, and the document must still count as the one opened.
  origins.MainFrameChanged(NewDocument("L4", "file:///tmp/a%20b.pdf", "file://"), "");
  EXPECT_TRUE(origins.TrustsDocument("L4"));
  EXPECT_FALSE(origins.Allows("file://"));
  origins.MainFrameChanged(NewDocument("L5", "file:///tmp/other.html", "file://"), "");
  EXPECT_FALSE(origins.TrustsDocument("L5")) << "the page went on by itself";
  // Moving on does not withdraw trust from the earlier document, which is still known by its own
  // id.
  EXPECT_TRUE(origins.TrustsDocument("L4"));
  // A missing loader id must not match anything.
  EXPECT_FALSE(origins.TrustsDocument(""));

  origins.ExpectOpened("file:///tmp/a.pdf#page=2");
  // A jump to a fragment creates no document, yet it completes the navigation. Were the
  // expectation kept, the unrelated L6 that follows would inherit the trust.
  origins.MainFrameChanged({.newDocument = false, .loaderId = {}, .url = "file:///tmp/a.pdf#page=2", .securityOrigin = {}},
                           "");
  origins.MainFrameChanged(NewDocument("L6", "file:///tmp/b.html", "file://"), "");
  EXPECT_FALSE(origins.TrustsDocument("L6")) << "the navigation stayed within the document";

  origins.ExpectOpened("file:///tmp/a.pdf");
  // A failed load arrives as the browser's error page, which is not the file that was asked for.
  origins.MainFrameChanged(NewDocument("L7", "chrome-error://chromewebdata/", ""), "");
  EXPECT_FALSE(origins.TrustsDocument("L7")) << "another scheme";

  // This URL has no origin and the error page reports an empty one; two empty values must not
  // count as a match, nor may the empty origin become allowed.
  origins.ExpectOpened("http://256.1.1.1/");
  origins.MainFrameChanged(NewDocument("L8", "chrome-error://chromewebdata/", ""), "");
  EXPECT_FALSE(origins.TrustsDocument("L8"));
  EXPECT_FALSE(origins.Allows(""));

  // Another session's main frame (a popup's, a viewer's) is not the page's.
  origins.ExpectOpened("http://d.test/");
  cdp::MainFrameChange popup = NewDocument("L9", "http://d.test/", "http://d.test");
  popup.sessionId = "popup";
  // The second argument names the page's session. A change from another session is ignored
  // entirely: it gains nothing and does not use up the expectation, so the same document is
  // accepted below once it comes from "page".
  origins.MainFrameChanged(popup, "page");
  EXPECT_FALSE(origins.Allows("http://d.test"));
  popup.sessionId = "page";
  origins.MainFrameChanged(popup, "page");
  EXPECT_TRUE(origins.Allows("http://d.test")) << "still expected in the page's session";
}

TEST(BridgeOriginsTest, TrustedDocumentsAreBounded) {
  BridgeOrigins origins;
  // The bound is inclusive, so one document more than the limit is trusted and exactly one, L0,
  // has to go. Each round needs its own ExpectOpened, because a document uses it up.
  for (std::size_t i = 0; i <= BridgeOrigins::kMaxTrustedDocuments; ++i) {
    origins.ExpectOpened("data:text/html,x");
    origins.MainFrameChanged(NewDocument("L" + std::to_string(i), "data:text/html,x", "null"), "");
  }
  EXPECT_FALSE(origins.TrustsDocument("L0")) << "the oldest went";
  EXPECT_TRUE(origins.TrustsDocument("L1"));
  EXPECT_TRUE(origins.TrustsDocument("L" + std::to_string(BridgeOrigins::kMaxTrustedDocuments)));
}

TEST(BridgeOriginsTest, ARefusalIsLoggedOncePerOriginWithinABound) {
  BridgeOrigins origins;
  EXPECT_TRUE(origins.FirstRefusal("http://a.test"));
  EXPECT_FALSE(origins.FirstRefusal("http://a.test"));
  // Starts at 1 because a.test already holds one place; the loop fills the remaining
  // kMaxLoggedRefusals - 1.
  for (std::size_t i = 1; i < BridgeOrigins::kMaxLoggedRefusals; ++i) {
    EXPECT_TRUE(origins.FirstRefusal("http://" + std::to_string(i) + ".test"));
  }
  // Once the set is full, a new origin gets the same answer as a repeated one, so its refusal goes
  // unlogged.
  EXPECT_FALSE(origins.FirstRefusal("http://one-too-many.test")) << "the set of logged origins stays bounded";
}

}  // namespace
}  // namespace runner
