// Whole-file operations under a kill at every call that changes the disk:
// the file they write is the old one or the new one, never a mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "container/maintenance.h"
#include "fault_file_system.h"
#include "workload.h"

namespace object_test {
namespace {

namespace fs = std::filesystem;

// These tests run saves, loads, repairs, password changes, imports and exports on real temporary
// folders and judge them by what a later open finds. The kill tests pass a FaultFileSystem to the
// container, arm it at a chosen call, run the operation, close the container and open it again
// without the fault. What is then listed must match a State or Outcome recorded beforehand, either
// the old one or the new one. The aimed tests instead point a save or load at awkward files, some
// of them the container's own, and compare the bytes of the parts with those read before. The
// order matters throughout: the fault is armed after the open, and the container is closed before
// its folder is judged.
TEST(WholeFile, SaveToFileOntoItsOwnNameIsRefused) {
  TempFolder dir;
  const std::u16string path = platform::Utf8ToUtf16(dir.Path("c.sfs"));
  auto c = Open(path, sfs::fmCreate);
  ASSERT_TRUE(Put(*c, u"a.txt", RandomBytes(5000, 1)));
  // The whole text is compared, so a change of wording in the library must be made here too. The
  // path goes in as UTF-16 and is expected back in the message as UTF-8.
  EXPECT_EQ(Message([&] { c->SaveToFile(path); }),
            "TSingleFileSystem.SaveToFile - can not save the container over itself: " + dir.Path("c.sfs"));
  EXPECT_EQ(Get(*c, u"a.txt"), RandomBytes(5000, 1));
  // The read above used the live object; closing it first makes the next read depend only on what
  // is in the file on the disk.
  c.reset();
  EXPECT_EQ(Get(*Open(path, sfs::fmOpenRead), u"a.txt"), RandomBytes(5000, 1));
}

// The library's new files (markers, copies) are made through the file
// system it was given: one that makes no new file refuses each whole-file
// operation clearly, and the folder stays as it was.
TEST(WholeFile, ADiskThatMakesNoNewFileRefusesEachOperationAndLeavesTheFolder) {
  struct Row {
    const char* name;
    // The folder is handed in because each row runs in a fresh one, so a path can't be fixed when
    // the table is built.
    std::function<void(sfs::TSingleFileSystem&, const fs::path& folder)> run;
  };
  const std::vector<Row> rows = {
      {"save", [](auto& c, const fs::path& folder) { c.SaveToFile(platform::Utf8ToUtf16((folder / "copy.sfs").string())); }},
      {"load", [](auto& c, const fs::path& folder) { c.LoadFromFile(platform::Utf8ToUtf16((folder / "other.sfs").string())); }},
      {"repair",
       [](auto& c, const fs::path&) {
         // Repair can refuse by returning false with its reason in the log. Turning that into an
         // exception lets the loop test all three rows the same way, by a non-empty message.
         std::string log;
         if (!c.Repair(log, false)) throw sfs::Exception("repair refused: " + log);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder dir;
    const std::u16string path = platform::Utf8ToUtf16(dir.Path("c.sfs"));
    // The container is a temporary, closed at the end of this statement, so the file is complete
    // before the folder is listed.
    Put(*Open(path, sfs::fmCreate), u"a.txt", RandomBytes(5000, 1));
    Put(*Open(platform::Utf8ToUtf16(dir.Path("other.sfs")), sfs::fmCreate), u"b.txt", RandomBytes(700, 2));
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(dir.Path())) before.insert(entry.path().filename().string());
    // Declared outside the block so that it outlives the container, which uses it until its
    // destructor has run.
    storage_test::NoNewFiles files;
    {
      sfs::TSingleFileSystem c(path, sfs::fmOpenReadWrite, false, u"", u"", u"", sfs::sfsNone, 4096, 8, -1, files);
      // Switched on only once the container is open and off again before it closes, so the refusal
      // falls on the operation alone.
      files.full = true;
      EXPECT_NE(Message([&] { row.run(c, dir.Path()); }), "");
      files.full = false;
    }
    // Comparing names shows a marker or half-made copy left behind, and also a file that was
    // removed.
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(dir.Path())) after.insert(entry.path().filename().string());
    EXPECT_EQ(after, before);
    EXPECT_EQ(Get(*Open(path, sfs::fmOpenRead), u"a.txt"), RandomBytes(5000, 1));
  }
}

TEST(WholeFile, SaveToFileKilledAtAnyCallLeavesTheOldCopyOrTheNew) {
  TempFolder dir;
  const std::string copy = dir.Path("copy.sfs");
  const std::u16string path = platform::Utf8ToUtf16(dir.Path("c.sfs"));
  {
    auto c = Open(path, sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"a.txt", RandomBytes(5000, 1)));
    // The first copy is taken while the container holds only a.txt. Adding b.txt afterwards makes
    // the old copy and the new one tell apart: one file against two.
    c->SaveToFile(platform::Utf8ToUtf16(copy));
    ASSERT_TRUE(Put(*c, u"b.txt", RandomBytes(30000, 2)));
  }
  const State older{{u"a.txt", RandomBytes(5000, 1)}};
  const State newer{{u"a.txt", RandomBytes(5000, 1)}, {u"b.txt", RandomBytes(30000, 2)}};
  const std::string olderCopy = ReadAll(copy);
  long calls = 0;
  // The number of calls is unknown at first, so the loop goes on until a save finishes without
  // being killed. If a save makes 5 calls, rounds 1 to 5 are killed, round 6 completes and sets
  // calls to 5, and 7 is past calls + 1, which ends the loop.
  for (long killAt = 1; calls == 0 || killAt <= calls + 1; ++killAt) {
    SCOPED_TRACE("kill at call " + std::to_string(killAt));
    // An earlier round may have replaced the copy, so each round starts again from the same old
    // bytes.
    WriteAll(copy, olderCopy);
    FaultFileSystem files;
    files.skipSyncs = true;
    {
      auto c = std::make_unique<sfs::TSingleFileSystem>(path, sfs::fmOpenReadWrite, false, u"", u"", u"", sfs::sfsNone,
                                                        4096, 8, -1, files);
      // The kill point counts from the creation of files, so the calls the open made are added. If
      // the open made 3, killAt 2 arms call 5, the second call of the save.
      files.Arm(FaultFileSystem::Fault::KillFrom, files.Calls() + killAt);
      const long before = files.Calls();
      // Whether the killed save throws doesn't matter here; the verdict comes from the copy found
      // on the disk.
      try {
        c->SaveToFile(platform::Utf8ToUtf16(copy));
      } catch (const std::exception&) {
      }
      // Read before the container closes, so calls made by the closing are not counted as part of
      // the save.
      if (!files.Killed()) calls = files.Calls() - before;
    }
    auto c = Open(platform::Utf8ToUtf16(copy), sfs::fmOpenRead);
    const State found = Listing(*c);
    EXPECT_TRUE(found == older || found == newer) << Describe(found);
    // The next open of the source removes what the killed save left.
    Open(path, sfs::fmOpenRead).reset();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Root())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"c.sfs", "copy.sfs"}));
  }
  // Guards the sweep itself: a save that hardly touched the given file system would pass the
  // checks above without proving much.
  EXPECT_GT(calls, 2);
}

// --- what an open asks of the disk, through the file system it was given -------

std::set<std::string> NamesIn(const fs::path& folder) {
  // A set, because a directory is listed in no fixed order and the callers compare with ==.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A killed save's leftovers are found by listing the folder through the
// file system the container was given: a listing that fails leaves them,
// the next that works removes them.
TEST(WholeFile, TheLeftoversOfAKilledSaveAreFoundThroughTheFileSystemGiven) {
  TempFolder dir;
  const std::u16string path = platform::Utf8ToUtf16(dir.Path("c.sfs"));
  {
    auto c = Open(path, sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"a.txt", RandomBytes(5000, 1)));
  }
  const std::set<std::string> whole{"c.sfs"};
  // Looks for a kill point that leaves something besides the container. It stops at the first one,
  // before another open of the container could clear the leftover away.
  for (long killAt = 1; NamesIn(dir.Root()) == whole; ++killAt) {
    // Without this bound the loop would never end if no kill left a file behind.
    ASSERT_LT(killAt, 100) << "no kill left a leftover";
    FaultFileSystem files;
    files.skipSyncs = true;
    auto c = std::make_unique<sfs::TSingleFileSystem>(path, sfs::fmOpenReadWrite, false, u"", u"", u"", sfs::sfsNone,
                                                      4096, 8, -1, files);
    files.Arm(FaultFileSystem::Fault::KillFrom, files.Calls() + killAt);
    Message([&] { c->SaveToFile(platform::Utf8ToUtf16(dir.Path("copy.sfs"))); });
    // Closed with the fault still armed, as for a process that died, and before the folder is
    // looked at again.
    c.reset();
    // The finished or older copy is no leftover, so it must not end the loop. Removing a file that
    // isn't there is no error for this call.
    fs::remove(dir.Path("copy.sfs"));
  }
  const std::set<std::string> left = NamesIn(dir.Root());
  // Opens, reads and closes in one go, so the folder can be judged right after the call. The read
  // shows that neither the leftovers nor a failed listing keeps the container from working.
  const auto openThrough = [&](FaultFileSystem& files) {
    auto c = std::make_unique<sfs::TSingleFileSystem>(path, sfs::fmOpenRead, false, u"", u"", u"", sfs::sfsNone, 4096,
                                                      8, -1, files);
    EXPECT_EQ(Get(*c, u"a.txt"), RandomBytes(5000, 1));
  };
  FaultFileSystem failing;
  failing.failLists = true;
  openThrough(failing);
  // Proves that the folder was asked for through this file system. Otherwise the unchanged
  // leftovers below could just mean that nobody looked for them.
  EXPECT_NE(std::count(failing.listed.begin(), failing.listed.end(), dir.Root().string()), 0);
  EXPECT_EQ(NamesIn(dir.Root()), left);
  FaultFileSystem working;
  openThrough(working);
  EXPECT_EQ(NamesIn(dir.Root()), whole);
}

// A read-only open, of a container or a file in it, changes nothing on the
// disk: no write, no new size, no sync.
TEST(WholeFile, AReadOnlyOpenChangesNothingOnTheDisk) {
  TempFolder dir;
  const std::u16string path = platform::Utf8ToUtf16(dir.Path("c.sfs"));
  {
    auto c = Open(path, sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"a.txt", RandomBytes(5000, 1)));
  }
  // The third constructor argument selects the mode, and both modes must keep the promise.
  for (const bool inMemory : {false, true}) {
    FaultFileSystem files;
    {
      auto c = std::make_unique<sfs::TSingleFileSystem>(path, sfs::fmOpenRead, inMemory, u"", u"", u"", sfs::sfsNone,
                                                        4096, 8, -1, files);
      EXPECT_EQ(Get(*c, u"a.txt"), RandomBytes(5000, 1));
    }
    // Checked after the inner block, so calls made while closing would count as well.
    EXPECT_EQ(files.Calls(), 0) << (inMemory ? "in memory" : "on disk");
  }
}

// --- whole-file operations aimed at the container's own files -------------------

struct AimCase {
  // Also used as the test's name in the suite, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  // The container is split into parts of 16 KiB.
  // Runs the operation on the container c in folder; true when it must
  // succeed, false when it must be refused leaving every file as it was.
  std::function<bool(sfs::TSingleFileSystem& c, const TempFolder& folder)> run;
  // After a success: what the container must hold.
  std::function<State()> holds;
};

// GoogleTest finds this through the argument's namespace and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const AimCase& a, std::ostream* out) { *out << a.name; }

// 60900 bytes of content need more than three parts of 16384 bytes, so there is a first, a middle
// and a last part to aim at.
State Own() { return {{u"e.bin", RandomBytes(60000, 21)}, {u"c.txt", RandomBytes(900, 22)}}; }
// Shares no file name with Own, so a container mixed from the two would show in its listing.
State Other() { return {{u"z.bin", RandomBytes(50000, 23)}}; }

// Makes a container of the files with parts of 16 KiB: the part names.
std::vector<std::string> MakeSplit(const TempFolder& folder, const std::string& name, const State& files) {
  // This stays open until the function returns, so only names are gathered below; callers read the
  // parts' bytes once it is closed.
  sfs::TSingleFileSystem c(folder.Path16(name), sfs::fmCreate, false, u"", u"", u"", sfs::sfsNone, 4096, 8, 16384);
  for (const auto& [file, bytes] : files) EXPECT_TRUE(Put(c, file, bytes));
  std::vector<std::string> parts;
  for (const auto& entry : fs::directory_iterator(folder.Root()))
    if (entry.path().filename().string().starts_with(name)) parts.push_back(entry.path().string());
  // Callers take back() as the last part. That holds for one-digit suffixes, while by text
  // "c.sfs10" would sort before "c.sfs2".
  std::sort(parts.begin(), parts.end());
  return parts;
}

// A refusal is expected as an exception, so "return false" after an operation is reached only if
// nothing was thrown. The error is then empty and the test's check of its prefix fails.
std::vector<AimCase> AimCases() {
  // The part name is captured by value, because the inner function is called long after this one
  // has returned.
  const auto saveOnto = [](std::string part) {
    return [=](sfs::TSingleFileSystem& c, const TempFolder& folder) {
      c.SaveToFile(folder.Path16(part));
      return false;
    };
  };
  return {
      {"SaveOntoItsOwnName", saveOnto("c.sfs"), nullptr},
      {"SaveOntoItsFirstPart", saveOnto("c.sfs1"), nullptr},
      {"SaveOntoItsLastPart",
       [](sfs::TSingleFileSystem& c, const TempFolder& folder) {
         // The number of parts follows from the sizes, so the last one is searched for instead of
         // being written down.
         std::string last;
         for (const auto& entry : fs::directory_iterator(folder.Root()))
           if (entry.path().filename().string().starts_with("c.sfs")) last = std::max(last, entry.path().string());
         c.SaveToFile(platform::Utf8ToUtf16(last));
         return false;
       },
       nullptr},
      {"SaveOntoAHardLinkToAPart",
       [](sfs::TSingleFileSystem& c, const TempFolder& folder) {
         // The link has a name unlike any part's but is the same file, so comparing names is not
         // enough to refuse it.
         fs::create_hard_link(folder.Path("c.sfs2"), folder.Path("linked"));
         c.SaveToFile(folder.Path16("linked"));
         return false;
       },
       nullptr},
      {"LoadFromAContainerOfSeveralParts",
       [](sfs::TSingleFileSystem& c, const TempFolder& folder) {
         // Makes sure the source really is split; with a single part this case would not test what
         // its name says.
         EXPECT_GT(MakeSplit(folder, "other.sfs", Other()).size(), 2u);
         c.LoadFromFile(folder.Path16("other.sfs"));
         return true;
       },
       Other},
      {"LoadFromAContainerMissingItsLastPart",
       [](sfs::TSingleFileSystem& c, const TempFolder& folder) {
         const std::vector<std::string> parts = MakeSplit(folder, "other.sfs", Other());
         // MakeSplit has closed the container by now, so the load meets a source whose first parts
         // are intact and whose end is gone.
         fs::remove(parts.back());
         c.LoadFromFile(folder.Path16("other.sfs"));
         return false;
       },
       nullptr},
      {"LoadFromItsOwnPart",
       [](sfs::TSingleFileSystem& c, const TempFolder& folder) {
         c.LoadFromFile(folder.Path16("c.sfs1"));
         return false;
       },
       nullptr},
      {"LoadFromAFileThatIsNoContainer",
       [](sfs::TSingleFileSystem& c, const TempFolder& folder) {
         WriteAll(folder.Path("plain"), RandomBytes(70000, 24));
         c.LoadFromFile(folder.Path16("plain"));
         return false;
       },
       nullptr},
  };
}

class AimTest : public ::testing::TestWithParam<AimCase> {};

TEST_P(AimTest, RefusedClearlyOrDoneWholeNeverHalf) {
  TempFolder folder;
  const std::vector<std::string> parts = MakeSplit(folder, "c.sfs", Own());
  ASSERT_GE(parts.size(), 3u);
  std::map<std::string, std::string> before;
  // Taken before the container is opened, so a change made by the open itself would be noticed
  // too.
  for (const std::string& part : parts) before[part] = ReadAll(part);
  auto c = std::make_unique<sfs::TSingleFileSystem>(folder.Path16("c.sfs"), sfs::fmOpenReadWrite, false, u"", u"",
                                                    u"", sfs::sfsNone, 4096, 8, 16384);
  // Stays false when run throws, which sends a refused operation to the checks at the end.
  bool succeeds = false;
  const std::string error = Message([&] { succeeds = GetParam().run(*c, folder); });
  if (succeeds) {
    EXPECT_EQ(error, "");
    // Checked twice, first through the live object and then after a new open, so a state held only
    // in memory doesn't pass.
    EXPECT_EQ(Describe(Listing(*c)), Describe(GetParam().holds()));
    c.reset();
    EXPECT_EQ(Describe(Listing(*Open(folder.Path16("c.sfs"), sfs::fmOpenRead))), Describe(GetParam().holds()));
    return;
  }
  // The prefix tells the library's own refusal from an error that merely came up from the system.
  EXPECT_TRUE(error.starts_with("TSingleFileSystem.")) << error;
  // Before the listing: reading a file stamps its access time.
  for (const std::string& part : parts) EXPECT_TRUE(ReadAll(part) == before[part]) << part << " changed";
  EXPECT_EQ(Describe(Listing(*c)), Describe(Own()));
  c.reset();
  EXPECT_EQ(Describe(Listing(*Open(folder.Path16("c.sfs"), sfs::fmOpenRead))), Describe(Own()));
  // The library's working files begin with a dot, and a refused operation must not leave one in
  // the folder.
  for (const auto& entry : fs::directory_iterator(folder.Root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path() << " was left";
}

INSTANTIATE_TEST_SUITE_P(WholeFile, AimTest, ::testing::ValuesIn(AimCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- every whole-file operation killed at every call ---------------------------

// The files of a folder, by name.
using Snapshot = std::map<std::string, std::string>;

// Reads whole files into memory and doesn't descend, so the folder must be flat and small.
Snapshot Take(const fs::path& folder) {
  Snapshot files;
  for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename().string()] = ReadAll(entry.path());
  return files;
}

// Deletes the folder first, so files added by a killed run vanish too. No container may be open in
// it at this time.
void Restore(const fs::path& folder, const Snapshot& files) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& [name, bytes] : files) WriteAll((folder / name).string(), bytes);
}

std::set<std::string> Names(const Snapshot& files) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  return names;
}

// The folders an operation works in: the container's, one it reads from and
// one it writes to.
struct Folders {
  // Must stay the first member: the three paths below are initialised from it, in order of
  // declaration.
  TempFolder root;
  fs::path box = root.Root() / "box";
  fs::path source = root.Root() / "source";
  fs::path target = root.Root() / "target";
  std::u16string Container() const { return platform::Utf8ToUtf16((box / "c.sfs").string()); }
};

struct KillCase {
  std::string name;
  std::int64_t partSize;
  std::u16string password;     // before
  // Equal to password where the operation doesn't change it.
  std::u16string newPassword;  // after
  // Fills the container's folder and the others.
  std::function<void(const Folders&)> setup;
  std::function<void(sfs::TSingleFileSystem&, const Folders&)> run;
};

void PrintTo(const KillCase& k, std::ostream* out) { *out << k.name; }

// A failed ASSERT leaves only this function, not the test that called it. The container closes on
// return, ready to be copied or opened.
void FillContainer(const Folders& f, std::int64_t partSize, const std::u16string& password, const State& files) {
  fs::create_directories(f.box);
  fs::create_directories(f.source);
  fs::create_directories(f.target);
  sfs::TSingleFileSystem c(f.Container(), sfs::fmCreate, false, password, u"", u"", sfs::sfsNone, 4096, 8, partSize);
  for (const auto& [name, bytes] : files) ASSERT_TRUE(Put(c, name, bytes, u""));
}

State Before() {
  return {{u"a.txt", RandomBytes(9000, 1)}, {u"b.txt", RandomBytes(1500, 2)}, {u"e.bin", RandomBytes(60000, 3)}};
}
// b.txt is in Before too but with 1500 bytes instead of 70000, keep.txt is new, and a.txt and
// e.bin are absent. A load stopped halfway would thus match neither list.
State Loaded() { return {{u"keep.txt", RandomBytes(30000, 7)}, {u"b.txt", RandomBytes(70000, 8)}}; }

std::vector<KillCase> KillCases() {
  const auto plain = [](std::int64_t partSize, std::u16string password) {
    return [=](const Folders& f) { FillContainer(f, partSize, password, Before()); };
  };
  const auto changeTo = [](std::u16string password) {
    return [=](sfs::TSingleFileSystem& c, const Folders&) { c.ChangeEncryption(password, u"", u""); };
  };
  const auto repair = [](sfs::TSingleFileSystem& c, const Folders&) {
    std::string log;
    c.Repair(log, false);
  };
  const auto load = [](std::int64_t partSize) {
    return [=](const Folders& f) {
      FillContainer(f, partSize, u"", Before());
      // The source is made with -1 even when the container has parts of 16384, so load_parts
      // crosses from one layout to the other.
      sfs::TSingleFileSystem other(platform::Utf8ToUtf16((f.source / "load.sfs").string()), sfs::fmCreate, false, u"",
                                   u"", u"", sfs::sfsNone, 4096, 8, -1);
      for (const auto& [name, bytes] : Loaded()) ASSERT_TRUE(Put(other, name, bytes));
    };
  };
  const auto loadRun = [](sfs::TSingleFileSystem& c, const Folders& f) {
    c.LoadFromFile(platform::Utf8ToUtf16((f.source / "load.sfs").string()));
  };
  // a.txt and b.txt replace files of other sizes and keep.txt is new. The import counts as one
  // step: a new a.txt of 20000 bytes beside the old b.txt of 1500 is a failure.
  const auto import = [](const Folders& f) {
    FillContainer(f, -1, u"", Before());
    WriteAll((f.source / "a.txt").string(), RandomBytes(20000, 11));
    WriteAll((f.source / "b.txt").string(), RandomBytes(3000, 12));
    WriteAll((f.source / "keep.txt").string(), RandomBytes(5000, 13));
  };
  const auto importRun = [](sfs::TSingleFileSystem& c, const Folders& f) {
    c.ImportFiles(platform::Utf8ToUtf16((f.source / "*.*").string()), u"", sfs::faAnyFile, false, sfs::omAlways,
                  false);
  };
  // Puts an older a.txt in the way, so the export has to replace one file and create the others.
  const auto exportSetup = [](const Folders& f) {
    FillContainer(f, -1, u"", Before());
    WriteAll((f.target / "a.txt").string(), "an older copy on the disk");
  };
  const auto exportRun = [](sfs::TSingleFileSystem& c, const Folders& f) {
    c.ExportFiles(u"\\*.*", platform::Utf8ToUtf16(f.target.string()), sfs::faAnyFile, false, sfs::omAlways);
  };
  return {
      {"add_password", -1, u"", u"pw", plain(-1, u""), changeTo(u"pw")},
      {"change_password", -1, u"old", u"new", plain(-1, u"old"), changeTo(u"new")},
      {"remove_password", -1, u"pw", u"", plain(-1, u"pw"), changeTo(u"")},
      {"repair", -1, u"", u"", plain(-1, u""), repair},
      {"repair_encrypted", -1, u"pw", u"pw", plain(-1, u"pw"), repair},
      {"repair_parts", 16384, u"", u"", plain(16384, u""), repair},
      {"load", -1, u"", u"", load(-1), loadRun},
      {"load_parts", 16384, u"", u"", load(16384), loadRun},
      {"import_overwrites", -1, u"", u"", import, importRun},
      {"export_overwrites", -1, u"", u"", exportSetup, exportRun},
  };
}

// What a folder holds after the operation, or after a kill and an open.
struct Outcome {
  State files;
  // Needed for the password cases, where the files can be equal before and after and only this
  // tells the two states apart.
  bool encrypted = false;
  // Names only, since the container's bytes may differ between good runs, for instance by stored
  // times.
  std::set<std::string> boxNames;
  Snapshot target;
};

// Opens the container as a user would next time, under either password;
// false when it does not open.
bool Observe(const Folders& f, const KillCase& k, Outcome& out, std::string& error) {
  std::unique_ptr<sfs::TSingleFileSystem> c;
  // After a killed password change either one may be valid; the first that opens wins. A failed
  // first try leaves its text in error, so error means something only when the result is false.
  for (const std::u16string& password : {k.password, k.newPassword}) {
    try {
      c = Open(f.Container(), sfs::fmOpenReadWrite, password);
      break;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!c) return false;
  // A container may open and still fail when its files are read; that counts as not opening.
  try {
    out.files = Listing(*c);
    out.encrypted = c->Encrypted();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Closed first, so the names are those left after the whole open and close.
  c.reset();
  out.boxNames = Names(Take(f.box));
  out.target = Take(f.target);
  return true;
}

class KillTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillTest, EveryCallLeavesTheOldStateOrTheNew) {
  const KillCase& k = GetParam();
  Folders f;
  k.setup(f);
  // Taken while no container is open and before the first Observe, so each round starts from
  // exactly what setup made.
  const Snapshot box = Take(f.box), source = Take(f.source), target = Take(f.target);
  const auto restore = [&] {
    Restore(f.box, box);
    Restore(f.source, source);
    Restore(f.target, target);
  };
  std::string error;
  Outcome old, fresh;
  ASSERT_TRUE(Observe(f, k, old, error)) << error;
  long calls = 0;
  {
    // This run has no fault armed. It yields both the number of calls to kill at and, once closed,
    // the new state to compare with.
    FaultFileSystem files;
    files.skipSyncs = true;
    sfs::TSingleFileSystem c(f.Container(), sfs::fmOpenReadWrite, false, k.password, u"", u"", sfs::sfsNone, 4096, 8,
                             -1, files);
    const long start = files.Calls();
    k.run(c, f);
    calls = files.Calls() - start;
  }
  ASSERT_TRUE(Observe(f, k, fresh, error)) << error;
  int unopenable = 0, lost = 0, leftovers = 0, exportCopies = 0;
  // Times stored in the container can spare a write or two: a run may take
  // a call more than the count.
  for (long killAt = 1; killAt <= calls + 2; ++killAt) {
    restore();
    {
      FaultFileSystem files;
      files.skipSyncs = true;
      auto c = std::make_unique<sfs::TSingleFileSystem>(f.Container(), sfs::fmOpenReadWrite, false, k.password, u"",
                                                        u"", sfs::sfsNone, 4096, 8, -1, files);
      files.Arm(FaultFileSystem::Fault::KillFrom, files.Calls() + killAt);
      try {
        k.run(*c, f);
      } catch (const std::exception&) {
      }
      c.reset();
    }
    Outcome now;
    // A container that doesn't open has nothing to compare, so it is counted and skipped. The
    // failure is non-fatal, and the sweep goes on to show all bad kill points in one run.
    if (!Observe(f, k, now, error)) {
      ++unopenable;
      ADD_FAILURE() << "kill at call " << killAt << ": " << error;
      continue;
    }
    // Files and encryption must come from the same state: new files under the old encryption are a
    // mix and fail.
    bool whole = (now.files == old.files && now.encrypted == old.encrypted) ||
                 (now.files == fresh.files && now.encrypted == fresh.encrypted);
    for (const auto& [name, bytes] : now.target) {
      // An export's copy in the making and its marker, never under the
      // file's own name: the next export into the folder removes them.
      if (name.starts_with(".") && (name.ends_with(".sfs-tmp") || name.ends_with(".sfs-pending"))) {
        ++exportCopies;
        continue;
      }
      // Exported files are judged one by one, so some may be new while others are still old. A
      // half-written a.txt fails, matching neither the 25 bytes of the older copy nor the 9000
      // exported.
      const bool known = (old.target.count(name) != 0 && old.target.at(name) == bytes) ||
                         (fresh.target.count(name) != 0 && fresh.target.at(name) == bytes);
      whole = whole && known;
    }
    if (!whole) {
      ++lost;
      ADD_FAILURE() << "kill at call " << killAt << ": " << Describe(now.files) << " encrypted " << now.encrypted;
    }
    // Observe has already opened the container, so what that open cleans up is not held against
    // the kill. Either set of names will do, as the operation may change the number of parts.
    if (now.boxNames != old.boxNames && now.boxNames != fresh.boxNames) {
      ++leftovers;
      std::string names;
      for (const auto& name : now.boxNames) names += name + " ";
      ADD_FAILURE() << "kill at call " << killAt << " left " << names;
    }
  }
  std::printf("%-18s kills %3ld  unopenable %d  lost or mixed %d  leftovers %d  export copies left %d\n",
              k.name.c_str(), calls, unopenable, lost, leftovers, exportCopies);
  // Keeps the sweep from passing on an operation that barely reached the given file system.
  EXPECT_GT(calls, 3);
}

INSTANTIATE_TEST_SUITE_P(WholeFile, KillTest, ::testing::ValuesIn(KillCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace object_test
