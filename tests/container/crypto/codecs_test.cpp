/*
 * Checks codecs of which only the stored, uncompressed form works: zlib and BZip2 entry points
 * must report failure by return code or exception. The size argument of the switch functions goes
 * both in and out, so the tests set it before a call and read it after. The last test looks
 * through the running process for clashing symbols.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "container/crypto/codecs.h"

namespace sfs {
namespace {

TEST(Codecs, SwitchCopiesOnlyStoredBlocks) {
  const std::string data(100, 'x');
  std::vector<std::uint8_t> out;
  // 77 is a marker: empty input must leave it alone, while an unsupported level sets it to 0.
  std::int32_t outSize = 77;
  EXPECT_FALSE(SFSInternalCompressBuffer(data.data(), 0, out, outSize, sfsNone));
  EXPECT_EQ(outSize, 77);
  EXPECT_FALSE(SFSInternalCompressBuffer(data.data(), 100, out, outSize, zlibNormal));
  EXPECT_EQ(outSize, 0);
  EXPECT_TRUE(SFSInternalCompressBuffer(data.data(), 100, out, outSize, sfsNone));
  EXPECT_EQ(outSize, 100);
  EXPECT_EQ(std::string(out.begin(), out.end()), data);

  // On the way in the size is the room for the result, on the way out the bytes written. 200 holds
  // the 100 bytes, 0 does not.
  outSize = 200;
  EXPECT_TRUE(SFSInternalDecompressBuffer(data.data(), 100, out, outSize, sfsNone));
  EXPECT_EQ(outSize, 100);
  outSize = 0;
  EXPECT_FALSE(SFSInternalDecompressBuffer(data.data(), 100, out, outSize, sfsNone));
  outSize = 200;
  EXPECT_FALSE(SFSInternalDecompressBuffer(data.data(), 100, out, outSize, bzipMax));
}

TEST(Codecs, BlockSizes) {
  struct Case {
    std::uint8_t level;
    std::int32_t size;
  };
  // Levels group into 512 KiB, 1 MiB and 1.5 MiB; the unknown level 200 gets the middle size.
  for (const Case& c : {Case{bzipFastest, 0x80000}, Case{zlibFastest, 0x80000}, Case{sfsNone, 0x100000},
                        Case{ppmNormal, 0x100000}, Case{200, 0x100000}, Case{zlibMax, 0x180000}, Case{bzipMax, 0x180000}})
    EXPECT_EQ(SFSInternalGetBlockSize(c.level), c.size) << int(c.level);
}

TEST(Codecs, Adler32AndDisabledZlib) {
  EXPECT_EQ(zlib::adler32(1, "123456789", 9), 0x091E01DEu);
  // Zero bytes return the start value.
  EXPECT_EQ(zlib::adler32(5, "x", 0), 5u);
  zlib::TZStreamRec strm;
  EXPECT_EQ(zlib::deflate(strm, 0), -2);
  EXPECT_EQ(zlib::deflateEnd(strm), 0);
  EXPECT_EQ(zlib::inflateInit_(strm, "1", 0), -2);
  EXPECT_EQ(zlib::CCheck(3), 3);
  std::vector<std::uint8_t> out;
  std::int32_t n = 0;
  try {
    zlib::ZLIBCompressBuf("a", 1, out, n, 6);
  } catch (const zlib::ECompressionError& e) {
    EXPECT_STREQ(e.what(),
                 "ZLib compression is disabled in this Wrightdesk 12 compatibility build. Use sfsNone or restore "
                 "rebuilt zlib object/library files.");
  }
  EXPECT_THROW(zlib::DCheck(-1), zlib::EDecompressionError);
}

TEST(Codecs, Bzip2StreamsCannotBeMade) {
  TMemoryStream s;
  try {
    bzip2::TBZCompressionStream c(9, s);
    FAIL();
  } catch (const bzip2::EBZCompressionError& e) {
    EXPECT_STREQ(e.what(), "BZip2 compression is disabled in this Wrightdesk 12 compatibility build.");
  }
  // The braces keep this an expression; with parentheses it would declare a new variable s.
  EXPECT_THROW(bzip2::TBZDecompressionStream{s}, bzip2::EBZDecompressionError);
  std::vector<std::uint8_t> out;
  std::int32_t n = 0;
  EXPECT_THROW(bzip2::BZDecompressBuf("a", 1, 1, out, n), bzip2::EBZip2Error);
}

TEST(Codecs, NoSymbolNamedLikeTheRealZlib) {
  // The test binary links the container library statically and nothing that
  // brings the real zlib in (scripts/check-links): any of these names found
  // in the process is ours.
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  for (const char* name : {"deflate", "inflate", "adler32", "deflateInit_", "inflateEnd", "BZ2_bzCompress"})
    EXPECT_EQ(dlsym(self, name), nullptr) << name;
  dlclose(self);
}

}  // namespace
}  // namespace sfs
