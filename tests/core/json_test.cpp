#include "core/json.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Json, EscapesEveryControlUnit) {
  struct Case {
    std::string in;
    std::string escaped;
  };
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

TEST(Json, NullObjectGivesFallbacks) {
  EXPECT_EQ(GetJsonStr(nullptr, "a"), "");
  EXPECT_EQ(GetJsonInt(nullptr, "a"), 0);
  EXPECT_EQ(GetJsonFloat(nullptr, "a"), 0);
  EXPECT_EQ(GetJsonObject(nullptr, "a"), nullptr);
  EXPECT_EQ(FindMember(nullptr, "a"), nullptr);
}

TEST(Json, OnlyExactlyOneValueParses) {
  EXPECT_TRUE(ParseJson(R"( {"a":1} )"));
  EXPECT_TRUE(ParseJson("\"text\""));
  for (const char* bad : {"", "{\"a\":1} x", "{\"a\":1}{}", "{a:1}", "[1,]", "{\"a\":\"\xFF\"}"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace core
