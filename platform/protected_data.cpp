/*
 * Seals values into self-contained blobs and opens them again with AES-256-GCM, using a key kept
 * in a file. Sealing makes the key file when none is there, then reads it back through the same
 * checks that opening uses, so both directions accept a key on the same terms. The blob carries
 * its version, nonce and tag, but the caller must supply the same context and key again to open
 * it. Sealing reports failure by throwing, opening by returning nothing and a reason. No key stays
 * in memory between calls: it is read from disk each time and wiped on return.
 */
#include "platform/protected_data.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Written as the first byte of a blob and also authenticated. Raising it makes UnprotectData
// refuse blobs already stored, unless it learns to accept both.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Key bytes are wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  // Not copyable, so no second copy of the bytes is made by accident; ReadKey fills the caller's
  // object in place.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // OPENSSL_cleanse rather than memset, which the compiler may drop for memory that is about to
  // die.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

std::string ErrorText(int error) { return std::system_category().message(error); }

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Reads the key; an error text when the file is not a usable key.
std::optional<std::string> ReadKey(const std::string& path, Key& key) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat folderInfo {};
  // A bare file name has an empty parent, which means the current folder.
  if (::stat(folder.empty() ? "." : folder.c_str(), &folderInfo) != 0) {
    return "Cannot check the key folder \"" + folder + "\": " + ErrorText(errno);
  }
  // Mode 0755 passes (0755 & 022 is 0), 0775 does not (the group write bit, 020, is left). A
  // folder of root's is accepted as well; the key file itself must be ours.
  if ((folderInfo.st_uid != ::geteuid() && folderInfo.st_uid != 0) || (folderInfo.st_mode & 022) != 0) {
    return "The key folder \"" + folder + "\" must belong to this user and be writable by no one else";
  }
  // Non-blocking: a FIFO in the key's place must not hang the reader.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // O_NOFOLLOW makes a symbolic link in the key's place end here too.
  if (fd.Get() < 0) return "Cannot open the key file \"" + path + "\": " + ErrorText(errno);
  struct stat info {};
  // The checks go through the open descriptor, not the path, so they hold for the very file that
  // is read below even if the name is replaced meanwhile.
  if (::fstat(fd.Get(), &info) != 0) return "Cannot read the key file \"" + path + "\": " + ErrorText(errno);
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kKeySize)) {
    return "The key file \"" + path + "\" is not a " + std::to_string(kKeySize) + "-byte file";
  }
  // No group or other bit may be set: 0600 and 0400 pass, 0640 leaves 040 and is refused.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return "The key file \"" + path + "\" must belong to this user and be readable by no one else (mode 0600)";
  }
  std::size_t done = 0;
  // A read may return fewer bytes than asked or be interrupted. Zero bytes here means that the
  // file shrank after fstat, and a partly filled key is an error.
  while (done < kKeySize) {
    const ssize_t n = ::read(fd.Get(), key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "Cannot read the key file \"" + path + "\"";
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Makes missing parents first, by recursion that stops at an existing folder or at the empty
// parent of a relative path. EEXIST is accepted because another process may make the same folder
// between the check and mkdir.
void MakeFolder(const std::filesystem::path& folder) {
  if (folder.empty() || std::filesystem::is_directory(folder)) return;
  MakeFolder(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ProtectionError("Cannot create the folder \"" + folder.string() + "\": " + ErrorText(errno));
  }
}

// Writes a fresh key beside the final name and links it into place, so a
// reader never sees half a key and a key made meanwhile by another process wins.
void CreateKey(const std::string& path) {
  MakeFolder(std::filesystem::path(path).parent_path());
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    throw ProtectionError("No random bytes for a new key");
  }
  // The temporary name shares the key's folder because a hard link cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  const UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (fd.Get() < 0) throw ProtectionError("Cannot create the key file \"" + path + "\": " + ErrorText(errno));
  const bool written = ::write(fd.Get(), key.bytes.data(), kKeySize) == static_cast<ssize_t>(kKeySize) &&
                       ::fsync(fd.Get()) == 0;
  const int error = written ? (::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno) : errno;
  ::unlink(temp.c_str());
  // link, unlike rename, fails with EEXIST instead of replacing an existing name. That case counts
  // as success: the key made here is dropped and ProtectData reads the one already in place.
  if (error != 0 && error != EEXIST) {
    throw ProtectionError("Cannot create the key file \"" + path + "\": " + ErrorText(error));
  }
}

// Puts the version byte before the context, so the version is authenticated although it stands in
// clear in the blob: context "ab" gives the three bytes 01 61 62.
std::string AssociatedData(std::string_view context) {
  std::string data(1, static_cast<char>(kVersion));
  data.append(context);
  return data;
}

}  // namespace

std::string DefaultProtectionKeyPath() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // Without a usable HOME the password database gives the home folder; without an entry there,
    // the root folder stands in.
    if (home == nullptr || home[0] == '\0') {
      const passwd* entry = ::getpwuid(::geteuid());
      home = entry != nullptr ? entry->pw_dir : "/";
    }
    base = std::filesystem::path(home) / ".config";
  }
  return (base / "quorvane" / "protection.key").string();
}

std::string ProtectData(std::string_view plain, std::string_view context, const std::string& keyPath) {
  if (plain.size() > INT_MAX - kTagSize) throw ProtectionError("The value is too long to protect");
  Key key;
  if (::access(keyPath.c_str(), F_OK) != 0) CreateKey(keyPath);
  // Reads the file even right after CreateKey: if another process won the race, its key is the one
  // that must seal this value.
  if (const auto error = ReadKey(keyPath, key)) throw ProtectionError(*error);

  std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
  blob[0] = static_cast<char>(kVersion);
  // Offsets for a 5-byte value: version at 0, nonce at 1 to 12, ciphertext at 13 to 17, tag at 18
  // to 33, 34 bytes in all. GCM does not pad, so the ciphertext is as long as the value.
  unsigned char* nonce = Bytes(blob) + 1;
  unsigned char* cipherText = nonce + kNonceSize;
  unsigned char* tag = cipherText + plain.size();
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one; sealing the
  // same value twice gives different blobs.
  if (RAND_bytes(nonce, kNonceSize) != 1) throw ProtectionError("No random bytes for a nonce");

  const std::string aad = AssociatedData(context);
  const CipherContext cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  // The order is fixed: key and nonce, then the context (a null output marks it as authenticated
  // only), then the value, and the tag only after Final. The chain stops at the first step that
  // fails.
  const bool sealed =
      cipher && EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(cipher.get(), nullptr, &length, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(cipher.get(), cipherText, &length, Bytes(plain), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(cipher.get(), cipherText + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!sealed) throw ProtectionError("Encryption failed");
  return blob;
}

std::optional<std::string> UnprotectData(std::string_view blob, std::string_view context,
                                         const std::string& keyPath, std::string* why) {
  const auto fail = [why](std::string reason) -> std::optional<std::string> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  // The least size is 29 bytes (1 + 12 + 16), the blob of an empty value. This check also keeps
  // the subtraction for cipherSize from wrapping.
  if (blob.size() < 1 + kNonceSize + kTagSize || blob.size() > INT_MAX ||
      static_cast<unsigned char>(blob[0]) != kVersion) {
    return fail("the protected value is too short or of another version");
  }
  Key key;
  if (auto error = ReadKey(keyPath, key)) return fail(*std::move(error));

  const unsigned char* nonce = Bytes(blob) + 1;
  const std::size_t cipherSize = blob.size() - 1 - kNonceSize - kTagSize;
  const unsigned char* cipherText = nonce + kNonceSize;
  // Copied because the control call takes a non-const pointer and the blob is a read-only view.
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(cipherText + cipherSize, kTagSize, tag.begin());

  const std::string aad = AssociatedData(context);
  std::string plain(cipherSize, '\0');
  const CipherContext cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  int finalLength = 0;
  const bool opened =
      cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(cipher.get(), nullptr, &length, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(cipher.get(), Bytes(plain), &length, cipherText, static_cast<int>(cipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(cipher.get(), Bytes(plain) + length, &finalLength) == 1;
  // DecryptUpdate has already written plaintext before Final compares the tag, so unauthenticated
  // bytes are wiped here and not handed out.
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("the protected value does not open under this user's key (damaged, or protected under another key)");
  }
  return plain;
}

}  // namespace platform
