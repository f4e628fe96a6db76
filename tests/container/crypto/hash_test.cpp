/*
 * Checks digests taken in one call from a buffer, a string or a stream, and digests built up on
 * one object by Init, Calc and Done. The expected values are fixed digests, a small recomputation
 * in the test, or a one-call digest from Hex. The registry test works on state shared by the whole
 * process: it needs an empty registry at its start and takes out again the class it adds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/crypto/hash.h"
#include "container/stream.h"

namespace sfs {
namespace {

// The null argument means no MAC, so the result depends on the class and the bytes alone. The
// length comes from the view, so data with zero bytes is hashed whole.
std::string Hex(const THashClass& cls, std::string_view data) {
  return CalcBuffer(cls, data.data(), static_cast<std::int64_t>(data.size()), nullptr, fmtHEX);
}

TEST(Hash, PublishedVectors) {
  struct Case {
    const THashClass& cls;
    std::string data, digest;
  };
  const std::string a1000(1000, 'a');
  for (const Case& c : {
           Case{THash_RipeMD256::Class(), "abc", "AFBD6E228B9D8CBBCEF5CA2D03E6DBA10AC0BC7DCBE4680E1E42D2E975459B65"},
           Case{THash_RipeMD256::Class(), "", "02BA4C4E5F8ECD1877FC52D64D30E37A2D9774FB1E5D026380AE0168E3C5522D"},
           Case{THash_RipeMD256::Class(), "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "06FDCC7A409548AAF91368C06A6275B553E3F099BF0EA4EDFD6778DF89A890DD"},
           Case{THash_MD4::Class(), "abc", "A448017AAF21D8525FC10AE87AA6729D"},
           Case{THash_MD4::Class(), "", "31D6CFE0D16AE931B73C59D7E0C089C0"},
           Case{THash_MD4::Class(), "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "E33B4DDC9C38F2199C3E7B164FCC0536"},
           Case{THash_CRC32::Class(), "123456789", "2639F4CB"},
       })
    EXPECT_EQ(Hex(c.cls, c.data), c.digest) << c.data;
}

TEST(Hash, StoredTestVectorsAreReproduced) {
  for (const THashClass* cls :
       {&THash_MD4::Class(), &THash_RipeMD256::Class(), &THash_XOR32::Class(), &THash_CRC32::Class()})
    EXPECT_TRUE(SelfTest(*cls)) << std::string(cls->ClassName.begin(), cls->ClassName.end());
}

TEST(Hash, SplitCallsEqualOneCall) {
  std::string data;
  // Neighbouring bytes differ, so a byte lost or taken out of order at a call boundary changes the
  // digest.
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i);
  for (const THashClass* cls : {&THash_MD4::Class(), &THash_RipeMD256::Class(), &THash_CRC32::Class()}) {
    auto h = cls->Create(nullptr);
    h->Init();
    // MD4 and RipeMD256 work on 64-byte blocks. Single bytes fill exactly one block, then 136
    // bytes bring two whole blocks and a rest of 8, so buffering, direct blocks and the tail are
    // covered.
    for (int i = 0; i < 64; ++i) h->Calc(data.data() + i, 1);
    h->Calc(data.data() + 64, 136);
    h->Done();
    EXPECT_EQ(h->DigestStr(fmtHEX), Hex(*cls, data));
  }
}

// Done keeps the byte count: "def" hashed after "abc" without a new Init
// lands at byte 3 of a zeroed block and counts as 6 bytes. The expected
// digest comes from a separate MD4 compression over that block.
TEST(Hash, Md4GoesOnFromItsCountAfterDone) {
  auto h = THash_MD4::Class().Create(nullptr);
  h->Init();
  h->Calc("abc", 3);
  h->Done();
  EXPECT_EQ(h->DigestStr(fmtHEX), "A448017AAF21D8525FC10AE87AA6729D");
  h->Calc("def", 3);
  h->Done();
  EXPECT_EQ(h->DigestStr(fmtHEX), "B950B85A6037D3CABA508341B17D58FA");
}

TEST(Hash, Xor32RotatesAndXorsWords) {
  auto rol5 = [](std::uint32_t x) { return (x << 5) | (x >> 27); };
  // The bytes 01 02 03 give the words 0x0201 and 0x0302, which share the middle byte. Rotating the
  // first by 5 gives 0x4020, and the XOR with the second gives 0x4322.
  const std::uint32_t expected = rol5(0x0201) ^ 0x0302;
  // fmtCOPY returns the raw digest, so it is compared with the four bytes of the integer as they
  // lie in memory.
  std::string bytes(reinterpret_cast<const char*>(&expected), 4);
  EXPECT_EQ(CalcBuffer(THash_XOR32::Class(), "\x01\x02\x03", 3, nullptr, fmtCOPY), bytes);
  const std::uint32_t single = 0x00AB;
  EXPECT_EQ(CalcBuffer(THash_XOR32::Class(), "\xAB", 1, nullptr, fmtCOPY),
            std::string(reinterpret_cast<const char*>(&single), 4));
}

TEST(Hash, CalcStringHashesFirstNBytesOfUtf16) {
  // Two characters mean two bytes here, and in UTF-16 those are 'a' and its zero high byte. The
  // explicit length 2 keeps that zero in the expected string.
  EXPECT_EQ(CalcString(THash_RipeMD256::Class(), u"ab", nullptr, fmtHEX), Hex(THash_RipeMD256::Class(), std::string("a\0", 2)));
  TMemoryStream stream(std::string(10000, 'x'));
  EXPECT_EQ(CalcStream(THash_MD4::Class(), stream, -1, nullptr, fmtHEX), Hex(THash_MD4::Class(), std::string(10000, 'x')));
}

TEST(Hash, MacKeysTheHash) {
  const auto plain = Hex(THash_RipeMD256::Class(), "data");
  const auto keyed = CalcBuffer(THash_RipeMD256::Class(), "data", 4, std::make_shared<TMAC>(u"pw"), fmtHEX);
  // A new TMAC for the same password must give the same digest, so nothing random may enter the
  // key.
  const auto keyed2 = CalcBuffer(THash_RipeMD256::Class(), "data", 4, std::make_shared<TMAC>(u"pw"), fmtHEX);
  const auto other = CalcBuffer(THash_RipeMD256::Class(), "data", 4, std::make_shared<TMAC>(u"qw"), fmtHEX);
  EXPECT_NE(keyed, plain);
  EXPECT_EQ(keyed, keyed2);
  EXPECT_NE(keyed, other);
}

TEST(Hash, Registry) {
  EXPECT_EQ(DefaultHashClass(), &THash_RipeMD256::Class());
  EXPECT_EQ(GetHashClass(u"MD4"), nullptr) << "no class is registered at start";
  // With an empty name the class is listed under its class name without the THash_ prefix. The
  // assertion stops the test here because back() below needs a list that is not empty.
  ASSERT_TRUE(RegisterHash(&THash_MD4::Class(), u"", u"Message Digest 4"));
  EXPECT_EQ(GetHashClass(u"md4"), &THash_MD4::Class());
  EXPECT_EQ(GetHashClass(u"THash_MD4"), &THash_MD4::Class());
  EXPECT_EQ(GetHashName(&THash_MD4::Class()), u"MD4");
  EXPECT_EQ(HashList().back().first, u"MD4=Message Digest 4");
  EXPECT_TRUE(UnregisterHash(&THash_MD4::Class()));
  EXPECT_FALSE(UnregisterHash(&THash_MD4::Class()));
  // A name is found for CRC32 although this test never registered it.
  EXPECT_EQ(GetHashName(&THash_CRC32::Class()), u"CRC32");
}

}  // namespace
}  // namespace sfs
