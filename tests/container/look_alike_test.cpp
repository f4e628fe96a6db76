// Files beside a container whose names look like the library's own: the
// user's, never renamed, cut or removed by any operation; and what the
// library leaves itself (a killed copy or swap) goes at the next open.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

#include "container/maintenance.h"
#include "container/storage/swap.h"
#include "platform/text.h"
#include "tests/container/fault_file_system.h"
#include "tests/container/maintenance_fixture.h"

namespace {

using maintenance_test::Get;
using maintenance_test::Open;
using maintenance_test::Put;
using maintenance_test::RandomBytes;
using maintenance_test::ReadAll;
using maintenance_test::TempFolder;
using maintenance_test::WriteAll;
namespace fs = std::filesystem;

// At 4096-byte pages this takes at least 18 pages, and at 32768 bytes a part it can't fit in two
// parts (65536 bytes), so a split container that holds it is a chain of several files.
const std::string kLarge = RandomBytes(70000, 3);

// A container of five files; parts of 32 KiB when split.
void MakeContainer(const std::u16string& name, bool split = false) {
  // A part size of -1 keeps the container in one file. The object closes when the function
  // returns, so callers find the finished files on disk.
  sfs::TSingleFileSystem c(name, sfs::fmCreate, false, u"", u"", u"", sfs::sfsNone, 4096, 8, split ? 32768 : -1);
  // The seed is the index, so f0 to f3 differ in content. A failed ASSERT leaves this helper, not
  // the test that called it.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Put(c, u"f" + std::u16string(1, u'0' + i), RandomBytes(3000, i)));
  ASSERT_TRUE(Put(c, u"\\big\\large.bin", kLarge));
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> Snapshot(const TempFolder& folder) {
  // Keys are paths relative to the root, such as out/x, so two snapshots of one folder can be
  // compared name by name. Folders themselves are skipped.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder.Root()))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder.Root()).string()] = ReadAll(entry.path());
  return files;
}

// One case of LookAlikeTest. The test makes userFile first, then calls setup, takes a snapshot,
// calls run, takes a second snapshot and calls check, so whatever setup writes counts as present
// before the operation.
struct Row {
  const char* name;
  // The user's own file, by name: a container ("" for the bytes) or bytes.
  std::string userFile;
  bool userFileIsContainer;
  // Makes what the operation works on beside it.
  std::function<void(const TempFolder&)> setup;
  // The operation; exceptions are allowed, changes to the user's file not.
  std::function<void(const TempFolder&)> run;
  // What the operation itself must have done.
  std::function<void(const TempFolder&)> check;
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it a row
// would show as a dump of the object's bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

void Nothing(const TempFolder&) {}

// The lambdas capture nothing and get the folder as an argument, so the rows can be built before
// any test has made its folder.
std::vector<Row> Rows() {
  const auto notes = [](const TempFolder& f) { MakeContainer(f.Path16("notes")); };
  // Opened for writing and closed at once: the open itself is the operation under test.
  const auto openNotes = [](const TempFolder& f) { Open(f.Path16("notes"), sfs::fmOpenReadWrite).reset(); };
  const auto notesReads = [](const TempFolder& f) {
    EXPECT_EQ(Get(*Open(f.Path16("notes"), sfs::fmOpenRead), u"\\big\\large.bin"), kLarge);
  };
  const auto repairNotes = [](const TempFolder& f) {
    std::string log;
    EXPECT_TRUE(Open(f.Path16("notes"), sfs::fmOpenReadWrite)->Repair(log, false)) << log;
  };
  return {
      {"CreateBesideAContainerOfThePartName", "vol0", true, Nothing,
       [](const TempFolder& f) {
         // vol0 already exists here, so vol has to be created without taking that file for a part
         // of its own.
         auto c = Open(f.Path16("vol"), sfs::fmCreate);
         ASSERT_TRUE(Put(*c, u"new", "new"));
       },
       [](const TempFolder& f) { EXPECT_EQ(Get(*Open(f.Path16("vol"), sfs::fmOpenRead), u"new"), "new"); }},
      {"OpenOfAMissingContainerBesideOneOfThePartName", "vol0", true, Nothing,
       [](const TempFolder& f) { EXPECT_THROW(Open(f.Path16("vol"), sfs::fmOpenReadWrite), sfs::Exception); },
       [](const TempFolder& f) { EXPECT_FALSE(fs::exists(f.Root() / "vol")); }},
      {"OpenBesideAFileOfTheCopyName", "notes_new", false, notes, openNotes, notesReads},
      {"OpenBesideAContainerOfTheCopyName", "notes_new", true, notes, openNotes, notesReads},
      {"OpenBesideAFileOfACopyPartName", "notes_new1", false, notes, openNotes, notesReads},
      {"OpenBesideAFileOfTheSwapName", "notes-swap", false, notes, openNotes, notesReads},
      {"OpenBesideAFileOfAMarkerNameNotWrittenByTheLibrary", ".notes.0123456789abcdef.sfs-pending", false, notes,
       openNotes, notesReads},
      {"RepairBesideAFileOfTheCopyName", "notes_new", false, notes, repairNotes, notesReads},
      {"RepairOfPartsBesideAFileOfTheSwapName", "notes-swap", false,
       [](const TempFolder& f) { MakeContainer(f.Path16("notes"), true); }, repairNotes, notesReads},
      {"SaveBesideAFileOfTheCopyName", "copy_new", false, notes,
       [](const TempFolder& f) { Open(f.Path16("notes"), sfs::fmOpenRead)->SaveToFile(f.Path16("copy")); },
       [](const TempFolder& f) {
         EXPECT_EQ(Get(*Open(f.Path16("copy"), sfs::fmOpenRead), u"\\big\\large.bin"), kLarge);
       }},
      {"LoadBesideAFileOfTheCopyName", "notes_new", false,
       [](const TempFolder& f) {
         // Both containers hold the same files, so notesReads also fits notes after it has been
         // loaded from other.
         MakeContainer(f.Path16("notes"));
         MakeContainer(f.Path16("other"));
       },
       [](const TempFolder& f) { Open(f.Path16("notes"), sfs::fmOpenReadWrite)->LoadFromFile(f.Path16("other")); },
       notesReads},
      {"ExportOfAFileAndOneOfItsCopyName", "keep", false,
       [](const TempFolder& f) {
         // Here the look-alike is a stored file: x is exported beside an entry named like a copy
         // of x in the making. Both must come out with their own bytes, whichever goes first. The
         // row's file keep is a bystander.
         auto c = Open(f.Path16("notes"), sfs::fmCreate);
         ASSERT_TRUE(Put(*c, u"x", "the file"));
         ASSERT_TRUE(Put(*c, u".x.sfs-export", "the user's other file"));
       },
       [](const TempFolder& f) {
         fs::create_directories(f.Root() / "out");
         EXPECT_EQ(Open(f.Path16("notes"), sfs::fmOpenRead)
                       ->ExportFiles(u"\\*.*", f.Path16("out"), sfs::faAnyFile, false, sfs::omAlways),
                   2);
       },
       [](const TempFolder& f) {
         EXPECT_EQ(ReadAll(f.Path("out/x")), "the file");
         EXPECT_EQ(ReadAll(f.Path("out/.x.sfs-export")), "the user's other file");
       }},
  };
}

class LookAlikeTest : public ::testing::TestWithParam<Row> {};

TEST_P(LookAlikeTest, TheUsersFileIsKeptAndTheOperationDone) {
  const Row& row = GetParam();
  TempFolder folder;
  // The user's file is made before setup, so the row's own containers are already created beside
  // it.
  if (row.userFileIsContainer)
    MakeContainer(folder.Path16(row.userFile));
  else
    WriteAll(folder.Path(row.userFile), "the user's own bytes");
  row.setup(folder);
  // Taken after setup and before run, so a difference between the two snapshots comes from the
  // operation.
  const auto before = Snapshot(folder);
  try {
    row.run(folder);
  } catch (const sfs::Exception& e) {
    // A thrown exception fails the test without ending it, so the user's files are still compared
    // afterwards.
    ADD_FAILURE() << "the operation threw: " << e.what();
  }
  const auto after = Snapshot(folder);
  for (const auto& [name, bytes] : before) {
    // The prefix picks the user's file and anything whose name extends it. The operation's own
    // container, such as notes beside notes_new, doesn't match and is free to change.
    if (!name.starts_with(row.userFile)) continue;
    // This must be fatal: at() below throws for a name that is gone.
    ASSERT_EQ(after.count(name), 1u) << name << " is gone";
    // Compared inside EXPECT_TRUE, so a mismatch prints the file name and not its whole content.
    EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
  }
  row.check(folder);
  if (row.userFileIsContainer) {
    EXPECT_EQ(Get(*Open(folder.Path16(row.userFile), sfs::fmOpenRead), u"\\big\\large.bin"), kLarge);
  }
}

// The row name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Operations, LookAlikeTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Sorted, because directory iteration has no defined order and the tests compare these lists
// directly.
std::vector<std::string> FolderNames(const TempFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.Root())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A copy in the making of several parts, as a process killed while it wrote
// the copy leaves it: the copy, its marker and its parts stay.
void KilledCopy(const TempFolder& folder) {
  // The child leaves by _exit on both paths, so it never returns into the test runner. Its exit
  // code is 0 for a complete copy, 1 when Put fails and 2 for an exception.
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      // _exit runs no destructor: the copy and its marker stay.
      const sfs::TPendingCopy copy(folder.Path("a.sfs"), "rebuild", folder.Path("a.sfs"), sfs::PosixFileSystem());
      sfs::TSingleFileSystem rebuilt(platform::Utf8ToUtf16(copy.Path()), sfs::fmCreate, false, u"", u"", u"",
                                     sfs::sfsNone, 4096, 8, 32768);
      ::_exit(Put(rebuilt, u"big.bin", kLarge) ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  // A failed ASSERT returns from this function alone, which is why the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Two states of a pending copy are told apart here: one whose owner still runs, which an open must
// leave alone, and one whose process has ended, which the next open removes with its parts.
TEST(WholeContainerFile, OpenRemovesTheCopyOfAKilledOperationUnlessItIsInUse) {
  TempFolder folder;
  MakeContainer(folder.Path16("a.sfs"), true);
  const std::vector<std::string> parts = FolderNames(folder);
  {
    // An operation that runs: its marker is held.
    sfs::TPendingCopy running(folder.Path("a.sfs"), "rebuild", folder.Path("a.sfs"), sfs::PosixFileSystem());
    WriteAll(running.Path(), "in the making");
    EXPECT_EQ(Get(*Open(folder.Path16("a.sfs"), sfs::fmOpenReadWrite), u"\\big\\large.bin"), kLarge);
    EXPECT_EQ(ReadAll(running.Path()), "in the making") << "a copy in use was removed";
  }
  // The block's end destroyed the pending copy, which takes its file and marker with it.
  EXPECT_EQ(FolderNames(folder), parts) << "a finished operation left files";
  ASSERT_NO_FATAL_FAILURE(KilledCopy(folder));
  // More than two extra names means the marker, the first file and at least one further part, so
  // the cleanup below has a chain to remove.
  EXPECT_GT(FolderNames(folder).size(), parts.size() + 2);
  // A read-only open has to clean up as well.
  EXPECT_EQ(Get(*Open(folder.Path16("a.sfs"), sfs::fmOpenRead), u"\\big\\large.bin"), kLarge);
  EXPECT_EQ(FolderNames(folder), parts);
}

// A copy of the folder taken while the container's encryption changes holds
// the operation's marker and its copy in the making. Opened, the folder's
// copy of the container removes its own leftover, never the running
// operation's copy, which then takes the original's place.
TEST(WholeContainerFile, AFolderCopiedWhileAnOperationRunsCleansItsOwnLeftoverOnly) {
  TempFolder folder;
  TempFolder copied;
  MakeContainer(folder.Path16("a.sfs"));
  const std::vector<std::string> names = FolderNames(folder);
  // This folder doesn't exist yet; the recursive copy in the callback creates it.
  const fs::path copiedFolder = copied.Root() / "copy";
  auto c = Open(folder.Path16("a.sfs"), sfs::fmOpenReadWrite);
  bool taken = false;
  // The callback runs inside ChangeEncryption, while the marker and the copy in the making are on
  // disk. The flag lets just the first call act; a later one would copy into a folder that already
  // exists.
  c->OnProgress = [&](sfs::TSingleFileSystem&, double, bool&) {
    if (taken) return;
    taken = true;
    fs::copy(folder.Root(), copiedFolder, fs::copy_options::recursive);
    // Three entries or more: the container, the marker and the copy. With fewer, the folder was
    // copied too early to hold a leftover.
    ASSERT_GT(std::distance(fs::directory_iterator(copiedFolder), fs::directory_iterator()), 2);
    const auto opened = Open(platform::Utf8ToUtf16((copiedFolder / "a.sfs").string()), sfs::fmOpenReadWrite);
    EXPECT_EQ(Get(*opened, u"\\big\\large.bin"), kLarge);
  };
  EXPECT_TRUE(c->ChangeEncryption(u"secret", u"", u"")) << c->LastStatus().Text();
  // Without this check, a callback that never ran would leave the rest of the test with nothing to
  // examine.
  ASSERT_TRUE(taken);
  EXPECT_EQ(Get(*c, u"\\big\\large.bin"), kLarge);
  // Closed before the listing, so the folder is compared in its final state.
  c.reset();
  EXPECT_EQ(FolderNames(folder), names);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(copiedFolder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, names) << "the copy's leftover stays";
}

// An export killed at any call leaves its copy in the making, named by a
// marker of its own beside it; the next export into the folder removes
// both, and keeps the user's files that merely look like them.
TEST(KilledExport, TheNextExportRemovesItsCopyAndKeepsLookAlikes) {
  TempFolder folder;
  const std::u16string path = folder.Path16("a.sfs");
  {
    sfs::TSingleFileSystem c(path, sfs::fmCreate, false, u"", u"", u"", sfs::sfsNone, 4096, 8, -1);
    ASSERT_TRUE(Put(c, u"x", kLarge));
  }
  const fs::path out = folder.Root() / "out";
  fs::create_directories(out);
  std::map<std::string, std::string> expected = {{".x.sfs-export", "the user's"},
                                                 {".x.0123456789abcdef.sfs-export", "the user's"},
                                                 {".x.0123456789abcdef.sfs-tmp", "the user's"},
                                                 {".x.0123456789abcdef.sfs-pending", "the user's"}};
  for (const auto& [name, bytes] : expected) WriteAll((out / name).string(), bytes);
  // Added after the loop has written the user's files, so x can appear in the folder through an
  // export alone.
  expected["x"] = kLarge;
  const auto files = [&] {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(out)) found[entry.path().filename().string()] = ReadAll(entry.path());
    return found;
  };
  const std::u16string out16 = platform::Utf8ToUtf16(out.string());
  long calls = 0;
  int leftBehind = 0;
  // Each round kills the export one call later. calls stays 0 until a round finishes unharmed and
  // then holds that round's call count. If that is round 41 with 40 calls, killAt becomes 42,
  // which exceeds 40, and the loop ends.
  for (long killAt = 1; calls == 0 || killAt <= calls; ++killAt) {
    SCOPED_TRACE("kill at call " + std::to_string(killAt));
    object_test::FaultFileSystem disk;
    {
      sfs::TSingleFileSystem c(path, sfs::fmOpenRead, false, u"", u"", u"", sfs::sfsNone, 4096, 8, -1, disk);
      // Armed after the container is open and counted from the calls already made, so the kill
      // falls in the export and not in the open.
      disk.Arm(object_test::FaultFileSystem::Fault::KillFrom, disk.Calls() + killAt);
      const long before = disk.Calls();
      try {
        c.ExportFiles(u"\\x", out16, sfs::faAnyFile, false, sfs::omAlways);
      } catch (const std::exception&) {
      }
      // Read before the container closes, so the calls made by closing aren't counted.
      if (!disk.Killed()) calls = disk.Calls() - before;
    }
    // expected has five entries. A sixth file in the folder shows that the killed export left
    // something behind.
    leftBehind += files().size() > expected.size() ? 1 : 0;
    // Opened without the fault file system, as a new process would open it after the kill.
    sfs::TSingleFileSystem c(path, sfs::fmOpenRead, false, u"", u"", u"", sfs::sfsNone, 4096, 8, -1);
    EXPECT_EQ(c.ExportFiles(u"\\x", out16, sfs::faAnyFile, false, sfs::omAlways), 1);
    // The whole folder is compared, so a leftover, a lost look-alike and a damaged x would each
    // show.
    EXPECT_EQ(files(), expected);
  }
  // If no kill left a file, the cleanup was never put to work and the rounds above prove nothing
  // about it.
  EXPECT_GT(leftBehind, 0);
}

// An empty marker and one that stops within its first line count as cut short and go. One with a
// full first line but no end line stays, as does one whose path leads out of the folder, and so
// does unrelated text.
TEST(WholeContainerFile, SwapMarkerCutShortIsRemovedAndOneNotWrittenByASwapKept) {
  const std::string marker = ".a.sfs.00000000deadbeef.sfs-swap";
  struct Case {
    std::string text;
    bool removed;
  };
  for (const Case& c : {Case{"", true}, Case{"container sw", true},
                        Case{"container swap\nmove\ta.sfs_new\ta.sfs\n", false},
                        Case{"container swap\nmove\t../a.sfs_new\ta.sfs\nend\n", false}, Case{"garbage", false}}) {
    TempFolder folder;
    MakeContainer(folder.Path16("a.sfs"), true);
    // The kept markers name this file as the source of a move, so its bytes at the end show that
    // no such move was carried out.
    WriteAll(folder.Path("a.sfs_new"), "a user's file");
    std::vector<std::string> names = FolderNames(folder);
    WriteAll(folder.Path(marker), c.text);
    // names was listed before the marker was written. A marker that should stay is inserted at its
    // sorted place to match what FolderNames returns.
    if (!c.removed) names.insert(std::upper_bound(names.begin(), names.end(), marker), marker);
    EXPECT_EQ(Get(*Open(folder.Path16("a.sfs"), sfs::fmOpenRead), u"\\big\\large.bin"), kLarge) << c.text;
    EXPECT_EQ(FolderNames(folder), names) << c.text;
    EXPECT_EQ(ReadAll(folder.Path("a.sfs_new")), "a user's file");
  }
}

}  // namespace
