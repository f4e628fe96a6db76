// JSON text helpers. The program writes JSON by concatenation with QuoteJson;
// it reads received JSON through ParseJson and the getters, which fall back
// instead of failing.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace core {

using JsonValue = rapidjson::Value;
using JsonDocument = rapidjson::Document;

// Arrays and objects nest at most this deep in what the program reads: a
// page or the browser may send text nested a million deep, and every walk
// of a document (a copy, a comparison) recurses.
inline constexpr int kMaxJsonDepth = 1000;

// Exactly one JSON value nested at most kMaxJsonDepth deep, or null. Numbers
// keep their source text; of duplicate members the first wins.
std::unique_ptr<JsonDocument> ParseJson(std::string_view text);
// The same with numbers as numbers, for readers that tell 7 from "7".
std::unique_ptr<JsonDocument> ParseTypedJson(std::string_view text);

// The flags of every SAX reading of received text: iterative (the parse
// itself never recurses), numbers as their text, UTF-8 checked.
inline constexpr unsigned kJsonReadFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// True when `text` nests arrays and objects deeper than kMaxJsonDepth
// (whether or not it is valid JSON otherwise). Linear, no recursion.
bool JsonTooDeep(std::string_view text);

std::string QuoteJson(std::string_view text);
std::string EscapeJson(std::string_view text);

// The member of that name, the first of duplicates; null when `object` is
// null, not an object, or lacks it. Owned by the document.
const JsonValue* FindMember(const JsonValue* object, std::string_view name);

// A string's content, a number's digits as written, "true", "false" or
// "null"; empty for a missing member, an object or an array.
std::string GetJsonStr(const JsonValue* object, std::string_view name);
long long GetJsonInt(const JsonValue* object, std::string_view name);
double GetJsonFloat(const JsonValue* object, std::string_view name);
// The member when it is an object; owned by the document.
const JsonValue* GetJsonObject(const JsonValue* object, std::string_view name);

// The same readings of a value already in hand.
std::string JsonValueText(const JsonValue& value);
// Whole decimal integer text ("12", "-3"); 0 for anything else.
long long ParseDecimalInt(std::string_view text);

}  // namespace core
