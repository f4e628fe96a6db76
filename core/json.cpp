/*
 * Parses JSON by sending a SAX reader's events through a depth counter into a document, so nesting
 * past the limit ends the parse before a deep tree exists. Both parsers share one template and
 * differ only in whether numbers stay text. The getters look up a member, turn it into text and,
 * for numbers, read that text again, so a number and a string with the same digits read alike.
 * Null passes through the lookups, which lets calls be chained and a missing level end as empty or
 * 0.
 */
#include "core/json.h"

#include <charconv>
#include <cstdlib>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace core {
const JsonValue* FindMember(const JsonValue* object, std::string_view name) {
  if (object == nullptr || !object->IsObject()) return nullptr;
  // The key only refers to the caller's characters and is compared by length, so `name` needs no
  // terminating zero.
  const auto it = object->FindMember(
      JsonValue(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
  return it == object->MemberEnd() ? nullptr : &it->value;
}

namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control characters; unsigned, they are copied as they are.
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

// Builds the document from the reader's events and stops the parse at the
// first array or object past the depth limit.
class DepthBoundBuilder {
 public:
  explicit DepthBoundBuilder(JsonDocument& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool value) { return document_.Bool(value); }
  bool Int(int value) { return document_.Int(value); }
  bool Uint(unsigned value) { return document_.Uint(value); }
  bool Int64(int64_t value) { return document_.Int64(value); }
  bool Uint64(uint64_t value) { return document_.Uint64(value); }
  bool Double(double value) { return document_.Double(value); }
  // With numbers kept as text the reader calls this instead of Int or Double, and the document
  // stores the digits as a string value.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return document_.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return document_.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return document_.Key(text, length, copy); }
  // Enter comes first: when it refuses, the document never sees the object, and the false result
  // makes the reader stop with an error.
  bool StartObject() { return Enter() && document_.StartObject(); }
  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    return document_.EndObject(count);
  }
  bool StartArray() { return Enter() && document_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    return document_.EndArray(count);
  }

 private:
  // Level 1000 is accepted and level 1001 refused. The count is not taken back on refusal, since
  // the parse ends there and each parse has its own builder.
  bool Enter() { return ++depth_ <= kMaxJsonDepth; }

  JsonDocument& document_;
  int depth_ = 0;
};

template <unsigned kFlags>
std::unique_ptr<JsonDocument> ParseBounded(std::string_view text) {
  auto document = std::make_unique<JsonDocument>();
  bool parsed = false;
  const auto generate = [&](JsonDocument& target) {
    DepthBoundBuilder builder(target);
    rapidjson::Reader reader;
    // The stream is bounded by its size, and strings are copied into the document, so `text` needs
    // no terminating zero and may go away afterwards.
    rapidjson::MemoryStream stream(text.data(), text.size());
    parsed = !reader.Parse<kFlags>(stream, builder).IsError();
    return parsed;
  };
  // Populate returns the document rather than the outcome, so `parsed` carries it out of the
  // lambda. Text after the first value, as in "1 2", counts as an error too.
  document->Populate(generate);
  if (!parsed) return nullptr;
  return document;
}

}  // namespace

std::unique_ptr<JsonDocument> ParseJson(std::string_view text) { return ParseBounded<kJsonReadFlags>(text); }

std::unique_ptr<JsonDocument> ParseTypedJson(std::string_view text) {
  return ParseBounded<kJsonReadFlags & ~rapidjson::kParseNumbersAsStringsFlag>(text);
}

bool JsonTooDeep(std::string_view text) {
  // Brackets inside strings do not count; escapes are skipped whole.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers are not counted below zero; otherwise a leading "]" would let one extra
      // level through unnoticed.
      --depth;
    }
  }
  return false;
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
  // Also takes the numbers of a ParseJson document, which are strings there and keep their source
  // digits.
  if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
  if (value.IsTrue()) return "true";
  if (value.IsFalse()) return "false";
  if (value.IsNull()) return "null";
  if (value.IsNumber()) {
    // Only reached for documents parsed without the numbers-as-text flag.
    if (value.IsInt64()) return std::to_string(value.GetInt64());
    // Reached only for integers above the signed 64-bit maximum, which GetInt64 could not hold.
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
  // from_chars accepts a minus sign but no plus, so "+5" needs its sign removed to give 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12a" and "1e3" give 0, as does a value too large for long
  // long.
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
  // "1e3" gives 1000 here, but "1.5x", "+1.5" and values out of range give 0.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

const JsonValue* GetJsonObject(const JsonValue* object, std::string_view name) {
  const JsonValue* member = FindMember(object, name);
  return member != nullptr && member->IsObject() ? member : nullptr;
}

}  // namespace core
