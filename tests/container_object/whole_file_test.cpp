// Whole-file operations under a kill at every call that changes the disk:
// the file they write is the old one or the new one, never a mix.
#include <gtest/gtest.h>

#include <filesystem>

#include "fault_file_system.h"
#include "workload.h"

namespace object_test {
namespace {

namespace fs = std::filesystem;

TEST(WholeFile, SaveToFileOntoItsOwnNameIsRefused) {
  TempFolder dir;
  const std::u16string path = platform::Utf8ToUtf16(dir.File("c.sfs"));
  auto c = Open(path, sfs::fmCreate);
  ASSERT_TRUE(Put(*c, u"a.txt", RandomBytes(5000, 1)));
  EXPECT_EQ(Message([&] { c->SaveToFile(path); }),
            "TSingleFileSystem.SaveToFile - can not save the container over itself: " + dir.File("c.sfs"));
  EXPECT_EQ(Get(*c, u"a.txt"), RandomBytes(5000, 1));
  c.reset();
  EXPECT_EQ(Get(*Open(path, sfs::fmOpenRead), u"a.txt"), RandomBytes(5000, 1));
}

// The copy is saved while the container holds a.txt alone, and b.txt is added afterwards. The
// older and newer states therefore differ, and a mix would match neither.
TEST(WholeFile, SaveToFileKilledAtAnyCallLeavesTheOldCopyOrTheNew) {
  TempFolder dir;
  const std::string copy = dir.File("copy.sfs");
  const std::u16string path = platform::Utf8ToUtf16(dir.File("c.sfs"));
  {
    auto c = Open(path, sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"a.txt", RandomBytes(5000, 1)));
    c->SaveToFile(platform::Utf8ToUtf16(copy));
    ASSERT_TRUE(Put(*c, u"b.txt", RandomBytes(30000, 2)));
  }
  const State older{{u"a.txt", RandomBytes(5000, 1)}};
  const State newer{{u"a.txt", RandomBytes(5000, 1)}, {u"b.txt", RandomBytes(30000, 2)}};
  const std::string olderCopy = ReadAll(copy);
  long calls = 0;
  // calls stays 0 while the kills still land, so the loop goes on until a run ends unkilled. If a
  // save makes 6 calls, runs 1 to 6 are killed, run 7 sets calls to 6, and 8 <= 7 ends the loop.
  for (long killAt = 1; calls == 0 || killAt <= calls + 1; ++killAt) {
    SCOPED_TRACE("kill at call " + std::to_string(killAt));
    // Put back before the save, or a copy renewed by an earlier round would hide a failure in this
    // one.
    WriteAll(copy, olderCopy);
    FaultFileSystem files;
    files.skipSyncs = true;
    {
      auto c = std::make_unique<sfs::TSingleFileSystem>(path, sfs::fmOpenReadWrite, false, u"", u"", u"", sfs::sfsNone,
                                                        4096, 8, -1, files);
      // Opening the container has already used some calls, so the kill point is counted from here.
      files.Arm(FaultFileSystem::Fault::KillFrom, files.Calls() + killAt);
      const long before = files.Calls();
      try {
        c->SaveToFile(platform::Utf8ToUtf16(copy));
      } catch (const std::exception&) {
      }
      if (!files.Killed()) calls = files.Calls() - before;
    }
    auto c = Open(platform::Utf8ToUtf16(copy), sfs::fmOpenRead);
    const State found = Listing(*c);
    EXPECT_TRUE(found == older || found == newer) << Describe(found);
  }
  // Without this the test could pass on a save that hardly touched the disk.
  EXPECT_GT(calls, 2);
}

}  // namespace
}  // namespace object_test
