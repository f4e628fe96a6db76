#include "core/json.h"

#include <charconv>
#include <cstdlib>

#include <rapidjson/error/en.h>

namespace core {
const JsonValue* FindMember(const JsonValue* object, std::string_view name) {
  if (object == nullptr || !object->IsObject()) return nullptr;
  const auto it = object->FindMember(
      JsonValue(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
  return it == object->MemberEnd() ? nullptr : &it->value;
}

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto unit = static_cast<unsigned char>(c);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (unit < 0x20) {
          out += "\\u00";
          out += kHex[unit >> 4];
          out += kHex[unit & 0xF];
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::unique_ptr<JsonDocument> ParseJson(std::string_view text) {
  auto document = std::make_unique<JsonDocument>();
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  document->Parse<kFlags>(text.data(), text.size());
  if (document->HasParseError()) return nullptr;
  return document;
}

std::string EscapeJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendEscaped(out, text);
  return out;
}

std::string QuoteJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 10);
  out += '"';
  AppendEscaped(out, text);
  out += '"';
  return out;
}

std::string JsonValueText(const JsonValue& value) {
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  if (value.IsTrue()) return "true";
  if (value.IsFalse()) return "false";
  if (value.IsNull()) return "null";
  if (value.IsNumber()) {
    // Only reached for documents parsed without the numbers-as-text flag.
    if (value.IsInt64()) return std::to_string(value.GetInt64());
    if (value.IsUint64()) return std::to_string(value.GetUint64());
    return std::to_string(value.GetDouble());
  }
  return {};
}

std::string GetJsonStr(const JsonValue* object, std::string_view name) {
  const JsonValue* member = FindMember(object, name);
  return member == nullptr ? std::string() : JsonValueText(*member);
}

long long ParseDecimalInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

long long GetJsonInt(const JsonValue* object, std::string_view name) {
  return ParseDecimalInt(GetJsonStr(object, name));
}

double GetJsonFloat(const JsonValue* object, std::string_view name) {
  const std::string text = GetJsonStr(object, name);
  if (text.empty()) return 0;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

const JsonValue* GetJsonObject(const JsonValue* object, std::string_view name) {
  const JsonValue* member = FindMember(object, name);
  return member != nullptr && member->IsObject() ? member : nullptr;
}

}  // namespace core
