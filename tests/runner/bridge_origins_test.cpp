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
      {"http:///path", ""},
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
  EXPECT_FALSE(origins.Allows("http://127.0.0.1:8080"));
  EXPECT_TRUE(origins.AllowUrl("http://127.0.0.1:8080/start.html"));
  EXPECT_FALSE(origins.AllowUrl("http://127.0.0.1:8080/other.html")) << "allowed already";
  EXPECT_FALSE(origins.AllowUrl("about:blank"));
  EXPECT_EQ(origins.AllowListed(" https://A.test, http://b.test:81/app/,,\thttp://c.test null * b.test about:blank "),
            (std::vector<std::string>{"null", "*", "b.test", "about:blank"}));
  EXPECT_TRUE(origins.AllowListed("").empty());
  for (const char* allowed : {"http://127.0.0.1:8080", "https://a.test", "http://b.test:81", "http://c.test"}) {
    EXPECT_TRUE(origins.Allows(allowed)) << allowed;
  }
  for (const char* refused : {"http://localhost:8080", "http://a.test", "https://c.test", "http://b.test", "null", "",
                              "http://127.0.0.1:8080/", "HTTP://c.test"}) {
    EXPECT_FALSE(origins.Allows(refused)) << refused;
  }
}

TEST(BridgeOriginsTest, ARefusalIsLoggedOncePerOriginWithinABound) {
  BridgeOrigins origins;
  EXPECT_TRUE(origins.FirstRefusal("http://a.test"));
  EXPECT_FALSE(origins.FirstRefusal("http://a.test"));
  for (std::size_t i = 1; i < BridgeOrigins::kMaxLoggedRefusals; ++i) {
    EXPECT_TRUE(origins.FirstRefusal("http://" + std::to_string(i) + ".test"));
  }
  EXPECT_FALSE(origins.FirstRefusal("http://one-too-many.test")) << "the set of logged origins stays bounded";
}

}  // namespace
}  // namespace runner
