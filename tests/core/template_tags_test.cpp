/*
 * Pins down how tags such as <#name p='x'> in a template are replaced through a lookup callback. A
 * tag whose name has no value disappears, while text that does not form a complete tag passes
 * through unchanged. Every expansion gets a closing CR LF, even that of an empty template.
 */
#include "core/template_tags.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "platform/text.h"

namespace core {
namespace {

// Names match without regard to case, as in the token list.
TokenLookup Tokens(std::map<std::string, std::string> entries) {
  // The map moves into the callback, which therefore outlives the call. It is scanned in full
  // because the map's own ordering is case-sensitive.
  return [entries = std::move(entries)](std::string_view name) -> std::string {
    for (const auto& [key, value] : entries) {
      if (platform::EqualsIgnoreAsciiCase(key, name)) return value;
    }
    return {};
  };
}

TEST(TemplateTags, ExpandsTagsAndEndsWithCrLf) {
  const TokenLookup tokens = Tokens({{"tok_a", "1"}, {"tok_empty", ""}, {"TableName1", "wdb_x"},
                                     {"tok_ml", "a\r\nb"}, {"トークン", "jp"}});
  // A '>' inside quotes does not end a tag, and a quote left open turns the rest into plain text,
  // later tags included. A name stops at the first character it cannot hold, so <#tok_a-b> looks
  // up tok_a.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x<#tok_a>y", "x1y"},
      {"x<#TOK_A>y", "x1y"},
      {"<#tok_a p='a>b'>", "1"},
      {"<#tok_a p=\"a>b\" q='c'>!", "1!"},
      {"<#tok_a-b>", "1"},
      {"x<#tok_unknown>y", "xy"},
      {"x<#tok_empty>y", "xy"},
      {"select * from <#TableName1> where a='<#tok_a>'", "select * from wdb_x where a='1'"},
      {"\"<#tok_a>\"", "\"1\""},
      {"<#tok_a><#tok_a>", "11"},
      {"<#tok_ml>", "a\r\nb"},
      {"<#トークン>", "jp"},
      {"<#tok_a\r\n p=1>", "1"},
      {"no tags here", "no tags here"},
      {"", ""},
      {"a < b <# c <#1x> <#>", "a < b <# c <#1x> <#>"},
      {"< #tok_a>", "< #tok_a>"},
      {"<<#tok_a>>", "<1>"},
      {"<#tok_a", "<#tok_a"},
      {"<#tok_a p='x> <#tok_a>", "<#tok_a p='x> <#tok_a>"},
      {"<#tok_a> <#tok_a p=\"open", "1 <#tok_a p=\"open"},
  };
  for (const auto& [text, expanded] : cases) {
    EXPECT_EQ(ExpandTemplateTags(text, tokens), expanded + "\r\n") << text;
  }
}

TEST(TemplateTags, MissingListOrFailingLookupLeavesTagsEmpty) {
  EXPECT_EQ(ExpandTemplateTags("x<#tok_a>y", TokenLookup()), "xy\r\n");
  const TokenLookup failing = [](std::string_view) -> std::string {
    throw std::runtime_error("list gone");
  };
  EXPECT_EQ(ExpandTemplateTags("x<#tok_a>y", failing), "xy\r\n");
}

TEST(TemplateTags, HandlerGetsTheNameAndIgnoresParameters) {
  std::vector<std::string> asked;
  const TokenLookup recording = [&](std::string_view name) {
    asked.emplace_back(name);
    return std::string("v");
  };
  EXPECT_EQ(PageProducer1HTMLTag("Tok_B", " p='x'", recording), "v");
  EXPECT_EQ(ExpandTemplateTags("<#Tok_A q=1>", recording), "v\r\n");
  // Names arrive in the template's own spelling; ignoring case is left to the lookup.
  EXPECT_EQ(asked, (std::vector<std::string>{"Tok_B", "Tok_A"}));
}

}  // namespace
}  // namespace core
