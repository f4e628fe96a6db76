/*
 * Builds and opens the password header of a container. CreatePasswordHeader draws a random content
 * key, stores its CRC and seals the key under the password; when both a question and an answer are
 * given, it also seals the question under a fixed key and the start of the password under the
 * answer. The password and answer checks decrypt copies of these fields and accept the result when
 * its CRC matches the stored one. CheckPasswordCompatible leads into CheckPassword, which tries
 * the current key form and then the legacy one, so headers of both forms open through one call.
 */
#include "container/crypto/password_header.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "container/crypto/cipher.h"
#include "container/errors.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {
namespace {

// CreatePasswordHeader and DecryptQuestion must use the same key; a change here makes the
// questions in existing headers unreadable.
constexpr std::u16string_view kQuestionKey = u"Kp7#rWz!m2Tq&vB9x";

std::string Hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::uint16_t Crc16Of(const std::uint8_t* data, std::size_t size) {
  return CRC16(0, data, static_cast<std::int64_t>(size));
}

// UTF-16LE text up to the first zero code unit, at most maxUnits.
std::u16string ReadUtf16Le(const std::uint8_t* data, std::size_t maxUnits) {
  std::u16string text;
  for (std::size_t i = 0; i < maxUnits; ++i) {
    // Low byte first: 0x41 0x00 gives U+0041.
    const auto c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

// The current key form: the password as UTF-16 through the code page.
bool CheckCurrentForm(const TPasswordHeader& header, std::string_view password, std::string& contentKey) {
  platform::Trace("CheckPassword: start");
  // The password bytes themselves stay out of the trace.
  platform::Trace("Legacy Password HEX = (" + std::to_string(password.size()) + " bytes hidden)");
  if (password.empty()) {
    platform::Trace("CheckPassword: password empty");
    return false;
  }
  platform::Trace("CheckPassword: before decode");
  platform::Trace("Password length = " + std::to_string(password.size()));
  platform::Trace("Header KeyCRC = " + Hex8(header.KeyCRC));
  std::uint8_t key[32];
  // Decryption runs in place, so it works on a copy and the caller's header stays sealed.
  std::memcpy(key, header.Key, sizeof key);
  // CreatePasswordHeader keys its cipher with UTF-16 text, so the ANSI bytes are turned back into
  // UTF-16 before they can give the same key.
  TCipher_Rijndael cipher(platform::Utf8ToUtf16(platform::DecodeAnsi(password)));
  cipher.DecodeBuffer(key, key, sizeof key);
  platform::Trace("CheckPassword: after decode");
  const std::uint32_t crc = Crc16Of(key, sizeof key);
  platform::Trace("CalcCRC = " + Hex8(crc));
  const bool ok = crc == header.KeyCRC;
  platform::Trace(ok ? "CheckPassword: OK" : "CheckPassword: NG");
  if (ok) contentKey.assign(reinterpret_cast<const char*>(key), sizeof key);
  explicit_bzero(key, sizeof key);
  return ok;
}

// The legacy key form: the 8-bit password hashed as it stands; the key
// comes back with a zero 33rd byte.
bool CheckLegacyForm(const TPasswordHeader& header, std::string_view password, std::string& contentKey) {
  if (password.empty()) return false;
  // On a mismatch contentKey keeps the 33 bytes of the failed attempt, so callers must go by the
  // return value.
  contentKey.assign(reinterpret_cast<const char*>(header.Key), 32);
  contentKey.push_back('\0');
  TCipher_Rijndael cipher(password);
  cipher.DecodeBuffer(contentKey.data(), contentKey.data(), 32);
  contentKey[32] = '\0';
  return Crc16Of(reinterpret_cast<const std::uint8_t*>(contentKey.data()), 32) == header.KeyCRC;
}

}  // namespace

void GenerateRandomBuffer(void* buffer, std::int64_t size) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop goes on
    // until the buffer is full. A size of 0 or less writes nothing.
    const ssize_t n = getrandom(p, static_cast<std::size_t>(size), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EStatus(TStatus(errFileSystem, errno,
                            std::string("GenerateRandomBuffer - no random source: ") + std::strerror(errno)));
    }
    p += n;
    size -= n;
  }
}

void CreatePasswordHeader(TPasswordHeader& header, std::u16string_view password, std::u16string_view question,
                          std::u16string_view answer) {
  if (password.size() > kMaxPasswordLength)
    throw EStatus(TStatus(errArgumentOutOfRange, 0,
                          "Password length should be shorter then " + std::to_string(kMaxPasswordLength)));
  if (question.size() > kMaxQuestionLength)
    throw EStatus(TStatus(errArgumentOutOfRange, 0,
                          "Question length should be shorter then " + std::to_string(kMaxQuestionLength)));
  // Built aside, so that a failure leaves the caller's header as it was.
  TPasswordHeader h{};
  std::uint8_t key[32];
  GenerateRandomBuffer(key, sizeof key);
  // The CRC is taken from the plain key, since the checks compare it after decryption.
  h.KeyCRC = Crc16Of(key, sizeof key);
  try {
    TCipher_Rijndael(password).EncodeBuffer(key, h.Key, sizeof key);
  } catch (...) {
    explicit_bzero(key, sizeof key);
    throw;
  }
  explicit_bzero(key, sizeof key);
  if (!question.empty() && !answer.empty()) {
    // One byte is kept per code unit, so the length limits above also bound the bytes: at most 100
    // here and 32 for Pass. A question of 20 units is stored as 20 bytes, its first 10 units.
    const std::string q = FirstBytesOfUtf16(question);
    std::memcpy(h.Question, q.data(), q.size());
    std::string p = FirstBytesOfUtf16(password);
    std::memcpy(h.Pass, p.data(), p.size());
    explicit_bzero(p.data(), p.size());
    TCipher_Rijndael(kQuestionKey).EncodeBuffer(h.Question, h.Question, sizeof h.Question);
    // This must stand between the copy and the encryption: CheckAnswer computes its CRC over the
    // decrypted 32 bytes, zero padding included.
    h.PassCRC = Crc16Of(h.Pass, sizeof h.Pass);
    TCipher_Rijndael(answer).EncodeBuffer(h.Pass, h.Pass, sizeof h.Pass);
  }
  header = h;
  explicit_bzero(&h, sizeof h);
}

bool CheckPassword(const TPasswordHeader& header, std::string_view password, std::string& contentKey) {
  contentKey.clear();
  platform::Trace("CheckPassword wrapper: start");
  if (CheckCurrentForm(header, password, contentKey)) {
    platform::Trace("CheckPassword wrapper: current OK");
    return true;
  }
  platform::Trace("CheckPassword wrapper: current NG, try legacy");
  const bool ok = CheckLegacyForm(header, password, contentKey);
  platform::Trace(ok ? "CheckPassword wrapper: legacy OK" : "CheckPassword wrapper: all NG");
  return ok;
}

bool CheckPasswordCompatible(const TPasswordHeader& header, std::u16string_view password, std::string& contentKey) {
  const bool ok = CheckPassword(header, platform::EncodeAnsi(password), contentKey);
  platform::Trace(ok ? "CheckPasswordCompatible: current ansi OK" : "CheckPasswordCompatible: all NG");
  return ok;
}

bool CheckAnswer(const TPasswordHeader& header, std::u16string_view answer, std::u16string& password) {
  if (answer.empty()) return false;
  std::uint8_t pass[32];
  std::memcpy(pass, header.Pass, sizeof pass);
  TCipher_Rijndael(answer).DecodeBuffer(pass, pass, sizeof pass);
  const bool ok = Crc16Of(pass, sizeof pass) == header.PassCRC;
  // password is overwritten even when the CRC differs. A password of 10 units was stored as 10
  // bytes, so it comes back as its first 5.
  password = ReadUtf16Le(pass, 16);
  explicit_bzero(pass, sizeof pass);
  return ok;
}

std::u16string DecryptQuestion(const TPasswordHeader& header) {
  std::uint8_t question[100];
  std::memcpy(question, header.Question, sizeof question);
  TCipher_Rijndael(kQuestionKey).DecodeBuffer(question, question, sizeof question);
  return ReadUtf16Le(question, 50);
}

}  // namespace sfs
