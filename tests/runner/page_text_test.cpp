// Texts the runner makes for the page and from it: string literals, template
// tags, the token script, evaluation results and the request list file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cdp/evaluation.h"
#include "runner/page_load.h"
#include "runner/script_eval.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

TEST(JsQuoteTest, EscapesBackslashQuoteAndLineBreaksOnly) {
  EXPECT_EQ(JsQuote(""), R"("")");
  // Backslash and quote are escaped one by one: the input's backslash becomes two, and its quote
  // becomes a backslash and a quote.
  EXPECT_EQ(JsQuote(R"(a\"b)"), R"("a\\\"b")");
  // The tab, the apostrophe and the non-ASCII text pass through unchanged.
  EXPECT_EQ(JsQuote("x\r\ny\tz'日本"), "\"x\\r\\ny\tz'日本\"");
}

// Tag names are looked up without regard to case. An unknown name, or a null token list, leaves
// nothing in the tag's place, and words after the name are ignored.
TEST(ExpandTagsTest, ReplacesTagsFromTheTokenListAndEndsWithALineBreak) {
  core::TokenStore tokens;
  tokens.SetTokenValue("tok_name", "Taro");
  EXPECT_EQ(ExpandTags("Hello <#TOK_NAME>, <#tok_none>!", &tokens), "Hello Taro, !\r\n");
  EXPECT_EQ(ExpandTags("<#tok_name x=1>", nullptr), "\r\n");
  EXPECT_EQ(ExpandTags("no tags", &tokens), "no tags\r\n");
}

TEST(TokenScriptTest, AssignsEveryNamedTokenWithItsFirstValue) {
  EXPECT_EQ(TokenScript(nullptr), "window.__GV = window.__GV || {};\n");
  core::TokenStore tokens;
  const fs::path path = fs::temp_directory_path() / ("quorvane-tokens-" + std::to_string(::getpid()));
  // Lines without an equals sign or without a name give no assignment. TOK_A keeps its own
  // spelling but gets "1", because the lookup ignores case and finds tok_a first.
  std::ofstream(path) << "tok_a=1\r\nno equals\r\n=nameless\r\ntok_empty=\r\nTOK_A=2\r\ntok_q=say \"hi\"\\\r\n";
  tokens.LoadFromFile(path.string());
  fs::remove(path);
  EXPECT_EQ(TokenScript(&tokens),
            "window.__GV = window.__GV || {};\n"
            "window.__GV[\"tok_a\"] = \"1\";\n"
            "window.__GV[\"tok_empty\"] = \"\";\n"
            "window.__GV[\"TOK_A\"] = \"1\";\n"
            "window.__GV[\"tok_q\"] = \"say \\\"hi\\\"\\\\\";\n");
}

struct ResultCase {
  std::string reply;
  std::string result;
};

// The type decides, not the value: an object whose value is null gives "[object]", while type
// "null" gives an empty text. A number without a plain value, such as NaN, is empty too. The
// string "exceptionDetails" is an ordinary result, so failures must be recognised by the member
// and not by searching the text.
TEST(EvaluationResultTest, ConvertsTheRemoteObjectByItsType) {
  const ResultCase cases[] = {
      {R"({"id":1,"result":{"result":{"type":"string","value":"日本 \"x\""}}})", "日本 \"x\""},
      {R"({"id":1,"result":{"result":{"type":"number","value":42,"description":"42"}}})", "42"},
      {R"({"id":1,"result":{"result":{"type":"number","value":3.5}}})", "3.5"},
      {R"({"id":1,"result":{"result":{"type":"boolean","value":true}}})", "true"},
      {R"({"id":1,"result":{"result":{"type":"number","unserializableValue":"NaN"}}})", ""},
      {R"({"id":1,"result":{"result":{"type":"object","subtype":"null","value":null}}})", "[object]"},
      {R"({"id":1,"result":{"result":{"type":"null"}}})", ""},
      {R"({"id":1,"result":{"result":{"type":"undefined"}}})", "[object]"},
      {R"({"id":1,"result":{"result":{"type":"object","value":{"a":1}}}})", "[object]"},
      {R"({"id":1,"result":{"result":{"type":"string","value":"exceptionDetails"}}})", "exceptionDetails"},
      {R"({"id":1,"result":{}})", ""},
  };
  for (const ResultCase& c : cases) EXPECT_EQ(cdp::EvaluationResult(c.reply), c.result) << c.reply;
}

TEST(EvaluationResultTest, FailuresRaise) {
  // The exception details win even though a result stands beside them.
  EXPECT_THROW(cdp::EvaluationResult(R"({"id":1,"result":{"result":{"type":"object"},"exceptionDetails":{}}})"),
               cdp::JsException);
  // An error given as a string, an error given as an object and a reply that is not JSON all
  // raise, so none can pass for an empty result.
  for (const char* reply : {R"({"error":"timeout"})", R"({"error":"connection lost"})",
                            R"({"id":1,"error":{"code":-32000,"message":"no session"}})", "not json"}) {
    EXPECT_THROW(cdp::EvaluationResult(reply), std::runtime_error) << reply;
  }
  try {
    cdp::EvaluationResult(R"({"id":2,"result":{"exceptionDetails":{"text":"x"}}})");
    // Reached only if the call returns without raising. The message checked below carries the
    // whole reply.
    FAIL();
  } catch (const cdp::JsException& e) {
    EXPECT_STREQ(e.what(), R"(JS exception: {"id":2,"result":{"exceptionDetails":{"text":"x"}}})");
  }
}

TEST(EvaluateCommandTest, HasTheFixedShapeAndEscapesTheScript) {
  EXPECT_EQ(cdp::EvaluateCommand(3001, "S1", "a(\"q\")\n\\"),
            R"({"id":3001, "sessionId":"S1", "method":"Runtime.evaluate", "params":{   "expression":"a(\"q\")\n\\",)"
            R"(   "awaitPromise":true,   "returnByValue":true,   "userGesture":true }})");
}

// Joins the pieces the writer hands to its callback, so the layout can be checked without a file.
std::string GridText(const cdp::StringGrid& grid) {
  std::string text;
  WriteGridText(grid, [&text](std::string_view line) { text += line; });
  return text;
}

cdp::StringGrid SampleGrid() {
  cdp::StringGrid grid;
  grid.SetColCount(4);
  grid.SetRowCount(5);
  // Width 0 hides the last column; its header and ids must not show up in the text.
  grid.SetColWidth(3, 0);
  const char* rows[5][4] = {
      {"No", "A", "B", "Hidden"},
      {"", "", "x", "id1"},         // leading empty cells leave no TAB
      {" ", "", " ", "id2"},        // blank: left out
      {"2", "two\r\nwords", "", ""},  // a later empty cell keeps its TAB
      {"3", "a\tb", "c\rd\ne", "id4"},
  };
  for (int row = 0; row < 5; ++row) {
    // SetCell takes the column first, while the array is indexed by row first.
    for (int col = 0; col < 4; ++col) grid.SetCell(col, row, rows[row][col]);
  }
  return grid;
}

TEST(GridTextTest, WritesVisibleColumnsOfNonBlankRows) {
  // In row 3, "two", CR LF, "words" becomes "two words": the pair counts as one break and gives
  // one blank. In the last row the tab, the lone CR and the lone LF each give a blank. The row
  // with only blanks is dropped although its hidden cell holds id2.
  EXPECT_EQ(GridText(SampleGrid()), "No\tA\tB\r\nx\r\n2\ttwo words\t\r\n3\ta b\tc d e\r\n");
  EXPECT_EQ(GridText(cdp::StringGrid{}), "");
}

TEST(GridTextTest, SaveWritesTheByteOrderMarkAndReplacesTheFile) {
  const fs::path dir = fs::temp_directory_path() / ("quorvane-grid-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "text.txt";
  // Longer than nothing on purpose: leftovers of the old text after the new would break the
  // comparison of all bytes below.
  std::ofstream(path) << "old content that is longer";
  const cdp::StringGrid grid = SampleGrid();
  SaveGridToText(&grid, path.string());
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "\xEF\xBB\xBF" + GridText(grid));

  // A null grid and a blank path return without raising, unlike a folder that does not exist.
  SaveGridToText(nullptr, path.string());
  SaveGridToText(&grid, "   ");
  EXPECT_THROW(SaveGridToText(&grid, (dir / "missing" / "text.txt").string()), std::runtime_error);
  fs::remove_all(dir);
}

TEST(MemoTextTest, EveryKindOfLineBreakEndsALine) {
  core::Memo memo;
  memo.Add("old");
  // The old line is replaced, and CR LF counts as one break, so no empty line appears between "a"
  // and "b".
  SetMemoText(memo, "a\r\nb\rc\nd");
  EXPECT_EQ(memo.Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace runner
