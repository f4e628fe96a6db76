/*
 * Checks how a settings value is sealed under a per-user key file and opened again, from the
 * Base64 layer up to the command-line switch. The fixture points XDG_CONFIG_HOME at a temporary
 * folder, so the default key path that DecryptProtectedSetting relies on is the same file the
 * tests hand to ProtectSetting. Sealing makes a missing key file while opening only reads one, so
 * tests seal first and then damage the value, the key file or its folder. A failure shows as a
 * false result with the output left alone, as a ProtectionError when sealing, or as a logged
 * reason.
 */
#include "core/protected_setting.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "platform/base64.h"
#include "platform/protected_data.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace core {
namespace {

using test_support::TempFolder;

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  // The last pair holds a zero byte and bytes above 0x7F, and its text needs both '/' and '+', the
  // two signs in which the standard and URL-safe alphabets differ.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(platform::EncodeBase64(bytes), text);
    EXPECT_EQ(platform::DecodeBase64(text), bytes) << text;
  }
  // Whitespace is skipped at both ends and in the middle, which lets a wrapped value or one with a
  // trailing newline still open.
  EXPECT_EQ(platform::DecodeBase64(" Zm9v\r\nYmFy\t"), "foobar");
  // Padding must be exact: "Zg=" has too little, "Zg" none, "Zm9v=" too much, and nothing may
  // follow it. '*', the URL-safe '-' and a byte above ASCII are refused rather than skipped.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v=", "Zg==Zg==", "Zm9*", "====", "Zm-v", "Zm9v\x80"}) {
    EXPECT_FALSE(platform::DecodeBase64(bad)) << bad;
  }
}

class ProtectedSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old != nullptr) oldXdg_ = old;
    ::setenv("XDG_CONFIG_HOME", folder_.Path("xdg").c_str(), 1);
  }
  void TearDown() override {
    if (oldXdg_) {
      ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  TempFolder folder_;
  // Initialised from folder_, so folder_ has to stay declared before it.
  std::string key_ = folder_.Path("xdg/quorvane/protection.key");
  // Empty when the variable was not set at all; TearDown then unsets it instead of leaving an
  // empty value behind.
  std::optional<std::string> oldXdg_;
};

TEST_F(ProtectedSettingTest, RoundTripUnderTheUsersOwnKey) {
  EXPECT_EQ(platform::DefaultProtectionKeyPath(), key_);
  for (const std::string& secret : {std::string("sk-abc123"), std::string("日本語のキー"), std::string("😀 x"),
                                    std::string(2000, 'k')}) {
    const std::string stored = ProtectSetting(secret, key_);
    const auto blob = platform::DecodeBase64(stored);
    ASSERT_TRUE(blob);
    // The layout is one version byte, a 12-byte nonce, ciphertext as long as the plaintext and a
    // 16-byte tag. "sk-abc123" has 9 UTF-16 units, so 1 + 12 + 18 + 16 = 47 bytes; the emoji
    // counts as two units.
    EXPECT_EQ(blob->size(), 1 + 12 + platform::Utf16Length(secret) * 2 + 16) << "UTF-16LE plaintext";
    std::string plain;
    ASSERT_TRUE(DecryptProtectedSetting(stored, plain)) << secret;
    EXPECT_EQ(plain, secret);
  }
  // Each value gets its own nonce.
  EXPECT_NE(ProtectSetting("same", key_), ProtectSetting("same", key_));
}

TEST_F(ProtectedSettingTest, KeyFileIsMadeOnceAndPrivate) {
  ProtectSetting("a", key_);
  struct stat info {};
  ASSERT_EQ(::stat(key_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(std::filesystem::path(key_).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A second seal must leave the key bytes alone, since a fresh key would make every value sealed
  // earlier impossible to open.
  const std::string key = folder_.Read("xdg/quorvane/protection.key");
  ProtectSetting("b", key_);
  EXPECT_EQ(folder_.Read("xdg/quorvane/protection.key"), key);
}

TEST_F(ProtectedSettingTest, FailsWithoutTouchingTheOutput) {
  const std::string stored = ProtectSetting("secret", key_);
  std::string blob = *platform::DecodeBase64(stored);
  // Flips the lowest bit of one byte and encodes again, so the Base64 stays valid and the refusal
  // has to come from the sealed data. For "secret" the blob is 41 bytes: version at 0, nonce at 1
  // to 12, ciphertext at 13 to 24, tag at 25 to 40.
  const auto flipped = [&](std::size_t at) {
    std::string copy = blob;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return platform::EncodeBase64(copy);
  };
  const std::string otherUser = folder_.Path("other/protection.key");
  const std::string sealedForOtherUser = ProtectSetting("secret", otherUser);
  // Sealed with the right key but not with the entropy that opening supplies: the key alone must
  // not be enough.
  const std::string withoutEntropy = platform::EncodeBase64(
      platform::ProtectData(platform::Utf16LeBytes(u"secret"), "", key_));

  const std::vector<std::pair<const char*, std::string>> cases{
      {"empty", ""},
      {"plain key", "sk-proj-abc"},
      {"not a blob", "QUJDRA=="},
      {"version byte", flipped(0)},
      {"nonce", flipped(5)},
      {"ciphertext", flipped(14)},
      {"tag", flipped(blob.size() - 1)},
      {"truncated", platform::EncodeBase64(blob.substr(0, blob.size() - 1))},
      {"another user's key", sealedForOtherUser},
      {"no entropy", withoutEntropy},
  };
  for (const auto& [name, text] : cases) {
    // The marker text shows that the output is written on success only.
    std::string plain = "untouched";
    EXPECT_FALSE(DecryptProtectedSetting(text, plain)) << name;
    EXPECT_EQ(plain, "untouched") << name;
  }
  std::string plain;
  std::string wrapped = stored;
  wrapped.insert(8, "\r\n ");
  EXPECT_TRUE(DecryptProtectedSetting(wrapped, plain));
  EXPECT_EQ(plain, "secret");
}

TEST_F(ProtectedSettingTest, OddPlaintextKeepsWholeUnitsOnly) {
  // Three bytes are one whole UTF-16LE unit, 'A', and half of another; the stray byte is dropped
  // instead of failing the value. The explicit length keeps the embedded zero.
  const std::string blob = platform::ProtectData(std::string("A\0B", 3), platform::Utf16LeBytes(kProtectedSettingEntropy), key_);
  std::string plain;
  ASSERT_TRUE(DecryptProtectedSetting(platform::EncodeBase64(blob), plain));
  EXPECT_EQ(plain, "A");
}

TEST_F(ProtectedSettingTest, UnusableKeyFileIsAnErrorNeverReplaced) {
  std::string plain;
  const std::string stored = ProtectSetting("secret", key_);
  // The key bytes are unchanged here, so the mode by itself makes both sealing and opening fail.
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  EXPECT_THROW(ProtectSetting("x", key_), platform::ProtectionError);
  EXPECT_FALSE(DecryptProtectedSetting(stored, plain));

  folder_.Write("xdg/quorvane/protection.key", "short");
  // Back to the private mode, so that the wrong length is what gets the file refused.
  ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
  EXPECT_THROW(ProtectSetting("x", key_), platform::ProtectionError);
  EXPECT_EQ(folder_.Read("xdg/quorvane/protection.key"), "short");

  // Opening never makes a key.
  std::filesystem::remove(key_);
  EXPECT_FALSE(DecryptProtectedSetting(stored, plain));
  EXPECT_FALSE(std::filesystem::exists(key_));
}

// A value that does not open is logged with the reason, never the value; a
// FIFO in the key's place, a key folder others may write and an endless
// standard input are refused at once.
TEST_F(ProtectedSettingTest, FailuresAreLoggedAndHostileKeysAndInputRefused) {
  const std::string stored = ProtectSetting("secret-value", key_);
  const std::string sealedForOtherUser = ProtectSetting("secret-value", folder_.Path("other/protection.key"));
  std::vector<std::string> logged;
  SetLogStatusSink([&](const std::string& line) { logged.push_back(line); });
  // Tries to open a value that must fail and returns the last line logged for it. Clearing first
  // keeps an earlier reason from being taken for this one.
  const auto reasonOf = [&](const std::string& text) {
    logged.clear();
    std::string plain = "untouched";
    EXPECT_FALSE(DecryptProtectedSetting(text, plain));
    EXPECT_EQ(plain, "untouched");
    return logged.empty() ? std::string("(nothing logged)") : logged.back();
  };
  const std::string prefix = "DecryptProtectedSetting - Error ";
  EXPECT_EQ(reasonOf(""), "(nothing logged)") << "no value set";
  EXPECT_EQ(reasonOf("sk-proj-abc"), prefix + "the protected value is not Base64");
  EXPECT_EQ(reasonOf("QUJDRA=="), prefix + "the protected value is too short or of another version");
  EXPECT_EQ(reasonOf(sealedForOtherUser), prefix +
            "the protected value does not open under this user's key (damaged, or protected under another key)");
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  EXPECT_NE(reasonOf(stored).find("readable by no one else"), std::string::npos);
  ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);

  const std::string folder = std::filesystem::path(key_).parent_path().string();
  // The key file has its own mode back, so the folder's mode is the only reason left to refuse.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_NE(reasonOf(stored).find("writable by no one else"), std::string::npos);
  EXPECT_THROW(ProtectSetting("x", key_), platform::ProtectionError);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  std::filesystem::remove(key_);
  // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo(key_.c_str(), 0600), 0);
  EXPECT_NE(reasonOf(stored).find("is not a 32-byte file"), std::string::npos);
  EXPECT_THROW(ProtectSetting("x", key_), platform::ProtectionError);
  // The sink refers to the local list, so it has to go before the test returns.
  SetLogStatusSink({});
  for (const std::string& line : logged) EXPECT_EQ(line.find("secret-value"), std::string::npos) << line;

  // This input has no end, so the call can return only if reading stops once the limit is passed.
  std::ifstream endless("/dev/zero", std::ios::binary);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunProtectSetting(endless, out, err), 1);
  EXPECT_EQ(err.str(), "--protect-setting: the value is longer than 65536 bytes\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ProtectedSettingTest, SwitchReadsOneValueAndPrintsItsProtectedForm) {
  struct Case {
    std::string input;
    int exitCode;
    std::string value;
  };
  // One line ending, LF or CR LF, is taken off and spaces are kept as part of the value. An empty
  // value, a second line or bytes that are not UTF-8 end with code 1.
  const std::vector<Case> cases{
      {"sk-abc\n", 0, "sk-abc"},
      {"sk-abc\r\n", 0, "sk-abc"},
      {"  キー  ", 0, "  キー  "},
      {"", 1, ""},
      {"\n", 1, ""},
      {"a\nb\n", 1, ""},
      {"\xFF\n", 1, ""},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunProtectSetting(in, out, err), c.exitCode) << c.input;
    if (c.exitCode != 0) {
      EXPECT_EQ(out.str(), "");
      EXPECT_NE(err.str(), "");
      continue;
    }
    ASSERT_TRUE(out.str().ends_with('\n'));
    std::string plain;
    // The printed text goes in with its newline, just as it would be pasted from a terminal.
    EXPECT_TRUE(DecryptProtectedSetting(out.str(), plain));
    EXPECT_EQ(plain, c.value);
  }
}

// A relative XDG_CONFIG_HOME counts as unset, and both cases fall back to .config under HOME.
// TearDown does not restore HOME, so the test does it itself.
TEST_F(ProtectedSettingTest, KeyFolderFollowsTheConfigHome) {
  const std::string oldHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  ::setenv("HOME", folder_.Path("home").c_str(), 1);
  EXPECT_EQ(platform::DefaultProtectionKeyPath(), folder_.Path("home/.config/quorvane/protection.key"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::DefaultProtectionKeyPath(), folder_.Path("home/.config/quorvane/protection.key"));
  ::setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace core
