/*
 * Covers a store of "name=value" lines: which names may be set, how lines load from a file, how
 * lookup ignores case and how the store behaves under several threads. Setting a name changes its
 * first matching line or appends a new one, and an empty value deletes an existing line. The tests
 * compare both Lines and GetTokenValue, because the lines and the index over them must stay in
 * step. Loading replaces the whole content.
 */
#include "core/token_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_folder.h"

namespace core {
namespace {

using test_support::TempFolder;

TEST(TokenStore, SetAndGetFollowTheNameRules) {
  TokenStore store;
  struct Step {
    const char* name;
    const char* value;
  };
  const std::vector<Step> steps{
      {"tok_a", "1"},
      {"TOK_A", "2"},        // capitals only: refused
      {"plain", "x"},        // no "tok_": refused
      {"my_tok_b", "a=b=c"}, // "tok_" anywhere; "=" in the value kept
      {"tok_empty", ""},     // new with empty value: a line "tok_empty="
      {"Tok_a", ""},         // not containing "tok_" exactly: refused
      {"x_tok_c", "3"},
      {"X_TOK_C", "4"},      // refused although a line of that name exists
      {"x_tok_C", ""},       // found without case: the line is deleted
      {"tok_=x", "y"},       // "=" in a name would land on another token
  };
  // The result is empty for refused and accepted steps alike, so only the lines below show what
  // was stored.
  for (const Step& step : steps) EXPECT_EQ(store.SetTokenValue(step.name, step.value), "");
  EXPECT_EQ(store.Lines(), (std::vector<std::string>{"tok_a=1", "my_tok_b=a=b=c", "tok_empty="}));

  // "tok_A" passes the name rule because it contains "tok_" in small letters, and then finds
  // "tok_a" without regard to case.
  store.SetTokenValue("tok_A", "5");  // the line keeps its own spelling
  EXPECT_EQ(store.Lines().front(), "tok_a=5");
  const std::vector<std::pair<const char*, const char*>> reads{
      {"tok_a", "5"}, {"TOK_A", "5"}, {"MY_TOK_B", "a=b=c"}, {"tok_empty", ""}, {"x_tok_c", ""}, {"nothing", ""},
  };
  for (const auto& [name, value] : reads) EXPECT_EQ(store.GetTokenValue(name), value) << name;
}

class TokenFileTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  std::string path_ = folder_.Path("token.txt");
};

TEST_F(TokenFileTest, LoadsLinesInAnyEncodingAndFindsNamesWithoutCase) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The UTF-16 texts contain zero bytes and so need their explicit length: 16 units, mark
  // included, make 32 bytes. The CP932 one also has a lone CR as its line break.
  const std::vector<Case> cases{
      {"UTF-8 with mark", "\xEF\xBB\xBFName=値\r\nÄrger=ü\r\n"},
      {"UTF-8 without mark", "Name=値\nÄrger=ü\n"},
      {"UTF-16LE", std::string("\xFF\xFEN\0a\0m\0e\0=\0\x24\x50\r\0\n\0\xC4\0r\0g\0e\0r\0=\0\xFC\0", 32)},
      {"UTF-16BE", std::string("\xFE\xFF\0N\0a\0m\0e\0=\x50\x24\0\r\0\n\0\xC4\0r\0g\0e\0r\0=\0\xFC", 32)},
      {"CP932 without mark", "Name=\x92\x6C\r\x82\x60rger=\x83\x41"},
  };
  for (const Case& c : cases) {
    folder_.Write("token.txt", c.bytes);
    TokenStore store;
    // Set before loading to show that nothing from the earlier content survives.
    store.SetTokenValue("tok_old", "gone");
    store.LoadFromFile(path_);
    EXPECT_EQ(store.Lines().size(), 2u) << c.name;
    EXPECT_EQ(store.GetTokenValue("NAME"), "値") << c.name;
    EXPECT_EQ(store.GetTokenValue("tok_old"), "") << c.name;
  }
  EXPECT_EQ(TokenStore().GetTokenValue("x"), "");
  // The file still holds the last case of the loop, the CP932 one, whose second name begins with a
  // full-width letter.
  TokenStore store;
  store.LoadFromFile(path_);
  EXPECT_EQ(store.GetTokenValue("ａRGER"), "ア");  // full-width letters fold too
}

TEST_F(TokenFileTest, FirstLineOfANameWinsAndLinesWithoutEqualsHaveNoName) {
  folder_.Write("token.txt", "Dup=1\ndup=2\nno separator\n=unnamed\nurl=a=b\n\nÄ=upper\n");
  TokenStore store;
  store.LoadFromFile(path_);
  // Every line is kept, even the blank one and the one without "=". Neither of those has a name,
  // while "=unnamed" is found under the empty name.
  EXPECT_EQ(store.Lines().size(), 7u);
  EXPECT_EQ(store.GetTokenValue("DUP"), "1");
  EXPECT_EQ(store.GetTokenValue("no separator"), "");
  EXPECT_EQ(store.GetTokenValue(""), "unnamed");
  EXPECT_EQ(store.GetTokenValue("url"), "a=b");
  EXPECT_EQ(store.GetTokenValue("ä"), "upper");

  std::filesystem::remove(path_);
  // Loading a file that is gone empties the store instead of keeping the old lines.
  store.LoadFromFile(path_);
  EXPECT_TRUE(store.Lines().empty());
}

// Names are looked up through an index: a deletion moves every later line,
// and a later line of the deleted name becomes its first.
TEST_F(TokenFileTest, ADeletedLineHandsItsNameToTheNextLineOfThatName) {
  folder_.Write("token.txt", "tok_a=1\nTOK_B=2\ntok_c=3\ntok_b=4\nnone\ntok_d=5\n");
  TokenStore store;
  store.LoadFromFile(path_);
  // Removes "TOK_B=2", the first line of that name, so "tok_b=4" moves from position 3 to 2 and
  // now answers for it.
  store.SetTokenValue("tok_b", "");
  EXPECT_EQ(store.Lines(), (std::vector<std::string>{"tok_a=1", "tok_c=3", "tok_b=4", "none", "tok_d=5"}));
  EXPECT_EQ(store.GetTokenValue("TOK_B"), "4");
  EXPECT_EQ(store.GetTokenValue("tok_c"), "3");
  EXPECT_EQ(store.GetTokenValue("tok_d"), "5");
  store.SetTokenValue("tok_c", "");
  // Two deletions have moved this line from position 5 to 3; an index left behind would write the
  // value into the wrong place or append a second line.
  store.SetTokenValue("tok_d", "6");
  store.SetTokenValue("tok_e", "7");
  EXPECT_EQ(store.Lines(), (std::vector<std::string>{"tok_a=1", "tok_b=4", "none", "tok_d=6", "tok_e=7"}));
  EXPECT_EQ(store.GetTokenValue("tok_c"), "");
  EXPECT_EQ(store.GetTokenValue("tok_e"), "7");
  store.Clear();
  EXPECT_EQ(store.GetTokenValue("tok_a"), "");
}

TEST(TokenStore, ReadersOnOtherThreadsSeeEachWriteWhole) {
  TokenStore store;
  // The two values differ in length and in every letter, so a mixture of them can match neither.
  const std::string small(10, 'a');
  const std::string large(5000, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        const std::string value = store.GetTokenValue("tok_v");
        // Empty is a valid answer, since the writer deletes the token after every hundredth write.
        if (!value.empty() && value != small && value != large) ++torn;
        for (const std::string& line : store.Lines()) {
          if (line != "tok_v=" + small && line != "tok_v=" + large && line.rfind("tok_n", 0) != 0) ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    store.SetTokenValue("tok_v", i % 2 == 0 ? small : large);
    store.SetTokenValue("tok_n" + std::to_string(i % 50), "x");
    if (i % 100 == 99) store.SetTokenValue("tok_v", "");
  }
  // Has to come before the joins, because the readers loop until they see it.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace core
