/*
 * Checks helpers of the storage engine against fixed inputs and results: matching a name with a
 * wildcard pattern, splitting a mask into folder and name, and three array classes. The tests
 * share no state, as each builds its own arrays. Many expected values pin down an edge, such as
 * empty input, an index past the end or an absent key.
 */
#include "container/storage/engine_containers.h"

#include <gtest/gtest.h>

#include <memory>

namespace sfs {
namespace {

TEST(IsStrMatchPattern, WildcardsAndCase) {
  struct Case {
    const char16_t* str;
    const char16_t* pattern;
    bool ignoreCase;
    bool match;
  };
  // Ignoring case folds more than letters: '{' (0x7B) equals '[' (0x5B), while '`' (0x60) and '@'
  // (0x40) stay different. The pattern "*.*" matches names without a dot, even the empty one.
  const Case cases[] = {
      {u"", u"*", true, true},          {u"", u"*.*", true, true},         {u"anything", u"*.*", true, true},
      {u"a", u"a*", true, true},        {u"ab", u"*b", true, true},        {u"b", u"*c", true, false},
      {u"c", u"*b", true, false},       {u"axb", u"a?b", true, true},      {u"ab", u"a?b", true, false},
      {u"INDEX.HTML", u"index.html", true, true},                          {u"INDEX.HTML", u"index.html", false, false},
      {u"{", u"[", true, true},         {u"`", u"@", true, false},         {u"page.htm", u"*.html", true, false},
      {u"page.html", u"*.html", true, true},                               {u"a.b.c", u"*.c", true, true},
      {u"abc", u"abcd", true, false},   {u"abcd", u"abc", true, false},    {u"x", u"", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsStrMatchPattern(c.str, c.pattern, c.ignoreCase), c.match)
        << std::string(c.str, c.str + std::char_traits<char16_t>::length(c.str)) << " / "
        << std::string(c.pattern, c.pattern + std::char_traits<char16_t>::length(c.pattern));
}

TEST(IsStrMatchPattern, ManyStarsStayFast) {
  // The text has no 'b', so a matcher that retries every split between the stars would run
  // practically without end. No time is asserted; a slow matcher shows as a hang.
  const std::u16string text(250, u'a');
  EXPECT_FALSE(IsStrMatchPattern(text, u"*a*a*a*a*a*a*a*a*a*a*a*b", true));
}

TEST(ExtractPathAndPattern, SplitsAtTheLastSeparator) {
  struct Case {
    const char16_t* source;
    bool ok;
    const char16_t* path;
    const char16_t* pattern;
  };
  // One trailing separator is dropped before the split, so "a\b\" gives "a" and "b", while "name\"
  // has nothing left to split at and fails. A separator at the very start stays as the path.
  const Case cases[] = {
      {u"dir\\file.txt", true, u"dir", u"file.txt"}, {u"\\name", true, u"\\", u"name"},
      {u"a/b/c", true, u"a/b", u"c"},               {u"a\\b\\", true, u"a", u"b"},
      {u"name\\", false, u"", u""},                 {u"name", false, u"", u""},
      {u"", false, u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string path, pattern;
    ASSERT_EQ(ExtractPathAndPattern(c.source, path, pattern), c.ok);
    if (c.ok) {
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(pattern, c.pattern);
    }
  }
}

TEST(TIntegerArray, MoveInsertSort) {
  auto make = [] {
    TIntegerArray a;
    for (int v : {0, 1, 2, 3, 4}) a.Append(v);
    return a;
  };
  struct Case {
    int from, to;
    std::vector<std::int32_t> expected;
  };
  // Moving 1 to 4 leaves the value at index 3, before the item that was at 4, while moving 1 to 2
  // swaps the neighbours.
  const Case moves[] = {{1, 2, {0, 2, 1, 3, 4}}, {2, 1, {0, 2, 1, 3, 4}}, {1, 4, {0, 2, 3, 1, 4}},
                        {3, 0, {3, 0, 1, 2, 4}}};
  for (const Case& m : moves) {
    TIntegerArray a = make();
    a.MoveTo(m.from, m.to);
    EXPECT_EQ(a.Items(), m.expected) << m.from << "->" << m.to;
  }
  TIntegerArray a = make();
  a.Insert(2, 9);
  // An index past the end appends.
  a.Insert(100, 7);
  EXPECT_EQ(a.Items(), (std::vector<std::int32_t>{0, 1, 9, 2, 3, 4, 7}));
  TIntegerArray b;
  for (int v : {3, 1, 2}) b.Append(v);
  b.Sort(false);
  EXPECT_EQ(b.Items(), (std::vector<std::int32_t>{3, 2, 1}));
  TIntegerArray c;
  a.CopyTo(c, 1, 3);
  EXPECT_EQ(c.Items(), (std::vector<std::int32_t>{1, 9, 2}));
}

TEST(TSortedPtrArray, KeepsKeysSortedAndChecksKeysOnDelete) {
  TSortedPtrArray<std::unique_ptr<int>> map;
  for (int key : {5, 1, 3}) map.Insert(key, std::make_unique<int>(key * 10));
  ASSERT_NE(map.Find(3), nullptr);
  // Find returns a pointer to the stored unique_ptr, hence the two dereferences.
  EXPECT_EQ(**map.Find(3), 30);
  EXPECT_EQ(map.Find(4), nullptr);
  EXPECT_EQ(map.KeyItem(0), 1);
  map.Delete(1);
  map.Delete(5);
  // One item left: another key is still "not found".
  EXPECT_THROW(map.Delete(4), Exception);
  EXPECT_EQ(map.ItemCount(), 1);
  map.Delete(3);
  EXPECT_THROW(map.Delete(3), Exception);
  // The counter starts at 0 and ignores the keys 1, 3 and 5 that were inserted by hand.
  EXPECT_EQ(map.GetNextKeyValue(), 0);
  EXPECT_EQ(map.GetNextKeyValue(), 1);
}

TEST(TSFSHeadersArray, FindPositionTakesTheLowerItem) {
  TSFSHeadersArray headers;
  EXPECT_EQ(headers.FindPosition(5), 0);
  for (std::int64_t pos : {100, 200, 300}) headers.AppendItem(TSFSHeader{}, pos);
  // A position before the first header still gives index 0, the same result as for an empty array,
  // so 0 alone does not prove a match.
  EXPECT_EQ(headers.FindPosition(50), 0);
  EXPECT_EQ(headers.FindPosition(200), 1);
  EXPECT_EQ(headers.FindPosition(250), 1);
  EXPECT_EQ(headers.FindPosition(9999), 2);
}

}  // namespace
}  // namespace sfs
