/*
 * Computes XOR and CRC checksums over memory blocks, with helpers for bits, bytes, buffers and
 * clocks, and passes progress to one process-wide hook. The lookup tables are built at compile
 * time, and both CRC widths run through the same eight-byte loop. CRC state lives with the caller,
 * who passes the last result back in to continue over the next block. CountCRC picks a checksum by
 * type number and CheckCRC compares its result with a stored value. The progress hook is the only
 * state kept between calls.
 */
#include "container/checksum.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

namespace sfs {
namespace {

// Entry i is the remainder after shifting the byte i out through eight steps, lowest bit first.
// With 0xA001, entry 128 shifts down to 1 in seven steps and the eighth gives 0xA001; entry 1 ends
// as 0xC0C1.
template <typename T, T kPoly>
constexpr std::array<T, 256> ReflectedTable() {
  std::array<T, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ kPoly) : static_cast<T>(c >> 1);
    table[i] = c;
  }
  return table;
}

constexpr auto kCrc16Table = ReflectedTable<std::uint16_t, 0xA001>();
constexpr auto kCrc32Table = ReflectedTable<std::uint32_t, 0xEDB88320u>();

// Slice-by-8 tables of a reflected CRC of up to 32 bits: row k advances a
// byte that lies k bytes before the end of an 8-byte step.
using SliceTables = std::array<std::array<std::uint32_t, 256>, 8>;

template <typename Table>
constexpr SliceTables MakeSliceTables(const Table& base) {
  SliceTables t{};
  for (unsigned i = 0; i < 256; ++i) t[0][i] = base[i];
  // Row k is row k-1 with one more zero byte fed in, so the rows must be built in ascending order,
  // after row 0.
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr SliceTables kCrc16Slices = MakeSliceTables(kCrc16Table);
constexpr SliceTables kCrc32Slices = MakeSliceTables(kCrc32Table);

// Eight bytes per step, the same value as the byte-at-a-time table loop: a
// narrower CRC sits zero-extended in the low bits of crc.
std::uint32_t SliceBy8(const SliceTables& t, std::uint32_t crc, const std::uint8_t* p, std::int64_t size) {
  for (; size >= 8; size -= 8, p += 8) {
    std::uint32_t lo;
    std::memcpy(&lo, p, 4);
    // The running CRC overlaps only the first four bytes of the step, so the last four index their
    // tables directly. p[0] has seven bytes after it and therefore uses row 7.
    lo ^= crc;  // little-endian host
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  // Takes the 0 to 7 leftover bytes: a size of 13 makes one eight-byte step and five single ones.
  for (; size > 0; --size, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return crc;
}

constexpr std::array<std::uint8_t, 32> kTestVector = {
    0x30, 0x44, 0xED, 0x6E, 0x45, 0xA4, 0x96, 0xF5, 0xF6, 0x35, 0xA2, 0xEB, 0x3D, 0x1A, 0x5D, 0xD6,
    0xCB, 0x1D, 0x09, 0x82, 0x2D, 0xBD, 0xF5, 0x60, 0xC2, 0xB8, 0x58, 0xA1, 0x91, 0xF9, 0x81, 0xB1};

// XOR of the whole little-endian 32-bit words. XOR does not care about
// order or grouping, so the words are taken 64 bits and four lanes at a
// time and folded at the end; a last lone word joins after the fold.
std::uint32_t XorOfWords(const void* data, std::int64_t size) {
  if (data == nullptr) return 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t lane[4] = {0, 0, 0, 0};
  std::int64_t i = 0;
  // For 47 bytes this loop takes 32, the next 8 and the last word 4; the final 3 bytes do not form
  // a word and do not count.
  for (; i + 32 <= size; i += 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      lane[k] ^= w;
    }
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    lane[0] ^= w;
  }
  const std::uint64_t all = lane[0] ^ lane[1] ^ lane[2] ^ lane[3];
  auto x = static_cast<std::uint32_t>(all) ^ static_cast<std::uint32_t>(all >> 32);  // little-endian host
  // Fewer than eight bytes remain here, so there is at most one more word.
  if (i + 4 <= size) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    x ^= w;
  }
  return x;
}

// Being a local static, the hook is constructed on first use, whatever the order of static
// initialisation elsewhere.
TProgressEvent& ProgressHook() {
  static TProgressEvent hook;
  return hook;
}

}  // namespace

// No inversion is applied before or after, so CRC16(CRC16(s, A), B) equals one call over A
// followed by B. Null or empty input hands the seed back unchanged.
std::uint16_t CRC16(std::uint16_t crc, const void* data, std::int64_t size) {
  if (data == nullptr || size <= 0) return crc;
  return static_cast<std::uint16_t>(SliceBy8(kCrc16Slices, crc, static_cast<const std::uint8_t*>(data), size));
}

std::uint32_t CRC32(std::uint32_t crc, const void* data, std::int64_t size) {
  if (data == nullptr || size <= 0) return crc;
  return SliceBy8(kCrc32Slices, crc, static_cast<const std::uint8_t*>(data), size);
}

// The CRC-16 here starts from 0. An unknown type gives 0, which a real checksum can also be.
std::uint32_t CountCRC(const void* data, std::int64_t size, std::int32_t type) {
  switch (type) {
    case 0:
      return XorOfWords(data, size);
    case 1:
      return CRC16(0, data, size);
    default:
      return 0;
  }
}

bool CheckCRC(const void* data, std::int64_t size, std::int32_t type, std::uint32_t crc) {
  // Other types carry no checksum to compare, so they pass without the data being read.
  if (type != 0 && type != 1) return true;
  return CountCRC(data, size, type) == crc;
}

// The shift is taken modulo 32, so 33 rotates by 1 and 32 leaves the value as it is.
std::uint32_t ROL(std::uint32_t value, std::uint32_t shift) { return std::rotl(value, static_cast<int>(shift % 32)); }
std::uint32_t ROR(std::uint32_t value, std::uint32_t shift) { return std::rotr(value, static_cast<int>(shift % 32)); }
// In these four the rotation comes first, then the addition or subtraction, which wraps modulo
// 2^32.
std::uint32_t ROLADD(std::uint32_t value, std::uint32_t add, std::uint32_t shift) { return ROL(value, shift) + add; }
std::uint32_t ROLSUB(std::uint32_t value, std::uint32_t sub, std::uint32_t shift) { return ROL(value, shift) - sub; }
std::uint32_t RORADD(std::uint32_t value, std::uint32_t add, std::uint32_t shift) { return ROR(value, shift) + add; }
std::uint32_t RORSUB(std::uint32_t value, std::uint32_t sub, std::uint32_t shift) { return ROR(value, shift) - sub; }

std::uint32_t SwapBits(std::uint32_t value) {
  std::uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((value >> i) & 1u) << (31 - i);
  return r;
}

std::uint32_t SwapInteger(std::uint32_t value) { return __builtin_bswap32(value); }

void SwapIntegerBuffer(const std::uint32_t* source, std::uint32_t* dest, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) dest[i] = SwapInteger(source[i]);
}

// Zero gives 0, the same answer as for bit 0, so callers that care must test for zero first. For
// 0x50 LSBit gives 4, MSBit 6, and OneBit 0 because two bits are set.
std::int32_t LSBit(std::uint32_t value) { return value == 0 ? 0 : std::countr_zero(value); }
std::int32_t MSBit(std::uint32_t value) { return value == 0 ? 0 : 31 - std::countl_zero(value); }
std::int32_t OneBit(std::uint32_t value) { return std::popcount(value) == 1 ? LSBit(value) : 0; }

// Bytes compare as unsigned, and the sign of the first difference gives the order.
std::int32_t MemCompare(const void* p1, const void* p2, std::int64_t size) {
  const auto* a = static_cast<const std::uint8_t*>(p1);
  const auto* b = static_cast<const std::uint8_t*>(p2);
  for (std::int64_t i = 0; i < size; ++i)
    if (a[i] != b[i]) return static_cast<std::int32_t>(a[i]) - static_cast<std::int32_t>(b[i]);
  return 0;
}

void XORBuffers(const void* i1, const void* i2, std::int64_t size, void* dest) {
  const auto* a = static_cast<const std::uint8_t*>(i1);
  const auto* b = static_cast<const std::uint8_t*>(i2);
  auto* d = static_cast<std::uint8_t*>(dest);
  std::int64_t i = 0;
  // Both words are loaded before the store, so dest may be the same buffer as i1 or i2.
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(d + i, &x, 8);
  }
  for (; i < size; ++i) d[i] = a[i] ^ b[i];
}

std::uint32_t RndXORBuffer(std::uint32_t seed, void* buffer, std::int64_t size) {
  if (buffer == nullptr || size <= 0) return seed;
  auto* p = static_cast<std::uint8_t*>(buffer);
  for (std::int64_t i = 0; i < size; ++i) {
    // The old byte enters the seed before it is overwritten, so each output depends on all bytes
    // up to it. From seed 0, a byte 1 makes the seed 0x08088406 and is replaced by 0x08. Passing
    // the returned seed on continues the sequence over the next block.
    seed ^= p[i];
    seed = seed * 0x08088405u + 1;
    p[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  return seed;
}

// Nanoseconds on a clock that does not follow changes of the system time; PerfFreq gives the
// matching ticks per second.
std::int64_t PerfCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t PerfFreq() { return 1000000000; }

std::uint32_t RndTimeSeed() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  const auto ms = static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
  // Milliseconds since midnight UTC: 01:02:03.004 gives 3723004.
  const std::uint32_t day = ((static_cast<std::uint32_t>(utc.tm_hour) * 60 + static_cast<std::uint32_t>(utc.tm_min)) * 60 +
                             static_cast<std::uint32_t>(utc.tm_sec)) * 1000 + ms;
  const auto counter = static_cast<std::uint64_t>(PerfCounter());
  return day ^ static_cast<std::uint32_t>(counter) ^ static_cast<std::uint32_t>(counter >> 32);
}

const std::array<std::uint8_t, 32>& GetTestVector() { return kTestVector; }

bool InitTestIsOk() { return true; }

void SetProgress(TProgressEvent hook) { ProgressHook() = std::move(hook); }

void DoProgress(const void* sender, std::int64_t current, std::int64_t maximal) {
  if (ProgressHook()) ProgressHook()(sender, current, maximal);
}

}  // namespace sfs
