// Reading received protocol messages with their JSON types kept: a string
// member counts only when it is a string, an integer member only when it is
// a whole number. (The shared parser keeps numbers as text and so cannot
// tell 7 from "7".)
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "core/json.h"

namespace cdp {

using ProtocolValue = rapidjson::Value;
using ProtocolDocument = rapidjson::Document;

// Exactly one JSON value in valid UTF-8, or null. Of duplicate members the
// first wins (the lookups below take the first).
std::unique_ptr<ProtocolDocument> ParseProtocolJson(std::string_view text);

// The lookups take the member as core::FindMember finds it.
// The member when it is an object.
const ProtocolValue* ObjectMember(const ProtocolValue* object, std::string_view name);
// The member's content when it is a string; `found` says whether it was one.
std::string StringMember(const ProtocolValue* object, std::string_view name, bool* found = nullptr);
// A string's content, a number in decimal, "true", "false" or "null"; empty
// for a missing member, an object or an array.
std::string MemberText(const ProtocolValue* object, std::string_view name);
// The member as a 32-bit integer when it is a whole number in range; 0 for
// anything else (a fraction, a string, a number out of range).
int IntMember(const ProtocolValue* object, std::string_view name);

// The "id" of a message already parsed, as cdp::MessageId reads it from the
// text: a whole number or a string of digits, positive; -1 otherwise.
long long MessageId(const ProtocolValue& message);

}  // namespace cdp
