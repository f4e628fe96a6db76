/*
 * Pins the exact text of the commands sent to the browser, with no browser or socket involved.
 * Cases build a command, some with parameters assembled through chained calls, and compare it byte
 * for byte with a literal. Member order and blanks are therefore part of what is checked, even
 * where JSON gives them no meaning.
 */
#include "cdp/command_text.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace cdp {
namespace {

// A missing session and an empty one differ: the browser form has no sessionId member, while an
// empty id is still written. Params appear only when they are passed.
TEST(CommandText, WritesTheMembersThatAreGivenAndQuotesWhatCameFromOutside) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {BrowserCommandText(7, "Target.getTargets"), R"({"id":7,"method":"Target.getTargets"})"},
      {SessionCommandText(8, "5A1F", "Page.enable"), R"({"id":8,"sessionId":"5A1F","method":"Page.enable"})"},
      {SessionCommandText(8, "", "Page.enable", "{}"), R"({"id":8,"sessionId":"","method":"Page.enable","params":{}})"},
      {BrowserCommandText(9, "Target.closeTarget", CommandParams().String("targetId", "T1").Text()),
       R"({"id":9,"method":"Target.closeTarget","params":{"targetId":"T1"}})"},
      // A session id or a method from a page's script cannot end the string.
      {SessionCommandText(10, R"(S","method":"Browser.close)", R"(Runtime."evaluate\)", "[1]"),
       R"({"id":10,"sessionId":"S\",\"method\":\"Browser.close","method":"Runtime.\"evaluate\\","params":[1]})"},
      {SpacedSessionCommandText(11, "S", "Runtime.evaluate", CommandParams().String("expression", "1").Text()),
       R"({  "id":11,  "sessionId":"S",  "method":"Runtime.evaluate",  "params":{"expression":"1"}})"},
      // Each blank of a layout goes where it says, and only there.
      {SessionCommandText(12, "S", "M", CommandParams().Int("n", 1).Text(), CommandLayout{" ", "  ", "   ", "    "}),
       R"({ "id":12,  "sessionId":"S",   "method":"M",    "params":{"n":1}})"},
      {SessionCommandText(202, "S", "Runtime.addBinding", CommandParams().String("name", "nativeHost").Text(),
                          CommandLayout{"", "", " ", ""}),
       R"({"id":202,"sessionId":"S", "method":"Runtime.addBinding","params":{"name":"nativeHost"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    // Parsing as well catches an expected literal that is itself broken JSON and matches equally
    // broken output.
    EXPECT_NE(core::ParseJson(c.text), nullptr) << c.text;
  }
}

TEST(CommandParams, KeepsTheOrderAndWritesEachKindOfValue) {
  EXPECT_EQ(CommandParams().Text(), "{}");
  // String escapes quotes and newlines but leaves UTF-8 as it is; Raw copies its text unquoted, so
  // it must already be JSON.
  EXPECT_EQ(CommandParams()
                .String("expression", "say(\"日本語\")\n")
                .Bool("awaitPromise", false)
                .Int("contextId", -3)
                .Raw("clip", R"({"x":1})")
                .Bool("returnByValue", true)
                .Text(),
            R"({"expression":"say(\"日本語\")\n","awaitPromise":false,"contextId":-3,"clip":{"x":1},"returnByValue":true})");
  // The first blank goes before each member, the second before the closing brace.
  EXPECT_EQ(CommandParams("   ", " ").String("expression", "1").Bool("awaitPromise", true).Text(),
            R"({   "expression":"1",   "awaitPromise":true })");
}

}  // namespace
}  // namespace cdp
