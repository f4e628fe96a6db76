/*
 * Turns a setting from plain UTF-8 into its stored form by way of UTF-16LE bytes, a sealed blob
 * and Base64, and back by the same steps in reverse. Both directions take the entropy bytes from
 * one helper, so the two must change together or stored values no longer open. Decryption reports
 * a failure by returning false, whereas sealing lets ProtectionError through; the command-line
 * entry turns that into a message and exit code 1.
 */
#include "core/protected_setting.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "core/log.h"
#include "platform/base64.h"
#include "platform/protected_data.h"
#include "platform/text.h"

namespace core {
namespace {

std::string EntropyBytes() { return platform::Utf16LeBytes(kProtectedSettingEntropy); }

// CR LF is tested first: "abc\r\n" loses both characters here, while the single-character test
// alone would leave "abc\r", to be refused later as more than one line.
std::string_view DropOneLineBreak(std::string_view text) {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n') || text.ends_with('\r')) return text.substr(0, text.size() - 1);
  return text;
}

}  // namespace

bool DecryptProtectedSetting(std::string_view protectedText, std::string& plain) {
  return DecryptProtectedSetting(protectedText, plain, platform::DefaultProtectionKeyPath());
}

bool DecryptProtectedSetting(std::string_view protectedText, std::string& plain, const std::string& keyPath) {
  if (protectedText.empty()) return false;
  const auto blob = platform::DecodeBase64(protectedText);
  if (!blob) {
    Log("DecryptProtectedSetting - Error the protected value is not Base64", LogKind::Failure);
    return false;
  }
  std::string why;
  const auto bytes = platform::UnprotectData(*blob, EntropyBytes(), keyPath, &why);
  if (!bytes) {
    Log("DecryptProtectedSetting - Error " + why, LogKind::Failure);
    return false;
  }
  // Whole UTF-16 units only: an odd last byte is dropped.
  plain = platform::Utf16ToUtf8(platform::FromUtf16LeBytes(*bytes));
  return true;
}

std::string ProtectSetting(std::string_view plain, const std::string& keyPath) {
  const std::string bytes = platform::Utf16LeBytes(platform::Utf8ToUtf16(plain));
  return platform::EncodeBase64(platform::ProtectData(bytes, EntropyBytes(), keyPath));
}

int RunProtectSetting(std::istream& in, std::ostream& out, std::ostream& err) {
  // Read in bounded pieces: /dev/zero on standard input never ends.
  constexpr std::size_t kMaxInput = 64 * 1024;
  std::string input;
  char piece[4096];
  // The size test lets at most one piece past the limit, enough to know the input is too long. A
  // short last read puts the stream in a failed state but has a count above 0, so its bytes are
  // kept.
  while (input.size() <= kMaxInput && in.read(piece, sizeof piece).gcount() > 0) {
    input.append(piece, static_cast<std::size_t>(in.gcount()));
  }
  if (input.size() > kMaxInput) {
    err << "--protect-setting: the value is longer than " << kMaxInput << " bytes\n";
    return 1;
  }
  const std::string_view value = DropOneLineBreak(input);
  if (value.empty()) {
    err << "--protect-setting: no value on standard input\n";
    return 1;
  }
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    err << "--protect-setting: the value must be a single line\n";
    return 1;
  }
  if (!platform::IsValidUtf8(value)) {
    err << "--protect-setting: the value is not valid UTF-8\n";
    return 1;
  }
  try {
    out << ProtectSetting(value, platform::DefaultProtectionKeyPath()) << '\n';
  } catch (const platform::ProtectionError& error) {
    err << "--protect-setting: " << error.what() << '\n';
    return 1;
  }
  // A failed write shows only in the stream's state, so it gives exit code 1 without a message.
  return out ? 0 : 1;
}

}  // namespace core
