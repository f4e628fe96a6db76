// A container on a disk without room: growth takes real space, so the lack
// shows when the container grows, is reported through OnDiskFull, and loses
// nothing that was written before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fault_file_system.h"
#include "object_fixture.h"

namespace object_test {
namespace {

std::int64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
}

TEST(DiskFull, GrowthTakesRealSpace) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  auto c = Open(platform::Utf8ToUtf16(path), sfs::fmCreate);
  // One small file takes a whole extent; none of it may be a hole.
  ASSERT_TRUE(Put(*c, u"small.txt", "x"));
  EXPECT_GE(AllocatedBytes(path), static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

TEST(DiskFull, NoRoomRaisesOnDiskFullAndKeepsWhatWasWritten) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  const std::string kept = RandomBytes(20000, 1);
  {
    FaultFileSystem disk;
    auto c = std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(path), sfs::fmCreate, false, u"", u"", u"",
                                                      sfs::sfsNone, 4096, 8, -1, disk);
    ASSERT_TRUE(Put(*c, u"keep.txt", kept));
    int raised = 0;
    c->OnDiskFull = [&](sfs::TSingleFileSystem&) { ++raised; };
    const std::string big = RandomBytes(1 << 20, 2);
    const std::int32_t h = c->FileOpen(u"big.bin", sfs::fmCreate, u"", u"", u"");
    ASSERT_GE(h, 0);
    std::int64_t wrote = 0;
    disk.fullAt = static_cast<std::int64_t>(std::filesystem::file_size(path)) + 64 * 1024;
    wrote = c->FileWrite(h, big.data(), static_cast<std::int64_t>(big.size()));
    disk.fullAt = -1;
    EXPECT_LT(wrote, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(c->LastStatus().Code(), sfs::errNoFreePages);
    c->FileClose(h);
    // With room again the container goes on.
    ASSERT_TRUE(Put(*c, u"after.txt", RandomBytes(200000, 3)));
  }
  auto c = Open(platform::Utf8ToUtf16(path), sfs::fmOpenRead);
  EXPECT_EQ(Get(*c, u"keep.txt"), kept);
  EXPECT_EQ(Get(*c, u"after.txt"), RandomBytes(200000, 3));
  EXPECT_TRUE(c->FileExists(u"big.bin"));
}

// Another program filled the disk: deleting a file needs no new byte on it,
// and the pages it frees take the next file.
TEST(DiskFull, ADeleteOnAFullDiskFreesPagesForTheNext) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  const std::string kept = RandomBytes(150000, 4);
  const std::string freed = RandomBytes(300000, 5);
  {
    FaultFileSystem disk;
    auto c = std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(path), sfs::fmCreate, false, u"", u"", u"",
                                                      sfs::sfsNone, 4096, 8, -1, disk);
    ASSERT_TRUE(Put(*c, u"keep.txt", kept));
    ASSERT_TRUE(Put(*c, u"old.bin", freed));
    disk.freeBytes = 0;
    EXPECT_FALSE(Put(*c, u"refused.bin", freed));
    ASSERT_TRUE(c->DeleteFile(u"old.bin")) << c->LastStatus().Code();
    EXPECT_TRUE(Put(*c, u"new.bin", freed));
  }
  auto c = Open(platform::Utf8ToUtf16(path), sfs::fmOpenRead);
  EXPECT_TRUE(Get(*c, u"keep.txt") == kept);
  EXPECT_TRUE(Get(*c, u"new.bin") == freed);
  EXPECT_FALSE(c->FileExists(u"old.bin"));
}

}  // namespace
}  // namespace object_test
