/*
 * Joins fixed JSON fragments with values quoted by QuoteJson; the text length alone goes in as
 * given, so its caller must pass text that is a JSON number.
 */
#include "pdftext/envelope.h"

#include "core/json.h"

namespace pdftext {

std::string ErrorEnvelope(std::string_view error) {
  return R"({"ok":false,"error":)" + core::QuoteJson(error) + "}";
}

std::string ErrorEnvelope(std::string_view error, std::string_view member, std::string_view value) {
  return R"({"ok":false,"error":)" + core::QuoteJson(error) + "," + core::QuoteJson(member) + ":" +
         core::QuoteJson(value) + "}";
}

std::string SavedTextEnvelope(std::string_view path, std::string_view textLen) {
  return R"({"ok":true,"path":)" + core::QuoteJson(path) + R"(,"textLen":)" + std::string(textLen) + "}";
}

}  // namespace pdftext
