/*
 * Implements AES for 128, 192 and 256 bit keys, both with lookup tables and with the processor's
 * AES instructions. ExpandKey comes first: it fills the encryption and decryption schedules and
 * returns the round count that the other calls need. The public functions then pick a path by one
 * switch; both paths use the same schedules and give the same bytes. The chained functions work on
 * whole 16-byte blocks and keep their feedback in the caller's f, so a long text can be processed
 * in several calls.
 */
#include "container/rijndael_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cpuid.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SFS_HAVE_AESNI 1
#endif

namespace sfs::rijndael {
namespace {

// Doubles x in the AES field GF(2^8): when the top bit is shifted out, 0x1B is folded back in.
// 0x57 gives 0xAE, and 0xAE gives 0x5C ^ 0x1B = 0x47.
constexpr std::uint8_t XTime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

// Multiplies by doubling a and adding it, with XOR, for each set bit of b. Mul(0x57, 3) is 0x57 ^
// 0xAE = 0xF9.
constexpr std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

// s and inv are the S-box and its inverse. te and td join the S-box step with the column mixing,
// so that a round needs just four lookups and a key per column.
struct Tables {
  std::array<std::uint8_t, 256> s{};
  std::array<std::uint8_t, 256> inv{};
  std::array<std::array<std::uint32_t, 256>, 4> te{};
  std::array<std::array<std::uint32_t, 256>, 4> td{};
};

constexpr Tables MakeTables() {
  Tables t;
  for (int x = 0; x < 256; ++x) {
    std::uint8_t invx = 0;
    // Searches for the field inverse by trying all values. Zero has none and keeps 0, as AES
    // defines it.
    for (int y = 1; y < 256 && x != 0; ++y)
      if (Mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) invx = static_cast<std::uint8_t>(y);
    std::uint8_t s = invx;
    // XORs the inverse with itself rotated left by 1 to 4 bits. For x = 1 that is 1 ^ 2 ^ 4 ^ 8 ^
    // 16 = 0x1F, and with 0x63 the entry becomes 0x7C.
    for (int k = 1; k <= 4; ++k) s ^= static_cast<std::uint8_t>((invx << k) | (invx >> (8 - k)));
    s ^= 0x63;
    t.s[x] = s;
    t.inv[s] = static_cast<std::uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t s = t.s[x];
    // One column of the mixing matrix times s, first row in the low byte: factors 2, 1, 1, 3. For
    // x = 0, s is 0x63 and the word is 0xA56363C6.
    const std::uint32_t e = Mul(s, 2) | (std::uint32_t{s} << 8) | (std::uint32_t{s} << 16) |
                            (std::uint32_t{Mul(s, 3)} << 24);
    const std::uint8_t i = t.inv[x];
    const std::uint32_t d = Mul(i, 14) | (std::uint32_t{Mul(i, 9)} << 8) | (std::uint32_t{Mul(i, 13)} << 16) |
                            (std::uint32_t{Mul(i, 11)} << 24);
    for (int r = 0; r < 4; ++r) {
      // The matrix columns are rotations of each other, so the table for row r is the first one
      // rotated by r bytes.
      t.te[r][x] = std::rotl(e, 8 * r);
      t.td[r][x] = std::rotl(d, 8 * r);
    }
  }
  return t;
}

// Built at load time: too many steps for some compilers' constant evaluation.
const Tables kT = MakeTables();

// memcpy allows any alignment. The tables expect the first byte of a column in the low bits, so
// the code depends on a little-endian processor.
std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

void Store32(std::uint8_t* p, std::uint32_t w) { std::memcpy(p, &w, 4); }

// Byte i of the word, counted from the low end, with i from 0 to 3: B(0x11223344, 0) is 0x44.
constexpr std::uint8_t B(std::uint32_t w, int i) { return static_cast<std::uint8_t>(w >> (8 * i)); }

std::uint32_t SubWord(std::uint32_t w) {
  return kT.s[B(w, 0)] | (std::uint32_t{kT.s[B(w, 1)]} << 8) | (std::uint32_t{kT.s[B(w, 2)]} << 16) |
         (std::uint32_t{kT.s[B(w, 3)]} << 24);
}

// InvMixColumns of one column word, through the tables: td[r][s[x]] undoes
// the S-box that td includes.
std::uint32_t InvMixColumn(std::uint32_t w) {
  return kT.td[0][kT.s[B(w, 0)]] ^ kT.td[1][kT.s[B(w, 1)]] ^ kT.td[2][kT.s[B(w, 2)]] ^ kT.td[3][kT.s[B(w, 3)]];
}

// Reads the whole block before storing anything, so in and out may be the same. rk must hold 4 *
// (rounds + 1) words.
void EncryptTable(const std::uint32_t* rk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  std::uint32_t s0 = Load32(in) ^ rk[0], s1 = Load32(in + 4) ^ rk[1];
  std::uint32_t s2 = Load32(in + 8) ^ rk[2], s3 = Load32(in + 12) ^ rk[3];
  const auto& te = kT.te;
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    // Taking row i from the column i places further on does the row shift as part of the lookup.
    const std::uint32_t t0 = te[0][B(s0, 0)] ^ te[1][B(s1, 1)] ^ te[2][B(s2, 2)] ^ te[3][B(s3, 3)] ^ rk[0];
    const std::uint32_t t1 = te[0][B(s1, 0)] ^ te[1][B(s2, 1)] ^ te[2][B(s3, 2)] ^ te[3][B(s0, 3)] ^ rk[1];
    const std::uint32_t t2 = te[0][B(s2, 0)] ^ te[1][B(s3, 1)] ^ te[2][B(s0, 2)] ^ te[3][B(s1, 3)] ^ rk[2];
    const std::uint32_t t3 = te[0][B(s3, 0)] ^ te[1][B(s0, 1)] ^ te[2][B(s1, 2)] ^ te[3][B(s2, 3)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const auto& s = kT.s;
  // The last round has no column mixing, so it uses the plain S-box instead of te.
  auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t k) {
    return (s[B(a, 0)] | (std::uint32_t{s[B(b, 1)]} << 8) | (std::uint32_t{s[B(c, 2)]} << 16) |
            (std::uint32_t{s[B(d, 3)]} << 24)) ^ k;
  };
  Store32(out, last(s0, s1, s2, s3, rk[0]));
  Store32(out + 4, last(s1, s2, s3, s0, rk[1]));
  Store32(out + 8, last(s2, s3, s0, s1, rk[2]));
  Store32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Needs the decKeys order of ExpandKey; rk moves forward here just as in encryption.
void DecryptTable(const std::uint32_t* rk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  std::uint32_t s0 = Load32(in) ^ rk[0], s1 = Load32(in + 4) ^ rk[1];
  std::uint32_t s2 = Load32(in + 8) ^ rk[2], s3 = Load32(in + 12) ^ rk[3];
  const auto& td = kT.td;
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    // The rows shift the other way from encryption, hence the column order 0, 3, 2, 1.
    const std::uint32_t t0 = td[0][B(s0, 0)] ^ td[1][B(s3, 1)] ^ td[2][B(s2, 2)] ^ td[3][B(s1, 3)] ^ rk[0];
    const std::uint32_t t1 = td[0][B(s1, 0)] ^ td[1][B(s0, 1)] ^ td[2][B(s3, 2)] ^ td[3][B(s2, 3)] ^ rk[1];
    const std::uint32_t t2 = td[0][B(s2, 0)] ^ td[1][B(s1, 1)] ^ td[2][B(s0, 2)] ^ td[3][B(s3, 3)] ^ rk[2];
    const std::uint32_t t3 = td[0][B(s3, 0)] ^ td[1][B(s2, 1)] ^ td[2][B(s1, 2)] ^ td[3][B(s0, 3)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const auto& v = kT.inv;
  auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t k) {
    return (v[B(a, 0)] | (std::uint32_t{v[B(b, 1)]} << 8) | (std::uint32_t{v[B(c, 2)]} << 16) |
            (std::uint32_t{v[B(d, 3)]} << 24)) ^ k;
  };
  Store32(out, last(s0, s3, s2, s1, rk[0]));
  Store32(out + 4, last(s1, s0, s3, s2, rk[1]));
  Store32(out + 8, last(s2, s1, s0, s3, rk[2]));
  Store32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

// d may be the same buffer as a or b, because each byte is read before it is written.
void Xor16(std::uint8_t* d, const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 0; i < 16; ++i) d[i] = a[i] ^ b[i];
}

#ifdef SFS_HAVE_AESNI
// Lets single functions use AES instructions while the rest is built for a plainer processor. They
// may run only after the processor has been checked.
#define SFS_AES_TARGET __attribute__((target("aes,sse2")))

SFS_AES_TARGET __m128i EncryptNi(const __m128i* k, int rounds, __m128i x) {
  x = _mm_xor_si128(x, _mm_loadu_si128(k));
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, _mm_loadu_si128(k + r));
  return _mm_aesenclast_si128(x, _mm_loadu_si128(k + rounds));
}

SFS_AES_TARGET void EncryptCTSNi(const std::uint32_t* keys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                                 std::uint8_t* out, std::int64_t blocks) {
  const auto* k = reinterpret_cast<const __m128i*>(keys);
  // Room for the largest schedule, 14 rounds and the initial key. Loading the keys once saves
  // repeating it for every block.
  __m128i key[15];
  for (int r = 0; r <= rounds; ++r) key[r] = _mm_loadu_si128(k + r);
  __m128i fb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
  // Encryption can not run blocks side by side: the input of each depends on the feedback from the
  // cipher block before it.
  for (std::int64_t i = 0; i < blocks; ++i) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), fb);
    x = _mm_xor_si128(x, key[0]);
    for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, key[r]);
    x = _mm_aesenclast_si128(x, key[rounds]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), x);
    fb = _mm_xor_si128(fb, x);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f), fb);
}

// Decoding of both modes runs eight independent block decryptions at once;
// `cts` chooses how the feedback moves (F ^= C, or F = C).
SFS_AES_TARGET void DecryptChainNi(const std::uint32_t* keys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                                   std::uint8_t* out, std::int64_t blocks, bool cts) {
  const auto* k = reinterpret_cast<const __m128i*>(keys);
  __m128i fb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
  constexpr int kLanes = 8;
  std::int64_t i = 0;
  // Round keys are read from memory each round: eight lanes and fifteen
  // keys would not fit the sixteen registers.
  for (; i + kLanes <= blocks; i += kLanes) {
    const auto* src = reinterpret_cast<const __m128i*>(in + 16 * i);
    __m128i x[kLanes];
    const __m128i k0 = _mm_loadu_si128(k);
    for (int j = 0; j < kLanes; ++j) x[j] = _mm_xor_si128(_mm_loadu_si128(src + j), k0);
    for (int r = 1; r < rounds; ++r) {
      const __m128i kr = _mm_loadu_si128(k + r);
      for (int j = 0; j < kLanes; ++j) x[j] = _mm_aesdec_si128(x[j], kr);
    }
    const __m128i kl = _mm_loadu_si128(k + rounds);
    for (int j = 0; j < kLanes; ++j) x[j] = _mm_aesdeclast_si128(x[j], kl);
    // Read the cipher blocks again for the chaining before the stores
    // overwrite them (source and destination may be the same).
    for (int j = 0; j < kLanes; ++j) {
      const __m128i c = _mm_loadu_si128(src + j);
      x[j] = _mm_xor_si128(x[j], fb);
      fb = cts ? _mm_xor_si128(fb, c) : c;
    }
    for (int j = 0; j < kLanes; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), x[j]);
  }
  // The blocks left over from the groups of eight: of 21 blocks, 16 are done above and 5 here.
  for (; i < blocks; ++i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    __m128i x = _mm_xor_si128(c, _mm_loadu_si128(k));
    for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, _mm_loadu_si128(k + r));
    x = _mm_aesdeclast_si128(x, _mm_loadu_si128(k + rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(x, fb));
    fb = cts ? _mm_xor_si128(fb, c) : c;
  }
  // Handed back to the caller, so that the next call continues the chain where this one stopped.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f), fb);
}

// Sixteen blocks at a time with the 512-bit AES instructions, where the
// processor has them: four blocks per instruction.
__attribute__((target("vaes,avx512f"))) std::int64_t DecryptChainVaes(const std::uint32_t* keys, int rounds,
                                                                        std::uint8_t* f, const std::uint8_t* in,
                                                                        std::uint8_t* out, std::int64_t blocks,
                                                                        bool cts) {
  const auto* k = reinterpret_cast<const __m128i*>(keys);
  __m512i key[15];
  for (int r = 0; r <= rounds; ++r) {
    alignas(64) std::uint8_t four[64];
    // Four copies of the round key fill one 512-bit register, one for each block in it.
    for (int q = 0; q < 4; ++q) std::memcpy(four + 16 * q, k + r, 16);
    key[r] = _mm512_load_si512(four);
    // explicit_bzero, since the compiler may drop an ordinary memset of a buffer that is not read
    // again.
    explicit_bzero(four, sizeof four);
  }
  __m128i fb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
  alignas(64) std::uint8_t plain[256];
  // Keeps the cipher blocks for the chaining, as the stores to out overwrite them when both
  // buffers are the same.
  alignas(64) std::uint8_t cipher[256];
  std::int64_t i = 0;
  for (; i + 16 <= blocks; i += 16) {
    __m512i x[4];
    for (int j = 0; j < 4; ++j) {
      const __m512i c = _mm512_loadu_si512(in + 16 * i + 64 * j);
      _mm512_store_si512(cipher + 64 * j, c);
      x[j] = _mm512_xor_si512(c, key[0]);
    }
    // Each round is applied to all four registers in turn, so that independent instructions can
    // overlap in the processor.
    for (int r = 1; r < rounds; ++r)
      for (int j = 0; j < 4; ++j) x[j] = _mm512_aesdec_epi128(x[j], key[r]);
    for (int j = 0; j < 4; ++j) _mm512_store_si512(plain + 64 * j, _mm512_aesdeclast_epi128(x[j], key[rounds]));
    // The decryption is done; only the cheap XOR chain has to go block by block.
    for (int j = 0; j < 16; ++j) {
      const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(cipher + 16 * j));
      const __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(plain + 16 * j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), _mm_xor_si128(p, fb));
      fb = cts ? _mm_xor_si128(fb, c) : c;
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f), fb);
  explicit_bzero(plain, sizeof plain);
  // A multiple of 16, and 0 when there are fewer blocks. The caller has to finish the rest.
  return i;
}

bool DetectVaes() {
  // Must run before __builtin_cpu_supports here, because this function is called while static
  // objects are initialised.
  __builtin_cpu_init();
  // Not every compiler knows the "vaes" feature name: read its CPUID bit.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool vaes = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 9)) != 0;
  return vaes && __builtin_cpu_supports("avx512f");
}

const bool kHasVaes = DetectVaes();

SFS_AES_TARGET void EncryptBlockNi(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  const __m128i x = EncryptNi(reinterpret_cast<const __m128i*>(keys), rounds,
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

SFS_AES_TARGET void DecryptBlockNi(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  const auto* k = reinterpret_cast<const __m128i*>(keys);
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_loadu_si128(k));
  for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, _mm_loadu_si128(k + r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesdeclast_si128(x, _mm_loadu_si128(k + rounds)));
}

bool DetectAesNi() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes");
}

const bool kHasAesNi = DetectAesNi();

void DecryptChainFast(const std::uint32_t* keys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                      std::uint8_t* out, std::int64_t blocks, bool cts) {
  const std::int64_t done = kHasVaes ? DecryptChainVaes(keys, rounds, f, in, out, blocks, cts) : 0;
  // Both parts share f, so the chain passes from one to the other. Of 37 blocks with VAES, 32 are
  // done above and the last 5 here.
  DecryptChainNi(keys, rounds, f, in + 16 * done, out + 16 * done, blocks - done, cts);
}
// Has to stand after kHasAesNi, from which it is initialised. It is a plain bool, so it must not
// be switched while another thread is using the cipher.
bool g_useAesNi = kHasAesNi;
#else
constexpr bool kHasAesNi = false;
constexpr bool g_useAesNi = false;
#endif

void DecryptChainTable(const std::uint32_t* keys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                       std::uint8_t* out, std::int64_t blocks, bool cts) {
  std::uint8_t c[16], p[16];
  for (std::int64_t i = 0; i < blocks; ++i) {
    // Copied first, because in and out may be the same and the feedback still needs the cipher
    // block after out is written.
    std::memcpy(c, in + 16 * i, 16);
    DecryptTable(keys, rounds, c, p);
    Xor16(out + 16 * i, p, f);
    if (cts)
      Xor16(f, f, c);
    else
      std::memcpy(f, c, 16);
  }
}

}  // namespace

std::uint8_t SBox(std::uint8_t x) { return kT.s[x]; }

// encKeys and decKeys each need room for 4 * (rounds + 1) words: 44, 52 or 60. Sizes between the
// three key lengths go up to the next, filled with zero bytes, so 20 bytes become a 24-byte key;
// bytes after the 32nd are ignored.
int ExpandKey(const std::uint8_t* key, int size, std::uint32_t* encKeys, std::uint32_t* decKeys) {
  const int rounds = size <= 16 ? 10 : size <= 24 ? 12 : 14;
  std::array<std::uint32_t, 8> k{};
  std::memcpy(k.data(), key, static_cast<std::size_t>(std::min(size, 32)));
  const int nk = rounds - 6;
  const int total = 4 * (rounds + 1);
  int emitted = 0;
  std::uint8_t rcon = 1;
  while (true) {
    // Words are produced nk at a time, and the last group may be cut: 52 words with nk = 6 are
    // eight full groups and 4 words more.
    for (int i = 0; i < nk && emitted < total; ++i) encKeys[emitted++] = k[i];
    if (emitted >= total) break;
    // With the first byte in the low bits, rotating right by 8 is the one-byte left rotation of
    // the AES key schedule, and rcon lands in the first byte.
    k[0] ^= SubWord(std::rotr(k[nk - 1], 8)) ^ rcon;
    // Doubling in the field keeps the constant in one byte: after 0x80 comes 0x1B, then 0x36.
    rcon = XTime(rcon);
    if (nk < 8) {
      for (int i = 1; i < nk; ++i) k[i] ^= k[i - 1];
    } else {
      for (int i = 1; i < 8; ++i) k[i] ^= k[i - 1];
      // Keys of 256 bits get a second substitution in the middle of each group, without rotation
      // or constant.
      k[4] ^= SubWord(k[3]);
      for (int i = 5; i < 8; ++i) k[i] ^= k[i - 1];
    }
  }
  k.fill(0);
  // Decryption keys in the order they are used: the last round key first,
  // the middle ones through InvMixColumns.
  for (int r = 0; r <= rounds; ++r)
    for (int c = 0; c < 4; ++c) {
      // With 10 rounds, r = 0 takes words 40 to 43 and r = 10 takes words 0 to 3. The first and
      // last keys stay unmixed because those steps have no column mixing; both the tables and the
      // aesdec instruction expect this form.
      const std::uint32_t w = encKeys[4 * (rounds - r) + c];
      decKeys[4 * r + c] = (r == 0 || r == rounds) ? w : InvMixColumn(w);
    }
  return rounds;
}

void EncryptBlock(const std::uint32_t* encKeys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
#ifdef SFS_HAVE_AESNI
  if (g_useAesNi) return EncryptBlockNi(encKeys, rounds, in, out);
#endif
  EncryptTable(encKeys, rounds, in, out);
}

void DecryptBlock(const std::uint32_t* decKeys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
#ifdef SFS_HAVE_AESNI
  if (g_useAesNi) return DecryptBlockNi(decKeys, rounds, in, out);
#endif
  DecryptTable(decKeys, rounds, in, out);
}

// Each block is XORed with f and encrypted, and f is then XORed with the result. A remainder
// shorter than 16 bytes is not handled here.
void EncryptCTS(const std::uint32_t* encKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks) {
#ifdef SFS_HAVE_AESNI
  if (g_useAesNi) return EncryptCTSNi(encKeys, rounds, f, in, out, blocks);
#endif
  std::uint8_t x[16];
  for (std::int64_t i = 0; i < blocks; ++i) {
    Xor16(x, in + 16 * i, f);
    EncryptTable(encKeys, rounds, x, out + 16 * i);
    Xor16(f, f, out + 16 * i);
  }
}

// Undoes EncryptCTS when f starts with the same value as it did there. Unlike encryption it takes
// decKeys.
void DecryptCTS(const std::uint32_t* decKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks) {
#ifdef SFS_HAVE_AESNI
  if (g_useAesNi) return DecryptChainFast(decKeys, rounds, f, in, out, blocks, true);
#endif
  DecryptChainTable(decKeys, rounds, f, in, out, blocks, true);
}

// Differs from DecryptCTS only in the feedback: f becomes the last cipher block itself instead of
// gathering all of them by XOR.
void DecryptCBC(const std::uint32_t* decKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks) {
#ifdef SFS_HAVE_AESNI
  if (g_useAesNi) return DecryptChainFast(decKeys, rounds, f, in, out, blocks, false);
#endif
  DecryptChainTable(decKeys, rounds, f, in, out, blocks, false);
}

bool AesNiEnabled() { return g_useAesNi; }

void SetAesNiEnabled(bool enabled) {
#ifdef SFS_HAVE_AESNI
  // Asking for the instructions on a processor without them leaves the tables in use. The switch
  // also governs the 512-bit path, which is reached only through it.
  g_useAesNi = enabled && kHasAesNi;
#else
  (void)enabled;
#endif
}

}  // namespace sfs::rijndael
