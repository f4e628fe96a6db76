// The page generator's request and result and the helpers that build its
// chat request from an image and read the chat service's reply.
#pragma once

#include <string>
#include <string_view>

namespace aigen {

// By the extension after the last "." of the file name, ASCII case ignored.
std::string MimeTypeFromExtension(std::string_view path);
// One line, padded; empty for no bytes.
std::string Base64Encode(std::string_view bytes);
// A member's text: a string's characters, a number as written, "true",
// "false", "null"; empty for an object, an array, a missing member, or text
// that is not exactly one JSON object.
std::string JsonStringValue(std::string_view jsonText, std::string_view name);
// choices[0].message.content of a chat reply as text; empty when any step
// is missing.
std::string ExtractChatContent(std::string_view reply);

// What the page generator needs for one page: the chat key and model, the
// folder the page is written to, the layout ("card" or "list") and the
// request's image, prompt, template and table name.
struct WebAppRequest {
  std::string ApiKey;
  std::string Model;
  std::string HtmlFolder;
  std::string Layout;
  std::string ImagePath;
  std::string Prompt;
  std::string TemplatePath;
  std::string TableName;
};

// What a generated page gives back beside the page file: its table's SQL and
// the captions and names of the list page's two fields.
struct WebAppResult {
  std::string Sql;
  std::string Field1Caption;
  std::string Field1Name;
  std::string Field2Caption;
  std::string Field2Name;
};

}  // namespace aigen
