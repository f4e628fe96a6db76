/*
 * Checks the file class that presents a chain of part files, a file held in memory, or a container
 * appended to a program as one run of bytes. Most tests write a chain of parts with 100 data bytes
 * each, so that a few hundred bytes cross several boundaries, and then open it again through a new
 * object. Some change the headers or remove files in between to see which chains are refused. Open
 * takes a flag to create the file and one to ignore errors in the chain. Offsets given to the
 * class do not count the part headers or the bytes in front of an appended container.
 */
#include "container/storage/huge_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "storage_fixture.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;

using storage_test::Patch;
using storage_test::ReadAll;
using storage_test::TempFolder;
using storage_test::WriteAll;

// Each run of 26 bytes holds every letter once, and the next run is shifted by one: byte 0 is 'a',
// byte 1 'h', byte 26 'b'. The text repeats only after 676 bytes, so data read from the wrong part
// does not match by chance.
std::string Pattern(std::size_t size) {
  std::string bytes(size, 0);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

std::string ReadLogical(TSFSHugeFile& file, std::int64_t offset, std::int32_t count) {
  std::string out(static_cast<std::size_t>(count), 0);
  file.SetPosition(offset);
  // Cut to the count really read: 30 bytes asked for at offset 990 of 1000 give a string of 10.
  out.resize(static_cast<std::size_t>(file.Read(out.data(), count)));
  return out;
}

// A chain of tiny parts (100 data bytes each) holding `content`.
void WriteChain(const std::string& path, const std::string& content) {
  TSFSHugeFile file(path, false, false, false, kMinPartitionSize);
  ASSERT_TRUE(file.Open(true, false));
  file.WriteBuffer(content.data(), static_cast<std::int32_t>(content.size()));
}

// The file must hold a whole header from the offset on. Copying the bytes avoids reading a struct
// through an unaligned pointer.
TSFSHugeFilePartitionHeader HeaderOf(const std::string& path, std::int64_t offset = 0) {
  TSFSHugeFilePartitionHeader h{};
  const std::string bytes = ReadAll(path);
  std::memcpy(&h, bytes.data() + offset, sizeof h);
  return h;
}

// A real container image (partition header, container header, page 0), as
// appended to an executable.
std::string ContainerImage(const TempFolder& dir) {
  const std::string path = dir.Path("image.sfs");
  { TPageFileManager pfm(platform::Utf8ToUtf16(path), fmCreate, u"", u"", u"", false, 1024, 8, -1); }
  // The page file manager is already gone at this point, as its block ended, so the finished file
  // is what gets loaded into memory.
  TSFSHugeFile file(path, true, false, true, -1);
  EXPECT_TRUE(file.Open(false, false));
  TMemoryStream stream;
  file.SaveToStream(stream);
  return stream.Bytes();
}

TEST(TSFSHugeFile, PartSizeLimit) {
  try {
    // The size is checked by the constructor, before Open, so no file named "x" is needed for
    // either case.
    TSFSHugeFile file("x", false, false, true, 379);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "File part size is too small. Minimal part size is 380");
  }
  EXPECT_NO_THROW(TSFSHugeFile("x", false, false, true, 380));
}

TEST(TSFSHugeFile, ChainOfTinyPartsRoundTrips) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  const std::string content = Pattern(1000);
  WriteChain(path, content);
  for (int k = 0; k < 10; ++k) {
    const std::string part = k == 0 ? path : path + std::to_string(k);
    ASSERT_TRUE(fs::exists(part)) << part;
    std::string next;
    ASSERT_TRUE(ReadNextFileName(HeaderOf(part), next));
    // The header stores the next name without its folder, so a chain can be moved as a whole. An
    // empty name ends it.
    EXPECT_EQ(next, k == 9 ? "" : "c.sfs" + std::to_string(k + 1));
    EXPECT_EQ(HeaderOf(part).PartitionSize, kMinPartitionSize);
  }
  // The reader passes -1 for the part size and still finds ten parts, by following the names in
  // the headers.
  TSFSHugeFile file(path, true, false, false, -1);
  ASSERT_TRUE(file.Open(false, false));
  EXPECT_EQ(file.PartCount(), 10);
  EXPECT_EQ(file.GetSize(), 1000);
  EXPECT_EQ(ReadLogical(file, 0, 1000), content);
  // Reads that cross part boundaries, one contiguous buffer each.
  for (std::int64_t offset : {95, 99, 100, 250, 990})
    EXPECT_EQ(ReadLogical(file, offset, 30), content.substr(static_cast<std::size_t>(offset), 30)) << offset;
}

TEST(TSFSHugeFile, WritesAtAnyOffsetSpanParts) {
  TempFolder dir;
  for (bool inMemory : {false, true}) {
    TSFSHugeFile file(dir.Path(inMemory ? "m.sfs" : "d.sfs"), false, false, inMemory, kMinPartitionSize);
    ASSERT_TRUE(file.Open(true, false));
    std::string expected = Pattern(700);
    file.WriteBuffer(expected.data(), 700);
    const std::string patch(250, 'Z');
    file.SetPosition(180);
    // On disk, bytes 180 to 429 start inside the second part and end inside the fifth.
    file.WriteBuffer(patch.data(), 250);
    expected.replace(180, 250, patch);
    // A write past the end fills the gap.
    file.SetPosition(750);
    file.WriteBuffer("end", 3);
    // The gap from 700 to 749 must read as 50 zero bytes, so the size is 750 + 3.
    expected += std::string(50, '\0') + "end";
    EXPECT_EQ(file.GetSize(), 753);
    EXPECT_EQ(ReadLogical(file, 0, 753), expected);
  }
}

TEST(TSFSHugeFile, MissingPartFailsUnlessErrorsIgnored) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  WriteChain(path, Pattern(250));
  // The third and last part goes, while the header of the second still names it.
  fs::remove(path + "2");
  TSFSHugeFile strict(path, true, false, false, -1);
  EXPECT_FALSE(strict.Open(false, false));
  TSFSHugeFile lenient(path, true, false, false, -1);
  // With errors ignored, the chain simply ends at the last part that could be opened.
  ASSERT_TRUE(lenient.Open(false, true));
  EXPECT_EQ(lenient.PartCount(), 2);
}

TEST(TSFSHugeFile, NextNameThatLeavesTheFolderBreaksTheChain) {
  TempFolder dir;
  fs::create_directories(dir.Root() / "inner");
  const std::string path = dir.Path("inner/c.sfs");
  WriteChain(path, Pattern(150));
  // A complete part outside the container's folder.
  fs::copy_file(path + "1", dir.Path("evil"));
  // Both kinds of slash count as separators, and the whole names "." and ".." are refused too.
  // Since a valid part really lies at "../evil", that case cannot fail just because the file is
  // absent.
  const std::string names[] = {"../evil", "..\\evil", "/tmp/evil", "..", ".", std::string(261, 'n')};
  for (const std::string& name : names) {
    std::string field(kNextFileNameSize, '\0');
    // The name is cut to the field size, so that the patch does not run over into the header
    // fields behind it.
    field.replace(0, std::min(name.size(), field.size()), name.substr(0, field.size()));
    Patch(path, 16, field);
    TSFSHugeFile file(path, true, false, false, -1);
    EXPECT_FALSE(file.Open(false, false)) << name;
    TSFSHugeFile lenient(path, true, false, false, -1);
    ASSERT_TRUE(lenient.Open(false, true));
    // The first part is still usable; only the link to the next one is rejected.
    EXPECT_EQ(lenient.PartCount(), 1) << name;
  }
}

// Dots and colons inside a name stay in the folder: such chains reopen.
TEST(TSFSHugeFile, PartNamesWithDotsAndColonsReopen) {
  TempFolder dir;
  const std::string content = Pattern(450);
  // Two dots are refused only as the whole name: "..e" and "f.." are ordinary names in the same
  // folder.
  for (const std::string name : {"a..b.sfs", "c:d.sfs", "..e", "f.."}) {
    const std::string path = dir.Path(name);
    WriteChain(path, content);
    TSFSHugeFile file(path, true, false, false, -1);
    ASSERT_TRUE(file.Open(false, false)) << name;
    EXPECT_EQ(file.PartCount(), 5) << name;
    EXPECT_EQ(ReadLogical(file, 0, 450), content) << name;
  }
}

TEST(TSFSHugeFile, ChainThatLoopsBackFailsToOpen) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  WriteChain(path, Pattern(250));
  std::string field(kNextFileNameSize, '\0');
  field.replace(0, 5, "c.sfs");
  // The last of three parts now names the first. Open has to notice this, or following the names
  // would never end.
  Patch(path + "2", 16, field);
  TSFSHugeFile file(path, true, false, false, -1);
  EXPECT_FALSE(file.Open(false, false));
}

TEST(TSFSHugeFile, ShrinkingDeletesSurplusParts) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  WriteChain(path, Pattern(450));
  TSFSHugeFile file(path, false, false, false, -1);
  ASSERT_TRUE(file.Open(false, false));
  // 150 bytes need two parts, so parts three to five go, and the second becomes the end of the
  // chain.
  file.SetSize(150);
  file.Close();
  EXPECT_TRUE(fs::exists(path + "1"));
  EXPECT_FALSE(fs::exists(path + "2"));
  EXPECT_FALSE(fs::exists(path + "4"));
  // Set to a value that differs from the expected one, so that an empty result shows the call has
  // filled it in.
  std::string next = "x";
  ASSERT_TRUE(ReadNextFileName(HeaderOf(path + "1"), next));
  EXPECT_EQ(next, "");
  ASSERT_TRUE(file.Open(false, false));
  EXPECT_EQ(file.GetSize(), 150);
}

TEST(TSFSHugeFile, SeekBeforeTheStartRaisesOnlyFromTheBeginning) {
  TSFSHugeFile file("m", false, false, true, -1);
  ASSERT_TRUE(file.Open(true, false));
  EXPECT_THROW(file.Seek(-1, soFromBeginning), Exception);
  // The file is empty, so all three seeks aim at -1. The last two are accepted, and a read from
  // there returns no bytes.
  EXPECT_NO_THROW(file.Seek(-1, soFromCurrent));
  EXPECT_NO_THROW(file.Seek(-1, soFromEnd));
  char byte;
  EXPECT_EQ(file.Read(&byte, 1), 0);
}

TEST(TSFSHugeFile, MemoryFileKeepsItsBytesAcrossClose) {
  TSFSHugeFile file("memory-only", false, false, true, -1);
  ASSERT_TRUE(file.Open(true, false));
  file.WriteBuffer("kept", 4);
  file.Close();
  // Opened without the create flag, so the bytes come from the object itself and not from a new
  // file.
  ASSERT_TRUE(file.Open(false, false));
  EXPECT_EQ(ReadLogical(file, 0, 4), "kept");
  EXPECT_THROW(file.Open(false, false), Exception);  // already open
}

TEST(TSFSHugeFile, SingleContainerOfAChainReachesAllItsData) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  const std::string content = Pattern(1000);
  WriteChain(path, content);
  TSFSHugeFile file(path, true, false, false, -1);
  ASSERT_TRUE(file.Open(false, false));
  TMemoryStream stream;
  // The source header names c.sfs1 and a part size of 380. The saved copy must open as one part
  // with all 1000 bytes, so those values cannot simply be carried over.
  file.SaveToStream(stream);
  WriteAll(dir.Path("single.sfs"), stream.Bytes());
  TSFSHugeFile single(dir.Path("single.sfs"), true, false, true, -1);
  ASSERT_TRUE(single.Open(false, false));
  EXPECT_EQ(single.PartCount(), 1);
  EXPECT_EQ(ReadLogical(single, 0, 1000), content);
}

TEST(TSFSHugeFile, LoadFromStreamRefusesForeignBytes) {
  TSFSHugeFile file("m", false, false, true, -1);
  ASSERT_TRUE(file.Open(true, false));
  // 400 bytes are more than a part header needs, so the refusal comes from the content and not
  // from the length.
  TMemoryStream stream(std::string(400, 'x'));
  try {
    file.LoadFromStream(stream);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TSFSHugeFile.LoadFromStream - header corrupted or this is not SFS file.");
  }
}

TEST(TSFSHugeFile, FailedNewPartLeavesNoDeadPart) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  // Declared before the file that uses it, and so destroyed after it.
  storage_test::NoNewFiles disk;
  TSFSHugeFile file(path, false, false, false, kMinPartitionSize, disk);
  ASSERT_TRUE(file.Open(true, false));
  const std::string content = Pattern(150);
  disk.full = true;
  // The first part takes 100 bytes and the second cannot be created, so Write reports the shorter
  // count instead of raising.
  EXPECT_EQ(file.Write(content.data(), 150), 100);
  disk.full = false;
  EXPECT_EQ(file.PartCount(), 1);
  EXPECT_FALSE(fs::exists(path + "1"));
  // The position has moved by the 100 bytes written, so the rest follows on without a seek.
  file.WriteBuffer(content.data() + 100, 50);
  EXPECT_EQ(file.PartCount(), 2);
  EXPECT_EQ(ReadLogical(file, 0, 150), content);
}

struct AppendedCase {
  std::string name;
  std::string stub;
};

TEST(TSFSHugeFile, FindsTheContainerAppendedToAnExecutable) {
  TempFolder dir;
  const std::string image = ContainerImage(dir);
  const std::string elf = ReadAll("/bin/true");
  // The first byte of an ELF file is 0x7F, so the letters start at index 1.
  ASSERT_EQ(elf.substr(1, 3), "ELF");
  // The signatures met by chance, without a valid container header behind.
  std::string decoy =
      std::string("AAMVHFSS") + std::string(272, '-') + "AASFSSGN" + "crc?" + std::string(296, '-');
  // The decoy has its second signature 280 bytes after the first, the length of a partition
  // header, so the distance alone does not rule it out. The "AAMV" behind it puts half a signature
  // directly before the image, and the search must not lose the real start there. The boundary
  // stubs let the image begin 1, 2 or 3 bytes before offset 65535, which splits its signature
  // around that offset, or 5 bytes after it.
  const AppendedCase cases[] = {
      {"elf", elf},
      {"elf with decoy", elf + decoy + "AAMV"},
      {"boundary-1", std::string(65535 - 1, 'x')},
      {"boundary-2", std::string(65535 - 2, 'x')},
      {"boundary-3", std::string(65535 - 3, 'x')},
      {"boundary+5", std::string(65535 + 5, 'x')},
  };
  for (const AppendedCase& c : cases) {
    const std::string exe = dir.Path("program");
    WriteAll(exe, c.stub + image);
    for (bool inMemory : {true, false}) {
      TSFSHugeFile file(exe, true, false, inMemory, -1);
      ASSERT_TRUE(file.Open(false, false)) << c.name;
      EXPECT_EQ(file.StubSize(), static_cast<std::int64_t>(c.stub.size())) << c.name;
      // The size counts neither the stub nor the partition header, and reading at 0 starts with
      // the container header.
      EXPECT_EQ(file.GetSize(), static_cast<std::int64_t>(image.size()) - kPartitionHeaderSize);
      EXPECT_EQ(ReadLogical(file, 0, 8), "AASFSSGN") << c.name;
    }
  }
}

TEST(TSFSHugeFile, PlainFilesAndProgramsWithoutContainer) {
  TempFolder dir;
  const std::string image = ContainerImage(dir);
  WriteAll(dir.Path("plain.sfs"), image);
  TSFSHugeFile plain(dir.Path("plain.sfs"), true, false, true, -1);
  ASSERT_TRUE(plain.Open(false, false));
  EXPECT_EQ(plain.StubSize(), 0);
  // The test program holds both signatures in its own code, apart.
  TSFSHugeFile self("/proc/self/exe", true, false, true, -1);
  EXPECT_FALSE(self.Open(false, false));
  EXPECT_EQ(self.StubSize(), 0);
  // A header too close to the end is not taken.
  WriteAll(dir.Path("short"), image.substr(0, 287));
  TSFSHugeFile shortFile(dir.Path("short"), true, false, true, -1);
  EXPECT_TRUE(shortFile.Open(false, false));  // a partition header with no data
  EXPECT_EQ(shortFile.StubSize(), 0);
}

TEST(TSFSHugeFile, ExclusiveOpenLocksOthersOut) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  WriteChain(path, Pattern(50));
  TSFSHugeFile owner(path, false, true, false, -1);
  ASSERT_TRUE(owner.Open(false, false));
  TSFSHugeFile other(path, true, false, false, -1);
  // Both objects live in one process, so the lock has to work between two opens and not just
  // between processes. The refused object can be opened later, once the owner has closed.
  EXPECT_FALSE(other.Open(false, false));
  owner.Close();
  EXPECT_TRUE(other.Open(false, false));
}

TEST(GetMaxFileSize, LocalFileSystemsDoNotSplitEarly) {
  // The expected value is one below the largest signed 64-bit number, which in practice means no
  // limit. The temp folder has to be on a file system that is treated this way.
  EXPECT_EQ(GetMaxFileSize(fs::temp_directory_path().string()), 0x7FFFFFFFFFFFFFFELL);
  EXPECT_EQ(GetMaxFileSize("/proc/self"), 0);
}

TEST(TSFSHugeFile, CopyAndRenameChains) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  const std::string content = Pattern(250);
  WriteChain(path, content);
  {
    TSFSHugeFile file(path, false, false, false, -1);
    ASSERT_TRUE(file.Open(false, false));
    // The copy is made from an open file to a full path, while the rename below runs on an object
    // that was not opened and takes a bare name; the parts stay in their folder.
    ASSERT_TRUE(file.CopyFile(dir.Path("copy.sfs")));
  }
  {
    TSFSHugeFile file(path, false, false, false, -1);
    ASSERT_TRUE(file.RenameFile("moved.sfs"));
    EXPECT_FALSE(fs::exists(path));
  }
  for (const char* name : {"copy.sfs", "moved.sfs"}) {
    TSFSHugeFile file(dir.Path(name), true, false, false, -1);
    ASSERT_TRUE(file.Open(false, false)) << name;
    EXPECT_EQ(file.PartCount(), 3);
    EXPECT_EQ(ReadLogical(file, 0, 250), content);
    std::string next;
    ASSERT_TRUE(ReadNextFileName(HeaderOf(dir.Path(name)), next));
    // The names inside the headers must change along with the files. Otherwise the first part of
    // the copy would lead to c.sfs1, which belongs to the source chain.
    EXPECT_EQ(next, std::string(name) + "1");
  }
  TSFSHugeFile gone(dir.Path("moved.sfs"), false, false, false, -1);
  // Deleting also works without Open and follows the chain down to its last part, moved.sfs2.
  EXPECT_TRUE(gone.DeleteFile());
  EXPECT_FALSE(fs::exists(dir.Path("moved.sfs2")));
}

}  // namespace
}  // namespace sfs
