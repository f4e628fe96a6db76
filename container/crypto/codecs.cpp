/*
 * Passes blocks through unchanged at level sfsNone and refuses other levels, with one copy helper
 * serving both directions. The zlib and bzip2 buffer functions and stream constructors throw,
 * while the low-level zlib calls that would do work return a negative code, which CCheck or DCheck
 * turns into the matching exception. Adler-32 is really computed; it keeps no state, so the caller
 * carries the running value from call to call.
 */
#include "container/crypto/codecs.h"

#include <new>

namespace sfs {
namespace {

constexpr const char* kZCompress = "ZLib compression is disabled in this Wrightdesk 12 compatibility build.";
constexpr const char* kZDecompress = "ZLib decompression is disabled in this Wrightdesk 12 compatibility build.";
constexpr const char* kBZCompress = "BZip2 compression is disabled in this Wrightdesk 12 compatibility build.";
constexpr const char* kBZDecompress = "BZip2 decompression is disabled in this Wrightdesk 12 compatibility build.";
constexpr std::int32_t kZStreamError = -2;

// Replaces the contents of outBuf and turns a failed allocation into false. Callers must rule out
// a negative size first, because the range would then end before it starts. Null with size 0 gives
// an empty buffer.
bool CopyInto(const void* inBuf, std::int32_t inSize, std::vector<std::uint8_t>& outBuf) {
  try {
    const auto* p = static_cast<const std::uint8_t*>(inBuf);
    outBuf.assign(p, p + inSize);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

bool SFSInternalCompressBuffer(const void* inBuf, std::int32_t inSize, std::vector<std::uint8_t>& outBuf,
                               std::int32_t& outSize, std::uint8_t level) {
  // This test stands before the reset, so an empty input leaves outSize as it was, while the
  // refusals below leave it 0.
  if (inSize == 0) return false;
  outSize = 0;
  if (level != sfsNone || inSize < 0 || inBuf == nullptr) return false;
  outSize = inSize;
  return CopyInto(inBuf, inSize, outBuf);
}

bool SFSInternalDecompressBuffer(const void* inBuf, std::int32_t inSize, std::vector<std::uint8_t>& outBuf,
                                 std::int32_t& outSize, std::uint8_t level) {
  // The expected size is only a gate: with outSize 100 and inSize 40 the call succeeds and reports
  // 40. An inSize of 0 is accepted here, unlike in compression, and gives an empty buffer.
  if (outSize <= 0) return false;
  if (level != sfsNone || inSize < 0 || (inBuf == nullptr && inSize > 0)) return false;
  outSize = inSize;  // the stored size wins over the expected one
  return CopyInto(inBuf, inSize, outBuf);
}

// The size depends on the strength, not on the codec family: the fastest levels get 512 KiB, the
// max levels 1.5 MiB, and any value not listed gets 1 MiB.
std::int32_t SFSInternalGetBlockSize(std::uint8_t level) {
  switch (level) {
    case zlibFastest:
    case ppmFastest:
    case bzipFastest:
      return 0x80000;
    case ppmMax:
    case zlibMax:
    case bzipMax:
      return 0x180000;
    default:
      return 0x100000;
  }
}

namespace zlib {

std::uint32_t adler32(std::uint32_t adler, const void* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0) return adler;
  constexpr std::uint32_t kMod = 65521;
  std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  for (std::int32_t i = 0; i < length; ++i) {
    // Reducing after each byte keeps both sums below 65521, so each fits its 16-bit half. Starting
    // from 1, the single byte 97 gives s1 = 98 and s2 = 98, packed as 0x00620062.
    s1 = (s1 + p[i]) % kMod;
    s2 = (s2 + s1) % kMod;
  }
  return (s2 << 16) | s1;
}

std::int32_t CCheck(std::int32_t code) {
  if (code < 0) throw ECompressionError(kZCompress);
  return code;
}

std::int32_t DCheck(std::int32_t code) {
  if (code < 0) throw EDecompressionError(kZDecompress);
  return code;
}

void ZLIBCompressBuf(const void*, std::int32_t, std::vector<std::uint8_t>&, std::int32_t&, std::int32_t) {
  throw ECompressionError(std::string(kZCompress) + " Use sfsNone or restore rebuilt zlib object/library files.");
}

void ZLIBDecompressBuf(const void*, std::int32_t, std::int32_t, std::vector<std::uint8_t>&, std::int32_t&) {
  throw EDecompressionError(std::string(kZDecompress) + " Use sfsNone or restore rebuilt zlib object/library files.");
}

std::int32_t deflateInit_(TZStreamRec&, std::int32_t, const char*, std::int32_t) { return kZStreamError; }
std::int32_t deflateInit2_(TZStreamRec&, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                           const char*, std::int32_t) {
  return kZStreamError;
}
std::int32_t deflate(TZStreamRec&, std::int32_t) { return kZStreamError; }
// Ending reports 0 instead of the error code, so a cleanup call wrapped in CCheck does not throw.
std::int32_t deflateEnd(TZStreamRec&) { return 0; }
std::int32_t inflateInit_(TZStreamRec&, const char*, std::int32_t) { return kZStreamError; }
std::int32_t inflate(TZStreamRec&, std::int32_t) { return kZStreamError; }
std::int32_t inflateReset(TZStreamRec&) { return kZStreamError; }
std::int32_t inflateEnd(TZStreamRec&) { return 0; }

}  // namespace zlib

namespace bzip2 {

// The base part is built first, then the throw abandons the object, so no caller ever holds a
// finished stream. The methods below still separate the two cases: the codec's own direction
// reports it as disabled, other operations as invalid.
TBZCompressionStream::TBZCompressionStream(TBlockSize100k, TStream& dest) : TCustomBZip2Stream(&dest) {
  throw EBZCompressionError(kBZCompress);
}
std::int64_t TBZCompressionStream::Read(void*, std::int64_t) { throw EBZCompressionError(zlib::sInvalidStreamOp); }
std::int64_t TBZCompressionStream::Write(const void*, std::int64_t) { throw EBZCompressionError(kBZCompress); }
std::int64_t TBZCompressionStream::Seek(std::int64_t, SeekOrigin) { throw EBZCompressionError(zlib::sInvalidStreamOp); }

TBZDecompressionStream::TBZDecompressionStream(TStream& source) : TCustomBZip2Stream(&source) {
  throw EBZDecompressionError(kBZDecompress);
}
std::int64_t TBZDecompressionStream::Read(void*, std::int64_t) { throw EBZDecompressionError(kBZDecompress); }
std::int64_t TBZDecompressionStream::Write(const void*, std::int64_t) {
  throw EBZDecompressionError(zlib::sInvalidStreamOp);
}
std::int64_t TBZDecompressionStream::Seek(std::int64_t, SeekOrigin) {
  throw EBZDecompressionError(zlib::sInvalidStreamOp);
}

void BZCompressBuf(const void*, std::int32_t, std::vector<std::uint8_t>&, std::int32_t&) {
  throw EBZCompressionError(std::string(kBZCompress) + " Use sfsNone or restore rebuilt bzip2 object/library files.");
}

void BZDecompressBuf(const void*, std::int32_t, std::int32_t, std::vector<std::uint8_t>&, std::int32_t&) {
  throw EBZDecompressionError(std::string(kBZDecompress) +
                              " Use sfsNone or restore rebuilt bzip2 object/library files.");
}

}  // namespace bzip2
}  // namespace sfs
