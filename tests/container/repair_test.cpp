// Rebuilding a container, damaged or not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "tests/container/maintenance_fixture.h"

namespace {

using maintenance_test::Get;
using maintenance_test::Open;
using maintenance_test::Put;
using maintenance_test::RandomBytes;
using maintenance_test::ReadAll;
using maintenance_test::TempFolder;
namespace fs = std::filesystem;

// Three pages of one repeated letter: easy to find in an unencrypted file.
const std::string kDamaged(12000, 'B');
// The sizes meet different page layouts: at 4064 data bytes a page, 10000 bytes take three pages,
// 4064 fill one exactly, the short text takes part of one, and the empty file holds no data. The
// names go two folders deep and include non-ASCII letters.
const std::map<std::u16string, std::string> kIntact = {
    {u"\\a.bin", RandomBytes(10000, 31)},
    {u"\\資料\\c.txt", "小さな資料"},
    {u"\\資料\\深い\\d.bin", RandomBytes(4064, 32)},
    {u"\\空.txt", ""},
};

// Makes the container and closes it on return, so the tests can then read or damage its bytes on
// disk. A failed ASSERT here returns from this helper, not from the calling test.
void Fill(const std::u16string& path, const std::u16string& password = u"") {
  auto c = Open(path, sfs::fmCreate, password);
  for (const auto& [name, bytes] : kIntact) ASSERT_TRUE(Put(*c, name, bytes));
  ASSERT_TRUE(Put(*c, u"\\b.bin", kDamaged));
  ASSERT_TRUE(c->CreateDir(u"\\空のフォルダ"));
}

// Leaves b.bin out, because whether it survives depends on the test.
void ExpectIntact(sfs::TSingleFileSystem& c) {
  for (const auto& [name, bytes] : kIntact) EXPECT_EQ(Get(c, name), bytes) << platform::Utf16ToUtf8(name);
  EXPECT_TRUE(c.DirectoryExists(u"\\空のフォルダ"));
}

std::vector<std::string> FolderNames(const TempFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.Root())) names.push_back(entry.path().filename().string());
  return names;
}

TEST(Repair, RecoversEveryUndamagedFile) {
  for (const bool deleteCorrupted : {true, false}) {
    TempFolder folder;
    Fill(folder.Path16("c.sfs"));
    // One byte of the second page of b.bin changes.
    const std::string bytes = ReadAll(folder.Path("c.sfs"));
    // The first page of b.bin holds 4064 equal letters in a row, so a run of 4000 fits inside it.
    // One page (4096 bytes) further on, plus 100, lands within the second page's data.
    const std::size_t at = bytes.find(std::string(4000, 'B'));
    ASSERT_NE(at, std::string::npos);
    storage_test::Patch(folder.Path("c.sfs"), static_cast<std::int64_t>(at + 4096 + 100), "X");

    auto c = Open(folder.Path16("c.sfs"), sfs::fmOpenReadWrite);
    std::string log;
    ASSERT_TRUE(c->Repair(log, deleteCorrupted)) << log;
    // Reported in both modes: a file that is gone is never a silent loss.
    EXPECT_EQ(log, "File \"\\b.bin\" deleted. \r\n") << deleteCorrupted;
    EXPECT_FALSE(c->FileExists(u"\\b.bin"));
    ExpectIntact(*c);
    // Written through the same object, so the repair has to leave it open and usable on the
    // rebuilt container.
    ASSERT_TRUE(Put(*c, u"\\after.txt", "written after the repair"));
    // Closed first, so the next open reads what reached the disk.
    c.reset();

    auto reopened = Open(folder.Path16("c.sfs"), sfs::fmOpenRead);
    ExpectIntact(*reopened);
    EXPECT_EQ(Get(*reopened, u"\\after.txt"), "written after the repair");
    EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"c.sfs"}) << "a backup or rebuilt file stayed";
  }
}

TEST(Repair, EncryptedContainerKeepsItsPasswordAndFiles) {
  TempFolder folder;
  Fill(folder.Path16("c.sfs"), u"コンテナの鍵");
  {
    auto c = Open(folder.Path16("c.sfs"), sfs::fmOpenReadWrite, u"コンテナの鍵");
    std::string log;
    ASSERT_TRUE(c->Repair(log, true)) << log;
    EXPECT_EQ(log, "");
    ExpectIntact(*c);
  }
  // A container without a password opens under any, so this refusal shows that the rebuilt one is
  // still encrypted.
  EXPECT_THROW(Open(folder.Path16("c.sfs"), sfs::fmOpenRead, u"違う鍵"), sfs::Exception);
  auto c = Open(folder.Path16("c.sfs"), sfs::fmOpenRead, u"コンテナの鍵");
  ExpectIntact(*c);
  EXPECT_EQ(Get(*c, u"\\b.bin"), kDamaged);
}

TEST(Repair, RefusedWithoutChangeForReadOnlyOrInMemoryContainers) {
  TempFolder folder;
  Fill(folder.Path16("c.sfs"));
  const std::string before = ReadAll(folder.Path("c.sfs"));
  for (const bool inMemory : {false, true}) {
    // One reason for refusal at a time: read-only on disk, then writable but in memory.
    auto c = Open(folder.Path16("c.sfs"), inMemory ? sfs::fmOpenReadWrite : sfs::fmOpenRead, u"", inMemory);
    std::string log = "old";
    EXPECT_FALSE(c->Repair(log, true)) << inMemory;
    ExpectIntact(*c);
  }
  EXPECT_EQ(ReadAll(folder.Path("c.sfs")), before);
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"c.sfs"});
}

TEST(Repair, CancelKeepsTheFormerContainer) {
  TempFolder folder;
  Fill(folder.Path16("c.sfs"));
  struct stat before {};
  ASSERT_EQ(::stat(folder.Path("c.sfs").c_str(), &before), 0);
  auto c = Open(folder.Path16("c.sfs"), sfs::fmOpenReadWrite);
  // Lets a call at 0 percent pass and cancels at the first progress above it, so the repair has
  // already begun.
  c->OnProgress = [](sfs::TSingleFileSystem&, double percent, bool& cancel) { cancel = percent > 0; };
  std::string log;
  EXPECT_FALSE(c->Repair(log, true));
  EXPECT_EQ(log, "RepairFile cancelled. Original file restored.\r\n");
  ExpectIntact(*c);
  c.reset();
  // The very same file, not a copy put back; its bytes may differ only in the
  // access time of the file the repair had opened, which follows the clock.
  struct stat after {};
  ASSERT_EQ(::stat(folder.Path("c.sfs").c_str(), &after), 0);
  // A copy renamed into place would have another inode number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"c.sfs"});
  auto reopened = Open(folder.Path16("c.sfs"), sfs::fmOpenRead);
  ExpectIntact(*reopened);
  EXPECT_EQ(Get(*reopened, u"\\b.bin"), kDamaged);
}

}  // namespace
