// AES block functions over round keys given as 32-bit little-endian words,
// with a table path and AES-NI paths chosen at run time (same output).
#pragma once

#include <cstdint>
#include <span>

namespace sfs::rijndael {

// The library's key expansion: FIPS-197 for 16- and 24-byte keys, its own
// for 32-byte keys. Returns the round count (10, 12, 14); writes
// 4 x (rounds + 1) words to encKeys and the equivalent-inverse-cipher keys,
// in the order decryption uses them, to decKeys.
int ExpandKey(const std::uint8_t* key, int size, std::uint32_t* encKeys, std::uint32_t* decKeys);

void EncryptBlock(const std::uint32_t* encKeys, int rounds, const std::uint8_t* in, std::uint8_t* out);
void DecryptBlock(const std::uint32_t* decKeys, int rounds, const std::uint8_t* in, std::uint8_t* out);

// Whole blocks of the chaining modes, feedback in `f` (16 bytes), updated.
// cmCTS encode: C = E(P ^ F), F ^= C.  decode: P = D(C) ^ F, F ^= C.
void EncryptCTS(const std::uint32_t* encKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks);
void DecryptCTS(const std::uint32_t* decKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks);
// CBC decode: P = D(C) ^ F, F = C.
void DecryptCBC(const std::uint32_t* decKeys, int rounds, std::uint8_t* f, const std::uint8_t* in,
                std::uint8_t* out, std::int64_t blocks);

std::uint8_t SBox(std::uint8_t x);

// The ways of computing the block functions, narrowest first; all give the
// same bytes. Decoding runs blocks side by side: 8 per step with AES-NI, 32
// with the 512-bit AES instructions (the rest of a buffer as with AES-NI).
enum class Path { Tables, AesNi, Vaes512 };
// The widest path the processor has.
Path WidestPath();
// Uses the widest path up to `widest` that the processor has; tests narrow
// it to compare paths.
void LimitPath(Path widest);

}  // namespace sfs::rijndael
