// The result envelope: the compact JSON object text with which the PDF-text
// operations and the risk check answer. "ok" comes first; a failure carries
// "error" and perhaps one context member; text values go through QuoteJson.
#pragma once

#include <string>
#include <string_view>

namespace pdftext {

// {"ok":false,"error":<error>}
std::string ErrorEnvelope(std::string_view error);
// {"ok":false,"error":<error>,"<member>":<value>}
std::string ErrorEnvelope(std::string_view error, std::string_view member, std::string_view value);
// {"ok":true,"path":<path>,"textLen":<digits>}; the length goes in unquoted.
std::string SavedTextEnvelope(std::string_view path, std::string_view textLen);

}  // namespace pdftext
