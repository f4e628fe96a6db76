// Protected settings: a secret of config.ini (the chat service's apiKey) is
// stored as Base64 of a blob sealed for the current user, whose plaintext is
// the secret's UTF-16LE bytes. Sealing and opening: platform/protected_data.h.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace core {

// The fixed extra text bound into every protected setting.
inline constexpr std::u16string_view kProtectedSettingEntropy = u"PenMark_19870315_6";

// Base64 of the protected blob to the plain value. False, with `plain`
// untouched, for an empty text (nothing logged) and, logged with the reason
// but never the value, for a non-Base64 text, a damaged blob, a missing or
// unsafe key file, or a blob sealed under another key or entropy. Never
// throws. The first form uses the user's own key file.
bool DecryptProtectedSetting(std::string_view protectedText, std::string& plain);
bool DecryptProtectedSetting(std::string_view protectedText, std::string& plain, const std::string& keyPath);

// The protected form of a UTF-8 value, making the user's key when missing.
// Throws platform::ProtectionError when the key cannot be made or read.
std::string ProtectSetting(std::string_view plain, const std::string& keyPath);

// The --protect-setting switch: reads one value from `in` (one trailing line
// break is dropped), writes its protected form and a line break to `out`.
// Returns the exit code: 0, or 1 with the reason on `err` for an empty,
// multi-line or non-UTF-8 value or a key that cannot be made.
int RunProtectSetting(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace core
