#include "pdftext/envelope.h"

#include "app/json.h"

namespace pdftext {

std::string ErrorEnvelope(std::string_view error) {
  return R"({"ok":false,"error":)" + app::QuoteJson(error) + "}";
}

std::string ErrorEnvelope(std::string_view error, std::string_view member, std::string_view value) {
  return R"({"ok":false,"error":)" + app::QuoteJson(error) + "," + app::QuoteJson(member) + ":" +
         app::QuoteJson(value) + "}";
}

std::string SavedTextEnvelope(std::string_view path, std::string_view textLen) {
  return R"({"ok":true,"path":)" + app::QuoteJson(path) + R"(,"textLen":)" + std::string(textLen) + "}";
}

}  // namespace pdftext
