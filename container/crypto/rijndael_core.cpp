/*
 * Computes AES on 16-byte blocks, singly or chained, from round keys that ExpandKey lays out.
 * ExpandKey comes first: its return value is the round count for the other calls, and its two
 * arrays serve one direction each. Each block or chain call reads g_path once and goes to the
 * table code or to the processor's AES instructions. Chain calls load the feedback from `f` and
 * store it back, so a long buffer can be split at block borders. Decoding shares templates for
 * both modes, while encoding runs block after block. The tables in kT serve ExpandKey on each
 * path.
 */
#include "container/crypto/rijndael_core.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SFS_HAVE_AESNI 1
#endif

namespace sfs::rijndael {
namespace {

// Multiplies by 2 in the AES field: when the top bit falls out, the cast drops it and 0x1B brings
// the result back into eight bits. So 0x57 becomes 0xAE, and 0x80 becomes 0x1B.
constexpr std::uint8_t XTime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

// Shift-and-add product in the AES field, with XOR as the addition. Mul(2, 3) adds 2 for the low
// bit of 3, doubles a to 4, adds that for the next bit and returns 6.
constexpr std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return r;
}

// `s` and `inv` are the S-box and its inverse. te[r][x] holds the whole column that byte x in row
// r adds to the output of a round, with substitution and MixColumns already done, so a round is
// four lookups and XORs per column. `td` does the same for decryption.
struct Tables {
  std::array<std::uint8_t, 256> s{};
  std::array<std::uint8_t, 256> inv{};
  std::array<std::array<std::uint32_t, 256>, 4> te{};
  std::array<std::array<std::uint32_t, 256>, 4> td{};
};

constexpr Tables MakeTables() {
  Tables t;
  for (int x = 0; x < 256; ++x) {
    // Zero has no inverse in the field and keeps 0 here. For the others the search over y finds
    // the one value whose product with x is 1.
    std::uint8_t invx = 0;
    for (int y = 1; y < 256 && x != 0; ++y)
      if (Mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) invx = static_cast<std::uint8_t>(y);
    std::uint8_t s = invx;
    // The affine step: the inverse XORed with itself rotated left by 1 to 4 bits, then with 0x63.
    // For x = 1 the rotations give 0x1F and the entry is 0x7C; for x = 0 it is 0x63.
    for (int k = 1; k <= 4; ++k) s ^= static_cast<std::uint8_t>((invx << k) | (invx >> (8 - k)));
    s ^= 0x63;
    t.s[x] = s;
    t.inv[s] = static_cast<std::uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    const std::uint8_t s = t.s[x];
    // The MixColumns factors 2, 1, 1, 3 from the low byte up, as row 0 is the low byte of a column
    // word. Decryption uses 14, 9, 13, 11 in the same layout.
    const std::uint32_t e = Mul(s, 2) | (std::uint32_t{s} << 8) | (std::uint32_t{s} << 16) |
                            (std::uint32_t{Mul(s, 3)} << 24);
    const std::uint8_t i = t.inv[x];
    const std::uint32_t d = Mul(i, 14) | (std::uint32_t{Mul(i, 9)} << 8) | (std::uint32_t{Mul(i, 13)} << 16) |
                            (std::uint32_t{Mul(i, 11)} << 24);
    for (int r = 0; r < 4; ++r) {
      // The factors for row r are those of row 0 moved down by r rows, which is a rotation by 8 *
      // r bits in this byte order.
      t.te[r][x] = std::rotl(e, 8 * r);
      t.td[r][x] = std::rotl(d, 8 * r);
    }
  }
  return t;
}

// Built at load time: too many steps for some compilers' constant evaluation.
const Tables kT = MakeTables();

// memcpy lets the buffers have any alignment. The word takes the byte order of the machine, and
// the tables and B count row 0 as the low byte, so this relies on a little-endian one.
std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

void Store32(std::uint8_t* p, std::uint32_t w) { std::memcpy(p, &w, 4); }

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

// Table form of encryption. It reads the whole input block before the first store, so `out` may be
// `in`. `rk` moves on four words per round and needs 4 * (rounds + 1) of them.
void EncryptTable(const std::uint32_t* rk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  std::uint32_t s0 = Load32(in) ^ rk[0], s1 = Load32(in + 4) ^ rk[1];
  std::uint32_t s2 = Load32(in + 8) ^ rk[2], s3 = Load32(in + 12) ^ rk[3];
  const auto& te = kT.te;
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    // ShiftRows is in the choice of columns: row 1 comes from the next column, row 2 from the one
    // after, row 3 from the third. The results go to t0..t3 first because each new column still
    // needs old ones.
    const std::uint32_t t0 = te[0][B(s0, 0)] ^ te[1][B(s1, 1)] ^ te[2][B(s2, 2)] ^ te[3][B(s3, 3)] ^ rk[0];
    const std::uint32_t t1 = te[0][B(s1, 0)] ^ te[1][B(s2, 1)] ^ te[2][B(s3, 2)] ^ te[3][B(s0, 3)] ^ rk[1];
    const std::uint32_t t2 = te[0][B(s2, 0)] ^ te[1][B(s3, 1)] ^ te[2][B(s0, 2)] ^ te[3][B(s1, 3)] ^ rk[2];
    const std::uint32_t t3 = te[0][B(s3, 0)] ^ te[1][B(s0, 1)] ^ te[2][B(s1, 2)] ^ te[3][B(s2, 3)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const auto& s = kT.s;
  // The last round has no MixColumns, so it takes bare S-box bytes and places them by shifts in
  // place of `te`.
  auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t k) {
    return (s[B(a, 0)] | (std::uint32_t{s[B(b, 1)]} << 8) | (std::uint32_t{s[B(c, 2)]} << 16) |
            (std::uint32_t{s[B(d, 3)]} << 24)) ^ k;
  };
  Store32(out, last(s0, s1, s2, s3, rk[0]));
  Store32(out + 4, last(s1, s2, s3, s0, rk[1]));
  Store32(out + 8, last(s2, s3, s0, s1, rk[2]));
  Store32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Same shape as EncryptTable, but the rows shift the other way, so row 1 comes from the previous
// column. The keys are read forwards, which works because ExpandKey has already reversed their
// order and changed the middle ones.
void DecryptTable(const std::uint32_t* rk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  std::uint32_t s0 = Load32(in) ^ rk[0], s1 = Load32(in + 4) ^ rk[1];
  std::uint32_t s2 = Load32(in + 8) ^ rk[2], s3 = Load32(in + 12) ^ rk[3];
  const auto& td = kT.td;
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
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

// Works byte by byte at equal positions, so `d` may be the same buffer as `a` or `b`; the chaining
// code updates the feedback in place this way.
void Xor16(std::uint8_t* d, const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 0; i < 16; ++i) d[i] = a[i] ^ b[i];
}

#ifdef SFS_HAVE_AESNI
// The attributes allow these instructions in single functions without building the whole file for
// them. Such a function may run only after DetectWidestPath has found the instructions, which is
// why the callers test the path first.
#define SFS_AES_TARGET __attribute__((target("aes,sse2")))
#define SFS_AES_INLINE __attribute__((target("aes,sse2"), always_inline)) inline
#define SFS_VAES_TARGET __attribute__((target("vaes,avx512f")))
#define SFS_VAES_INLINE __attribute__((target("vaes,avx512f"), always_inline)) inline

SFS_AES_INLINE __m128i Load128(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
SFS_AES_INLINE void Store128(std::uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
// The cast comes before the addition, so r counts round keys of 16 bytes, not words. The load is
// unaligned because the keys are plain 32-bit words.
SFS_AES_INLINE __m128i RoundKey(const std::uint32_t* keys, int r) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys) + r);
}

SFS_AES_INLINE __m128i EncryptNi(const std::uint32_t* keys, int rounds, __m128i x) {
  x = _mm_xor_si128(x, RoundKey(keys, 0));
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, RoundKey(keys, r));
  return _mm_aesenclast_si128(x, RoundKey(keys, rounds));
}

// D(c) xor f in one go: the last round ends with a XOR of its key.
SFS_AES_INLINE __m128i DecryptXorNi(const std::uint32_t* keys, int rounds, __m128i c, __m128i f) {
  __m128i x = _mm_xor_si128(c, RoundKey(keys, 0));
  for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, RoundKey(keys, r));
  return _mm_aesdeclast_si128(x, _mm_xor_si128(RoundKey(keys, rounds), f));
}

// Each block is mixed with a feedback that includes the cipher block before it, so encoding can't
// run blocks side by side as decoding does.
SFS_AES_TARGET void EncryptCTSNi(const std::uint32_t* keys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                                 std::uint8_t* out, std::int64_t blocks) {
  __m128i fb = Load128(f);
  for (std::int64_t i = 0; i < blocks; ++i) {
    const __m128i c = EncryptNi(keys, rounds, _mm_xor_si128(Load128(in + 16 * i), fb));
    Store128(out + 16 * i, c);
    fb = _mm_xor_si128(fb, c);
  }
  Store128(f, fb);
}

// The chaining of the two decodable modes: cmCTS folds every cipher block
// into the feedback, CBC replaces it. Either way the feedback of a block
// depends on cipher blocks only, so blocks can be decrypted side by side.
template <bool Cts>
SFS_AES_INLINE __m128i NextFeedback(__m128i f, __m128i c) {
  if constexpr (Cts)
    return _mm_xor_si128(f, c);
  else
    return c;
}

template <std::size_t N>
struct Lanes128 {
  __m128i v[N];
};

// Fold expressions keep every lane in a register of its own; arrays indexed
// in a loop ended up in memory, one store and load per lane and round.
template <std::size_t... J>
SFS_AES_INLINE void LoadWhitened(Lanes128<sizeof...(J)>& x, const std::uint8_t* in, __m128i k,
                                 std::index_sequence<J...>) {
  ((x.v[J] = _mm_xor_si128(Load128(in + 16 * J), k)), ...);
}

template <std::size_t... J>
SFS_AES_INLINE void DecRound(Lanes128<sizeof...(J)>& x, __m128i k, std::index_sequence<J...>) {
  ((x.v[J] = _mm_aesdec_si128(x.v[J], k)), ...);
}

// Last round and chaining; the cipher blocks are read again before any
// store, as the output may be the input.
template <bool Cts, std::size_t... J>
SFS_AES_INLINE void DecLastChained(Lanes128<sizeof...(J)>& x, __m128i k, __m128i& fb, const std::uint8_t* in,
                                   std::index_sequence<J...>) {
  ((x.v[J] = _mm_aesdeclast_si128(x.v[J], _mm_xor_si128(k, fb)), fb = NextFeedback<Cts>(fb, Load128(in + 16 * J))),
   ...);
}

template <std::size_t... J>
SFS_AES_INLINE void StoreLanes(const Lanes128<sizeof...(J)>& x, std::uint8_t* out, std::index_sequence<J...>) {
  (Store128(out + 16 * J, x.v[J]), ...);
}

// Codes eight blocks per step and the remainder singly: 19 blocks make two steps and three single
// ones. `fb` runs through both loops, so the split doesn't show in the output. In each step the
// cipher blocks are loaded for the last time before StoreLanes, which keeps decoding in place
// correct.
template <bool Cts>
SFS_AES_TARGET void DecryptChainNi(const std::uint32_t* keys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                                   std::uint8_t* out, std::int64_t blocks) {
  constexpr std::size_t kLanes = 8;
  constexpr auto lanes = std::make_index_sequence<kLanes>{};
  __m128i fb = Load128(f);
  std::int64_t i = 0;
  for (; i + static_cast<std::int64_t>(kLanes) <= blocks; i += kLanes) {
    Lanes128<kLanes> x;
    LoadWhitened(x, in + 16 * i, RoundKey(keys, 0), lanes);
    for (int r = 1; r < rounds; ++r) DecRound(x, RoundKey(keys, r), lanes);
    DecLastChained<Cts>(x, RoundKey(keys, rounds), fb, in + 16 * i, lanes);
    StoreLanes(x, out + 16 * i, lanes);
  }
  for (; i < blocks; ++i) {
    const __m128i c = Load128(in + 16 * i);
    Store128(out + 16 * i, DecryptXorNi(keys, rounds, c, fb));
    fb = NextFeedback<Cts>(fb, c);
  }
  Store128(f, fb);
}

// The 512-bit AES instructions code four blocks per instruction.
struct Lanes512 {
  static constexpr std::size_t kCount = 8;
  __m512i v[kCount];
};

// The zero-masking forms throughout: the plain ones start from an undefined
// register that the compiler warns about.
SFS_VAES_INLINE __m512i Broadcast(__m128i x) { return _mm512_maskz_broadcast_i32x4(0xFFFF, x); }

SFS_VAES_INLINE __m512i BroadcastKey(const std::uint32_t* keys, int r) {
  return Broadcast(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys) + r));
}

// Blocks moved up by N places within the register, zeros coming in.
template <int N>
SFS_VAES_INLINE __m512i ShiftUp(__m512i v) {
  // The instruction joins v above a zero register and takes eight 64-bit words from position 8 - 2
  // * N. For N = 1 that is position 6: two zero words, then the lower three blocks of v.
  return _mm512_maskz_alignr_epi64(0xFF, v, _mm512_setzero_si512(), 8 - 2 * N);
}

SFS_VAES_INLINE __m512i BroadcastTopBlock(__m512i v) { return _mm512_maskz_shuffle_i64x2(0xFF, v, v, 0xFF); }

// Feedback of each of the four blocks of `c`, and the feedback after them.
// cmCTS: block j gets F xor c0 xor .. xor c(j-1), with `fb` holding F in
// every block. CBC: block j gets c(j-1), with F in the top block of `fb`.
template <bool Cts>
SFS_VAES_INLINE __m512i FeedbackOf(__m512i c, __m512i& fb) {
  if constexpr (Cts) {
    // Builds running XORs in two steps. The first gives c0, c0^c1, c1^c2, c2^c3; adding that moved
    // up by two blocks gives c0, c0^c1, c0^c1^c2 and the XOR of all four. One more shift leaves
    // out each block's own cipher text, so block 0 gets F alone.
    __m512i prefix = _mm512_xor_si512(c, ShiftUp<1>(c));
    prefix = _mm512_xor_si512(prefix, ShiftUp<2>(prefix));
    const __m512i f = _mm512_xor_si512(fb, ShiftUp<1>(prefix));
    fb = _mm512_xor_si512(fb, BroadcastTopBlock(prefix));
    return f;
  } else {
    // Position 6 picks the top block of `fb` first and then c0, c1, c2, so each block lines up
    // with its predecessor. Storing c in `fb` leaves c3 on top for the next register.
    const __m512i f = _mm512_maskz_alignr_epi64(0xFF, c, fb, 6);
    fb = c;
    return f;
  }
}

template <std::size_t... J>
SFS_VAES_INLINE void LoadWhitened512(Lanes512& x, const std::uint8_t* in, __m512i k, std::index_sequence<J...>) {
  ((x.v[J] = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * J), k)), ...);
}

template <std::size_t... J>
SFS_VAES_INLINE void DecRound512(Lanes512& x, __m512i k, std::index_sequence<J...>) {
  ((x.v[J] = _mm512_aesdec_epi128(x.v[J], k)), ...);
}

// The comma fold runs from the first register to the last, and FeedbackOf moves `fb` on by four
// blocks each time. The order matters: register 1 needs the feedback left by register 0.
template <bool Cts, std::size_t... J>
SFS_VAES_INLINE void DecLastChained512(Lanes512& x, __m512i k, __m512i& fb, const std::uint8_t* in,
                                       std::index_sequence<J...>) {
  ((x.v[J] = _mm512_aesdeclast_epi128(
        x.v[J], _mm512_xor_si512(k, FeedbackOf<Cts>(_mm512_loadu_si512(in + 64 * J), fb)))),
   ...);
}

template <std::size_t... J>
SFS_VAES_INLINE void StoreLanes512(const Lanes512& x, std::uint8_t* out, std::index_sequence<J...>) {
  (_mm512_storeu_si512(out + 64 * J, x.v[J]), ...);
}

// Thirty-two blocks per step; returns how many blocks it coded, the rest is
// left to the 128-bit path.
template <bool Cts>
SFS_VAES_TARGET std::int64_t DecryptChainVaes(const std::uint32_t* keys, int rounds, std::uint8_t* f,
                                              const std::uint8_t* in, std::uint8_t* out, std::int64_t blocks) {
  constexpr auto lanes = std::make_index_sequence<Lanes512::kCount>{};
  constexpr std::int64_t kStep = 4 * Lanes512::kCount;
  const __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
  // cmCTS keeps F in every block, CBC in the top one (see FeedbackOf).
  __m512i fb = Broadcast(f0);
  std::int64_t i = 0;
  // Only full steps are taken, so 100 blocks give 96 here and a return value of 96. With fewer
  // than 32 the loop doesn't run and `f` is written back unchanged.
  for (; i + kStep <= blocks; i += kStep) {
    Lanes512 x;
    LoadWhitened512(x, in + 16 * i, BroadcastKey(keys, 0), lanes);
    for (int r = 1; r < rounds; ++r) DecRound512(x, BroadcastKey(keys, r), lanes);
    DecLastChained512<Cts>(x, BroadcastKey(keys, rounds), fb, in + 16 * i, lanes);
    StoreLanes512(x, out + 16 * i, lanes);
  }
  // The top block is right for both modes: cmCTS has the same value in every block, and CBC has
  // the last cipher block there.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(f), _mm512_maskz_extracti32x4_epi32(0xF, fb, 3));
  return i;
}

SFS_AES_TARGET void EncryptBlockNi(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  Store128(out, EncryptNi(keys, rounds, Load128(in)));
}

SFS_AES_TARGET void DecryptBlockNi(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
  Store128(out, DecryptXorNi(keys, rounds, Load128(in), _mm_setzero_si128()));
}

Path DetectWidestPath() {
  // Fills in the data that __builtin_cpu_supports reads. This function runs while kWidestPath is
  // initialised, so it makes sure of that itself.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("aes")) return Path::Tables;
  // Not every compiler knows the "vaes" feature name: read its CPUID bit.
  // The avx512f check includes the system's saving of the 512-bit state.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool vaes = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 9)) != 0;
  return vaes && __builtin_cpu_supports("avx512f") ? Path::Vaes512 : Path::AesNi;
}
#else
Path DetectWidestPath() { return Path::Tables; }
#endif

// Must stay above g_path, which takes its starting value from it; variables in one source file are
// initialised in the order they are defined.
const Path kWidestPath = DetectWidestPath();
// Written by tests only; relaxed order is enough for a switch read per call.
std::atomic<Path> g_path{kWidestPath};

Path CurrentPath() { return g_path.load(std::memory_order_relaxed); }

template <bool Cts>
void DecryptChainTable(const std::uint32_t* keys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                       std::uint8_t* out, std::int64_t blocks) {
  // `c` keeps the cipher block, because the store to `out` may overwrite it in place and the
  // feedback still needs it afterwards.
  std::uint8_t c[16], p[16];
  for (std::int64_t i = 0; i < blocks; ++i) {
    std::memcpy(c, in + 16 * i, 16);
    DecryptTable(keys, rounds, c, p);
    Xor16(out + 16 * i, p, f);
    if constexpr (Cts)
      Xor16(f, f, c);
    else
      std::memcpy(f, c, 16);
  }
}

template <bool Cts>
void DecryptChain(const std::uint32_t* keys, int rounds, std::uint8_t* f, const std::uint8_t* in, std::uint8_t* out,
                  std::int64_t blocks) {
#ifdef SFS_HAVE_AESNI
  if (const Path path = CurrentPath(); path != Path::Tables) {
    // The 512-bit code handles a multiple of 32 blocks and leaves the feedback in `f`, where the
    // 128-bit code picks it up. With 100 blocks the second call gets 4, starting 1536 bytes in. On
    // the AES-NI path `done` is 0 and the second call does everything.
    const std::int64_t done = path == Path::Vaes512 ? DecryptChainVaes<Cts>(keys, rounds, f, in, out, blocks) : 0;
    return DecryptChainNi<Cts>(keys, rounds, f, in + 16 * done, out + 16 * done, blocks - done);
  }
#endif
  DecryptChainTable<Cts>(keys, rounds, f, in, out, blocks);
}

}  // namespace

std::uint8_t SBox(std::uint8_t x) { return kT.s[x]; }

int ExpandKey(const std::uint8_t* key, int size, std::uint32_t* encKeys, std::uint32_t* decKeys) {
  // Sizes between the standard ones round up: 20 bytes give 12 rounds.
  const int rounds = size <= 16 ? 10 : size <= 24 ? 12 : 14;
  // Starts as zeros, so a short key is filled up with zero bytes; bytes after the 32nd are
  // ignored. `size` must not be negative, as it becomes the length of the copy.
  std::array<std::uint32_t, 8> k{};
  std::memcpy(k.data(), key, static_cast<std::size_t>(std::min(size, 32)));
  // Key length in words: 4, 6 or 8 for 10, 12 or 14 rounds. The totals are 44, 52 and 60 words.
  const int nk = rounds - 6;
  const int total = 4 * (rounds + 1);
  int emitted = 0;
  std::uint8_t rcon = 1;
  while (true) {
    // Hands out the key words a group at a time. 52 and 60 are not multiples of 6 and 8, so the
    // last group is cut to four words in those cases.
    for (int i = 0; i < nk && emitted < total; ++i) encKeys[emitted++] = k[i];
    if (emitted >= total) break;
    // Rotating right by 8 moves the second byte to the first place in this byte order, and `rcon`
    // lands in that first byte. XTime takes it through 1, 2, 4 up to 0x80 and then 0x1B and 0x36.
    k[0] ^= SubWord(std::rotr(k[nk - 1], 8)) ^ rcon;
    rcon = XTime(rcon);
    if (nk < 8) {
      for (int i = 1; i < nk; ++i) k[i] ^= k[i - 1];
    } else {
      // For 32-byte keys words 5 to 7 go through the chain twice. As k[4] changes by SubWord(k[3])
      // in between, k[5] ends up as its old value XOR SubWord(k[3]). Merging the two loops would
      // change the round keys, and existing data would no longer decode.
      for (int i = 1; i < 8; ++i) k[i] ^= k[i - 1];
      k[4] ^= SubWord(k[3]);
      for (int i = 5; i < 8; ++i) k[i] ^= k[i - 1];
    }
  }
  // From here on only encKeys is read; the working words are key material that nothing below
  // needs.
  k.fill(0);
  // Decryption keys in the order they are used: the last round key first,
  // the middle ones through InvMixColumns.
  for (int r = 0; r <= rounds; ++r)
    for (int c = 0; c < 4; ++c) {
      const std::uint32_t w = encKeys[4 * (rounds - r) + c];
      // The decryption rounds apply InvMixColumns before adding the key, so the middle keys must
      // have gone through it too. The outer two are added without that step and stay as they are.
      // For 10 rounds decKeys[0..3] is encKeys[40..43], and decKeys[4..7] comes from
      // encKeys[36..39].
      decKeys[4 * r + c] = (r == 0 || r == rounds) ? w : InvMixColumn(w);
    }
  return rounds;
}

void EncryptBlock(const std::uint32_t* encKeys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
#ifdef SFS_HAVE_AESNI
  if (CurrentPath() != Path::Tables) return EncryptBlockNi(encKeys, rounds, in, out);
#endif
  EncryptTable(encKeys, rounds, in, out);
}

// Needs the decKeys array of ExpandKey, since the table code and the instructions both expect the
// reversed and converted keys; encKeys would give wrong bytes.
void DecryptBlock(const std::uint32_t* decKeys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
#ifdef SFS_HAVE_AESNI
  if (CurrentPath() != Path::Tables) return DecryptBlockNi(decKeys, rounds, in, out);
#endif
  DecryptTable(decKeys, rounds, in, out);
}

void EncryptCTS(const std::uint32_t* encKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks) {
#ifdef SFS_HAVE_AESNI
  if (CurrentPath() != Path::Tables) return EncryptCTSNi(encKeys, rounds, f, in, out, blocks);
#endif
  std::uint8_t x[16];
  for (std::int64_t i = 0; i < blocks; ++i) {
    Xor16(x, in + 16 * i, f);
    EncryptTable(encKeys, rounds, x, out + 16 * i);
    // Reads the cipher block back from `out`, so `f` must not lie inside the output buffer.
    Xor16(f, f, out + 16 * i);
  }
}

void DecryptCTS(const std::uint32_t* decKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks) {
  DecryptChain<true>(decKeys, rounds, f, in, out, blocks);
}

void DecryptCBC(const std::uint32_t* decKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks) {
  DecryptChain<false>(decKeys, rounds, f, in, out, blocks);
}

Path WidestPath() { return kWidestPath; }

// std::min works on the enumerators because Path lists them narrowest first. Asking for Vaes512 on
// a processor with AES-NI only leaves AesNi, and a later call with a wider path undoes an earlier
// limit.
void LimitPath(Path widest) { g_path.store(std::min(widest, kWidestPath), std::memory_order_relaxed); }

}  // namespace sfs::rijndael
