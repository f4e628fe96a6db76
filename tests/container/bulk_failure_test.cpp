// A bulk operation that fails answers as it always did (a count, false, a
// null handle or an exception) and leaves its cause in the last status.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/container/fault_file_system.h"
#include "tests/container/maintenance_fixture.h"

namespace {

using maintenance_test::Put;
using maintenance_test::RandomBytes;
using maintenance_test::TempFolder;
using maintenance_test::TemporaryFolderIn;
using maintenance_test::WriteAll;
using object_test::FaultFileSystem;
namespace fs = std::filesystem;

// A container holding a file that is no program, one with a password of
// its own and one of many pages, and a disk folder of a small file and a
// large one to import.
class Scene {
 public:
  Scene() {
    fs::create_directories(folder.Root() / "src");
    WriteAll(folder.Path("src/a.txt"), "small");
    WriteAll(folder.Path("src/b.bin"), RandomBytes(1 << 20, 2));
    fs::create_directories(folder.Root() / "tmp");
    auto c = maintenance_test::Open(Path16(), sfs::fmCreate);
    EXPECT_TRUE(Put(*c, u"\\bin\\data.bin", RandomBytes(100, 3)));
    EXPECT_TRUE(Put(*c, u"\\own.txt", "own", u"個別の鍵"));
    EXPECT_TRUE(Put(*c, u"\\big.bin", RandomBytes(200000, 4)));
  }

  // The container opened through the disk below; the last one opened is c.
  sfs::TSingleFileSystem& Open(std::uint16_t mode, bool inMemory = false) {
    c = std::make_unique<sfs::TSingleFileSystem>(Path16(), mode, inMemory, u"", u"", u"", sfs::sfsNone, 4096, 8, -1,
                                                 disk);
    return *c;
  }
  std::u16string Path16() const { return folder.Path16("c.sfs"); }
  // No file grows beyond its present size and this many bytes more.
  void FillDiskAfter(std::int64_t bytes) {
    disk.fullAt = static_cast<std::int64_t>(fs::file_size(folder.Path("c.sfs"))) + bytes;
  }

  TempFolder folder;
  const TemporaryFolderIn privateCopiesHere{folder.Path("tmp")};
  FaultFileSystem disk;
  std::unique_ptr<sfs::TSingleFileSystem> c;
};

// What a call answered that threw.
constexpr std::int64_t kThrew = -1;

struct BulkFailure {
  const char* name;
  // The call's answer: a count, a bool, a handle as 1 or 0.
  std::function<std::int64_t(Scene& s)> call;
  std::int64_t answer;
  std::int32_t code;
  int error;
};

void PrintTo(const BulkFailure& failure, std::ostream* out) { *out << failure.name; }

std::int64_t RepairOf(sfs::TSingleFileSystem& c) {
  std::string log;
  return c.Repair(log, true);
}

const BulkFailure kFailures[] = {
    {"ImportWhoseSecondFileFindsTheDiskFull",
     [](Scene& s) {
       auto& c = s.Open(sfs::fmOpenReadWrite);
       s.FillDiskAfter(64 * 1024);
       return c.ImportFiles(s.folder.Path16("src/*.*"), u"\\in", sfs::faAnyFile, false, sfs::omAlways, false);
     },
     0, sfs::errNoFreePages, ENOSPC},
    {"ImportIntoAContainerOpenedForReading",
     [](Scene& s) {
       return s.Open(sfs::fmOpenRead).ImportFiles(s.folder.Path16("src/*.*"), u"", sfs::faAnyFile, false,
                                                  sfs::omAlways, false);
     },
     1, sfs::errContainerReadOnly, 0},
    {"ImportOfAFolderThatIsNotThere",
     [](Scene& s) {
       return s.Open(sfs::fmOpenReadWrite).ImportFolder(s.folder.Path16("missing"), u"", true, sfs::omAlways, false);
     },
     0, sfs::errFileSystem, ENOENT},
    {"ExportOverAFolderOfTheSameName",
     [](Scene& s) {
       fs::create_directories(s.folder.Root() / "dst/big.bin/inside");
       return s.Open(sfs::fmOpenRead).ExportFiles(u"\\big.bin", s.folder.Path16("dst"), sfs::faAnyFile, false,
                                                 sfs::omAlways);
     },
     kThrew, sfs::errFileSystem, EISDIR},
    {"RunApplicationOfAMissingFile",
     [](Scene& s) { return s.Open(sfs::fmOpenRead).RunApplication(u"\\bin\\missing", u"", u"", 1); },
     0, sfs::dirNotFound, 0},
    {"RunApplicationOfDataThatIsNoProgram",
     [](Scene& s) { return s.Open(sfs::fmOpenRead).RunApplication(u"\\bin\\data.bin", u"", u"", 1); },
     0, sfs::errFileSystem, ENOEXEC},
    {"LoadLibraryOfDataThatIsNoLibrary",
     [](Scene& s) { return std::int64_t{s.Open(sfs::fmOpenRead).LoadLibrary(u"\\bin\\data.bin") != nullptr}; },
     0, sfs::errFileSystem, 0},
    {"ChangeEncryptionOfAContainerOpenedForReading",
     [](Scene& s) { return s.Open(sfs::fmOpenRead).ChangeEncryption(u"鍵", u"", u""); },
     0, sfs::errContainerReadOnly, 0},
    {"ChangeEncryptionInMemory",
     [](Scene& s) { return s.Open(sfs::fmOpenReadWrite, true).ChangeEncryption(u"鍵", u"", u""); },
     0, sfs::errMisuse, 0},
    {"ChangeEncryptionThatWouldLoseTheKeyOfAFilesOwnPassword",
     [](Scene& s) { return s.Open(sfs::fmOpenReadWrite).ChangeEncryption(u"鍵", u"", u""); },
     0, sfs::errArgumentOutOfRange, 0},
    {"ChangeFilesEncryptionOfAMaskThatMatchesNothing",
     [](Scene& s) { return s.Open(sfs::fmOpenReadWrite).ChangeFilesEncryption(u"\\*.none", u"", u"鍵", u"", u""); },
     0, sfs::dirNotFound, 0},
    {"RepairOfAContainerOpenedForReading", [](Scene& s) { return RepairOf(s.Open(sfs::fmOpenRead)); }, 0,
     sfs::errContainerReadOnly, 0},
    {"RepairInMemory", [](Scene& s) { return RepairOf(s.Open(sfs::fmOpenReadWrite, true)); }, 0, sfs::errMisuse, 0},
    {"RepairCancelledByOnProgress",
     [](Scene& s) {
       auto& c = s.Open(sfs::fmOpenReadWrite);
       c.OnProgress = [](sfs::TSingleFileSystem&, double percent, bool& cancel) { cancel = percent > 0; };
       return RepairOf(c);
     },
     0, sfs::errCancelled, 0},
    {"RepairWhoseRebuiltFileFindsTheDiskFull",
     [](Scene& s) {
       auto& c = s.Open(sfs::fmOpenReadWrite);
       // Room for the new container's start, not for its pages.
       s.disk.fullAt = 100000;
       return RepairOf(c);
     },
     0, sfs::errNoFreePages, ENOSPC},
    {"RepairWhoseRebuiltFileCannotTakeTheName",
     [](Scene& s) {
       auto& c = s.Open(sfs::fmOpenReadWrite);
       s.disk.failRename = [&s](const std::string& to) { return to == s.folder.Path("c.sfs"); };
       return RepairOf(c);
     },
     0, sfs::errRepairNotRenamed, 0},
};

class BulkFailureCause : public testing::TestWithParam<BulkFailure> {};

TEST_P(BulkFailureCause, AnswersAsBeforeAndKeepsTheCause) {
  Scene s;
  std::int64_t answer = kThrew;
  try {
    answer = GetParam().call(s);
  } catch (const sfs::EStatus&) {
    // Thrown or returned, the last status holds the cause.
  }
  s.disk.fullAt = -1;
  s.disk.failRename = nullptr;
  ASSERT_NE(s.c, nullptr);
  const sfs::TStatus& status = s.c->LastStatus();
  EXPECT_EQ(answer, GetParam().answer) << status.Text();
  EXPECT_EQ(status.Code(), GetParam().code) << status.Text();
  EXPECT_EQ(status.Errno(), GetParam().error) << status.Text();
}

INSTANTIATE_TEST_SUITE_P(Operations, BulkFailureCause, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<BulkFailure>& info) { return std::string(info.param.name); });

}  // namespace
