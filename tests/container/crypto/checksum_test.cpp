/*
 * Pins the checksum, bit and random-XOR helpers to fixed values and to slow reference loops, then
 * checks how protection objects chain. The references work one bit or one word at a time, so they
 * share no shortcut with the code under test. For the chains, a recording subclass adds an XOR and
 * a call counter to the base class, so both the data and the counter show whether a buffer reached
 * the inner object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container/checksum.h"
#include "container/crypto/protection.h"
#include "container/crypto/random.h"

namespace sfs {
namespace {

TEST(Checksum, CrcCheckValues) {
  const std::string data = "123456789";
  EXPECT_EQ(CRC16(0, data.data(), 9), 0xBB3D);
  // CRC32 returns the running register without a final inversion, so the caller inverts it here.
  EXPECT_EQ(~CRC32(0xFFFFFFFF, data.data(), 9), 0xCBF43926u);
  EXPECT_EQ(CRC16(0x1234, nullptr, 9), 0x1234);
  EXPECT_EQ(CRC32(0x1234, data.data(), 0), 0x1234u);
}

TEST(Checksum, CountCrcTypes) {
  // Read as little-endian words this starts with 1 and 2, so type 0 gives 1 ^ 2 = 3.
  const std::uint8_t data[10] = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_EQ(CountCRC(data, 10, 0), 3u) << "the two-byte tail does not count";
  EXPECT_EQ(CountCRC("123456789", 9, 1), 0xBB3Du);
  EXPECT_EQ(CountCRC(data, 10, 7), 0u);
  EXPECT_TRUE(CheckCRC(data, 10, 0, 3));
  EXPECT_FALSE(CheckCRC(data, 10, 0, 4));
  EXPECT_FALSE(CheckCRC("123456789", 9, 1, 0xBB3C));
  // Type 7 counted as 0 above, yet this value passes: for such a type the check does not compare.
  EXPECT_TRUE(CheckCRC(data, 10, 7, 0xDEADBEEF));
}

// Bit-at-a-time references: the word-wise and sliced checksums must give
// exactly these values for every length and any start address.
std::uint32_t ReferenceCrc(std::uint32_t crc, std::uint32_t poly, const std::uint8_t* p, std::int64_t size) {
  for (std::int64_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ poly : crc >> 1;
  }
  return crc;
}

std::uint32_t ReferenceXorOfWords(const std::uint8_t* p, std::int64_t size) {
  std::uint32_t x = 0;
  for (std::int64_t i = 0; i + 4 <= size; i += 4)
    x ^= static_cast<std::uint32_t>(p[i]) | static_cast<std::uint32_t>(p[i + 1]) << 8 |
         static_cast<std::uint32_t>(p[i + 2]) << 16 | static_cast<std::uint32_t>(p[i + 3]) << 24;
  return x;
}

TEST(Checksum, FastChecksumsMatchBitwiseReferenceAtEveryLengthAndAlignment) {
  std::uint8_t bytes[300];
  std::uint32_t seed = 0x9E3779B9u;
  for (std::uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  for (std::int64_t start = 0; start < 8; ++start) {
    // The bound keeps start + size within the 300 bytes, while sizes from 0 up cover empty input,
    // short tails and long runs at each start.
    for (std::int64_t size = 0; size + start <= 290; ++size) {
      const std::uint8_t* p = bytes + start;
      ASSERT_EQ(CRC16(0, p, size), ReferenceCrc(0, 0xA001, p, size)) << start << " " << size;
      ASSERT_EQ(CRC16(0xBEEF, p, size), ReferenceCrc(0xBEEF, 0xA001, p, size)) << start << " " << size;
      ASSERT_EQ(CRC32(0xFFFFFFFF, p, size), ReferenceCrc(0xFFFFFFFF, 0xEDB88320u, p, size)) << start << " " << size;
      ASSERT_EQ(CountCRC(p, size, 0), ReferenceXorOfWords(p, size)) << start << " " << size;
      ASSERT_EQ(CountCRC(p, size, 1), ReferenceCrc(0, 0xA001, p, size)) << start << " " << size;
    }
  }
}

TEST(Checksum, BitFunctions) {
  struct Case {
    std::uint32_t value;
    std::int32_t one, ls, ms;
  };
  // 12 is 1100 in binary: two bits are set, so OneBit gives 0, the lowest is bit 2 and the highest
  // bit 3. A value of 0 gives 0 throughout, the same answers as for 1.
  for (const Case& c : {Case{8, 3, 3, 3}, Case{12, 0, 2, 3}, Case{1, 0, 0, 0}, Case{0, 0, 0, 0},
                        Case{0x80000000u, 31, 31, 31}}) {
    EXPECT_EQ(OneBit(c.value), c.one) << c.value;
    EXPECT_EQ(LSBit(c.value), c.ls) << c.value;
    EXPECT_EQ(MSBit(c.value), c.ms) << c.value;
  }
  // The count wraps at 32, so 33 rotates by one and the top bit comes round to bit 0.
  EXPECT_EQ(ROL(0x80000001u, 33), 0x00000003u);
  EXPECT_EQ(ROR(0x00000003u, 1), 0x80000001u);
  EXPECT_EQ(SwapBits(1), 0x80000000u);
  EXPECT_EQ(MemCompare("abc", "abd", 3), 'c' - 'd');
  EXPECT_EQ(MemCompare("abc", "abc", 3), 0);
  std::uint8_t a[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, b[11] = {};
  std::memset(b, 0xFF, sizeof b);
  // The destination is also the first source. Eleven bytes do not fill whole words, so a[10]
  // checks the tail: 0x0B ^ 0xFF = 0xF4.
  XORBuffers(a, b, 11, a);
  EXPECT_EQ(a[0], 0xFE);
  EXPECT_EQ(a[10], 0xF4);
}

TEST(Checksum, RndXorBufferOverZerosYieldsTopBytesOfTheSequence) {
  std::uint8_t buf[5] = {};
  std::uint32_t s = 0x12345678;
  // The generator steps before each byte is used, and the returned state lets a later call carry
  // the sequence on.
  const std::uint32_t end = RndXORBuffer(s, buf, 5);
  for (std::uint8_t b : buf) {
    s = s * 0x08088405u + 1;
    EXPECT_EQ(b, s >> 24);
  }
  EXPECT_EQ(end, s);
  EXPECT_EQ(RndXORBuffer(7, nullptr, 5), 7u);
}

// A protection object that records what reaches it.
class Recorder : public TProtection {
 public:
  using TProtection::TProtection;
  void CodeBuf(void* buffer, std::int64_t size, TPAction action) override {
    // The base class goes first: it passes the buffer down the chain before this object's own XOR.
    TProtection::CodeBuf(buffer, size, action);
    auto* p = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < size; ++i) p[i] ^= 0x5A;
    ++calls;
  }
  int calls = 0;
};

TEST(Protection, CircularChainsAreRefused) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>(a);
  auto expectCircular = [](auto&& f) {
    try {
      f();
      FAIL() << "no exception";
    } catch (const EProtection& e) {
      EXPECT_STREQ(e.what(), "Circular Protection detected, Protection Object is invalid.");
    }
  };
  expectCircular([&] { a->SetProtection(a); });
  // b already leads to a, so this link would close the loop a, b, a.
  expectCircular([&] { a->SetProtection(b); });
  b->SetProtection(a);  // unchanged: nothing happens
  EXPECT_EQ(b->Protection(), a);
}

TEST(Protection, ChainOwnsItsMembers) {
  std::weak_ptr<TProtection> inner;
  {
    auto chained = std::make_shared<Recorder>();
    inner = chained;
    // Moving the pointer leaves outer as the sole owner, so inner expires exactly when outer is
    // destroyed.
    Recorder outer(std::move(chained));
    EXPECT_FALSE(inner.expired());
  }
  EXPECT_TRUE(inner.expired());
}

TEST(Protection, CodeBufferPassesDownTheChainAndCodeStringRoundTrips) {
  auto inner = std::make_shared<Recorder>();
  Recorder outer(inner);
  std::uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(outer.CodeBuffer(data, 3, paEncode), 3);
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(data[0], 1) << "two XORs with the same byte cancel";
  Recorder single;
  const std::string text = single.CodeString("AB", paEncode, 16);
  // 0x41 ^ 0x5A = 0x1B and 0x42 ^ 0x5A = 0x18, written as hex digits.
  EXPECT_EQ(text, "1B18");
  EXPECT_EQ(single.CodeString(text, paDecode, 16), "AB");
  EXPECT_EQ(single.CodeString("", paEncode, 16), "");
}

TEST(Protection, IdentityDependsOnClassName) {
  TProtection base;
  const TRandom other(u"", 32, false);
  EXPECT_NE(base.Identity(), other.Identity());
  const std::string bytes = FirstBytesOfUtf16(u"TProtection");
  // The length is the number of characters, 11 here and 7 below, though UTF-16 takes two bytes for
  // each.
  EXPECT_EQ(base.Identity(), static_cast<std::uint16_t>(~CRC16(IdentityBase, bytes.data(), 11)));
  const std::string otherBytes = FirstBytesOfUtf16(u"TRandom");
  EXPECT_EQ(other.Identity(), static_cast<std::uint16_t>(~CRC16(IdentityBase, otherBytes.data(), 7)));
  EXPECT_EQ(GetShortClassName(u"TCipher_Rijndael"), u"Rijndael");
  EXPECT_EQ(GetShortClassName(u"TRandom"), u"TRandom");
}

}  // namespace
}  // namespace sfs
