/*
 * Checks the pure functions that take a raw request target to a container path and a content type,
 * and the two token functions. Path cases are tables of input and expected output, so a new case
 * is one more row, and a failing row prints its input.
 */
#include "webhost/request_path.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "webhost/app_token.h"

namespace webhost {
namespace {

TEST(RequestPath, DecodesEscapesAndLeavesBrokenOnesAlone) {
  // An escaped separator decodes like any other byte, a lone surrogate such as %uD800 vanishes,
  // and "+" stays a plus. The NUL row gives its length because a plain literal would end at the
  // NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a%2Fb%5cc.html", "/a/b\\c.html"},
      {"/%E3%83%9A", "/\xE3\x83\x9A"},
      {"/%00x", std::string("/\0x", 3)},
      {"/%u0041%u00e9%u30DA", "/A\xC3\xA9\xE3\x83\x9A"},
      {"/%uD800.html", "/.html"},
      {"/%zz%4", "/%zz%4"},
      {"/%", "/%"},
      {"/%u12", "/%u12"},
      {"/a+b", "/a+b"},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(DecodeRequestPath(raw), decoded) << raw;
}

TEST(RequestPath, RemapsApplyInOrderOnExactBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\", "\\404.html"},
      {"\\index.html", "\\404.html"},
      {"\\index.htm", "\\404.html"},
      {"\\kXqTrbn731zdp6h.html", "\\index.html"},  // not sent back through step 2
      {"\\INDEX.HTML", "\\INDEX.HTML"},
      {"\\index.html\\", "\\index.html\\"},
      {"\\\\", "\\\\"},
      {"", ""},
  };
  for (const auto& [path, remapped] : cases) EXPECT_EQ(RemapContainerPath(path), remapped) << path;
}

TEST(RequestPath, ConvertsSeparatorsAndRefusesWhatTheCodePageCannotHold) {
  EXPECT_EQ(ToContainerPath("/a/b\\c.html"), "\\a\\b\\c.html");
  EXPECT_EQ(ToContainerPath("/\xE3\x83\x9A"), "\\\xE3\x83\x9A");
  // In turn: an embedded NUL, a byte UTF-8 never uses, an overlong "/", an encoded surrogate and a
  // sequence cut after two of its three bytes.
  for (const std::string& bad : {std::string("/a\0b", 4), std::string("/\xFF"),
                                std::string("/\xC0\xAF"), std::string("/\xED\xA0\x80"),
                                std::string("/\xE3\x83")}) {
    EXPECT_FALSE(ToContainerPath(bad)) << bad;
  }
}

TEST(RequestPath, ExtensionsAsThePlatformExtractsThem) {
  // The last dot of the last name counts, so "\x.tar.GZ" gives ".gz" and a dot in a folder name
  // gives nothing. A colon after the extension leaves it empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\a\\b.HTML", ".html"}, {"\\a.b\\c", ""},      {"\\readme", ""},
      {"\\x.tar.GZ", ".gz"},    {"\\.htm", ".htm"},    {"\\a.html:x", ""},
      {"\\dir.", "."},          {"", ""},
  };
  for (const auto& [path, extension] : cases) {
    EXPECT_EQ(LowerFileExtension(path), extension) << path;
  }
  EXPECT_EQ(ContentTypeForExtension(".jpeg"), "image/jpeg");
  EXPECT_EQ(ContentTypeForExtension("."), "application/octet-stream");
  EXPECT_EQ(ContentTypeForExtension(""), "application/octet-stream");
}

TEST(AppToken, EachTokenIsNew32UpperHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = MakeAppToken();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{32}"))) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(AppToken, ComparisonIsExact) {
  EXPECT_TRUE(TokensEqual("AB12", "AB12"));
  // One near miss each for case, a missing character, an extra one, no text at all and a different
  // last character.
  for (const char* other : {"ab12", "AB1", "AB123", "", "AB13"}) {
    EXPECT_FALSE(TokensEqual(other, "AB12")) << other;
  }
}

}  // namespace
}  // namespace webhost
