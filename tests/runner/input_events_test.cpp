// The input commands as sent, and the small text and path rules of the
// native side.
#include <gtest/gtest.h>

#include "cdp/input_events.h"
#include "runner/native_commands.h"
#include "runner/native_methods.h"

namespace runner {
namespace {

// The commands are compared as whole texts, so member order and spacing count.
TEST(InputEventCommands, AreBuiltPieceByPiece) {
  // The argument holds a backslash and the letter n, already escaped, and goes in unchanged.
  // Escaping is the work of PrepareInsertText; doing it here as well would double the backslash.
  EXPECT_EQ(cdp::InsertTextCommand(3001, "S1", "a\\nb"),
            R"({"id":3001,"sessionId":"S1","method":"Input.insertText","params":{"text":"a\nb"}})");
  EXPECT_EQ(cdp::MouseCommand(7, "S", true, 100, -200),
            R"({"id":7,"sessionId":"S","method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":100,"y":-200,"button":"left","clickCount":1}})");
  EXPECT_EQ(cdp::MouseCommand(8, "S", false, 1, 2),
            R"({"id":8,"sessionId":"S","method":"Input.dispatchMouseEvent","params":{"type":"mouseReleased","x":1,"y":2,"button":"left","clickCount":1}})");
  EXPECT_EQ(cdp::KeyEventCommand(9, "S", "keyDown", "Enter", "Enter", 13, 0),
            R"({"id":9,"sessionId":"S","method":"Input.dispatchKeyEvent","params":{"type":"keyDown","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13}})");
  // An empty session id is still written, whereas modifiers appear only when not zero: 8 here,
  // nothing for the 0 above.
  EXPECT_EQ(cdp::KeyEventCommand(9, "", "keyUp", "a", "KeyA", 65, 8),
            R"({"id":9,"sessionId":"","method":"Input.dispatchKeyEvent","params":{"type":"keyUp","key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"modifiers":8}})");
  // The type holds quotes that would close the string and start a "text" member. They are escaped,
  // so the text stays one value.
  EXPECT_EQ(cdp::KeyEventCommand(9, "S", R"(keyDown","text":"x)", "\"", "\\\n", 0, 0),
            R"({"id":9,"sessionId":"S","method":"Input.dispatchKeyEvent","params":{"type":"keyDown\",\"text\":\"x","key":"\"","code":"\\\n","windowsVirtualKeyCode":0,"nativeVirtualKeyCode":0}})")
      << "a page's texts cannot add members";
}

// Blanks are trimmed at the ends but a break made from a token stays: " [br] " gives an escaped
// line feed. Tokens match in exact case, so "<BR>" is ordinary text.
TEST(InputEventCommands, InsertedTextIsEscapedTrimmedAndTakesLineTokens) {
  const struct {
    std::string text;
    std::string prepared;
  } cases[] = {
      {"a<br>b", R"(a\nb)"},
      {"  x  ", "x"},
      {"x<br>", R"(x\n)"},
      {"<br>", R"(\n)"},
      {" [br] ", R"(\n)"},
      {"a\r\nb", R"(a\r\nb)"},
      {"say \"q\" \\", R"(say \"q\" \\)"},
      {"<BR>", "<BR>"},
      {"\tx\r\n", R"(\tx\r\n)"},  // escapes are not blanks
  };
  for (const auto& c : cases) EXPECT_EQ(cdp::PrepareInsertText(c.text), c.prepared) << c.text;
}

// Fields count from 0, and an index below 0 or past the last field gives an empty text, not an
// error. Real line breaks stay as they are, while the break tag in "x<br_n />y" becomes a line
// feed.
TEST(SplitFieldRule, CutsAtTheDelimiter) {
  const struct {
    std::string text;
    int index;
    std::string field;
  } cases[] = {
      {"10|20", 1, "20"},   {"10|20", 0, "10"},     {"10|20|", 2, ""},          {"10|20", 5, ""},
      {"10|20", -1, ""},    {"a\r\nb|c", 0, "a\r\nb"}, {"a\nb|c", 0, "a\nb"},   {"a\rb|c", 1, "b"},
      {"x<br_n />y|z", 0, "x\ny"}, {"", 0, ""},   {"", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitField(c.text, "|", c.index), c.field) << c.text << " @" << c.index;
}

TEST(StrToIntRule, TakesWholeDecimal32BitIntegersOnly) {
  EXPECT_EQ(StrToInt("42"), 42);
  EXPECT_EQ(StrToInt("-7"), -7);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  // 2147483648 is one above the largest 32-bit value. A leading blank, a lone sign and trailing
  // characters are refused too, with no partial result.
  for (const char* bad : {"", "x", "1x", " 1", "2147483648", "+", "1.5"}) {
    EXPECT_THROW(StrToInt(bad), std::invalid_argument) << bad;
  }
}

TEST(PathRules, FollowTheFolderNameAndExtensionTerms) {
  using namespace path_rules;
  // The folder part keeps its closing slash, so folder part and file name together give the path
  // back.
  EXPECT_EQ(FolderPart("/a/b.c/d"), "/a/b.c/");
  EXPECT_EQ(FolderPart("name"), "");
  EXPECT_EQ(FileName("/a/b"), "b");
  EXPECT_EQ(Join("/x/", "out"), "/x/out");
  EXPECT_EQ(Join("/x", "out"), "/x/out");
  EXPECT_EQ(Join("/x", ""), "/x");
  // An absolute second path replaces the first instead of being appended.
  EXPECT_EQ(Join("/x", "/abs"), "/abs");
  EXPECT_EQ(Extension("/d/a.b/report"), "") << "a dot in a folder is no extension";
  EXPECT_EQ(Extension("shot.PNG"), ".PNG");
  EXPECT_EQ(ChangeExtension("/d/a.b/report", ".pdf"), "/d/a.b/report.pdf");
  EXPECT_EQ(ChangeExtension("shot.jpg", ".png"), "shot.png");
  // After a trailing slash the file name is empty, so the extension becomes the whole name.
  EXPECT_EQ(ChangeExtension("/docs/", ".pdf"), "/docs/.pdf");
  // Quotes, angle brackets, the bar and line breaks raise in both functions, but Join takes the
  // wildcards * and ? as shown at the end.
  for (const char* bad : {"a|b", "a\"b", "a<b", "a>b", "a\nb"}) {
    EXPECT_THROW(Join("/x", bad), std::invalid_argument) << bad;
    EXPECT_THROW(Extension(bad), std::invalid_argument) << bad;
  }
  EXPECT_NO_THROW(Join("/x", "*?"));
}

}  // namespace
}  // namespace runner
