/*
 * Exercises the container's three file streams and its stream export against a container created
 * anew for each test. Tests store content through a stream or the fixture's Put, then read it back
 * through another stream, Get or Raw; Raw goes through a plain handle and so shows the stored
 * bytes even when they form a block structure. BlockFile and TwoBlocks build such structures by
 * hand, so that damaged, short or undecodable chains can be stored as ordinary content. Failures
 * are compared by their whole message, and several tests then check that no handle stayed open or
 * that the stored bytes did not change. Inner scopes matter throughout: they close a stream before
 * its file is looked at again.
 */
#include "container/file_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "container/checksum.h"
#include "object_fixture.h"
#include "platform/trace.h"

namespace sfs {
namespace {

using object_test::Get;
using object_test::Message;
using object_test::Open;
using object_test::Put;
using object_test::RandomBytes;
using object_test::ReadAll;
using object_test::TempFolder;

// The stored bytes of a file, read through a handle past any block structure.
std::string Raw(TSingleFileSystem& c, const std::u16string& name) {
  const std::int32_t h = c.FileOpen(name, fmOpenRead, u"", u"", u"");
  // Seeking to the end (origin 2) gives the size. A negative result is raised to 0, so a failed
  // seek yields an empty buffer instead of a huge unsigned length.
  std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(c.FileSeek(h, 0, 2), 0)), '\0');
  c.FileSeek(h, 0, 0);
  // The string is cut to the count really read, so a short read shows up as a difference in the
  // comparison and not as trailing zero bytes.
  bytes.resize(static_cast<std::size_t>(c.FileRead(h, bytes.data(), static_cast<std::int64_t>(bytes.size()))));
  c.FileClose(h);
  return bytes;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { c = Open(dir.Path16("c.sfs"), fmCreate, u"pw"); }

  // Members are destroyed in reverse order, so the container goes before the folder object that
  // holds its path. Keep dir declared first.
  TempFolder dir;
  std::unique_ptr<TSingleFileSystem> c;
};

TEST_F(StreamTest, WritesAndReadsAcrossBlockBoundaries) {
  // The extra 54321 bytes make the content end partway into a third chunk, so both full chunks and
  // a partial one are covered.
  const std::string data = RandomBytes(2 * kStreamCopyChunk + 54321, 11);
  {
    TSFSFileStream out(c.get(), u"big.bin", fmCreate, u"", u"", u"", sfsNone);
    // Odd-sized writes that straddle page and chunk boundaries.
    for (std::size_t at = 0; at < data.size(); at += 333331)
      out.WriteBuffer(data.data() + at, static_cast<std::int64_t>(std::min<std::size_t>(333331, data.size() - at)));
    EXPECT_EQ(out.Size(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(out.CompressionLevel(), sfsNone);
    // With sfsNone the packed size equals the content size: no stream header or block headers are
    // added.
    EXPECT_EQ(out.PackedSize(), static_cast<std::int64_t>(data.size()));
  }
  EXPECT_EQ(Get(*c, u"big.bin"), data);
  TSFSFileStream in(c.get(), u"big.bin", fmOpenRead, u"", u"", u"", sfsNone);
  // The offsets cover the start, a place near a small page edge, a read straddling the first chunk
  // boundary, and one running past the end. At 2 * kStreamCopyChunk + 54000 only 321 of the 400
  // bytes exist, so Read returns 321, and substr clamps the expected text to the same length.
  for (const std::int64_t at : {std::int64_t{0}, std::int64_t{4063}, std::int64_t{kStreamCopyChunk - 3},
                                std::int64_t{2 * kStreamCopyChunk + 54000}}) {
    std::string part(400, '\0');
    in.Seek(at, SeekOrigin::Begin);
    const std::int64_t n = in.Read(part.data(), 400);
    part.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(part, data.substr(static_cast<std::size_t>(at), 400)) << at;
  }
}

// The source position does not limit what is copied: all ten bytes are saved although the source
// stands at 4. They go in at target position 2, keeping "ab" and overwriting "cdef", after which
// the source is back at 4 and the target at 2.
TEST_F(StreamTest, SaveToStreamWritesAtTheTargetPositionAndRestoresBoth) {
  ASSERT_TRUE(Put(*c, u"f", "0123456789"));
  TSFSFileStream in(c.get(), u"f", fmOpenRead, u"", u"", u"", sfsNone);
  in.Seek(4, SeekOrigin::Begin);
  TMemoryStream target(std::string("abcdef"));
  target.Seek(2, SeekOrigin::Begin);
  std::vector<double> progress;
  in.OnProgress = [&](const void*, double percent) { progress.push_back(percent); };
  in.SaveToStream(target);
  EXPECT_EQ(target.Bytes(), "ab0123456789");
  EXPECT_EQ(target.Position(), 2);
  EXPECT_EQ(in.Seek(0, SeekOrigin::Current), 4);
  // The whole sequence is compared, so one callback too many or too few fails the test even when
  // the percentages are plausible.
  EXPECT_EQ(progress, (std::vector<double>{0, 100, 100}));
}

TEST_F(StreamTest, ReadOnlyStreamRefusesChanges) {
  ASSERT_TRUE(Put(*c, u"f", "keep"));
  TSFSFileStream in(c.get(), u"f", fmOpenRead, u"", u"", u"", sfsNone);
  TMemoryStream source(std::string("new"));
  const std::string bytes = "new";
  storage_test::WriteAll(dir.Path("disk.txt"), "new");
  // LoadFromFile is expected to fail with the LoadFromStream text, so its refusal comes from the
  // shared loading path.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"TSFSFileStream.Write - file is in read only mode.", [&] { in.Write(bytes.data(), 3); }},
      {"TSFSFileStream.SetSize - file is in read only mode.", [&] { in.SetSize(0); }},
      {"TSFSFileStream.LoadFromStream - file is in read only mode.", [&] { in.LoadFromStream(source); }},
      {"TSFSFileStream.LoadFromStream - file is in read only mode.", [&] { in.LoadFromFile(dir.Path16("disk.txt")); }},
  };
  for (const auto& [message, call] : cases) EXPECT_EQ(Message(call), message);
  // Neither rewrite touches a file opened for reading.
  in.ChangeEncryption(u"other", u"", u"");
  // Unlike the calls above, these two return without an exception on a read-only stream. They must
  // also leave the position at 0, since the Read that follows gets all four bytes without a seek.
  in.SetCompressionLevel(zlibMax);
  char buffer[8] = {};
  EXPECT_EQ(in.Read(buffer, 8), 4);
  EXPECT_EQ(std::string(buffer), "keep");
}

// Each of the three streams opens on a container object, and refuses a
// missing one with its own message before it touches anything.
TEST_F(StreamTest, EachStreamOpensOnTheObjectAndRefusesNoObject) {
  ASSERT_TRUE(Put(*c, u"f", "keep"));
  using Opener = std::function<std::unique_ptr<TStream>(TSingleFileSystem*)>;
  // Each opener takes the container as a parameter so that the same construction runs once with a
  // real object and once with nullptr. TSFSFileStream has no text of its own here; it is refused
  // with the TSFSAdvancedFileStream message.
  const std::vector<std::pair<std::string, Opener>> cases = {
      {"TSFSUserFileStream.Create - Single file system = nil!",
       [](TSingleFileSystem* o) { return std::make_unique<TSFSUserFileStream>(o, u"f", fmOpenRead, u"", u"", u""); }},
      {"TSFSAdvancedFileStream.Create - SingleFileSystem = nil.",
       [](TSingleFileSystem* o) {
         return std::make_unique<TSFSAdvancedFileStream>(o, u"f", fmOpenRead, u"", u"", u"", sfsNone);
       }},
      {"TSFSAdvancedFileStream.Create - SingleFileSystem = nil.",
       [](TSingleFileSystem* o) {
         return std::make_unique<TSFSFileStream>(o, u"f", fmOpenRead, u"", u"", u"", sfsNone);
       }},
  };
  for (const auto& [refusal, open] : cases) {
    SCOPED_TRACE(refusal);
    {
      const std::unique_ptr<TStream> stream = open(c.get());
      char buffer[8] = {};
      EXPECT_EQ(stream->Read(buffer, 8), 4);
      EXPECT_EQ(std::string(buffer), "keep");
    }
    EXPECT_EQ(Message([&] { open(nullptr); }), refusal);
    // Covers both halves: the stream opened above gave its handle back when its scope ended, and
    // the refused one took none.
    EXPECT_EQ(c->OpenHandleCount(), 0);
  }
}

TEST_F(StreamTest, ExportToStreamEdgeCases) {
  ASSERT_TRUE(c->CreateDir(u"folder"));
  ASSERT_TRUE(Put(*c, u"empty", ""));
  ASSERT_TRUE(Put(*c, u"data", "payload"));
  TMemoryStream out(std::string("xyz"));
  out.Seek(3, SeekOrigin::Begin);
  // An empty file adds no bytes, yet the target position still moves from 3 to 0. Export rewinds
  // its target, whereas SaveToStream puts the old position back.
  c->ExportToStream(u"empty", out);
  EXPECT_EQ(out.Bytes(), "xyz");
  EXPECT_EQ(out.Position(), 0);
  out.Seek(1, SeekOrigin::Begin);
  // The name is found whatever its case. Writing starts at position 1, so "x" stays and "yz" is
  // overwritten.
  c->ExportToStream(u"DATA", out);
  EXPECT_EQ(out.Bytes(), "xpayload");
  EXPECT_EQ(out.Position(), 0);
  for (const char16_t* bad : {u"folder", u"missing", u"\\"}) {
    // Narrows the name one unit at a time, which is enough because these names are plain ASCII.
    const std::string name(bad, bad + std::char_traits<char16_t>::length(bad));
    EXPECT_EQ(Message([&] { c->ExportToStream(bad, out); }),
              "TSFSUserFileStream.Create - unable to open file \"" + name + "\"");
  }
  EXPECT_EQ(c->OpenHandleCount(), 0);
  EXPECT_TRUE(c->DeleteFile(u"data"));
}

TEST_F(StreamTest, ExportTracesOneLinePerStep) {
  ASSERT_TRUE(Put(*c, u"t", "abc"));
  std::vector<std::string> lines;
  // The sink captures the local vector by reference, so it has to be replaced before the test
  // returns. Only EXPECT checks stand in between, because a failing ASSERT would leave the
  // function early and skip the reset.
  platform::SetTraceSink([&](std::string_view line) {
    if (line.starts_with("ExportToStream")) lines.emplace_back(line);
  });
  TMemoryStream out;
  c->ExportToStream(u"t", out);
  // The failing export must still throw after its trace line is written; the trace does not
  // replace the exception.
  EXPECT_NE(Message([&] { c->ExportToStream(u"none", out); }), "");
  platform::SetTraceSink({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ExportToStream START SourcePath=[t]", "ExportToStream AFTER Create SourcePath=[t]",
                       "ExportToStream AFTER SaveToStream SourcePath=[t] StreamSize=3", "ExportToStream OK SourcePath=[t]",
                       "ExportToStream START SourcePath=[none]",
                       "ExportToStream EXCEPTION SourcePath=[none] Message=[TSFSUserFileStream.Create - unable to open "
                       "file \"none\"]"}));
}

TEST_F(StreamTest, ShortOrForeignFilesReadBackAsStored) {
  const std::string signature(reinterpret_cast<const char*>(kStreamSignature), 8);
  // Content counts as block-structured only with a full 233-byte header and the right signature.
  // The samples have 0, 8 and 208 bytes, all too short for a header, and then 5233 bytes that are
  // long enough but begin with the wrong signature. Each must come back unchanged as plain
  // content.
  for (const std::string& bytes : {std::string(), signature, signature + std::string(200, 'a'),
                                   std::string(233, 'b') + RandomBytes(5000, 3)}) {
    ASSERT_TRUE(Put(*c, u"f", bytes));
    TSFSFileStream in(c.get(), u"f", fmOpenRead, u"", u"", u"", sfsNone);
    EXPECT_EQ(in.CompressionLevel(), sfsNone);
    EXPECT_EQ(Get(*c, u"f"), bytes);
  }
}

// A block-structured file: the stream header and blocks given as
// (packedSize, trueSize, nextHeaderNo, stored bytes).
struct RawBlock {
  // next is an absolute offset in the file, where the following block header starts; for a last
  // block it is the offset just past its bytes. BlockFile writes all three numbers as given, so a
  // test can make them disagree with the bytes.
  std::uint32_t packedSize, trueSize, next;
  std::string bytes;
};

std::string BlockFile(std::int32_t blockSize, std::int32_t numBlocks, std::uint8_t level,
                      const std::vector<RawBlock>& blocks, const std::string& tail = "") {
  // Zeroed first, so fields not set below have a fixed value and two results can be compared byte
  // by byte.
  TSFSFileStreamHeader header{};
  std::memcpy(header.signature, kStreamSignature, 8);
  header.BlockSize = blockSize;
  // Taken from the caller and not from blocks.size(), so the header can claim more blocks than
  // follow.
  header.NumBlocks = numBlocks;
  header.version = 2.0f;
  header.compressionLevel = level;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  for (const RawBlock& b : blocks) {
    // The checksum is computed over the bytes really stored, so it matches even in damaged samples
    // and the test reaches the size, link or codec error it is after.
    TSFSHeader h{b.packedSize, b.trueSize, CountCRC(b.bytes.data(), static_cast<std::int64_t>(b.bytes.size()), 1),
                 b.next};
    out += std::string(reinterpret_cast<const char*>(&h), sizeof h) + b.bytes;
  }
  return out + tail;
}

// Two chained blocks of 100 bytes each.
std::string TwoBlocks(std::int32_t numBlocks, const std::string& tail) {
  // A block takes 16 header bytes and 100 stored bytes, 116 in all, so the headers lie at 233 and
  // 349 and the chain ends at 465. The true sizes, 100 and 60, add up to a logical size of 160.
  return BlockFile(100, numBlocks, zlibNormal,
                   {{100, 100, 233 + 116, std::string(100, 'p')}, {100, 60, 233 + 232, std::string(100, 'q')}}, tail);
}

TEST_F(StreamTest, ShortBlockChainIsMendedOnlyByAWriter) {
  // The header claims five blocks, but only two are there, followed by five stray bytes, too few
  // for another 16-byte block header.
  const std::string stored = TwoBlocks(5, "short");
  ASSERT_TRUE(Put(*c, u"blocks", stored));
  {
    TSFSAdvancedFileStream reader(c.get(), u"blocks", fmOpenRead, u"", u"", u"", sfsNone);
    EXPECT_EQ(reader.BlockCount(), 2);
    EXPECT_EQ(reader.Seek(0, SeekOrigin::End), 160);
  }
  EXPECT_EQ(Raw(*c, u"blocks"), stored);
  {
    TSFSAdvancedFileStream writer(c.get(), u"blocks", fmOpenReadWrite, u"", u"", u"", sfsNone);
    EXPECT_EQ(writer.BlockCount(), 2);
  }
  // Opening for writing alone mends the file: the block count becomes 2 and the stray tail is
  // gone, with no write call made.
  EXPECT_EQ(Raw(*c, u"blocks"), TwoBlocks(2, ""));
}

TEST_F(StreamTest, DamagedBlockStructuresAreErrors) {
  const std::string damagedHeader = "TSFSAdvancedFileStream.LoadHeaders - damaged stream header, file \"f\"";
  const std::string damagedChain = "TSFSAdvancedFileStream.LoadHeaders - damaged block chain, file \"f\"";
  // A four-byte block starting at 233 ends at 233 + 16 + 4 = 253, the correct link. Hence the
  // first two samples are wrong only in their block size. Link 233 points at the block itself, 240
  // falls inside its own header, and in the last sample the true size 400 exceeds the block size
  // 100.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {BlockFile(0, 1, zlibNormal, {{4, 4, 253, "abcd"}}), damagedHeader},
      {BlockFile(-5, 1, zlibNormal, {{4, 4, 253, "abcd"}}), damagedHeader},
      {BlockFile(100, -1, zlibNormal, {}), damagedHeader},
      // A header chain that points back at itself or before it.
      {BlockFile(100, 3, zlibNormal, {{4, 4, 233, "abcd"}, {4, 4, 233, "abcd"}}), damagedChain},
      {BlockFile(100, 2, zlibNormal, {{4, 4, 240, "abcd"}, {4, 4, 233, "abcd"}}), damagedChain},
      {BlockFile(100, 1, zlibNormal, {{4, 400, 253, "abcd"}}), damagedChain},
  };
  for (const auto& [bytes, message] : cases) {
    ASSERT_TRUE(Put(*c, u"f", bytes));
    EXPECT_EQ(Message([&] { TSFSFileStream(c.get(), u"f", fmOpenRead, u"", u"", u"", sfsNone); }), message);
    // The constructor throws after the file was opened, so the handle must be released on that
    // path too.
    EXPECT_EQ(c->OpenHandleCount(), 0);
  }
  // A block whose stored bytes lie beyond the file.
  ASSERT_TRUE(Put(*c, u"f", BlockFile(100, 1, zlibNormal, {{4000, 4, 4249, "abcd"}})));
  // The link 4249 is 233 + 16 + 4000 and so agrees with the packed size, although the file has
  // only 253 bytes. Opening therefore succeeds, and the error appears when the block is loaded.
  TSFSFileStream in(c.get(), u"f", fmOpenRead, u"", u"", u"", sfsNone);
  char buffer[4];
  EXPECT_EQ(Message([&] { in.Read(buffer, 4); }),
            "TSFSAdvancedFileStream.LoadBlock - block 0 lies beyond the end of the file.");
}

TEST_F(StreamTest, BlocksOfADisabledCodecFailAtTheCodecAndStayIntact) {
  const std::string stored = TwoBlocks(2, "");
  ASSERT_TRUE(Put(*c, u"blocks", stored));
  TSFSFileStream s(c.get(), u"blocks", fmOpenReadWrite, u"", u"", u"", sfsNone);
  // The level stored in the file's header wins over the sfsNone passed to the constructor.
  EXPECT_EQ(s.CompressionLevel(), zlibNormal);
  char buffer[10];
  EXPECT_EQ(Message([&] { s.Read(buffer, 10); }), "TSFSAdvancedFileStream.LoadBlock - decompression error.");
  EXPECT_EQ(Message([&] { TMemoryStream out; c->ExportToStream(u"blocks", out); }),
            "TSFSAdvancedFileStream.LoadBlock - decompression error.");
  EXPECT_EQ(Raw(*c, u"blocks"), stored);
  // Cutting at a block boundary needs no codec.
  s.SetSize(100);
  EXPECT_EQ(s.Seek(0, SeekOrigin::End), 100);
  // The second block is dropped whole, leaving the 233-byte stream header and one block of 116
  // bytes, 349 in all.
  EXPECT_EQ(s.PackedSize(), 233 + 116);
}

TEST_F(StreamTest, WritingBlocksOfADisabledCodecWritesNothing) {
  const std::string stored = BlockFile(100, 0, zlibNormal, {});
  ASSERT_TRUE(Put(*c, u"blocks", stored));
  TSFSFileStream s(c.get(), u"blocks", fmOpenReadWrite, u"", u"", u"", sfsNone);
  EXPECT_EQ(Message([&] { s.Write("abc", 3); }),
            "TSFSAdvancedFileStream.PrepareBufferForWriting - compression error in PrepareBuffer.");
  // The failed write must leave neither a larger logical size nor a changed header behind, so the
  // stored file is still the bare 233 bytes.
  EXPECT_EQ(s.Seek(0, SeekOrigin::End), 0);
  EXPECT_EQ(Raw(*c, u"blocks"), stored);
}

TEST_F(StreamTest, UnavailableLevelIsRefusedBeforeTheFileIsTouched) {
  ASSERT_TRUE(Put(*c, u"f", "content"));
  // fmCreate would empty an existing file, so the level has to be checked before the open; the
  // later read of "content" proves that it was.
  EXPECT_EQ(Message([&] { TSFSFileStream(c.get(), u"f", fmCreate, u"", u"", u"", ppmMax); }),
            "TSFSAdvancedFileStream.Create - compression level 4 is not available");
  TSFSFileStream s(c.get(), u"f", fmOpenReadWrite, u"", u"", u"", sfsNone);
  EXPECT_EQ(Message([&] { s.SetCompressionLevel(zlibNormal); }),
            "TSFSFileStream.SetCompressionLevel - compression level 2 is not available");
  // A rewrite first moves the file to its .bak name. No such file here means the level was refused
  // before the rename.
  EXPECT_FALSE(c->FileExists(u"f.bak"));
  char buffer[7];
  s.Seek(0, SeekOrigin::Begin);
  EXPECT_EQ(s.Read(buffer, 7), 7);
  EXPECT_EQ(std::string(buffer, 7), "content");
}

TEST_F(StreamTest, ChangeEncryptionRewritesTheFileUnderTheNewPassword) {
  const std::string data = RandomBytes(300000, 5);
  {
    // A stream made with the create mode keeps its content through the rewrite.
    TSFSFileStream s(c.get(), u"f", fmCreate, u"", u"", u"", sfsNone);
    s.WriteBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    s.ChangeEncryption(u"newpw", u"question", u"answer");
    EXPECT_EQ(s.Password(), u"newpw");
    EXPECT_EQ(s.Size(), static_cast<std::int64_t>(data.size()));
  }
  // The backup made for the rewrite is removed once the rewrite succeeds.
  EXPECT_FALSE(c->FileExists(u"f.bak"));
  EXPECT_TRUE(c->IsFileEncrypted(u"f"));
  // The plain handle call reports a wrong password by its return value, not by an exception as the
  // streams do.
  EXPECT_EQ(c->FileOpen(u"f", fmOpenRead, u"", u"", u""), errFileNotOpened);
  TSFSFileStream in(c.get(), u"f", fmOpenRead, u"newpw", u"", u"", sfsNone);
  TMemoryStream out;
  in.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), data);
}

TEST_F(StreamTest, ChangeEncryptionRefusedWhenTheBackupNameIsTaken) {
  ASSERT_TRUE(Put(*c, u"f", "content"));
  ASSERT_TRUE(Put(*c, u"f.bak", "older backup"));
  TSFSFileStream s(c.get(), u"f", fmOpenReadWrite, u"", u"", u"", sfsNone);
  EXPECT_EQ(Message([&] { s.ChangeEncryption(u"x", u"", u""); }),
            "TSFSFileStream.ChangeEncryption - can not rename file \"f\" to \"f.bak\"");
  // After the refusal the stream is still usable on the untouched file, and the older backup has
  // not been overwritten.
  EXPECT_EQ(s.Size(), 7);
  EXPECT_EQ(Get(*c, u"f.bak"), "older backup");
}

}  // namespace
}  // namespace sfs
