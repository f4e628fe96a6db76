/*
 * Generates repeatable pseudo-random bytes and uses them as a keystream. Setup fixes the size and
 * seeds the register, Buffer draws bytes and advances the register, and CodeBuf XORs the drawn
 * bytes with the data. CodeInit and CodeDone reseed from the password, so encoding and decoding
 * meet the same sequence; paWipe seeds from the time instead. State packs the fields with a check
 * value into text and SetState undoes it, while the stream methods put a class name and length
 * before that text. TRandom_LFSR replaces the size, seed, draw and state steps and inherits the
 * rest.
 */
#include "container/crypto/random.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "container/checksum.h"
#include "container/stream.h"
#include "container/crypto/string_formats.h"
#include "platform/text.h"

namespace sfs {
namespace {

// Part of the coded format: TRandom_LFSR::Buffer fills each request from its end, so another chunk
// size would put the same bytes in another order. Bytes drawn as a, b, c, d come out as d c b a in
// one request of 4, but as b a d c in two requests of 2.
constexpr std::int64_t kChunk = 4096;
constexpr std::uint16_t kStateFlag = 0x0100;

// The rows below must stay in ascending order of bits, because SetSize searches from the back and
// takes the first row that fits.
struct SizeRow {
  std::int32_t bits;
  std::uint8_t tap;
};

// Register sizes with their feedback taps.
constexpr SizeRow kSizes[] = {
    {32, 0xF5},   {40, 0x9C},   {48, 0xB7},   {56, 0xCA},   {64, 0xD8},   {72, 0x8E},   {80, 0xE4},
    {96, 0xAD},   {120, 0x9B},  {128, 0xE1},  {144, 0xC6},  {152, 0xB9},  {160, 0xD2},  {176, 0x8B},
    {200, 0xF3},  {216, 0xA9},  {304, 0xCE},  {320, 0x97},  {336, 0xE8},  {352, 0xB4},  {400, 0xDB},
    {408, 0x8D},  {440, 0xC5},  {480, 0xF9},  {488, 0xA6},  {504, 0xBD},  {536, 0xE7},  {672, 0x93},
    {712, 0xCB},  {728, 0xAE},  {824, 0xD7},  {1128, 0x9E}, {1232, 0xB3}, {2032, 0xA3}};

constexpr SizeRow k128 = {128, 0xE1};

// 0xE1 (11100001) becomes 0x87 (10000111).
std::uint8_t ReverseBits(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r |= static_cast<std::uint8_t>(((b >> i) & 1) << (7 - i));
  return r;
}

void Put32(std::string& out, std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

std::int32_t Get32(std::string_view in, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, in.data() + at, 4);
  return v;
}

[[noreturn]] void InvalidState() { throw ERandom("Invalid Random Data detected."); }

std::uint16_t StateCheck(const std::string& bytes) {
  return static_cast<std::uint16_t>(~CRC16(0xFFFF, bytes.data(), static_cast<std::int64_t>(bytes.size())));
}

// TRandom gives "Random"; TRandom_LFSR loses its T and everything up to the "_" and gives "LFSR".
std::string ShortName(std::u16string_view className) {
  std::u16string_view n = className;
  if (!n.empty() && n.front() == u'T') n.remove_prefix(1);
  return platform::Utf16ToUtf8(GetShortClassName(n));
}

}  // namespace

// ---- TRandom ----

TRandom::TRandom(NoSetup, std::u16string_view password, std::shared_ptr<TProtection> protection)
    : TProtection(std::move(protection)), password_(password) {}

TRandom::TRandom(std::u16string_view password, std::int32_t size, bool randomize,
                 std::shared_ptr<TProtection> protection)
    : TRandom(NoSetup{}, password, std::move(protection)) {
  Setup(size, randomize);
}

TRandom::~TRandom() { register_ = 0; }

void TRandom::Setup(std::int32_t size, bool randomize) {
  // The size comes first because TRandom_LFSR::Seed divides by it. With size 0 or less the
  // password is not used here, and TRandom_LFSR has by then been seeded from BasicSeed inside
  // SetSize.
  SetSize(size);
  if (size <= 0) return;
  if (randomize) {
    Seed(nullptr, -1);
  } else {
    const std::string bytes = FirstBytesOfUtf16(password_);
    Seed(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
}

void TRandom::SetSize(std::int32_t) { size_ = 32; }

void TRandom::ScrambleThroughChain(void* buffer, std::int64_t size) {
  if (Protection()) Protection()->CodeBuffer(buffer, size, paScramble);
}

void TRandom::Seed(const void* buffer, std::int32_t size) {
  if (buffer != nullptr && size > 0) {
    std::uint8_t r[4] = {};
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // The bytes are summed into four lanes modulo 256: 1, 2, 3, 4, 5 gives 6, 2, 3, 4.
    for (std::int32_t i = 0; i < size; ++i) r[i % 4] = static_cast<std::uint8_t>(r[i % 4] + p[i]);
    std::memcpy(&register_, r, 4);
  } else if (size < 0) {
    register_ = static_cast<std::int32_t>(RndTimeSeed() + static_cast<std::uint32_t>(count_) + 1);
  } else {
    register_ = basicSeed_;
  }
  ScrambleThroughChain(&register_, 4);
}

void TRandom::Buffer(void* buffer, std::int32_t size) {
  if (size < 1 || buffer == nullptr) return;
  // The sequence is XORed into the buffer, which must therefore start as zeros; the returned value
  // carries the sequence on to the next call.
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  register_ = static_cast<std::int32_t>(RndXORBuffer(static_cast<std::uint32_t>(register_), buffer, size));
  count_ += size;
  ScrambleThroughChain(buffer, size);
}

std::int32_t TRandom::Int(std::int32_t range) {
  std::int32_t raw = 0;
  Buffer(&raw, 4);
  if (range == 0 || raw == 0) return raw;
  std::int64_t r = raw;
  std::int64_t span = range;
  // The 64-bit copy lets the lowest 32-bit value be negated. A raw value of -25 gives 25 % 10 = 5
  // for range 9 and -25 % 10 = -5 for range -9.
  if (span >= 0 && r < 0) r = -r;
  if (span < 0) span = -span;
  count_ += 4;
  return static_cast<std::int32_t>(r % (span + 1));
}

std::string TRandom::StateBytes() const {
  std::string out;
  Put32(out, size_);
  Put32(out, basicSeed_);
  Put32(out, count_);
  Put32(out, register_);
  return out;
}

bool TRandom::LoadStateBytes(std::string_view fields) {
  if (fields.size() != 16) return false;
  // SetSize is virtual: in TRandom_LFSR it may rebuild the table and reseed, so the other fields
  // are restored after it.
  SetSize(Get32(fields, 0));
  basicSeed_ = Get32(fields, 4);
  count_ = Get32(fields, 8);
  register_ = Get32(fields, 12);
  return true;
}

// Layout before the text coding: 2 lead bytes, the fields, 2 check bytes, 2 flag bytes; 22 bytes
// in all for TRandom. The flag is added after the chain has encoded the rest, since SetState must
// read it to learn whether to decode.
std::string TRandom::State() {
  std::string bytes(2, '\0');
  RndXORBuffer(RndTimeSeed(), bytes.data(), 2);
  bytes += StateBytes();
  const std::uint16_t check = StateCheck(bytes);
  bytes.append(reinterpret_cast<const char*>(&check), 2);
  std::uint16_t flag = kStateFlag;
  if (Protection()) {
    TMemoryStream s(bytes);
    Protection()->CodeStream(&s, &s, -1, paEncode);
    bytes = s.Bytes();
    flag |= 1;
  }
  bytes.append(reinterpret_cast<const char*>(&flag), 2);
  return StrToFormat(bytes, fmtMIME64);
}

void TRandom::SetState(std::string_view value) {
  std::string bytes = FormatToStr(value, fmtMIME64);
  if (bytes.size() < 6) InvalidState();
  std::uint16_t flag;
  std::memcpy(&flag, bytes.data() + bytes.size() - 2, 2);
  if (flag < 256 || flag > 511) InvalidState();
  bytes.resize(bytes.size() - 2);
  if (flag & 1) {
    if (!Protection()) throw ERandom("Random Data are protected.");
    TMemoryStream s(bytes);
    Protection()->CodeStream(&s, &s, -1, paDecode);
    bytes = s.Bytes();
  }
  std::uint16_t check;
  std::memcpy(&check, bytes.data() + bytes.size() - 2, 2);
  bytes.resize(bytes.size() - 2);
  // The check runs before any field is loaded, so damaged text leaves this generator's fields as
  // they were.
  if (check != StateCheck(bytes)) InvalidState();
  if (!LoadStateBytes(std::string_view(bytes).substr(2))) InvalidState();
}

void TRandom::SaveToStream(TStream& stream) {
  const std::string text = InsertCR(State(), 64);
  char length[5];
  // The length counts the line breaks too and is written as four hex digits: 410 characters give
  // 019A.
  std::snprintf(length, sizeof length, "%04X", static_cast<unsigned>(text.size() & 0xFFFF));
  const std::string out = ShortName(ClassName()) + length + "\r\n" + text;
  stream.WriteBuffer(out.data(), static_cast<std::int64_t>(out.size()));
}

void TRandom::LoadFromStream(TStream& stream) {
  const std::string name = ShortName(ClassName());
  std::string head(name.size() + 6, '\0');
  if (stream.Read(head.data(), static_cast<std::int64_t>(head.size())) != static_cast<std::int64_t>(head.size()) ||
      head.compare(0, name.size(), name) != 0)
    throw EAbort();
  unsigned length = 0;
  for (std::size_t i = name.size(); i < name.size() + 4; ++i) {
    const char c = head[i];
    const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) InvalidState();
    length = length * 16 + static_cast<unsigned>(d);
  }
  std::string text(length, '\0');
  if (stream.Read(text.data(), length) != static_cast<std::int64_t>(length)) InvalidState();
  SetState(DeleteCR(text));
}

void TRandom::SaveToFile(const std::u16string& fileName) {
  TFileStream file(platform::Utf16ToUtf8(fileName), TFileStream::Mode::Create);
  SaveToStream(file);
}

void TRandom::LoadFromFile(const std::u16string& fileName) {
  TFileStream file(platform::Utf16ToUtf8(fileName), TFileStream::Mode::OpenRead);
  LoadFromStream(file);
}

void TRandom::Reseed(TPAction action) {
  if (action == paWipe) {
    Seed(nullptr, -1);
  } else {
    const std::string bytes = FirstBytesOfUtf16(password_);
    Seed(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
}

void TRandom::CodeInit(TPAction action) {
  // Seeding may run a whole CodeBuffer cycle on the chained object, so it comes before that
  // object's own CodeInit, and in CodeDone after its CodeDone.
  Reseed(action);
  TProtection::CodeInit(action);
}

void TRandom::CodeDone(TPAction action) {
  TProtection::CodeDone(action);
  Reseed(action);
}

void TRandom::CodeBuf(void* buffer, std::int64_t size, TPAction action) {
  // Encoding passes the chain first and XORs last, so decoding must XOR first and pass the chain
  // last.
  if (action != paDecode) TProtection::CodeBuf(buffer, size, action);
  if (Actions().Contains(action) && buffer != nullptr) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::array<std::uint8_t, kChunk> scratch{};
    for (std::int64_t at = 0; at < size; at += kChunk) {
      const auto n = static_cast<std::int32_t>(std::min(kChunk, size - at));
      Buffer(scratch.data(), n);
      if (action == paCalc)
        XORBuffers(scratch.data(), p + at, n, scratch.data());
      else
        XORBuffers(p + at, scratch.data(), n, p + at);
    }
  }
  if (action == paDecode) TProtection::CodeBuf(buffer, size, action);
}

// ---- TRandom_LFSR ----

TRandom_LFSR::TRandom_LFSR(std::u16string_view password, std::int32_t size, bool randomize,
                           std::shared_ptr<TProtection> protection)
    : TRandom(NoSetup{}, password, std::move(protection)) {
  Setup(size, randomize);
}

TRandom_LFSR::~TRandom_LFSR() { register_.fill(0); }

void TRandom_LFSR::SetSize(std::int32_t value) {
  if (value < 1) value = 128;
  // size_ holds the rounded size: a second SetSize(96) does nothing, while SetSize(100) picks 96
  // again and reseeds.
  if (value == size_) return;
  SizeRow row = k128;
  for (auto it = std::rbegin(kSizes); it != std::rend(kSizes); ++it)
    if (it->bits <= value) {
      row = *it;
      break;
    }
  size_ = row.bits;
  last_ = row.bits / 8 - 1;
  const std::uint8_t r = ReverseBits(row.tap);
  for (unsigned i = 0; i < 256; ++i) {
    // Entry i is the XOR of r shifted by the position of each set bit of i. For 128 bits r is
    // 0x87, so entry 3 is 0x87 ^ 0x10E = 0x189.
    std::uint16_t t = 0;
    for (int k = 0; k < 8; ++k)
      if (i & (1u << k)) t ^= static_cast<std::uint16_t>(r << k);
    table_[i] = t;
  }
  Seed(nullptr, 0);
}

void TRandom_LFSR::Seed(const void* buffer, std::int32_t size) {
  ptr_ = 0;
  if (buffer != nullptr && size > 0) {
    register_.fill(0);
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // A size must have been set before. At 128 bits n is 16, so bytes 0, 16 and 32 add up in the
    // same register byte.
    const std::int32_t n = size_ / 8;
    for (std::int32_t i = 0; i < size; ++i) register_[i % n] = static_cast<std::uint8_t>(register_[i % n] + p[i]);
  } else if (size < 0) {
    RndXORBuffer(RndTimeSeed() + static_cast<std::uint32_t>(Count()) + 1, register_.data(), 256);
  } else {
    register_.fill(0);
  }
  RndXORBuffer(static_cast<std::uint32_t>(BasicSeed()), register_.data(), 256);
  ScrambleThroughChain(register_.data(), 256);
}

void TRandom_LFSR::Buffer(void* buffer, std::int32_t size) {
  if (size < 1 || buffer == nullptr) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::int32_t n = last_ + 1;
  std::int32_t p = ptr_;
  for (std::int32_t i = size - 1; i >= 0; --i) {
    const std::uint8_t b = register_[p];
    const std::uint16_t t = table_[b];
    register_[p] = static_cast<std::uint8_t>(t);
    // The low byte of the table entry has replaced the byte just used; the high byte goes into the
    // one before it, around the ring: with n = 16, position 0 reaches position 15.
    register_[(p + n - 1) % n] ^= static_cast<std::uint8_t>(t >> 8);
    p = (p + 1) % n;
    out[i] = b;
  }
  ptr_ = p;
  ScrambleThroughChain(buffer, size);
  SetCount(Count() + size);
}

std::string TRandom_LFSR::StateBytes() const {
  // The base class's fields come first, as in every generator's state.
  std::string out = TRandom::StateBytes();
  Put32(out, size_);
  out.append(reinterpret_cast<const char*>(register_.data()), register_.size());
  Put32(out, BasicSeed());
  Put32(out, Count());
  Put32(out, ptr_);
  Put32(out, last_);
  return out;
}

bool TRandom_LFSR::LoadStateBytes(std::string_view state) {
  constexpr std::size_t kBaseFields = 16;
  if (state.size() != kBaseFields + 4 + 256 + 16) return false;
  const std::string_view fields = state.substr(kBaseFields);
  // The fields are tested before the first change, so a rejected state alters nothing.
  const std::int32_t size = Get32(fields, 0);
  const std::int32_t ptr = Get32(fields, 268);
  const std::int32_t last = Get32(fields, 272);
  // Only a register size of the table with a pointer inside it is a state.
  const bool known = std::any_of(std::begin(kSizes), std::end(kSizes), [&](const SizeRow& r) { return r.bits == size; });
  if (!known || last != size / 8 - 1 || ptr < 0 || ptr > last || Get32(state, 0) != size) return false;
  if (!TRandom::LoadStateBytes(state.substr(0, kBaseFields))) return false;
  // This follows the base call because that call's SetSize may refill the register. The table is
  // not saved, being derived from the size.
  std::memcpy(register_.data(), fields.data() + 4, 256);
  SetBasicSeed(Get32(fields, 260));
  SetCount(Get32(fields, 264));
  ptr_ = ptr;
  last_ = last;
  return true;
}

TRandom_LFSR& RND() {
  // Built at the first call. Size 0 selects 128 bits seeded from BasicSeed, and later callers
  // continue the sequence where the last draw left it.
  static TRandom_LFSR shared(u"", 0, false);
  return shared;
}

}  // namespace sfs
