// Data sealed for the current user, in place of the system's per-user data
// protection: AES-256-GCM under a random 32-byte key that lives in a file only
// its owner can read. A blob sealed under one user's key opens under no other.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class ProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $XDG_CONFIG_HOME/quorvane/protection.key, or ~/.config/quorvane/... when
// that variable is unset or not an absolute path.
std::string DefaultProtectionKeyPath();

// Seals `plain`; `context` is bound in as authenticated data, so the blob
// opens only with the same context. Creates the key file (mode 0600, its
// folder 0700) when missing. Blob: version byte 1, 12-byte nonce, ciphertext,
// 16-byte tag. Throws ProtectionError when the key cannot be made or read,
// or its folder is writable by others (who could swap the key).
std::string ProtectData(std::string_view plain, std::string_view context, const std::string& keyPath);

// Opens a blob of ProtectData. Nothing when the key file is missing, not the
// user's own, readable by others or of the wrong size, or when the blob is
// damaged, of another version, or sealed under another key or context. Never
// creates a key and never throws. `why`, when given, gets the reason of a
// failure (never key or data bytes).
std::optional<std::string> UnprotectData(std::string_view blob, std::string_view context,
                                         const std::string& keyPath, std::string* why = nullptr);

}  // namespace platform
