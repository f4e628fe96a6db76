/*
 * Parses protocol text and reads members by their JSON type. Each lookup goes through
 * core::FindMember and turns a missing or wrongly typed member into a plain default: null, an
 * empty string, 0 or -1.
 */
#include "cdp/protocol_json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/json.h"

namespace cdp {

std::unique_ptr<ProtocolDocument> ParseProtocolJson(std::string_view text) { return core::ParseTypedJson(text); }

const ProtocolValue* ObjectMember(const ProtocolValue* object, std::string_view name) {
  const ProtocolValue* member = core::FindMember(object, name);
  return member != nullptr && member->IsObject() ? member : nullptr;
}

std::string StringMember(const ProtocolValue* object, std::string_view name, bool* found) {
  const ProtocolValue* member = core::FindMember(object, name);
  const bool isString = member != nullptr && member->IsString();
  if (found != nullptr) *found = isString;
  return isString ? std::string(member->GetString(), member->GetStringLength()) : std::string();
}

std::string MemberText(const ProtocolValue* object, std::string_view name) {
  const ProtocolValue* member = core::FindMember(object, name);
  if (member == nullptr) return {};
  if (member->IsString()) return std::string(member->GetString(), member->GetStringLength());
  if (member->IsBool()) return member->GetBool() ? "true" : "false";
  if (member->IsNull()) return "null";
  // Signed is tried first; only values above the signed 64-bit maximum, such as
  // 9223372036854775808, reach the unsigned branch.
  if (member->IsInt64()) return std::to_string(member->GetInt64());
  if (member->IsUint64()) return std::to_string(member->GetUint64());
  if (member->IsDouble()) {
    char text[32];
    // Seventeen significant digits let the text convert back to the same double; 0.1 becomes
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", member->GetDouble());
    return text;
  }
  return {};
}

int IntMember(const ProtocolValue* object, std::string_view name) {
  const ProtocolValue* member = core::FindMember(object, name);
  if (member == nullptr || !member->IsNumber()) return 0;
  if (member->IsInt()) return member->GetInt();
  if (member->IsDouble()) {
    // 7.0 is the whole number 7; 7.5 is not an integer at all.
    const double value = member->GetDouble();
    // The range is tested before the cast, because converting an out-of-range double to int is
    // undefined.
    if (std::trunc(value) == value && value >= INT32_MIN && value <= INT32_MAX) return static_cast<int>(value);
  }
  return 0;
}

long long MessageId(const ProtocolValue& message) {
  if (!message.IsObject()) return -1;
  const long long id = core::GetJsonInt(&message, "id");
  // Zero and negative ids become -1 too.
  return id > 0 ? id : -1;
}

}  // namespace cdp
