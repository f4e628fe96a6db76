/*
 * Computes digests and checksums through one sequence: Init sets the start state, Calc may run
 * many times, and Done finishes the value that DigestKey exposes. RIPEMD-256 reuses MD4's
 * buffering and padding and replaces only the start words and the block transform, while the
 * checksums keep their running value in the digest bytes themselves. A chained protection acts at
 * the end of Init and Done, which is where TMAC mixes in its password. The Code methods let a hash
 * serve as a stage that scrambles, wipes or encodes buffers. The registry and the default class
 * are shared by the whole process.
 */
#include "container/crypto/hash.h"

#include <algorithm>
#include <cstring>

#include "container/checksum.h"
#include "container/crypto/class_registry.h"
#include "container/stream.h"
#include "platform/text.h"

namespace sfs {
namespace {

// Its address fills the Create field of a THashClass, so each concrete hash needs a constructor
// that takes just the protection.
template <typename H>
std::shared_ptr<THash> Make(std::shared_ptr<TProtection> protection) {
  return std::make_shared<H>(std::move(protection));
}

constexpr std::uint8_t kMD4Vector[] = {0x25, 0xEA, 0xBF, 0xCC, 0x8C, 0xC9, 0x6F, 0xD9,
                                       0x2D, 0xCF, 0x7E, 0xBD, 0x7F, 0x87, 0x7C, 0x7C};
constexpr std::uint8_t kRipeMD256Vector[] = {0xC3, 0xB1, 0xD7, 0xAC, 0xA8, 0x9A, 0x47, 0x7A, 0x38, 0xD3, 0x6D,
                                             0x39, 0xEF, 0x00, 0xFB, 0x45, 0xFC, 0x4E, 0xC3, 0x1A, 0x71, 0x21,
                                             0xDB, 0x9E, 0x1C, 0x76, 0xC5, 0xDE, 0x99, 0x88, 0x18, 0xC2};
constexpr std::uint8_t kXOR32Vector[] = {0x8D, 0xAD, 0x89, 0x7F};
constexpr std::uint8_t kCRC32Vector[] = {0x58, 0xEE, 0x1F, 0x31};

// Built on first use, so a class can be registered even from another file's static initialiser.
ClassRegistry<THashClass>& Registry() {
  static ClassRegistry<THashClass> registry;
  return registry;
}

const THashClass* g_defaultHash = nullptr;

// The shift must lie between 1 and 31, because a shift by 32 is undefined. The callers here use 3
// to 19.
std::uint32_t Rol(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// RIPEMD-256 step tables: message word order and rotations of both lines.
constexpr std::uint8_t kRL[64] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1, 10, 6,
                                  15, 3, 12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,  2,  7, 0,  6,
                                  13, 11, 5, 12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15, 14, 5,  6,  2};
constexpr std::uint8_t kRR[64] = {5,  14, 7,  0,  9,  2, 11, 4,  13, 6,  15, 8,  1,  10, 3, 12, 6,  11, 3,  7, 0, 13,
                                  5,  10, 14, 15, 8,  12, 4, 9,  1,  2,  15, 5,  1,  3,  7, 14, 6,  9,  11, 8, 12, 2,
                                  10, 0,  4,  13, 8,  6,  4,  1, 3,  11, 15, 0,  5,  12, 2, 13, 9,  7,  10, 14};
constexpr std::uint8_t kSL[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,
                                  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,
                                  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr std::uint8_t kSR[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6, 9,  13, 15, 7, 12, 8,
                                  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6, 6,  14, 12, 13, 5, 14,
                                  13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9, 12, 5,  15, 8};

// The four mixing functions of RIPEMD. The left line uses them in the order 0 to 3, the right line
// in the order 3 to 0.
std::uint32_t F(int group, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  switch (group) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    default: return (x & z) | (y & ~z);
  }
}

}  // namespace

// ---- THash ----

THash::~THash() = default;

// A class that does not override this gets the shared test input itself as its expected digest.
std::span<const std::uint8_t> THash::TestVector() const { return GetTestVector(); }

// The view is built with an explicit length, so zero bytes inside the digest do not cut it short.
std::string THash::DigestStr(std::int32_t format) const {
  return StrToFormat(std::string_view(reinterpret_cast<const char*>(DigestKey()), static_cast<std::size_t>(DigestKeySize())),
                     format);
}

void THash::WipeDigest() { std::memset(MutableDigest(), 0, static_cast<std::size_t>(DigestKeySize())); }

// A TMAC is given the hash at both points, since it has to change the start state. Any other
// protection acts only after Done, where it scrambles the finished digest in place.
void THash::ProtectionStep(bool atInit) {
  const auto& p = Protection();
  if (!p) return;
  if (auto* mac = dynamic_cast<TMAC*>(p.get())) {
    if (atInit)
      mac->Init(*this);
    else
      mac->Done(*this);
  } else if (!atInit) {
    p->CodeBuffer(MutableDigest(), DigestKeySize(), paScramble);
  }
}

void THash::CodeInit(TPAction action) {
  Init();
  // This must follow Init, which would otherwise overwrite the mixed-in bytes. They make the start
  // state, and so the wipe pattern, differ from that of a plain hash.
  if (action == paWipe) RndXORBuffer(RndTimeSeed(), MutableDigest(), DigestKeySize());
  TProtection::CodeInit(action);
}

void THash::CodeDone(TPAction action) {
  TProtection::CodeDone(action);
  // Only paCalc leaves an open message to finish. The other actions have already called Done for
  // each piece in CodeBuf, so the state is simply reset.
  if (action == paCalc)
    Done();
  else
    Init();
}

void THash::CodeBuf(void* buffer, std::int64_t size, TPAction action) {
  // The chained protection runs before the hash stage, except when decoding, where it runs after
  // it. Decoding thus undoes the stages in reverse order.
  if (action != paDecode) TProtection::CodeBuf(buffer, size, action);
  if (Actions().Contains(action) && buffer != nullptr) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    const std::int64_t d = DigestKeySize();
    if (action == paCalc) {
      Calc(buffer, size);
    } else {
      // Works in pieces of one digest length: 40 bytes with a 16-byte digest become pieces of 16,
      // 16 and 8.
      for (std::int64_t at = 0; at < size; at += d) {
        const std::int64_t n = std::min(d, size - at);
        if (action == paScramble || action == paWipe) {
          // The data is replaced by a digest of itself, which cannot be undone. There is no Init
          // between pieces, so each result also depends on the pieces before it.
          Calc(p + at, n);
          Done();
          std::memcpy(p + at, DigestKey(), static_cast<std::size_t>(n));
        } else {
          // The copy keeps the input fixed while Calc changes the digest it came from. The array
          // must hold the largest digest size; the largest here is 32.
          std::uint8_t digest[64];
          std::memcpy(digest, DigestKey(), static_cast<std::size_t>(d));
          Calc(digest, d);
          Done();
          // The XOR bytes come from hashing the previous digest, never from the data, so the same
          // step both encodes and decodes as long as the start state and the piece boundaries
          // match.
          XORBuffers(p + at, DigestKey(), n, p + at);
        }
      }
    }
  }
  if (action == paDecode) TProtection::CodeBuf(buffer, size, action);
}

// ---- MD4 and RIPEMD-256 ----

const THashClass& THash_MD4::Class() {
  // One static object per class gives it a fixed address, which the registry relies on when it
  // compares classes by pointer.
  static const THashClass cls{u"THash_MD4", &Make<THash_MD4>};
  return cls;
}

std::span<const std::uint8_t> THash_MD4::TestVector() const { return kMD4Vector; }

void THash_MD4::SetStartWords() {
  digest_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
}

// The protection step comes last because TMAC XORs into the start words, and setting them
// afterwards would erase the key. Until Init has run, the digest words are all zero.
void THash_MD4::Init() {
  buffer_.fill(0);
  digest_.fill(0);
  SetStartWords();
  count_ = 0;
  ProtectionStep(true);
}

void THash_MD4::Calc(const void* data, std::int64_t size) {
  if (size <= 0 || data == nullptr) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The fill level is taken before the count grows. With 60 bytes already counted, a call of 10
  // puts 4 into the buffer, transforms that block and keeps the other 6 for later.
  auto used = static_cast<std::size_t>(count_ % 64);
  count_ += static_cast<std::uint64_t>(size);
  auto left = static_cast<std::size_t>(size);
  if (used > 0) {
    const std::size_t n = std::min(left, 64 - used);
    std::memcpy(buffer_.data() + used, p, n);
    p += n;
    left -= n;
    if (used + n < 64) return;
    std::uint32_t w[16];
    std::memcpy(w, buffer_.data(), 64);
    Transform(w);
  }
  std::uint32_t w[16];
  for (; left >= 64; left -= 64, p += 64) {
    // Copying avoids unaligned reads from the caller's data. The words take the machine's byte
    // order, which matches MD4 on a little-endian processor.
    std::memcpy(w, p, 64);
    Transform(w);
  }
  // Fewer than 64 bytes remain and the buffer holds nothing pending at this point, so the tail
  // starts at its beginning.
  std::memcpy(buffer_.data(), p, left);
}

void THash_MD4::Done() {
  // The length is counted in 64 bits, so messages of 2^29 bytes and more
  // hash as the standards say.
  const std::uint64_t bits = count_ * 8;
  auto used = static_cast<std::size_t>(count_ % 64);
  std::uint32_t w[16];
  // At most 63 bytes are pending between calls, so the marker byte always fits.
  buffer_[used++] = 0x80;
  std::memset(buffer_.data() + used, 0, 64 - used);
  // The length needs the last 8 bytes of a block. A 55-byte message fills 56 with its marker and
  // fits in one block; a 56-byte message reaches 57 and needs a second.
  if (used > 56) {
    std::memcpy(w, buffer_.data(), 64);
    Transform(w);
    buffer_.fill(0);
  }
  std::memcpy(buffer_.data() + 56, &bits, 8);
  std::memcpy(w, buffer_.data(), 64);
  Transform(w);
  // The byte count stays: a Calc after Done goes on from it.
  buffer_.fill(0);
  // Runs after the last transform, so the protection sees the finished digest.
  ProtectionStep(false);
}

void THash_MD4::Transform(const std::uint32_t* x) {
  std::uint32_t a = digest_[0], b = digest_[1], c = digest_[2], d = digest_[3];
  auto ff = [](std::uint32_t x_, std::uint32_t y, std::uint32_t z) { return (x_ & y) | (~x_ & z); };
  auto gg = [](std::uint32_t x_, std::uint32_t y, std::uint32_t z) { return (x_ & y) | (x_ & z) | (y & z); };
  auto hh = [](std::uint32_t x_, std::uint32_t y, std::uint32_t z) { return x_ ^ y ^ z; };
  static constexpr int kS1[4] = {3, 7, 11, 19}, kS2[4] = {3, 5, 9, 13}, kS3[4] = {3, 9, 11, 15};
  static constexpr int kR2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kR3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  // The values move through the variables instead of the variables changing roles. After every
  // fourth step they are back in place, so each round of 16 ends with a, b, c and d aligned for
  // the additions below.
  auto rotate = [&](std::uint32_t t) {
    a = d;
    d = c;
    c = b;
    b = t;
  };
  for (int i = 0; i < 16; ++i) rotate(Rol(a + ff(b, c, d) + x[i], kS1[i % 4]));
  // The second and third rounds read the same 16 words in another order, each with its own added
  // constant and rotations.
  for (int i = 0; i < 16; ++i) rotate(Rol(a + gg(b, c, d) + x[kR2[i]] + 0x5A827999u, kS2[i % 4]));
  for (int i = 0; i < 16; ++i) rotate(Rol(a + hh(b, c, d) + x[kR3[i]] + 0x6ED9EBA1u, kS3[i % 4]));
  digest_[0] += a;
  digest_[1] += b;
  digest_[2] += c;
  digest_[3] += d;
}

const THashClass& THash_RipeMD256::Class() {
  static const THashClass cls{u"THash_RipeMD256", &Make<THash_RipeMD256>};
  return cls;
}

std::span<const std::uint8_t> THash_RipeMD256::TestVector() const { return kRipeMD256Vector; }

void THash_RipeMD256::SetStartWords() {
  digest_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567};
}

// Runs two independent four-word lines over the same block, the left from digest words 0 to 3 and
// the right from words 4 to 7. The exchange after each group is what links the two halves.
void THash_RipeMD256::Transform(const std::uint32_t* x) {
  static constexpr std::uint32_t kKL[4] = {0, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
  static constexpr std::uint32_t kKR[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0};
  std::uint32_t l[4] = {digest_[0], digest_[1], digest_[2], digest_[3]};
  std::uint32_t r[4] = {digest_[4], digest_[5], digest_[6], digest_[7]};
  auto step = [](std::uint32_t* v, std::uint32_t f, std::uint32_t m, std::uint32_t k, int s) {
    const std::uint32_t t = Rol(v[0] + f + m + k, s);
    v[0] = v[3];
    v[3] = v[2];
    v[2] = v[1];
    v[1] = t;
  };
  for (int g = 0; g < 4; ++g) {
    // The index runs on from 0 to 63 across the groups, because the order and rotation tables are
    // laid out as one sequence.
    for (int i = 16 * g; i < 16 * (g + 1); ++i) {
      step(l, F(g, l[1], l[2], l[3]), x[kRL[i]], kKL[g], kSL[i]);
      step(r, F(3 - g, r[1], r[2], r[3]), x[kRR[i]], kKR[g], kSR[i]);
    }
    // After group g the lines exchange chaining word g (A, B, C, D).
    std::swap(l[g], r[g]);
  }
  // Each line is added to its own half of the old state and the halves are not folded together,
  // which yields 32 bytes instead of 16.
  for (int i = 0; i < 4; ++i) {
    digest_[i] += l[i];
    digest_[4 + i] += r[i];
  }
}

// ---- Checksums ----

const THashClass& THash_XOR32::Class() {
  static const THashClass cls{u"THash_XOR32", &Make<THash_XOR32>};
  return cls;
}

std::span<const std::uint8_t> THash_XOR32::TestVector() const { return kXOR32Vector; }

// The running value lives in the digest bytes, so DigestKey is current after each Calc. memcpy
// avoids any alignment demand on the byte array.
std::uint32_t THash_XOR32::Crc() const {
  std::uint32_t c;
  std::memcpy(&c, digest_.data(), 4);
  return c;
}

void THash_XOR32::SetCrc(std::uint32_t crc) { std::memcpy(digest_.data(), &crc, 4); }

void THash_XOR32::Init() {
  SetCrc(0);
  ProtectionStep(true);
}

void THash_XOR32::Calc(const void* data, std::int64_t size) {
  if (size <= 0 || data == nullptr) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t c = Crc();
  // An odd length is made even at the front, so the pair loop below never reads past the end.
  if (size % 2 != 0) {
    // A single byte stands with a zero high half.
    const std::uint32_t w = p[0] | (size > 1 ? std::uint32_t{p[1]} << 8 : 0);
    c ^= w;
    ++p;
    --size;
  }
  // From 0, the bytes 1, 2, 3, 4 give 0x0201 first; rotated by 5 that is 0x4020, and XOR with
  // 0x0403 gives 0x4423.
  for (std::int64_t i = 0; i < size; i += 2) c = Rol(c, 5) ^ (p[i] | (std::uint32_t{p[i + 1]} << 8));
  SetCrc(c);
}

void THash_XOR32::Done() { ProtectionStep(false); }

const THashClass& THash_CRC32::Class() {
  static const THashClass cls{u"THash_CRC32", &Make<THash_CRC32>};
  return cls;
}

std::span<const std::uint8_t> THash_CRC32::TestVector() const { return kCRC32Vector; }

void THash_CRC32::Init() {
  // CRC-32 starts from all ones and is inverted in Done, so the value between the two calls is not
  // yet the checksum.
  SetCrc(0xFFFFFFFFu);
  ProtectionStep(true);
}

void THash_CRC32::Calc(const void* data, std::int64_t size) { SetCrc(CRC32(Crc(), data, size)); }

void THash_CRC32::Done() {
  // The inversion must come before the protection step, which works on the final checksum.
  SetCrc(~Crc());
  ProtectionStep(false);
}

// ---- TMAC ----

TMAC::TMAC(std::u16string_view password, std::shared_ptr<TProtection> protection)
    : TProtection(std::move(protection)), password_(FirstBytesOfUtf16(password)) {}

TMAC::~TMAC() {
  for (std::uint8_t fill : {0xAA, 0x55, 0x00}) std::memset(password_.data(), fill, password_.size());
}

// The password is hashed with the same class as the target and XORed into its start words, so all
// later data depends on it. The temporary hash gets this object's own protection, not this object,
// which keeps the call from re-entering itself. An empty password leaves the hash unkeyed.
void TMAC::Init(THash& hash) {
  if (password_.empty()) return;
  std::string digest = CalcBuffer(hash.HashClassOf(), password_.data(), static_cast<std::int64_t>(password_.size()),
                                  Protection(), fmtCOPY);
  const std::size_t n = std::min<std::size_t>(digest.size(), static_cast<std::size_t>(hash.DigestKeySize()));
  XORBuffers(hash.MutableDigest(), digest.data(), static_cast<std::int64_t>(n), hash.MutableDigest());
  for (std::uint8_t fill : {0xAA, 0x55, 0x00}) std::memset(digest.data(), fill, digest.size());
}

// The password plays no part here; a protection chained behind the TMAC scrambles the final
// digest.
void TMAC::Done(THash& hash) {
  if (Protection()) Protection()->CodeBuffer(hash.MutableDigest(), hash.DigestKeySize(), paScramble);
}

// ---- Class functions ----

std::string CalcBuffer(const THashClass& cls, const void* buffer, std::int64_t size,
                       std::shared_ptr<TProtection> protection, std::int32_t format) {
  // A fresh instance for each call means no hash state carries over between calculations.
  const std::shared_ptr<THash> h = cls.Create(std::move(protection));
  h->Init();
  h->Calc(buffer, size);
  h->Done();
  return h->DigestStr(format);
}

std::string CalcStream(const THashClass& cls, TStream& stream, std::int64_t size,
                       std::shared_ptr<TProtection> protection, std::int32_t format) {
  const std::shared_ptr<THash> h = cls.Create(std::move(protection));
  h->Init();
  // For MD4 and RIPEMD-256 the chunk borders do not affect the digest, because partial blocks wait
  // in the buffer until the next Calc.
  CodeInChunks(&stream, &stream, size, false, h.get(), [&](std::uint8_t* chunk, std::int64_t n) { h->Calc(chunk, n); });
  h->Done();
  return h->DigestStr(format);
}

std::string CalcString(const THashClass& cls, std::u16string_view data, std::shared_ptr<TProtection> protection,
                       std::int32_t format) {
  // The text is converted in the same way as a TMAC password, so both hash the same bytes for the
  // same string.
  const std::string bytes = FirstBytesOfUtf16(data);
  return CalcBuffer(cls, bytes.data(), static_cast<std::int64_t>(bytes.size()), std::move(protection), format);
}

std::string CalcFile(const THashClass& cls, const std::u16string& fileName, std::shared_ptr<TProtection> protection,
                     std::int32_t format) {
  TFileStream file(platform::Utf16ToUtf8(fileName), TFileStream::Mode::OpenRead);
  return CalcStream(cls, file, -1, std::move(protection), format);
}

bool SelfTest(const THashClass& cls) {
  const auto& input = GetTestVector();
  const std::string digest = CalcBuffer(cls, input.data(), static_cast<std::int64_t>(input.size()), nullptr, fmtCOPY);
  // The temporary instance is gone after this statement, so TestVector must return a view of
  // static data, as the tables above are.
  const auto expected = cls.Create(nullptr)->TestVector();
  // The sizes are compared before the bytes, so memcmp cannot read past the shorter digest.
  return InitTestIsOk() && digest.size() == expected.size() &&
         std::memcmp(digest.data(), expected.data(), expected.size()) == 0;
}

// ---- Registry ----

bool RegisterHash(const THashClass* cls, std::u16string_view name, std::u16string_view description) {
  return Registry().Register(cls, name, description);
}

bool UnregisterHash(const THashClass* cls) { return Registry().Unregister(cls); }

// Returns a copy, so later registrations do not change a list the caller already holds.
std::vector<std::pair<std::u16string, const THashClass*>> HashList() { return Registry().Lines(); }

const THashClass* GetHashClass(std::u16string_view name) { return Registry().Find(name); }

std::u16string GetHashName(const THashClass* cls) { return Registry().NameOf(cls); }

// Never returns null. The chosen default need not be registered, but it is kept as a bare pointer
// and must stay alive.
const THashClass* DefaultHashClass() { return g_defaultHash != nullptr ? g_defaultHash : &THash_RipeMD256::Class(); }

void SetDefaultHashClass(const THashClass* cls) { g_defaultHash = cls; }

}  // namespace sfs
