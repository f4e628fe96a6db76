/*
 * Builds the output in one forward pass, putting a looked-up value in place of each tag it
 * recognises. `copied` marks the end of the input already dealt with and `open` the next possible
 * tag, so plain text moves in whole stretches. Inserted values are not scanned for tags again.
 */
#include "core/template_tags.h"

#include <exception>

namespace core {
namespace {

// Letters include every character outside ASCII, so names in Japanese work.
bool IsNameStart(char c) {
  // Plain char may be signed: without the cast a UTF-8 byte such as 0xE3 would be negative and
  // fail the test for 0x80 and above.
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte == '_' ||
         byte >= 0x80;
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// The position of the ">" that closes a tag's parameters, or npos.
std::size_t FindTagEnd(std::string_view text, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    // Only the quote character that opened a quote ends it, so the other kind may stand inside.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string PageProducer1HTMLTag(std::string_view tagName, std::string_view /*tagParams*/,
                                 const TokenLookup& tokens) {
  if (!tokens) return {};
  try {
    return tokens(tagName);
  } catch (const std::exception&) {
    return {};
  }
}

std::string ExpandTemplateTags(std::string_view text, const TokenLookup& tokens) {
  std::string out;
  out.reserve(text.size() + 2);
  std::size_t copied = 0;
  std::size_t open = text.find("<#");
  while (open != std::string_view::npos) {
    const std::size_t nameBegin = open + 2;
    std::size_t nameEnd = nameBegin;
    if (nameEnd < text.size() && IsNameStart(text[nameEnd])) {
      while (nameEnd < text.size() && IsNameChar(text[nameEnd])) ++nameEnd;
    }
    if (nameEnd == nameBegin) {  // "<#" without a name: no tag here
      open = text.find("<#", open + 1);
      continue;
    }
    const std::size_t close = FindTagEnd(text, nameEnd);
    if (close == std::string_view::npos) break;
    out.append(text.substr(copied, open - copied));
    out += PageProducer1HTMLTag(text.substr(nameBegin, nameEnd - nameBegin),
                                text.substr(nameEnd, close - nameEnd), tokens);
    // For "a<#x>b", open is 1 and close is 4, so copying goes on at 5 with "b".
    copied = close + 1;
    open = text.find("<#", copied);
  }
  out.append(text.substr(copied));
  out += "\r\n";
  return out;
}

}  // namespace core
