/*
 * Checks the sign, and in places the exact value, of byte-wise and locale-aware text comparisons,
 * with and without regard to case. The locale-aware ones depend on character tables that
 * Q_InitCharTables fills and the whole process shares. So a test that picks a locale does so
 * before it compares, and loads the user's default again at its end, lest later tests run under
 * its choice.
 */
#include "container/text_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace sfs {
namespace {

TEST(TextCompare, ByteComparisons) {
  // By plain bytes 'a' (0x61) would sort after 'A' (0x41); a negative result shows that case is
  // ignored and 'c' against 'd' decides.
  EXPECT_LT(Q_PCompText("abc", "ABD"), 0);
  EXPECT_EQ(Q_PCompText("abc", "ABC"), 0);
  EXPECT_EQ(Q_PCompStr("same", "same"), 0);
  EXPECT_NE(Q_PCompStr("abc", "ABC"), 0);
  EXPECT_LT(Q_PCompStr("ab", "abc"), 0);
  EXPECT_GT(Q_PCompStr("abc", "ab"), 0);
  // Null counts as an empty string: equal to "", below any other text.
  EXPECT_EQ(Q_PCompStr(nullptr, ""), 0);
  EXPECT_EQ(Q_PCompStr(nullptr, "x"), -1);
  EXPECT_EQ(Q_PCompStr("x", nullptr), 1);
  // The length bounds the comparison: X and Y lie past the third character, and a length of 0
  // makes any two texts equal.
  EXPECT_EQ(Q_CompTextL("abcX", "ABCY", 3), 0);
  EXPECT_EQ(Q_CompStrL("a", "b", 0), 0);
}

TEST(TextCompare, LocaleComparisonIgnoresCaseOfAnyLetter) {
  Q_InitCharTables(0x0411);
  struct Case {
    const char* a;
    const char* b;
    int ignoringCase;
  };
  const Case cases[] = {
      {"INDEX.HTML", "index.html", 0},
      {"\xC3\x84pfel", "\xC3\xA4PFEL", 0},           // Ä / ä
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", 0},           // full-width A / a
      {"\xD0\x96", "\xD0\xB6", 0},                   // Cyrillic Zhe
      {"abc", "abd", -1},
      {"b", "A", 1},
      {"_", "A", -1},  // folded to lower case: '_' sorts before 'a', though after 'A'
      {"Ab", "a", 1},
      {"\x83\x65\x83\x58\x83\x67", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", 0},  // CP932 and UTF-8 of one name
  };
  for (const Case& c : cases) {
    std::string a = c.a;
    std::string b = c.b;
    EXPECT_EQ(Q_AnsiPCompText(a.c_str(), b.c_str()), c.ignoringCase) << c.a << " / " << c.b;
    EXPECT_EQ(a, c.a);  // the arguments are left as they were
  }
  EXPECT_NE(Q_AnsiPCompStr("INDEX", "index"), 0);
  EXPECT_GT(Q_AnsiPCompStr("_", "A"), 0);
  EXPECT_EQ(Q_AnsiCompTextL("ABCdef", "abcXYZ", 3), 0);
  Q_InitCharTables(Q_UserDefaultLocale());
}

TEST(TextCompare, TurkishLocaleKeepsDottedAndDotlessI) {
  Q_InitCharTables(kTurkishLocale);
  const QCharTables& t = Q_CharTables();
  EXPECT_TRUE(t.LocaleOrder);
  struct Row {
    int byte, rank;
  };
  const Row rows[] = {{0x00, 0x00}, {0x20, 0x01}, {0x01, 0x02}, {0x30, 0x30}, {0x41, 0x48}, {0x49, 0x70},
                      {0x61, 0x41}, {0x69, 0x75}, {0xDD, 0x76}, {0xFD, 0x6B}, {0xFF, 0xAD}, {0x5A, 0xB0}};
  for (const Row& r : rows) EXPECT_EQ(t.ToAnsiChars[r.byte], r.rank) << r.byte;
  // 256 different ranks for 256 bytes: no two bytes share one. 'i' (0x75) and 0xDD (0x76) are only
  // neighbours, so their equality below comes from ignoring case, not from equal ranks.
  std::array<bool, 256> seen{};
  for (auto rank : t.ToAnsiChars) seen[rank] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
  EXPECT_NE(Q_AnsiPCompText("I", "i"), 0);
  EXPECT_EQ(Q_AnsiPCompText("i", "\xDD"), 0);  // i and dotted capital I
  EXPECT_EQ(Q_AnsiPCompText("\xFD", "I"), 0);  // dotless i and I
  EXPECT_EQ(Q_AnsiPCompText("ABC", "abc"), 0);
  Q_InitCharTables(Q_UserDefaultLocale());
}

}  // namespace
}  // namespace sfs
