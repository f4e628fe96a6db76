#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Text, Utf16RoundTripKeepsSurrogatePairs) {
  const std::string text = "日本語 abc 😀";
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide.size(), 10u);  // the emoji is two code units
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  EXPECT_EQ(Utf16Length(text), 10u);
}

// The length skips ASCII a word at a time: what comes before, inside and
// after a word must count as the full conversion counts it.
TEST(Text, Utf16LengthMatchesTheConversionAroundAsciiRuns) {
  const std::string pieces[] = {"",         "\u00e9",      "\u65e5",     "\U0001F600", "\xFF",
                                "\xE3\x81", "\xC0\xAF",   "\xED\xA0\x80", "\xF0\x9F\x98"};
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0u, 1u, 7u, 8u, 9u, 16u}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b') + piece;
        EXPECT_EQ(Utf16Length(text), Utf8ToUtf16(text).size()) << before << " + piece + " << after;
      }
    }
  }
}

TEST(Text, InvalidInputBecomesReplacementCharacter) {
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xE3\x81"), u"\uFFFD\uFFFD");  // truncated sequence
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong slash
  EXPECT_EQ(Utf16ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_TRUE(IsValidUtf8("\xEF\xBF\xBD"));   // a real U+FFFD
  EXPECT_EQ(ValidUtf8Prefix("ab\xE3\x81"), 2u);  // a sequence cut short at the end
  EXPECT_EQ(ValidUtf8Prefix("\xE3\x81\x82x\xFF"), 4u);
  EXPECT_EQ(ValidUtf8Prefix("\xE3\x81\x82"), 3u);
}

TEST(Text, CutCountsUtf16Units) {
  EXPECT_EQ(CutUtf16("あいう", 2), "あい");
  EXPECT_EQ(CutUtf16("ab", 5), "ab");
  EXPECT_EQ(CutUtf16("a😀", 2), "a\xEF\xBF\xBD");  // a cut through a pair
}

TEST(Text, HeadWithSizeCutsBeforeASequenceAndNamesTheWhole) {
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"short", 5, "short"},
      {"abcdef", 3, "abc\u2026 (6 bytes)"},
      {"\u65e5\u672c\u8a9e", 4, "\u65e5\u2026 (9 bytes)"},  // inside the second character
      {"\u65e5\u672c\u8a9e", 3, "\u65e5\u2026 (9 bytes)"},
      {"\u65e5x", 2, "\u2026 (4 bytes)"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadWithSize(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

TEST(Text, Utf16LeBytes) {
  EXPECT_EQ(Utf16LeBytes(u"A\u3042"), std::string("A\0\x42\x30", 4));
  EXPECT_EQ(FromUtf16LeBytes(std::string("A\0\x42\x30", 4)), u"A\u3042");
}

TEST(Text, SplitLinesAtEveryBreakKind) {
  const std::vector<std::string> expected{"a", "b", "c", "", "d"};
  EXPECT_EQ(SplitLines("a\r\nb\nc\r\rd"), expected);
  EXPECT_EQ(SplitLines("a\n"), std::vector<std::string>{"a"});
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_EQ(SplitLines("\n"), std::vector<std::string>{""});
}

TEST(Text, DecodeTextByBomAndAnsiRule) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases{
      {"utf8 bom", "\xEF\xBB\xBF" "あ", "あ"},
      {"utf16le bom", std::string("\xFF\xFE\x42\x30", 4), "あ"},
      {"utf16be bom", std::string("\xFE\xFF\x30\x42", 4), "あ"},
      {"utf8 no bom", "あ", "あ"},
      {"cp932", "\x82\xA0\x93\xFA", "あ日"},
      {"ascii", "plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeText(c.bytes), c.text) << c.name;
  EXPECT_FALSE(DecodeCp932("\x82").has_value());
}

TEST(Text, AsciiCaseAndTrim) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase("HTTPServer", "httpserver"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("Ａ", "ａ"));  // full-width letters are not ASCII
  EXPECT_EQ(TrimView(" \t x y \r\n"), "x y");
}

TEST(Text, ReplaceAllLeftToRightWithoutRescanning) {
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"a***b***", "***", "#", "a#b#"},
      {"aaaa", "aa", "b", "bb"},         // no overlap
      {"<br>", "<br>", "<br><br>", "<br><br>"},  // what was put in is not searched again
      {"abc", "", "x", "abc"},          // an empty pattern changes nothing
      {"", "a", "b", ""},
      {"\r\n\r\n", "\r\n", " ", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected) << c.text;
}

}  // namespace
}  // namespace platform
