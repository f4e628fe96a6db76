// Checksums, bit and buffer helpers, the time seed and the byte-mixing
// generator step shared by the container's cryptography.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace sfs {

// Table-driven reflected CRCs without start value or final step of their
// own. No data or size <= 0 returns `crc` unchanged.
std::uint16_t CRC16(std::uint16_t crc, const void* data, std::int64_t size);  // poly 0xA001
std::uint32_t CRC32(std::uint32_t crc, const void* data, std::int64_t size);  // poly 0xEDB88320

// Page and block checksum switch. Type 0: XOR of the whole little-endian
// 32-bit words (a tail of 1..3 bytes does not count); type 1: CRC-16/ARC
// zero-extended; any other type: 0, and CheckCRC accepts anything.
std::uint32_t CountCRC(const void* data, std::int64_t size, std::int32_t type);
bool CheckCRC(const void* data, std::int64_t size, std::int32_t type, std::uint32_t crc);

// Rotations by shift mod 32.
std::uint32_t ROL(std::uint32_t value, std::uint32_t shift);
std::uint32_t ROR(std::uint32_t value, std::uint32_t shift);
std::uint32_t ROLADD(std::uint32_t value, std::uint32_t add, std::uint32_t shift);
std::uint32_t ROLSUB(std::uint32_t value, std::uint32_t sub, std::uint32_t shift);
std::uint32_t RORADD(std::uint32_t value, std::uint32_t add, std::uint32_t shift);
std::uint32_t RORSUB(std::uint32_t value, std::uint32_t sub, std::uint32_t shift);
std::uint32_t SwapBits(std::uint32_t value);
std::uint32_t SwapInteger(std::uint32_t value);
void SwapIntegerBuffer(const std::uint32_t* source, std::uint32_t* dest, std::int64_t count);
// Index of the lowest / highest set bit, 0 for 0.
std::int32_t LSBit(std::uint32_t value);
std::int32_t MSBit(std::uint32_t value);
// Index of the bit when exactly one is set, else 0.
std::int32_t OneBit(std::uint32_t value);
// 0 when equal, else p1's byte minus p2's byte at the first difference.
std::int32_t MemCompare(const void* p1, const void* p2, std::int64_t size);
// dest[i] = i1[i] ^ i2[i]; dest may be i1 or i2.
void XORBuffers(const void* i1, const void* i2, std::int64_t size, void* dest);

// One step of the library's linear congruential byte mixer per byte; returns
// the final seed (the seed itself for no buffer or size <= 0).
std::uint32_t RndXORBuffer(std::uint32_t seed, void* buffer, std::int64_t size);
// Milliseconds of the UTC day XOR both halves of the performance counter.
std::uint32_t RndTimeSeed();

std::int64_t PerfCounter();
std::int64_t PerfFreq();

// The 32-byte self-test input shared by ciphers and hashes.
const std::array<std::uint8_t, 32>& GetTestVector();
// True once the library's start-up checks have run.
bool InitTestIsOk();

// The library-wide progress hook (sender, current, maximal); empty at start.
using TProgressEvent = std::function<void(const void* sender, std::int64_t current, std::int64_t maximal)>;
void SetProgress(TProgressEvent hook);
void DoProgress(const void* sender, std::int64_t current, std::int64_t maximal);

}  // namespace sfs
