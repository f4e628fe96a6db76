/*
 * Checks the JSON helpers: escaping, parsing of exactly one value, the nesting limit, and getters
 * that return a fallback and do not fail. ParseJson keeps numbers as their source text, which is
 * what lets the getters return 1e3 as written, while ParseTypedJson gives real numbers. Both
 * parsers must refuse the same over-nested texts that JsonTooDeep reports.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Json, EscapesEveryControlUnit) {
  struct Case {
    std::string in;
    std::string escaped;
  };
  // The NUL case is built with an explicit length, because a plain literal would end at it. DEL
  // and non-ASCII text pass through unescaped.
  const std::vector<Case> cases{
      {"", ""},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"\\", "\\\"\\\\"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1F", "\\u0001\\u001F"},
      {"/ \x7F 日本", "/ \x7F 日本"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeJson(c.in), c.escaped);
    EXPECT_EQ(QuoteJson(c.in), "\"" + c.escaped + "\"");
  }
}

TEST(Json, GettersReadMembersAsText) {
  const auto doc = ParseJson(
      R"({"s":"テキスト","n":12,"f":12.5,"e":1e3,"neg":-7,"digits":"12","t":true,"fa":false,)"
      R"("nul":null,"o":{"a":1},"arr":[1],"dup":1,"dup":2})");
  ASSERT_TRUE(doc);
  struct Case {
    const char* name;
    std::string text;
    long long integer;
  };
  // An integer comes from text that is a whole number, quoted or not: "12" gives 12, but 12.5 and
  // 1e3 give 0 and are not rounded or expanded. Objects and arrays have no text.
  const std::vector<Case> cases{
      {"s", "テキスト", 0}, {"n", "12", 12},  {"f", "12.5", 0},   {"e", "1e3", 0},
      {"neg", "-7", -7},    {"digits", "12", 12}, {"t", "true", 0}, {"fa", "false", 0},
      {"nul", "null", 0},   {"o", "", 0},     {"arr", "", 0},     {"dup", "1", 1},
      {"missing", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetJsonStr(doc.get(), c.name), c.text) << c.name;
    EXPECT_EQ(GetJsonInt(doc.get(), c.name), c.integer) << c.name;
  }
  EXPECT_DOUBLE_EQ(GetJsonFloat(doc.get(), "f"), 12.5);
  EXPECT_DOUBLE_EQ(GetJsonFloat(doc.get(), "s"), 0);
  EXPECT_NE(GetJsonObject(doc.get(), "o"), nullptr);
  EXPECT_EQ(GetJsonInt(GetJsonObject(doc.get(), "o"), "a"), 1);
  EXPECT_EQ(GetJsonObject(doc.get(), "arr"), nullptr);

  // A member holding null is there; the first of duplicates is the member.
  ASSERT_NE(FindMember(doc.get(), "nul"), nullptr);
  EXPECT_TRUE(FindMember(doc.get(), "nul")->IsNull());
  EXPECT_EQ(JsonValueText(*FindMember(doc.get(), "dup")), "1");
  EXPECT_EQ(FindMember(doc.get(), "missing"), nullptr);
  EXPECT_EQ(FindMember(FindMember(doc.get(), "arr"), "0"), nullptr) << "an array has no members";
}

// An empty close leaves the text unclosed, which one of the cases below needs.
std::string Nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// A page or the browser may send text nested a million deep: it is refused
// without recursion, at the limit and far beyond it.
TEST(Json, NestingPastTheLimitIsRefusedWithoutRecursion) {
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {Nested(kMaxJsonDepth, "[", "1", "]"), true},
      {Nested(kMaxJsonDepth, R"({"a":)", "{}", "}"), false},  // the inner {} is one level more
      {Nested(kMaxJsonDepth - 1, R"({"a":)", "{}", "}"), true},
      {Nested(kMaxJsonDepth + 1, "[", "", "]"), false},
      {Nested(1000000, "[", "", "]"), false},
      {Nested(1000000, "[", "", ""), false},  // never closed
      {"{\"a\":\"" + std::string(5000, '[') + "\"}", true},  // brackets in a string do not nest
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because the longest case is two million bytes.
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(ParseJson(c.text) != nullptr, c.parses);
    EXPECT_EQ(ParseTypedJson(c.text) != nullptr, c.parses);
    EXPECT_EQ(JsonTooDeep(c.text), !c.parses);
  }
  // A scan that mishandled the escaped quote would leave the string early and count the three
  // brackets after it.
  EXPECT_FALSE(JsonTooDeep(R"(["\"[[[", "\\", {"k":[]}])"));
  EXPECT_EQ(ParseJson("[1] [2]"), nullptr) << "still exactly one value";
  EXPECT_EQ(ParseJson("[1"), nullptr);
  const auto typed = ParseTypedJson(R"({"n":7,"s":"7"})");
  ASSERT_TRUE(typed);
  EXPECT_TRUE((*typed)["n"].IsInt());
  EXPECT_TRUE(ParseJson(R"({"n":7})")->operator[]("n").IsString()) << "numbers as their text";
}

TEST(Json, NullObjectGivesFallbacks) {
  // Null is accepted so that a lookup such as GetJsonObject can be passed straight to another
  // getter.
  EXPECT_EQ(GetJsonStr(nullptr, "a"), "");
  EXPECT_EQ(GetJsonInt(nullptr, "a"), 0);
  EXPECT_EQ(GetJsonFloat(nullptr, "a"), 0);
  EXPECT_EQ(GetJsonObject(nullptr, "a"), nullptr);
  EXPECT_EQ(FindMember(nullptr, "a"), nullptr);
}

TEST(Json, OnlyExactlyOneValueParses) {
  EXPECT_TRUE(ParseJson(R"( {"a":1} )"));
  EXPECT_TRUE(ParseJson("\"text\""));
  // The last text is well formed except for the byte FF, which is not valid UTF-8 and makes the
  // whole text fail.
  for (const char* bad : {"", "{\"a\":1} x", "{\"a\":1}{}", "{a:1}", "[1,]", "{\"a\":\"\xFF\"}"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace core
