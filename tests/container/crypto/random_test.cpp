/*
 * Checks the two generators, TRandom and TRandom_LFSR: choice of size, output order, counting,
 * saved state and use as a cipher stage. Most tests build generators from a fixed seed text, so
 * two objects made alike can stand as each other's expected value. Drawing advances the generator
 * and its count, so the order of draws matters throughout. State gives a text form and
 * SaveToStream a tagged stream form, and either one resumes the sequence where it was saved.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "container/crypto/random.h"
#include "container/stream.h"
#include "container/crypto/string_formats.h"

namespace sfs {
namespace {

// Takes the next n bytes from r and so moves its state on; a second call gives the bytes that
// follow.
std::string Draw(TRandom& r, int n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  r.Buffer(out.data(), n);
  return out;
}

TEST(Random, SizeSelection) {
  struct Case {
    std::int32_t value, size;
  };
  for (const Case& c : {Case{0, 128}, Case{-5, 128}, Case{20, 128}, Case{2100, 2032}, Case{130, 128},
                        Case{2032, 2032}, Case{33, 32}, Case{1231, 1128}}) {
    // Starts at 64, a size no case expects, so the result must come from SetSize. Sizes in between
    // go down to a supported one (130 to 128, 1231 to 1128), 2100 is held to 2032, and 0, -5 and
    // 20 give 128.
    TRandom_LFSR r(u"", 64, false);
    r.SetSize(c.value);
    EXPECT_EQ(r.Size(), c.size) << c.value;
    // Last is the index of the last register byte: 128 bits give 15.
    EXPECT_EQ(r.Last(), c.size / 8 - 1) << c.value;
  }
  TRandom base(u"", 5, false);
  // The base generator reports 32 even when asked for 5.
  EXPECT_EQ(base.Size(), 32);
}

TEST(Random, SameSeedSameOutputUntilRandomised) {
  TRandom_LFSR a(u"password", 2032, false), b(u"password", 2032, false), c(u"passwore", 2032, false);
  EXPECT_EQ(Draw(a, 64), Draw(b, 64));
  EXPECT_NE(Draw(a, 64), Draw(c, 64));
  a.Seed(nullptr, -1);
  b.Seed(nullptr, -1);
  EXPECT_NE(Draw(a, 64), Draw(b, 64));
}

TEST(Random, BufferWritesTheFirstByteLast) {
  TRandom_LFSR a(u"x", 128, false), b(u"x", 128, false);
  const std::string four = Draw(a, 4);
  std::string bytes;
  // Each new byte goes in front. If single draws give b0, b1, b2, b3, one draw of four gives b3 b2
  // b1 b0, so the split of requests changes the byte order.
  for (int i = 0; i < 4; ++i) bytes = Draw(b, 1) + bytes;
  EXPECT_EQ(four, bytes);
}

TEST(Random, BaseGeneratorIsTheLinearCongruentialStep) {
  TRandom r(u"", 32, false);  // seeded from BasicSeed
  std::uint32_t s = static_cast<std::uint32_t>(DefaultSeed);
  const std::string out = Draw(r, 3);
  for (char c : out) {
    // One step for each byte, modulo 2 to the 32nd, with the top eight bits as output. The bytes
    // are compared front to back, unlike those of the register generator.
    s = s * 0x08088405u + 1;
    EXPECT_EQ(static_cast<std::uint8_t>(c), s >> 24);
  }
}

TEST(Random, IntRangeAndCount) {
  TRandom_LFSR r(u"seed", 128, false);
  for (int i = 0; i < 200; ++i) {
    const std::int32_t before = r.Count();
    const std::int32_t v = r.Int(10);
    EXPECT_GE(v, 0);
    // The bound itself may be drawn: 10 allows eleven values, and -3 allows -3 to 3.
    EXPECT_LE(v, 10);
    // Four bytes drawn, four more for applying the range (the draw is never
    // the raw 0 that skips it with this seed).
    EXPECT_EQ(r.Count() - before, 8) << "value " << v;
    const std::int32_t w = r.Int(-3);
    EXPECT_GE(w, -3);
    EXPECT_LE(w, 3);
  }
  const std::int32_t before = r.Count();
  r.Int(0);
  // A range of 0 needs no scaling, so only the four bytes of the draw are counted.
  EXPECT_EQ(r.Count() - before, 4);
}

TEST(Random, StateRestoresTheSequence) {
  for (bool lfsr : {true, false}) {
    std::unique_ptr<TRandom> r = lfsr ? std::unique_ptr<TRandom>(std::make_unique<TRandom_LFSR>(u"s", 200, false))
                                      : std::make_unique<TRandom>(u"s", 32, false);
    // Moves off the start, so that a restore that merely seeded again would be noticed.
    Draw(*r, 7);
    const std::string state = r->State();
    const std::string next = Draw(*r, 32);
    const std::int32_t count = r->Count();
    r->SetState(state);
    EXPECT_EQ(Draw(*r, 32), next);
    // SetState must put the count back too; otherwise the second draw would leave it 32 too high.
    EXPECT_EQ(r->Count(), count);
  }
}

// The state record: two bytes, the base generator's four fields, the
// register generator's own, a check word and a flag; 298 bytes in all.
TEST(Random, RegisterStateCarriesTheBaseFieldsFirst) {
  TRandom_LFSR r(u"s", 2032, false);
  Draw(r, 5);
  const std::string bytes = FormatToStr(r.State(), fmtMIME64);
  ASSERT_EQ(bytes.size(), 298u);
  auto at = [&](std::size_t offset) {
    std::int32_t v;
    // Copied out because offsets such as 2 and 6 are not aligned for a 32-bit read.
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  };
  EXPECT_EQ(at(2), 2032);            // base: size
  EXPECT_EQ(at(6), r.BasicSeed());   // base: basic seed
  EXPECT_EQ(at(10), 5);              // base: count
  EXPECT_EQ(at(18), 2032);           // own: size, then the register
  EXPECT_EQ(at(18 + 4 + 256 + 4), 5);  // own: count after the basic seed
  // The register has 2032 / 8 = 254 bytes, so its last index is 253. This field ends at byte 294,
  // which leaves two bytes for the check word and two for the flag.
  EXPECT_EQ(at(18 + 4 + 256 + 12), 253);  // own: last register index
}

TEST(Random, DamagedOrProtectedStatesAreRefused) {
  TRandom_LFSR r(u"s", 128, false);
  std::string bytes = FormatToStr(r.State(), fmtMIME64);
  auto message = [&](const std::string& state) {
    try {
      r.SetState(state);
    } catch (const ERandom& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  std::string flag2 = bytes;
  flag2[flag2.size() - 1] = 0x02;
  flag2[flag2.size() - 2] = 0x00;
  EXPECT_EQ(message(StrToFormat(flag2, fmtMIME64)), "Invalid Random Data detected.");
  std::string flipped = bytes;
  // Byte 10 belongs to the base generator's count, so the check word no longer fits the record.
  flipped[10] ^= 1;
  EXPECT_EQ(message(StrToFormat(flipped, fmtMIME64)), "Invalid Random Data detected.");
  EXPECT_EQ(message(StrToFormat("\x00\x01", fmtMIME64)), "Invalid Random Data detected.");
  std::string protectedFlag = bytes;
  protectedFlag[protectedFlag.size() - 2] = 0x01;
  EXPECT_EQ(message(StrToFormat(protectedFlag, fmtMIME64)), "Random Data are protected.");
}

TEST(Random, StreamFormRoundTripsAndChecksTheClass) {
  TRandom_LFSR r(u"s", 2032, false);
  TMemoryStream s;
  r.SaveToStream(s);
  EXPECT_EQ(s.Bytes().substr(0, 4), "LFSR");
  const std::string next = Draw(r, 16);
  s.SetPosition(0);
  TRandom_LFSR other(u"t", 128, false);
  // The saved state replaces both the seed and the size of 128 given above.
  other.LoadFromStream(s);
  EXPECT_EQ(Draw(other, 16), next);
  s.SetPosition(0);
  TRandom base(u"", 32, false);
  // The stream names the class it was saved from, and a generator of another class refuses it.
  EXPECT_THROW(base.LoadFromStream(s), EAbort);
}

TEST(Random, ChainedBehindAnotherObjectItXorsTheData) {
  auto gen = std::make_shared<TRandom_LFSR>(u"key", 128, false);
  TProtection holder(gen);
  std::array<std::uint8_t, 100> data{};
  holder.CodeBuffer(data.data(), 100, paEncode);
  TRandom_LFSR same(u"key", 128, false);
  std::array<std::uint8_t, 100> stream{};
  same.Buffer(stream.data(), 100);
  // The data was zero, so the XOR leaves the bare key stream, equal to one Buffer call of 100
  // bytes.
  EXPECT_EQ(data, stream);
  holder.CodeBuffer(data.data(), 100, paDecode);
  // Decoding must start the key stream afresh: only the same bytes applied twice cancel out to
  // zero.
  EXPECT_EQ(data, (std::array<std::uint8_t, 100>{}));
}

TEST(Random, SharedGenerator) {
  TRandom_LFSR& shared = RND();
  EXPECT_EQ(&shared, &RND());
  EXPECT_EQ(shared.Size(), 128);
}

}  // namespace
}  // namespace sfs
