/*
 * Checks the Rijndael cipher against known vectors, against a second key schedule written out from
 * its description, and against itself across the table, AES-NI and VAES code paths. A test picks a
 * path through rijndael::LimitPath, a setting that outlives any one cipher object, so both
 * fixtures lift the limit again in TearDown. Chained modes keep a feedback block inside the
 * object: splitting a buffer over calls works on one object, while a comparison from the start
 * needs a fresh one. The later tests cover key setup from text, errors, MAC modes, streams, use as
 * a protection object and lookup by name.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "container/crypto/cipher.h"
#include "container/checksum.h"
#include "container/crypto/rijndael_core.h"
#include "container/stream.h"

namespace sfs {
namespace {

std::vector<std::uint8_t> FromHex(std::string_view hex) {
  const std::string bytes = FormatToStr(hex, fmtHEX);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The bytes run 3, 10, 17 and so on modulo 256. As 7 is odd they repeat only after 256 bytes, so
  // swapped or repeated blocks within that span show up.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// Runs a test body once per AES path the processor has.
class EachPath : public ::testing::TestWithParam<rijndael::Path> {
 protected:
  void SetUp() override {
    // The paths are ordered from narrowest to widest, so a greater value than the widest one is
    // not available. Skipping here keeps the test from passing on a narrower path under the wrong
    // name.
    if (GetParam() > rijndael::WidestPath()) GTEST_SKIP() << "the processor lacks this path";
    rijndael::LimitPath(GetParam());
  }
  // The widest path as the limit means no limit, so the tests that follow are free to use what the
  // processor offers.
  void TearDown() override { rijndael::LimitPath(rijndael::Path::Vaes512); }
};

std::vector<std::uint8_t> EcbEncrypt(std::string_view keyHex, std::string_view plainHex) {
  const auto key = FromHex(keyHex);
  TCipher_Rijndael c;
  c.Init(key.data(), static_cast<std::int32_t>(key.size()), nullptr);
  // ECB keeps the block free of any vector or feedback, so the result is the bare block encryption
  // that the published vectors give. It also lets the same object decode right after encoding.
  c.SetMode(cmECB);
  auto block = FromHex(plainHex);
  c.EncodeBuffer(block.data(), block.data(), 16);
  auto back = block;
  c.DecodeBuffer(back.data(), back.data(), 16);
  EXPECT_EQ(back, FromHex(plainHex));
  return block;
}

TEST_P(EachPath, StandardVectorsFor128And192BitKeys) {
  EXPECT_EQ(EcbEncrypt("000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff"),
            FromHex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  EXPECT_EQ(EcbEncrypt("000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff"),
            FromHex("dda97ca4864cdfe06eaf70a0ec0d7191"));
  EXPECT_EQ(EcbEncrypt("2b7e151628aed2a6abf7158809cf4f3c", "323fd1244b63c45e9786469d152ab801"),
            FromHex("3925841d02dc09fbdc118597196a0b32"));
  // The 256-bit schedule is the library's own: not the standard result.
  EXPECT_NE(EcbEncrypt("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                       "00112233445566778899aabbccddeeff"),
            FromHex("8ea2b7ca516745bfeafc49904b496089"));
}

// The 256-bit expansion as its description reads, word by word.
std::vector<std::uint32_t> DescribedSchedule256(const std::vector<std::uint8_t>& key) {
  auto sub = [](std::uint32_t w) {
    std::uint32_t r = 0;
    // The S-box is applied to each of the four bytes in its own place; any rotation is left to the
    // caller.
    for (int i = 0; i < 4; ++i) r |= std::uint32_t{rijndael::SBox(static_cast<std::uint8_t>(w >> (8 * i)))} << (8 * i);
    return r;
  };
  std::uint32_t k[8];
  std::memcpy(k, key.data(), 32);
  std::vector<std::uint32_t> out;
  std::uint8_t rcon = 1;
  while (true) {
    // Sixty words are four for each of 14 rounds plus the initial key. Seven passes give 56, and
    // the eighth stops after four words.
    for (int i = 0; i < 8 && out.size() < 60; ++i) out.push_back(k[i]);
    if (out.size() == 60) return out;
    // The words are loaded little-endian, so this right rotation moves the first key byte to the
    // end, and the round constant lands in the first byte.
    k[0] ^= sub((k[7] >> 8) | (k[7] << 24)) ^ rcon;
    rcon = static_cast<std::uint8_t>((rcon << 1) ^ ((rcon & 0x80) ? 0x1B : 0));
    for (int i = 1; i < 8; ++i) k[i] ^= k[i - 1];
    // Here the schedule leaves the standard. k[4] already took in k[3] in the loop above and now
    // takes the substituted k[3] as well, then k[5] to k[7] are chained a second time. k[0] to
    // k[3] are not touched, which is why words 8 to 11 still match the standard.
    k[4] ^= sub(k[3]);
    for (int i = 5; i < 8; ++i) k[i] ^= k[i - 1];
  }
}

TEST(Rijndael, KeySchedule256DiffersFromWord12On) {
  const auto key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // Words 8..11 as FIPS-197 A.3 lists them; words 12..15 worked out by hand
  // from the description and A.3's words (w12 = F12^w11, w13 = F13^w4,
  // w14 = F14^w5^w11, w15 = F15^w6^w4 with F the standard words).
  const auto expected = FromHex(
      "9ba354118e6925afa51a8b5f2067fcde"
      "88d760c48ce4b8caa54f706785f0673e");
  TCipher_Rijndael c;
  c.Init(key.data(), 32, nullptr);
  ASSERT_EQ(c.Rounds(), 14);
  const auto words = c.EncryptionRoundKeys();
  ASSERT_EQ(words.size(), 60u);
  for (int i = 0; i < 8; ++i) {
    std::uint32_t w;
    std::memcpy(&w, expected.data() + 4 * i, 4);
    EXPECT_EQ(words[8 + i], w) << 8 + i;
  }
  const auto described = DescribedSchedule256(key);
  // The hand-worked words cover only the first pass; this compares all 60 with the written-out
  // schedule.
  EXPECT_TRUE(std::equal(words.begin(), words.end(), described.begin()));
}

TEST(Rijndael, KeySchedule128IsTheStandard) {
  const auto key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  TCipher_Rijndael c;
  c.Init(key.data(), 16, nullptr);
  EXPECT_EQ(c.Rounds(), 10);
  std::uint32_t last;
  // The last word depends on every round before it, so one comparison covers the whole 128-bit
  // expansion.
  std::memcpy(&last, FromHex("b6630ca6").data(), 4);
  EXPECT_EQ(c.EncryptionRoundKeys().back(), last);
}

TEST_P(EachPath, SelfTestReproducesTheClassVector) {
  EXPECT_TRUE(SelfTest(TCipher_Rijndael::Class()));
  EXPECT_EQ(TCipher_Rijndael::Class().TestVector.subspan(0, 8).size(), 8u);
  // Pins the start of the stored vector itself, since the self-test alone would still pass if the
  // vector and the cipher changed together.
  EXPECT_EQ(std::vector<std::uint8_t>(TCipher_Rijndael::Class().TestVector.begin(),
                                      TCipher_Rijndael::Class().TestVector.begin() + 8),
            FromHex("946D2B5EE0AD1B5C"));
}

TEST_P(EachPath, NoVectorMeansEncryptionOfAllOnes) {
  TCipher_Rijndael c(u"key text");
  std::array<std::uint8_t, 16> v{};
  // The vector is copied before the first encoding. With a zero block as input, zero xor V is V,
  // so the chained result must equal the plain encryption of V.
  std::memcpy(v.data(), c.Vector(), 16);
  std::array<std::uint8_t, 16> zero{}, expect = v;
  c.EncodeBuffer(zero.data(), zero.data(), 16);
  // E(0 xor V) through a raw ECB cipher with the same round keys.
  TCipher_Rijndael raw(u"key text");
  raw.SetMode(cmECB);
  raw.EncodeBuffer(expect.data(), expect.data(), 16);
  EXPECT_EQ(zero, expect);
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  raw.EncodeBuffer(ones.data(), ones.data(), 16);
  EXPECT_EQ(0, std::memcmp(ones.data(), c.Vector(), 16));
}

TEST_P(EachPath, CtsSplitCallsEqualOneCallAndRoundTrip) {
  const auto plain = Pattern(4196);
  auto one = plain, split = plain;
  TCipher_Rijndael a(u"password"), b(u"password");
  a.EncodeBuffer(one.data(), one.data(), 4196);
  // The split falls on a block boundary, 4096 = 256 * 16. The second call must go on from the
  // feedback the first one left, and its 100 bytes are six blocks and a tail of 4.
  b.EncodeBuffer(split.data(), split.data(), 4096);
  b.EncodeBuffer(split.data() + 4096, split.data() + 4096, 100);
  EXPECT_EQ(one, split);
  TCipher_Rijndael d(u"password");
  d.DecodeBuffer(one.data(), one.data(), 4196);
  EXPECT_EQ(one, plain);
}

TEST_P(EachPath, TailUsesEncryptionOfTheFeedback) {
  const auto plain = Pattern(20);
  auto data = plain;
  TCipher_Rijndael c(u"abcd");
  c.EncodeBuffer(data.data(), data.data(), 16);
  std::array<std::uint8_t, 16> f;
  // The feedback has to be saved now, between the full block and the tail, because this is the
  // value whose encryption masks the tail.
  std::memcpy(f.data(), c.Feedback(), 16);
  TCipher_Rijndael raw(u"abcd");
  raw.SetMode(cmECB);
  raw.EncodeBuffer(f.data(), f.data(), 16);
  c.EncodeBuffer(data.data() + 16, data.data() + 16, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(data[16 + i], plain[16 + i] ^ f[i]);
  // Decoding starts from the initial vector, so it needs an object that has not encoded yet. One
  // call over 20 bytes also undoes what two calls wrote.
  TCipher_Rijndael fresh(u"abcd");
  fresh.DecodeBuffer(data.data(), data.data(), 20);
  EXPECT_EQ(data, plain);
}

TEST_P(EachPath, EveryModeRoundTripsAndPathsAgree) {
  for (TCipherMode mode : {cmCTS, cmCBC, cmCFB, cmOFB, cmECB}) {
    // 4133 is 258 blocks and 5 bytes, so the chained modes also meet a tail. ECB refuses a tail
    // and gets whole blocks.
    const std::size_t size = mode == cmECB ? 4096 : 4133;
    const auto plain = Pattern(size);
    auto data = plain;
    TCipher_Rijndael enc(std::string_view("legacy key"));
    enc.SetMode(mode);
    enc.EncodeBuffer(data.data(), data.data(), static_cast<std::int64_t>(size));
    EXPECT_NE(data, plain);
    // Another path encodes to the same bytes.
    const rijndael::Path other_path =
        GetParam() == rijndael::Path::Tables ? rijndael::WidestPath() : rijndael::Path::Tables;
    rijndael::LimitPath(other_path);
    auto other = plain;
    TCipher_Rijndael enc2(std::string_view("legacy key"));
    enc2.SetMode(mode);
    enc2.EncodeBuffer(other.data(), other.data(), static_cast<std::int64_t>(size));
    // The limit goes back before decoding, so that the decoder runs on the path this test is named
    // for.
    rijndael::LimitPath(GetParam());
    EXPECT_EQ(other, data) << int(mode);
    TCipher_Rijndael dec(std::string_view("legacy key"));
    dec.SetMode(mode);
    dec.DecodeBuffer(data.data(), data.data(), static_cast<std::int64_t>(size));
    EXPECT_EQ(data, plain) << int(mode);
  }
}

}  // namespace

namespace rijndael {
const char* PathName(Path path) {
  // The names become part of the test names, where GoogleTest takes only letters, digits and
  // underscores.
  switch (path) {
    case Path::Tables: return "Tables";
    case Path::AesNi: return "AesNi";
    case Path::Vaes512: return "Vaes512";
  }
  return "Unknown";
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Path.
void PrintTo(Path path, std::ostream* out) { *out << PathName(path); }
}  // namespace rijndael

namespace {

INSTANTIATE_TEST_SUITE_P(AesPaths, EachPath,
                         ::testing::Values(rijndael::Path::Tables, rijndael::Path::AesNi, rijndael::Path::Vaes512),
                         [](const auto& info) { return std::string(rijndael::PathName(info.param)); });

class WideDecoding : public ::testing::Test {
 protected:
  // Decode leaves the limit at the last path it was given, also when an assertion ends the test
  // early.
  void TearDown() override { rijndael::LimitPath(rijndael::Path::Vaes512); }

  struct Decoded {
    std::vector<std::uint8_t> plain;
    std::array<std::uint8_t, 16> feedback{};
    // Comparing both members matters: a path could give the right bytes and still leave a feedback
    // that spoils the next call.
    bool operator==(const Decoded&) const = default;
  };

  static Decoded Decode(rijndael::Path path, TCipherMode mode, const std::vector<std::uint8_t>& key,
                        const std::vector<std::uint8_t>& cipher, std::size_t offset, bool inPlace) {
    rijndael::LimitPath(path);
    TCipher_Rijndael c;
    c.Init(key.data(), static_cast<std::int32_t>(key.size()), nullptr);
    c.SetMode(mode);
    // Both buffers carry the offset in front, so source and destination are shifted alike and an
    // offset of 1 or 13 breaks 16-byte alignment.
    std::vector<std::uint8_t> source(offset + cipher.size()), dest(offset + cipher.size());
    std::copy(cipher.begin(), cipher.end(), source.begin() + static_cast<std::ptrdiff_t>(offset));
    std::uint8_t* out = (inPlace ? source : dest).data() + offset;
    c.DecodeBuffer(source.data() + offset, out, static_cast<std::int64_t>(cipher.size()));
    Decoded d;
    d.plain.assign(out, out + cipher.size());
    std::memcpy(d.feedback.data(), c.Feedback(), 16);
    return d;
  }
};

// The wide paths decode 32 blocks per step (512-bit), then 8, then one: every
// split of a buffer, at any alignment, in place or not, must give the table
// path's bytes and leave the same feedback for the next call.
TEST_F(WideDecoding, MatchesTablesForAnyBlockCountAndAlignment) {
  if (rijndael::WidestPath() == rijndael::Path::Tables) GTEST_SKIP() << "no AES instructions";
  std::uint32_t seed = 12345;
  // A fixed seed makes a failure repeatable; the top byte is used because the low bits of such a
  // generator have short periods.
  auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24); };
  for (const int keySize : {16, 24, 32}) {
    std::vector<std::uint8_t> key(static_cast<std::size_t>(keySize));
    for (auto& b : key) b = next();
    for (const TCipherMode mode : {cmCTS, cmCBC})
      for (std::size_t blocks = 0; blocks <= 72; ++blocks)
        for (const std::size_t tail : {0u, 7u}) {
          // Up to 72 blocks reach each step width and their mixes: 41 is 32 + 8 + 1, 71 is two
          // steps of 32 and seven single blocks, 72 is two of 32 and one of 8. The tail of 7 bytes
          // follows the last whole block.
          std::vector<std::uint8_t> cipher(16 * blocks + tail);
          for (auto& b : cipher) b = next();
          const Decoded expected = Decode(rijndael::Path::Tables, mode, key, cipher, 0, false);
          for (const rijndael::Path path : {rijndael::Path::AesNi, rijndael::Path::Vaes512}) {
            if (path > rijndael::WidestPath()) continue;
            for (const std::size_t offset : {0u, 1u, 13u})
              for (const bool inPlace : {true, false})
                ASSERT_EQ(Decode(path, mode, key, cipher, offset, inPlace), expected)
                    << "key " << keySize << " mode " << int(mode) << " blocks " << blocks << " tail " << tail
                    << " path " << int(path) << " offset " << offset << " in place " << inPlace;
          }
        }
  }
}

TEST(Cipher, KeyTextFormsDeriveKeysFromTheFirstNBytes) {
  // "abcd" as UTF-16 hashes "a\0b\0": the same as the 8-bit key "a\0b\0".
  auto a = Pattern(32), b = a, c = a;
  TCipher_Rijndael(u"abcd").EncodeBuffer(a.data(), a.data(), 32);
  TCipher_Rijndael(std::string_view("a\0b\0", 4)).EncodeBuffer(b.data(), b.data(), 32);
  TCipher_Rijndael(std::string_view("abcd")).EncodeBuffer(c.data(), c.data(), 32);
  EXPECT_EQ(a, b);
  // The 8-bit text hashes all four letters, the UTF-16 one only the first four bytes of its eight,
  // so the same text gives different keys.
  EXPECT_NE(a, c);
}

TEST(Cipher, KeyTextSetupIsTheDigestAsRawKeyAlsoFromTheCache) {
  // More keys than the cache holds, each used twice: the second round meets
  // evicted and cached keys alike.
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 12; ++k) {
      const std::string key = "page key " + std::to_string(k);
      auto data = Pattern(64);
      TCipher_Rijndael c(key);
      c.EncodeBuffer(data.data(), data.data(), 64);
      // The hash runs over the 8-bit key as it is, and fmtCOPY returns the digest as raw bytes, 32
      // of them, which is the full key length.
      const std::string digest = CalcBuffer(THash_RipeMD256::Class(), key.data(), static_cast<std::int64_t>(key.size()), nullptr, fmtCOPY);
      TCipher_Rijndael raw;
      raw.Init(digest.data(), 32, nullptr);
      auto check = Pattern(64);
      raw.EncodeBuffer(check.data(), check.data(), 64);
      EXPECT_EQ(data, check) << key;
      // HasHashKey tells the two setups apart even though their keys, and so their output, are
      // equal.
      EXPECT_TRUE(c.HasHashKey());
      EXPECT_FALSE(raw.HasHashKey());
    }
}

TEST(Cipher, ErrorsCarryTheirCodesAndTexts) {
  auto code = [](auto&& f) -> std::pair<int, std::string> {
    try {
      f();
    } catch (const ECipherException& e) {
      return {e.ErrorCode, e.what()};
    }
    // No exception gives code 0 and an empty text, which none of the expected errors match.
    return {0, ""};
  };
  std::uint8_t buf[32] = {};
  // An empty key text leaves the cipher without a key, so the error comes with the first use and
  // not from the constructor.
  EXPECT_EQ(code([&] { TCipher_Rijndael(u"").EncodeBuffer(buf, buf, 16); }),
            std::make_pair(3, std::string("TCipher_Rijndael is not initialized call Init() or InitKey() before.")));
  EXPECT_EQ(code([&] {
              TCipher_Rijndael c(u"k");
              c.SetMode(cmECB);
              c.CalcMAC();
            }).first,
            4);
  // The switch is shared by all ciphers, so it is turned off again below. With it on, 33 bytes are
  // refused; with it off, the same key is cut to 32 bytes and gets the 14 rounds of a 256-bit key.
  SetCheckCipherKeySize(true);
  EXPECT_EQ(code([&] { TCipher_Rijndael().Init(buf, 33, nullptr); }),
            std::make_pair(2, std::string("Length from Encryptionkey is invalid.\r\n"
                                          "Keysize for TCipher_Rijndael must be to 0-32 bytes")));
  SetCheckCipherKeySize(false);
  TCipher_Rijndael cut;
  cut.Init(buf, 33, nullptr);
  EXPECT_EQ(cut.Rounds(), 14);
}

TEST(Cipher, EcbTailIsRefusedBeforeAnyByteChanges) {
  auto data = Pattern(20);
  const auto before = data;
  TCipher_Rijndael c(u"k");
  c.SetMode(cmECB);
  // 20 bytes are one whole block and 4 more. The length has to be checked before coding starts, or
  // the first 16 bytes would already have changed in place.
  EXPECT_THROW(c.EncodeBuffer(data.data(), data.data(), 20), ECipherException);
  EXPECT_THROW(c.DecodeBuffer(data.data(), data.data(), 20), ECipherException);
  EXPECT_EQ(data, before);
}

TEST(Cipher, MacModesWriteNothing) {
  TCipher_Rijndael c(u"k");
  c.SetMode(cmCBCMAC);
  EXPECT_EQ(c.EncodeString(u"some text"), u"");
  const std::string mac = c.CalcMAC(fmtHEX);
  // The MAC is one block of 16 bytes, two hex digits each.
  EXPECT_EQ(mac.size(), 32u);
  auto data = Pattern(40);
  const auto before = data;
  c.EncodeBuffer(data.data(), data.data(), 40);
  EXPECT_EQ(data, before);
  TCipher_Rijndael d(u"k");
  EXPECT_EQ(d.DecodeString(d.EncodeString(u"round trip")).size(), 10u);
}

TEST(Cipher, DataSizeZeroChangesNothing) {
  TCipher_Rijndael c(u"k");
  std::array<std::uint8_t, 16> f;
  std::memcpy(f.data(), c.Feedback(), 16);
  // Null pointers are allowed with a size of 0, and the feedback stays where it was.
  c.EncodeBuffer(nullptr, nullptr, 0);
  EXPECT_EQ(0, std::memcmp(f.data(), c.Feedback(), 16));
}

TEST(Cipher, StreamsCodeOntoThemselves) {
  const auto plain = Pattern(10000);
  TMemoryStream s(std::string(plain.begin(), plain.end()));
  // A null destination writes the result back over the source, and -1 takes the whole stream. Each
  // call uses a new cipher, so decoding starts from the same vector as encoding.
  TCipher_Rijndael(u"k").EncodeStream(&s, nullptr, -1);
  auto expect = plain;
  TCipher_Rijndael(u"k").EncodeBuffer(expect.data(), expect.data(), 10000);
  EXPECT_EQ(s.Bytes(), std::string(expect.begin(), expect.end()));
  TCipher_Rijndael(u"k").DecodeStream(&s, &s, -1);
  EXPECT_EQ(s.Bytes(), std::string(plain.begin(), plain.end()));
}

TEST(Cipher, AsProtectionItEncodesForEveryActionButDecode) {
  auto data = Pattern(32);
  const auto before = data;
  TCipher_Rijndael c(u"k");
  TPActions noCalc = TPActions::All();
  noCalc.Exclude(paCalc);
  c.SetActions(noCalc);
  // An action outside the set leaves the buffer as it is.
  c.CodeBuffer(data.data(), 32, paCalc);
  EXPECT_EQ(data, before);
  c.SetActions(TPActions::All());
  c.CodeBuffer(data.data(), 32, paCalc);
  EXPECT_NE(data, before);
  // The same object decodes what it just encoded, which works only if its chaining starts afresh
  // for each CodeBuffer call.
  c.CodeBuffer(data.data(), 32, paDecode);
  EXPECT_EQ(data, before);
}

TEST(Cipher, Registry) {
  // The lookup ignores case and takes the name with or without its class prefix; an unknown name
  // gives null.
  for (const char16_t* name : {u"Rijndael", u"rijndael", u"TCipher_Rijndael"})
    EXPECT_EQ(GetCipherClass(name), &TCipher_Rijndael::Class());
  EXPECT_EQ(GetCipherClass(u"Blowfish"), nullptr);
  ASSERT_FALSE(CipherList().empty());
  EXPECT_EQ(CipherList().front().first, u"Rijndael=");
  EXPECT_EQ(GetCipherName(&TCipher_Rijndael::Class()), u"Rijndael");
  EXPECT_EQ(DefaultCipherClass(), &TCipher_Rijndael::Class());
}

}  // namespace
}  // namespace sfs
