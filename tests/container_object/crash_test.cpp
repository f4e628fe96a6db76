// A crash at any write of a workload: every write from the Nth on is refused
// (as if the process died there), then the container is opened again. It must
// open, hold every change that finished before the crash, and hold the change
// under way either whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "container/storage/part_file.h"
#include "container/storage/journal.h"
#include "object_fixture.h"

namespace object_test {
namespace {

namespace fs = std::filesystem;
using State = std::map<std::u16string, std::string>;

struct Step {
  std::string name;
  std::function<void(sfs::TSingleFileSystem&)> run;
  std::function<void(State&)> expect;
  // What a step of more than one call shows between them, if anything.
  std::function<void(State&)> partial;
};

// Names, sizes and a hash of the content: readable in a failure message.
std::string Describe(const State& state) {
  std::string out;
  for (const auto& [name, bytes] : state)
    out += platform::Utf16ToUtf8(name) + ":" + std::to_string(bytes.size()) + ":" +
           std::to_string(std::hash<std::string>{}(bytes) % 100000) + " ";
  return out;
}

Step PutStep(const std::u16string& name, std::size_t size, unsigned seed) {
  const std::string bytes = RandomBytes(size, seed);
  return {"put " + platform::Utf16ToUtf8(name), [=](sfs::TSingleFileSystem& c) { Put(c, name, bytes); },
          [=](State& s) { s[name] = bytes; }, [=](State& s) { s[name].clear(); }};
}

std::vector<Step> Workload() {
  std::vector<Step> steps;
  steps.push_back(PutStep(u"a.txt", 9000, 1));
  steps.push_back(PutStep(u"b.txt", 1500, 2));
  steps.push_back({"rename c.txt", [](sfs::TSingleFileSystem& c) { c.RenameFile(u"c.txt", u"c2.txt"); },
                   [](State& s) { s[u"c2.txt"] = s[u"c.txt"], s.erase(u"c.txt"); }, nullptr});
  steps.push_back({"delete d.txt", [](sfs::TSingleFileSystem& c) { c.DeleteFile(u"d.txt"); },
                   [](State& s) { s.erase(u"d.txt"); }, nullptr});
  steps.push_back(PutStep(u"e.bin", 20000, 3));
  steps.push_back(PutStep(u"b.txt", 14000, 4));
  steps.push_back({"delete a.txt", [](sfs::TSingleFileSystem& c) { c.DeleteFile(u"a.txt"); },
                   [](State& s) { s.erase(u"a.txt"); }, nullptr});
  // Enough names to take new directory pages.
  for (unsigned k = 0; k < 5; ++k) steps.push_back(PutStep(u"n" + platform::Utf8ToUtf16(std::to_string(k)), 300, 10 + k));
  steps.push_back({"rewrite in place", [](sfs::TSingleFileSystem& c) {
                     const std::int32_t h = c.FileOpen(u"keep.txt", sfs::fmOpenReadWrite, u"", u"", u"");
                     const std::string bytes = RandomBytes(5000, 99);
                     c.FileSeek(h, 3000, 0);
                     c.FileWrite(h, bytes.data(), static_cast<std::int64_t>(bytes.size()));
                     c.FileClose(h);
                   },
                   [](State& s) { s[u"keep.txt"] = s[u"keep.txt"].substr(0, 3000) + RandomBytes(5000, 99); },
                   nullptr});
  // The last pages of the file go free: the container becomes shorter.
  steps.push_back(PutStep(u"z.bin", 30000, 5));
  steps.push_back({"delete z.bin", [](sfs::TSingleFileSystem& c) { c.DeleteFile(u"z.bin"); },
                   [](State& s) { s.erase(u"z.bin"); }, nullptr});
  return steps;
}

State BaseState() {
  return {{u"b.txt", RandomBytes(7000, 20)},
          {u"c.txt", RandomBytes(100, 21)},
          {u"d.txt", RandomBytes(12000, 22)},
          {u"keep.txt", RandomBytes(6000, 23)}};
}

std::vector<std::u16string> AllNames() {
  std::vector<std::u16string> names = {u"a.txt", u"b.txt", u"c.txt", u"c2.txt", u"d.txt", u"e.bin", u"keep.txt", u"z.bin"};
  for (unsigned k = 0; k < 5; ++k) names.push_back(u"n" + platform::Utf8ToUtf16(std::to_string(k)));
  return names;
}

struct Layout {
  const char* name;
  std::int64_t partFileSize;
  const char16_t* password;
};

class CrashTest : public ::testing::TestWithParam<Layout> {
 protected:
  std::unique_ptr<sfs::TSingleFileSystem> OpenContainer(const std::string& path, std::uint16_t mode) const {
    return std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(path), mode, false, GetParam().password,
                                                    u"", u"", sfs::sfsNone, 4096, 8, GetParam().partFileSize);
  }

  // Every file of the folder, by name, so that a container of parts is
  // copied whole.
  static void CopyFolder(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) fs::copy_file(entry.path(), to / entry.path().filename());
  }

  State Actual(const std::string& path) const {
    State actual;
    auto c = OpenContainer(path, sfs::fmOpenReadWrite);
    for (const auto& name : AllNames())
      if (c->FileExists(name)) actual[name] = Get(*c, name);
    return actual;
  }

  // Runs the workload with the writes from the crashAt-th on refused; the
  // states the container may show afterwards.
  std::vector<State> RunUntilCrash(const std::string& path, long crashAt, long& writes) const {
    writes = 0;
    bool crashed = false;
    sfs::SetWriteGate([&] {
      ++writes;
      crashed = crashed || (crashAt > 0 && writes >= crashAt);
      return !crashed;
    });
    State before = BaseState();
    std::vector<State> possible;
    {
      auto c = OpenContainer(path, sfs::fmOpenReadWrite);
      for (const Step& step : Workload()) {
        State next = before;
        step.expect(next);
        try {
          step.run(*c);
        } catch (const std::exception&) {
          // A refused write may surface as an exception; the crash is what counts.
        }
        if (crashed) {
          possible.push_back(next);
          if (step.partial) step.partial(possible.emplace_back(before));
          break;
        }
        before = next;
      }
    }
    sfs::SetWriteGate(nullptr);
    possible.push_back(before);
    return possible;
  }
};

TEST_P(CrashTest, EveryCrashPointLeavesTheFinishedChanges) {
  TempFolder dir;
  const fs::path base = dir.Path() / "base";
  const fs::path work = dir.Path() / "work";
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
    SCOPED_TRACE("crash at write " + std::to_string(crashAt) + " of " + std::to_string(total));
    State actual;
    ASSERT_NO_THROW(actual = Actual(path));
    EXPECT_FALSE(fs::exists(sfs::JournalPath(path)));
    std::string expected;
    for (const State& state : possible) expected += "\n  " + Describe(state);
    EXPECT_NE(std::find(possible.begin(), possible.end(), actual), possible.end())
        << "found\n  " << Describe(actual) << "\nexpected one of" << expected;
    // Still usable: a new file goes in and stays.
    {
      auto c = OpenContainer(path, sfs::fmOpenReadWrite);
      ASSERT_TRUE(Put(*c, u"late.txt", RandomBytes(5000, 7)));
    }
    auto c = OpenContainer(path, sfs::fmOpenRead);
    EXPECT_EQ(Get(*c, u"late.txt"), RandomBytes(5000, 7));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrashTest,
                         ::testing::Values(Layout{"OnePart", -1, u""}, Layout{"EncryptedParts", 40 * 1024, u"secret"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace object_test
