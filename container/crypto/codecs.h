// The codec switch of the block streams and the zlib and bzip2 entry points.
// Every codec is switched off: only sfsNone (stored as is) works; the
// compressing entry points report that they are disabled. Adler-32 works.
#pragma once

#include <cstdint>
#include <vector>

#include "container/errors.h"
#include "container/open_modes.h"
#include "container/stream.h"

namespace sfs {

// inSize 0: false, nothing changes. Otherwise outSize := 0 and any level but
// sfsNone gives false; sfsNone copies the input into outBuf.
bool SFSInternalCompressBuffer(const void* inBuf, std::int32_t inSize, std::vector<std::uint8_t>& outBuf,
                               std::int32_t& outSize, std::uint8_t level);
// outSize holds the expected plain size on entry (<= 0: false, nothing
// changed); sfsNone copies the input and outSize := inSize.
bool SFSInternalDecompressBuffer(const void* inBuf, std::int32_t inSize, std::vector<std::uint8_t>& outBuf,
                                 std::int32_t& outSize, std::uint8_t level);
std::int32_t SFSInternalGetBlockSize(std::uint8_t level);

// The zlib unit, in its own namespace: no symbol is named like the real
// zlib's, which Qt and libcurl load.
namespace zlib {

class EZlibError : public ECoded<errCompression> {
 public:
  using ECoded::ECoded;
};
class ECompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
 public:
  using EZlibError::EZlibError;
};

// The zlib stream record, only passed through.
struct TZStreamRec {
  const std::uint8_t* next_in = nullptr;
  std::uint32_t avail_in = 0;
  std::uint32_t total_in = 0;
  std::uint8_t* next_out = nullptr;
  std::uint32_t avail_out = 0;
  std::uint32_t total_out = 0;
  const char* msg = nullptr;
  void* internal = nullptr;
  void* zalloc = nullptr;
  void* zfree = nullptr;
  void* opaque = nullptr;
  std::int32_t data_type = 0;
  std::uint32_t adler = 0;
  std::uint32_t reserved = 0;
};

inline constexpr const char* sTargetBufferTooSmall = "ZLib error: target buffer may be too small";
inline constexpr const char* sInvalidStreamOp = "Invalid stream operation";

// Adler-32 continued from `adler` (pass 1 to start); length <= 0 returns it.
std::uint32_t adler32(std::uint32_t adler, const void* buffer, std::int32_t length);
std::int32_t CCheck(std::int32_t code);
std::int32_t DCheck(std::int32_t code);
[[noreturn]] void ZLIBCompressBuf(const void* inBuf, std::int32_t inBytes, std::vector<std::uint8_t>& outBuf,
                                  std::int32_t& outBytes, std::int32_t level);
[[noreturn]] void ZLIBDecompressBuf(const void* inBuf, std::int32_t inBytes, std::int32_t outEstimate,
                                    std::vector<std::uint8_t>& outBuf, std::int32_t& outBytes);
std::int32_t deflateInit_(TZStreamRec& strm, std::int32_t level, const char* version, std::int32_t recsize);
std::int32_t deflateInit2_(TZStreamRec& strm, std::int32_t level, std::int32_t method, std::int32_t windowBits,
                           std::int32_t memLevel, std::int32_t strategy, const char* version, std::int32_t recsize);
std::int32_t deflate(TZStreamRec& strm, std::int32_t flush);
std::int32_t deflateEnd(TZStreamRec& strm);
std::int32_t inflateInit_(TZStreamRec& strm, const char* version, std::int32_t recsize);
std::int32_t inflate(TZStreamRec& strm, std::int32_t flush);
std::int32_t inflateReset(TZStreamRec& strm);
std::int32_t inflateEnd(TZStreamRec& strm);

}  // namespace zlib

namespace bzip2 {

class EBZip2Error : public ECoded<errCompression> {
 public:
  using ECoded::ECoded;
};
class EBZCompressionError : public EBZip2Error {
 public:
  using EBZip2Error::EBZip2Error;
};
class EBZDecompressionError : public EBZip2Error {
 public:
  using EBZip2Error::EBZip2Error;
};

using TBlockSize100k = std::uint8_t;  // 1 .. 9

class TCustomBZip2Stream : public TStream {
 public:
  using TNotifyEvent = void (*)(void* sender);
  explicit TCustomBZip2Stream(TStream* strm) : strm_(strm) {}
  TNotifyEvent OnProgress = nullptr;

 protected:
  void Progress(void* sender) {
    if (OnProgress != nullptr) OnProgress(sender);
  }
  TStream* strm_;
};

// Constructing either stream throws: the codec is disabled.
class TBZCompressionStream : public TCustomBZip2Stream {
 public:
  TBZCompressionStream(TBlockSize100k blockSize100k, TStream& dest);
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  float CompressionRate() const { return 0; }
};

class TBZDecompressionStream : public TCustomBZip2Stream {
 public:
  explicit TBZDecompressionStream(TStream& source);
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
};

[[noreturn]] void BZCompressBuf(const void* inBuf, std::int32_t inBytes, std::vector<std::uint8_t>& outBuf,
                                std::int32_t& outBytes);
[[noreturn]] void BZDecompressBuf(const void* inBuf, std::int32_t inBytes, std::int32_t outEstimate,
                                  std::vector<std::uint8_t>& outBuf, std::int32_t& outBytes);

}  // namespace bzip2
}  // namespace sfs
