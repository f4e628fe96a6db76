// Template tags such as "<#TableName1>" in texts the program runs or sends,
// replaced by the values of the token list.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace core {

// The value of the token of that name, matched without regard to letter
// case; empty when there is none. An empty function stands for no list.
using TokenLookup = std::function<std::string(std::string_view name)>;

// The replacement for one tag: the token's value, or empty when there is no
// list, no such token, or the lookup throws. The parameters are ignored.
std::string PageProducer1HTMLTag(std::string_view tagName, std::string_view tagParams,
                                 const TokenLookup& tokens);

// The text with every tag replaced, followed by CR LF (callers that need the
// bare text trim it). A tag is "<#", a name (letters, digits and "_", not
// starting with a digit), optional parameters, and the next ">" outside single
// or double quotes. Tags count anywhere, inside quotes too; text that forms no
// tag is copied unchanged, and a tag that never closes leaves the rest of the
// text as it is.
std::string ExpandTemplateTags(std::string_view text, const TokenLookup& tokens);

}  // namespace core
