// A container on a disk without room: growth takes real space, so the lack
// shows when the container grows, is reported through OnDiskFull, and loses
// nothing that was written before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "object_fixture.h"

namespace object_test {
namespace {

// While it lives no file of the process may grow beyond `bytes`: a write or
// an allocation there fails as on a full disk (the limit binds root too).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit low = saved_;
    low.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

std::int64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
}

TEST(DiskFull, GrowthTakesRealSpace) {
  TempFolder dir;
  const std::string path = dir.File("c.sfs");
  auto c = Open(platform::Utf8ToUtf16(path), sfs::fmCreate);
  // One small file takes a whole extent; none of it may be a hole.
  ASSERT_TRUE(Put(*c, u"small.txt", "x"));
  EXPECT_GE(AllocatedBytes(path), static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

TEST(DiskFull, NoRoomRaisesOnDiskFullAndKeepsWhatWasWritten) {
  TempFolder dir;
  const std::string path = dir.File("c.sfs");
  const std::string kept = RandomBytes(20000, 1);
  {
    auto c = Open(platform::Utf8ToUtf16(path), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"keep.txt", kept));
    int raised = 0;
    c->OnDiskFull = [&](sfs::TSingleFileSystem&) { ++raised; };
    const std::string big = RandomBytes(1 << 20, 2);
    const std::int32_t h = c->FileOpen(u"big.bin", sfs::fmCreate, u"", u"", u"");
    ASSERT_GE(h, 0);
    std::int64_t wrote = 0;
    {
      const FileSizeLimit limit(std::filesystem::file_size(path) + 64 * 1024);
      wrote = c->FileWrite(h, big.data(), static_cast<std::int64_t>(big.size()));
    }
    EXPECT_LT(wrote, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(c->FLastError, sfs::errNoFreePages);
    c->FileClose(h);
    // With room again the container goes on.
    ASSERT_TRUE(Put(*c, u"after.txt", RandomBytes(200000, 3)));
  }
  auto c = Open(platform::Utf8ToUtf16(path), sfs::fmOpenRead);
  EXPECT_EQ(Get(*c, u"keep.txt"), kept);
  EXPECT_EQ(Get(*c, u"after.txt"), RandomBytes(200000, 3));
  EXPECT_TRUE(c->FileExists(u"big.bin"));
}

}  // namespace
}  // namespace object_test
