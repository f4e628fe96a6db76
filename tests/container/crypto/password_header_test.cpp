/*
 * Checks how a password header seals a random content key and gives it back. CreatePasswordHeader
 * fills the header from password, question and answer; CheckPassword and CheckPasswordCompatible
 * recover the key from an 8-bit or a UTF-16 password, and CheckAnswer recovers password text from
 * the answer. Key length tells the two header forms apart: 32 bytes for the present one, 33 for
 * the legacy one. Several expected values follow from one rule: a text of N characters counts with
 * its first N bytes, which is half of its UTF-16 form.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container/crypto/cipher.h"
#include "container/crypto/password_header.h"

namespace sfs {
namespace {

bool AllZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(PasswordHeader, PasswordOpensTheContentKey) {
  TPasswordHeader h{};
  CreatePasswordHeader(h, u"abcd", u"", u"");
  // Without a question and an answer, the fields for password recovery stay zero.
  EXPECT_TRUE(AllZero(h.Pass, 32));
  EXPECT_EQ(h.PassCRC, 0u);
  EXPECT_TRUE(AllZero(h.Question, 100));
  // The check value has 16 bits, though its field is wider.
  EXPECT_EQ(h.KeyCRC >> 16, 0u);
  std::string key;
  ASSERT_TRUE(CheckPasswordCompatible(h, u"abcd", key));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(CountCRC(key.data(), 32, 1), h.KeyCRC);
  std::string again;
  ASSERT_TRUE(CheckPassword(h, "abcd", again));
  EXPECT_EQ(again, key);
  EXPECT_FALSE(CheckPasswordCompatible(h, u"xbcd", key));
  // After a refusal the output may be empty or hold 33 bytes, so only the return value tells
  // whether the key can be used.
  EXPECT_TRUE(key.size() == 0 || key.size() == 33);
  EXPECT_FALSE(CheckPassword(h, "", key));
  EXPECT_TRUE(key.empty());
}

TEST(PasswordHeader, OnlyTheFirstNBytesOfThePasswordCount) {
  // Kept as stored containers need it: a four-character password is checked
  // on its first two characters, so "abce" opens a container made with
  // "abcd". The README lists this weakness.
  TPasswordHeader h{};
  CreatePasswordHeader(h, u"abcd", u"", u"");
  std::string key;
  EXPECT_TRUE(CheckPasswordCompatible(h, u"abce", key));
  // The second character lies within the four bytes that count, so this change is noticed.
  EXPECT_FALSE(CheckPasswordCompatible(h, u"axcd", key));
}

TEST(PasswordHeader, LegacyHeaderOpensWithA33ByteKey) {
  // Sealed the legacy way: the 8-bit password hashed as it stands.
  TPasswordHeader h{};
  std::uint8_t plain[32];
  for (int i = 0; i < 32; ++i) plain[i] = static_cast<std::uint8_t>(i * 5 + 1);
  h.KeyCRC = CountCRC(plain, 32, 1);
  // The header is built by hand: the check value is taken over the plain key, then the key is
  // encrypted into h.Key. Both must come from the same 32 bytes for the password to be accepted.
  TCipher_Rijndael(std::string_view("secret")).EncodeBuffer(plain, h.Key, 32);
  std::string key;
  ASSERT_TRUE(CheckPassword(h, "secret", key));
  ASSERT_EQ(key.size(), 33u);
  EXPECT_EQ(0, std::memcmp(key.data(), plain, 32));
  // The 33rd byte is a zero after the 32 key bytes.
  EXPECT_EQ(key[32], '\0');
  EXPECT_TRUE(CheckPasswordCompatible(h, u"secret", key));
  EXPECT_FALSE(CheckPassword(h, "secreT", key));
}

TEST(PasswordHeader, LengthLimits) {
  TPasswordHeader h{};
  auto message = [&](std::u16string_view password, std::u16string_view question) {
    try {
      CreatePasswordHeader(h, password, question, u"a");
    } catch (const ECipherException&) {
      return std::string("cipher");
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  // The limits are inclusive despite the wording of the messages: 32 characters pass and 33 fail,
  // as do 100 and 101 for the question.
  EXPECT_EQ(message(std::u16string(32, u'p'), u""), "ok");
  EXPECT_EQ(message(std::u16string(33, u'p'), u""), "Password length should be shorter then 32");
  EXPECT_EQ(message(u"p", std::u16string(100, u'q')), "ok");
  EXPECT_EQ(message(u"p", std::u16string(101, u'q')), "Question length should be shorter then 100");
  const TPasswordHeader before = h;
  EXPECT_EQ(message(u"", u""), "cipher");
  EXPECT_EQ(0, std::memcmp(&before, &h, sizeof h)) << "a failure leaves the header as it was";
}

TEST(PasswordHeader, QuestionAndAnswer) {
  TPasswordHeader h{};
  CreatePasswordHeader(h, u"pass", u"What", u"yes");
  // "What" has four characters, so four bytes are kept, and these hold two UTF-16 characters. The
  // password "pass" comes back as "pa" by the same count, and 100 question characters come back as
  // 50.
  EXPECT_EQ(DecryptQuestion(h), u"Wh");
  std::u16string password;
  EXPECT_TRUE(CheckAnswer(h, u"yes", password));
  EXPECT_EQ(password, u"pa");
  EXPECT_FALSE(CheckAnswer(h, u"no", password));
  std::u16string untouched = u"keep";
  EXPECT_FALSE(CheckAnswer(h, u"", untouched));
  // An empty answer is refused before the output is touched.
  EXPECT_EQ(untouched, u"keep");
  TPasswordHeader long_{};
  CreatePasswordHeader(long_, std::u16string(32, u'p'), std::u16string(100, u'q'), u"a");
  EXPECT_EQ(DecryptQuestion(long_), std::u16string(50, u'q'));
}

TEST(PasswordHeader, FreshContentKeyEveryTime) {
  TPasswordHeader a{}, b{};
  CreatePasswordHeader(a, u"pw", u"Question", u"answer");
  CreatePasswordHeader(b, u"pw", u"Question", u"answer");
  EXPECT_NE(0, std::memcmp(a.Key, b.Key, 32));
  // Equal question and answer give equal bytes: the random part enters only the content key.
  EXPECT_EQ(0, std::memcmp(a.Question, b.Question, 100));
  std::string ka, kb;
  ASSERT_TRUE(CheckPassword(a, "pw", ka));
  ASSERT_TRUE(CheckPassword(b, "pw", kb));
  EXPECT_NE(ka, kb);
}

TEST(PasswordHeader, UnrepresentablePasswordFailsTheCodePageRoundTrip) {
  const std::u16string lone = std::u16string(u"ab") + char16_t(0xD800);  // an unpaired surrogate
  TPasswordHeader h{};
  // Doubled on purpose: six characters count with six bytes, which reach the surrogate in third
  // place. A single copy would count with three bytes and end before it. Creating the header
  // succeeds; it is opening that fails.
  CreatePasswordHeader(h, lone + lone, u"", u"");
  std::string key;
  EXPECT_FALSE(CheckPasswordCompatible(h, lone + lone, key));
  // Japanese text survives the code page.
  CreatePasswordHeader(h, u"秘密の合言葉", u"", u"");
  EXPECT_TRUE(CheckPasswordCompatible(h, u"秘密の合言葉", key));
}

}  // namespace
}  // namespace sfs
