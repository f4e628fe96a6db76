// A call is reported done only when its change is durable: the disk refuses
// one call (an error) at every point of a call whose end was once not
// looked at, and whatever the call reports done must be in what a power cut
// right after it leaves (the synced state), while a call reported failed
// leaves the container as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "container/crypto/password_header.h"
#include "container/maintenance.h"
#include "fault_file_system.h"
#include "object_fixture.h"

namespace object_test {
namespace {

namespace fs = std::filesystem;

std::u16string Wide(const fs::path& path) { return platform::Utf8ToUtf16(path.string()); }

std::unique_ptr<sfs::TSingleFileSystem> OpenWith(const fs::path& path, std::uint16_t mode, sfs::TFileSystem& files) {
  return std::make_unique<sfs::TSingleFileSystem>(Wide(path), mode, false, u"", u"", u"", sfs::sfsNone, 4096, 8, -1,
                                                  files);
}

struct Case {
  const char* name;
  // Runs the call on an open container (null when the call makes the
  // container); true when it reported done.
  std::function<bool(std::unique_ptr<sfs::TSingleFileSystem>& c, const fs::path& path, sfs::TFileSystem& files)> run;
  // Whether the call's change is in the container at path.
  std::function<bool(const fs::path& path)> holds;
  bool makesTheContainer = false;
  // A failed call leaves nothing of its change (a copy made beside the
  // container leaves no copy either).
  bool undoneOnFailure = true;
};

bool Opens(const fs::path& path) {
  try {
    OpenWith(path, sfs::fmOpenRead, sfs::PosixFileSystem());
    return true;
  } catch (const sfs::Exception&) {
    return false;
  }
}

std::vector<Case> Cases() {
  return {
      {"CreatingTheContainer",
       [](auto& c, const fs::path& path, sfs::TFileSystem& files) {
         try {
           c = OpenWith(path, sfs::fmCreate, files);
           return true;
         } catch (const sfs::Exception&) {
           return false;
         }
       },
       Opens, true},
      {"SettingAFilesPasswordHeader",
       [](auto& c, const fs::path&, sfs::TFileSystem&) {
         sfs::TPasswordHeader header{};
         header.PassCRC = 77;
         c->SetPasswordHeader(u"a.txt", header);
         return c->LastStatus().Code() == 0;
       },
       [](const fs::path& path) {
         auto c = OpenWith(path, sfs::fmOpenRead, sfs::PosixFileSystem());
         sfs::TPasswordHeader header{};
         return c->GetPasswordHeader(u"a.txt", header) && header.PassCRC == 77;
       }},
      {"CopyingAFile",
       [](auto& c, const fs::path&, sfs::TFileSystem&) { return c->CopyFile(u"a.txt", u"copy.txt", u""); },
       [](const fs::path& path) {
         auto c = OpenWith(path, sfs::fmOpenRead, sfs::PosixFileSystem());
         return c->FileExists(u"copy.txt") && Get(*c, u"copy.txt") == "abc";
       }},
      {"CopyingTheContainerFile",
       [](auto&, const fs::path& path, sfs::TFileSystem& files) {
         return sfs::CopySFS(Wide(path), Wide(path.parent_path() / "copy.sfs"), files);
       },
       [](const fs::path& path) {
         const fs::path copy = path.parent_path() / "copy.sfs";
         return fs::exists(copy) && Opens(copy) &&
                Get(*OpenWith(copy, sfs::fmOpenRead, sfs::PosixFileSystem()), u"a.txt") == "abc";
       }},
      {"DeletingAnEmptyFolder",
       [](auto& c, const fs::path&, sfs::TFileSystem&) {
         c->DeleteFolder(u"empty");
         return c->LastStatus().Code() == 0 && !c->DirectoryExists(u"empty");
       },
       [](const fs::path& path) {
         return !OpenWith(path, sfs::fmOpenRead, sfs::PosixFileSystem())->DirectoryExists(u"empty");
       }},
  };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RefusedEndTest : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedEndTest, ACallIsReportedDoneOnlyWhenItsChangeIsDurable) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  const fs::path cut = dir.Root() / "cut";
  fs::create_directories(base);
  if (!GetParam().makesTheContainer) {
    auto c = Open(Wide(base / "c.sfs"), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"a.txt", "abc"));
    ASSERT_TRUE(c->CreateDir(u"empty"));
  }
  int refused = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("error at call " + std::to_string(n));
    fs::remove_all(work);
    fs::copy(base, work);
    FaultFileSystem files;
    std::unique_ptr<sfs::TSingleFileSystem> c;
    if (!GetParam().makesTheContainer) c = OpenWith(work / "c.sfs", sfs::fmOpenReadWrite, files);
    files.StartLog(work);
    const long start = files.Calls();
    files.Arm(FaultFileSystem::Fault::ErrorAt, start + n);
    bool done = false;
    try {
      done = GetParam().run(c, work / "c.sfs", files);
    } catch (const sfs::Exception&) {
      // A failure reported by a throw.
    }
    const std::size_t logged = files.LogSize();
    if (files.Calls() < start + n) {
      EXPECT_TRUE(done);
      break;  // the call made fewer calls: the error never came
    }
    files.Disarm();
    files.PowerCut(logged, [](std::size_t) { return false; }, cut);
    c.reset();
    if (done) {
      EXPECT_TRUE(GetParam().holds(cut / "c.sfs")) << "reported done, lost by a power cut";
    } else {
      ++refused;
      if (!GetParam().makesTheContainer && GetParam().undoneOnFailure) {
        EXPECT_FALSE(GetParam().holds(work / "c.sfs")) << "failed, yet it stands";
      }
    }
  }
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, RefusedEndTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The clear of the journal's header is the change's end: refused by the
// disk, the call fails and the container stays as it was, for this process
// and for the next open.
struct ClearCase {
  const char* name;
  std::size_t bytes;  // few pages are sealed, many are not
};

void PrintTo(const ClearCase& c, std::ostream* out) { *out << c.name; }

class RefusedClearTest : public ::testing::TestWithParam<ClearCase> {};

TEST_P(RefusedClearTest, ACallWhoseJournalCanNotBeClearedFailsAndChangesNothing) {
  TempFolder dir;
  const fs::path path = dir.Root() / "c.sfs";
  {
    auto c = Open(Wide(path), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"a.txt", "abc"));
  }
  FaultFileSystem files;
  int refused = 0;
  files.failWrite = [&](const std::string& file, std::int64_t offset, const std::string& bytes) {
    const bool clear = file.ends_with("-journal") && offset == 0 && bytes.find_first_not_of('\0') == std::string::npos;
    if (!clear || refused > 0) return false;
    ++refused;
    return true;
  };
  auto c = OpenWith(path, sfs::fmOpenReadWrite, files);
  bool put = true;
  const std::string content = RandomBytes(GetParam().bytes, 5);
  try {
    put = Put(*c, u"new.bin", content);
  } catch (const sfs::Exception&) {
    put = false;
  }
  ASSERT_EQ(refused, 1);
  EXPECT_FALSE(put);
  EXPECT_FALSE(c->FileExists(u"new.bin"));
  {
    auto reader = OpenWith(path, sfs::fmOpenRead, sfs::PosixFileSystem());
    EXPECT_FALSE(reader->FileExists(u"new.bin"));
    EXPECT_EQ(Get(*reader, u"a.txt"), "abc");
  }
  ASSERT_TRUE(Put(*c, u"new.bin", content));
  c.reset();
  auto reader = OpenWith(path, sfs::fmOpenRead, sfs::PosixFileSystem());
  EXPECT_EQ(Get(*reader, u"new.bin"), content);
}

INSTANTIATE_TEST_SUITE_P(Changes, RefusedClearTest,
                         ::testing::Values(ClearCase{"OfFewPages", 3000}, ClearCase{"OfManyPages", 2 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace object_test
