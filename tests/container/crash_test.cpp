// A crash at any call of a workload that changes the disk: every such call
// from the Nth on is refused (as if the process died there), then the
// container is opened again. It must
// open, hold every change that finished before the crash, and hold the change
// under way either whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "container/storage/journal.h"
#include "fault_file_system.h"
#include "workload.h"

namespace object_test {
namespace {

namespace fs = std::filesystem;

struct Layout {
  const char* name;
  std::int64_t partFileSize;
  const char16_t* password;
};

class CrashTest : public ::testing::TestWithParam<Layout> {
 protected:
  std::unique_ptr<sfs::TSingleFileSystem> OpenContainer(const std::string& path, std::uint16_t mode,
                                                        sfs::TFileSystem& files = sfs::PosixFileSystem()) const {
    return std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(path), mode, false, GetParam().password,
                                                    u"", u"", sfs::sfsNone, 4096, 8, GetParam().partFileSize, files);
  }

  // Every file of the folder, by name, so that a container of parts is
  // copied whole.
  static void CopyFolder(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) fs::copy_file(entry.path(), to / entry.path().filename());
  }

  // The checks need no syncs.
  mutable FaultFileSystem check_;

  CrashTest() { check_.skipSyncs = true; }

  State Actual(const std::string& path) const {
    auto c = OpenContainer(path, sfs::fmOpenReadWrite, check_);
    return Listing(*c);
  }

  // Runs the workload with the calls from the crashAt-th on refused; the
  // states the container may show afterwards.
  std::vector<State> RunUntilCrash(const std::string& path, long crashAt, long& writes) const {
    FaultFileSystem files;
    files.skipSyncs = true;
    if (crashAt > 0) files.Arm(FaultFileSystem::Fault::KillFrom, crashAt);
    State before = BaseState();
    std::vector<State> possible;
    {
      auto c = OpenContainer(path, sfs::fmOpenReadWrite, files);
      for (const Step& step : Workload()) {
        State next = before;
        step.expect(next);
        try {
          step.run(*c);
        } catch (const std::exception&) {
          // A refused write may surface as an exception; the crash is what counts.
        }
        if (files.Killed()) {
          possible.push_back(next);
          if (step.partial) step.partial(possible.emplace_back(before));
          break;
        }
        before = next;
      }
    }
    writes = files.Calls();
    possible.push_back(before);
    return possible;
  }
};

TEST_P(CrashTest, EveryCrashPointLeavesTheFinishedChanges) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  fs::create_directories(base);
  const std::string basePath = (base / "c.sfs").string();
  {
    auto c = OpenContainer(basePath, sfs::fmCreate);
    for (const auto& [name, bytes] : BaseState()) ASSERT_TRUE(Put(*c, name, bytes));
  }
  const std::string path = (work / "c.sfs").string();
  CopyFolder(base, work);
  long total = 0;
  const State finished = RunUntilCrash(path, 0, total).back();
  ASSERT_EQ(Describe(finished), Describe(Actual(path)));
  ASSERT_GT(total, 50);

  for (long crashAt = 1; crashAt <= total; ++crashAt) {
    CopyFolder(base, work);
    long writes = 0;
    const std::vector<State> possible = RunUntilCrash(path, crashAt, writes);
    SCOPED_TRACE("crash at call " + std::to_string(crashAt) + " of " + std::to_string(total));
    State actual;
    ASSERT_NO_THROW(actual = Actual(path));
    EXPECT_FALSE(fs::exists(sfs::JournalPath(path)));
    std::string expected;
    for (const State& state : possible) expected += "\n  " + Describe(state);
    EXPECT_NE(std::find(possible.begin(), possible.end(), actual), possible.end())
        << "found\n  " << Describe(actual) << "\nexpected one of" << expected;
    // Still usable: a new file goes in and stays.
    {
      auto c = OpenContainer(path, sfs::fmOpenReadWrite, check_);
      ASSERT_TRUE(Put(*c, u"late.txt", RandomBytes(5000, 7)));
    }
    auto c = OpenContainer(path, sfs::fmOpenRead, check_);
    EXPECT_EQ(Get(*c, u"late.txt"), RandomBytes(5000, 7));
  }
}

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

INSTANTIATE_TEST_SUITE_P(Layouts, CrashTest,
                         ::testing::Values(Layout{"OnePart", -1, u""}, Layout{"EncryptedParts", 40 * 1024, u"secret"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace object_test
