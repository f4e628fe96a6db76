// A failed call while the program goes on: an error or a short write at
// every call of a workload. The operation that failed is undone in memory
// and on disk; every operation reported done holds, in the same process and
// after reopening; no page is claimed twice or used while marked free; and
// the container takes the next write. A container without a journal (in
// memory) cannot undo: it refuses later changes instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "container/engine.h"
#include "container/file_stream.h"
#include "container/storage/page_file.h"
#include "fault_file_system.h"
#include "workload.h"

namespace object_test {
namespace {

namespace fs = std::filesystem;

// The handle of a step, closed on every path.
class HandleCloser {
 public:
  HandleCloser(sfs::TSingleFileSystem& c, std::int32_t handle) : c_(c), handle_(handle) {}
  ~HandleCloser() {
    if (handle_ >= 0) c_.FileClose(handle_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  sfs::TSingleFileSystem& c_;
  std::int32_t handle_;
};

// What the calls of a run reported.
struct Reports {
  int failed = 0;   // calls that reported failure or threw
  int partial = 0;  // writes that reported part of their bytes
};

// Writes bytes at offset of an open file; the expected content takes the
// bytes the write reports written.
void WriteThrough(sfs::TSingleFileSystem& c, std::int32_t h, const std::u16string& name, std::int64_t offset,
                  const std::string& bytes, State& expected, Reports& reports) {
  c.FileSeek(h, offset, 0);
  const std::int64_t wrote = c.FileWrite(h, bytes.data(), static_cast<std::int64_t>(bytes.size()));
  if (wrote != static_cast<std::int64_t>(bytes.size())) ++(wrote == 0 ? reports.failed : reports.partial);
  if (wrote <= 0) return;
  std::string& content = expected[name];
  const auto end = static_cast<std::size_t>(offset + wrote);
  if (content.size() < end) content.resize(end);
  content.replace(static_cast<std::size_t>(offset), static_cast<std::size_t>(wrote), bytes, 0,
                  static_cast<std::size_t>(wrote));
}

// A step of the workload: it runs its calls and applies to the expected
// listing what each call reports done.
using Call = std::function<void(sfs::TSingleFileSystem&, State&, Reports&)>;

Call PutCall(const std::u16string& name, std::size_t size, unsigned seed) {
  return [=](sfs::TSingleFileSystem& c, State& expected, Reports& reports) {
    const std::int32_t h = c.FileOpen(name, sfs::fmCreate, u"", u"", u"");
    const HandleCloser closer(c, h);
    if (h < 0) {
      ++reports.failed;
      return;
    }
    expected[name].clear();
    WriteThrough(c, h, name, 0, RandomBytes(size, seed), expected, reports);
  };
}

// A call that reports done or not, and what it changes when done.
Call NameCall(std::function<bool(sfs::TSingleFileSystem&)> run, std::function<void(State&)> done) {
  return [=](sfs::TSingleFileSystem& c, State& expected, Reports& reports) {
    if (run(c))
      done(expected);
    else
      ++reports.failed;
  };
}

// A bulk import is one change: all of its files, or none, reported as 0.
Call ImportCall(const fs::path& folder, const State& files) {
  return [=](sfs::TSingleFileSystem& c, State& expected, Reports& reports) {
    const std::int32_t imported = c.ImportFiles(platform::Utf8ToUtf16((folder / "*.*").string()), u"",
                                                sfs::faAnyFile, false, sfs::omAlways, false);
    if (imported == 0) {
      ++reports.failed;
      return;
    }
    if (imported != static_cast<std::int32_t>(files.size())) ++reports.partial;
    for (const auto& [name, bytes] : files) expected[name] = bytes;
  };
}

std::vector<Call> Calls(const fs::path& importFolder) {
  std::vector<Call> calls;
  calls.push_back(PutCall(u"a.txt", 9000, 1));
  calls.push_back(PutCall(u"b.txt", 14000, 2));  // over a smaller one
  calls.push_back(NameCall([](auto& c) { return c.RenameFile(u"c.txt", u"c2.txt"); },
                           [](State& s) { s[u"c2.txt"] = s[u"c.txt"], s.erase(u"c.txt"); }));
  calls.push_back(NameCall([](auto& c) { return c.DeleteFile(u"d.txt"); }, [](State& s) { s.erase(u"d.txt"); }));
  calls.push_back(ImportCall(importFolder, ImportedFiles()));
  calls.push_back([](sfs::TSingleFileSystem& c, State&, Reports&) { c.FlushFileBuffers(0); });
  calls.push_back([](sfs::TSingleFileSystem& c, State& expected, Reports& reports) {
    const std::int32_t h = c.FileOpen(u"keep.txt", sfs::fmOpenReadWrite, u"", u"", u"");
    const HandleCloser closer(c, h);
    if (h < 0)
      ++reports.failed;
    else
      WriteThrough(c, h, u"keep.txt", 3000, RandomBytes(5000, 99), expected, reports);
  });
  calls.push_back(PutCall(u"e.bin", 30000, 3));
  // The last pages go free: the container becomes shorter.
  calls.push_back(NameCall([](auto& c) { return c.DeleteFile(u"e.bin"); }, [](State& s) { s.erase(u"e.bin"); }));
  // Enough names for a new directory page.
  for (unsigned k = 0; k < 4; ++k)
    calls.push_back(PutCall(u"n" + platform::Utf8ToUtf16(std::to_string(k)), 300, 10 + k));
  return calls;
}

std::string Number(std::int64_t n) { return std::to_string(n); }

// What is wrong with the structure of the container at path, "" when
// nothing: each page the directory, the bitmaps or a file's map holds is
// inside the container, held once, and marked used.
std::string StructureFault(const std::string& path) {
  try {
    auto c = storage_test::Container::Make(platform::Utf8ToUtf16(path), storage_test::kReadOnly);
    const sfs::TSingleFileHeader& h = c.pfm->Header();
    std::set<std::int32_t> held;
    std::string fault;
    const auto hold = [&](std::int32_t page, const std::string& what) {
      if (page < h.HDRPageCount || page >= h.TOTALPageCount)
        fault += what + " page " + Number(page) + " outside the container; ";
      else if (!held.insert(page).second)
        fault += what + " page " + Number(page) + " held twice; ";
      else if (sfs::GetBit(c.fsm->PFS(), page - h.HDRPageCount))
        fault += what + " page " + Number(page) + " marked free; ";
    };
    for (std::int32_t i = 0; i < c.dir->PageMap().ItemCount(); ++i) hold(c.dir->PageMap()[i], "directory");
    for (std::int32_t i = 0; i < c.fsm->PFSPageMap().ItemCount(); ++i) hold(c.fsm->PFSPageMap()[i], "PFS");
    for (std::int32_t i = 0; i < c.fsm->GAMPageMap().ItemCount(); ++i) {
      hold(c.fsm->GAMPageMap()[i], "GAM");
      hold(c.fsm->GAMPageMap()[i] + 1, "SGAM");
    }
    for (std::int32_t i = 0; i < c.dir->DIR().ItemCount(); ++i) {
      const sfs::TDirectoryElement& e = c.dir->DIR().Item(i);
      if (e.IsDeleted != 0 || e.IsFolder != 0 || e.FirstMapPageNo == -1) continue;
      sfs::TPageList maps;
      sfs::TPageList data;
      c.ufm->GetMaps(e, maps, data);
      const std::string name = platform::Utf16ToUtf8(sfs::ElementNameText(e)) + " (element " + Number(i) + ")";
      for (std::int32_t k = 0; k < maps->ItemCount(); ++k) hold((*maps)[k], "map of " + name);
      for (std::int32_t k = 0; k < data->ItemCount(); ++k) hold((*data)[k], "data of " + name);
    }
    return fault;
  } catch (const std::exception& e) {
    return std::string("unreadable: ") + e.what();
  }
}

// Files of expected that actual misses or holds otherwise.
int Lost(const State& expected, const State& actual) {
  int count = 0;
  for (const auto& [name, bytes] : expected) count += actual.contains(name) && actual.at(name) == bytes ? 0 : 1;
  return count;
}

// Files of actual that expected does not have.
int Extra(const State& expected, const State& actual) {
  int count = 0;
  for (const auto& [name, bytes] : actual) count += expected.contains(name) ? 0 : 1;
  return count;
}

struct Fault {
  const char* name;
  FaultFileSystem::Fault kind;
  int error;
};

// The container the runs start from, in folder base: the base state's files.
void MakeBase(const fs::path& base) {
  fs::create_directories(base);
  auto c = Open(platform::Utf8ToUtf16((base / "c.sfs").string()), sfs::fmCreate);
  for (const auto& [name, bytes] : BaseState()) ASSERT_TRUE(Put(*c, name, bytes));
}

class FailedCallTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FailedCallTest, EveryFailedCallIsUndoneAndTheRestHolds) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  ASSERT_NO_FATAL_FAILURE(MakeBase(base));
  ASSERT_EQ(StructureFault((base / "c.sfs").string()), "");
  const auto open = [&](sfs::TFileSystem& files, std::uint16_t mode) {
    return std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16((work / "c.sfs").string()), mode, false,
                                                    u"", u"", u"", sfs::sfsNone, 4096, 8, -1, files);
  };
  const std::string late = RandomBytes(40000, 77);
  const fs::path importFolder = dir.Root() / "import";
  fs::create_directories(importFolder);
  for (const auto& [name, bytes] : ImportedFiles())
    WriteAll((importFolder / platform::Utf16ToUtf8(name)).string(), bytes);

  // The calls of the workload without a fault. A time stamp may cost a
  // write more or less in a later run: the faults go on until one is not met.
  long calls = 0;
  {
    fs::remove_all(work);
    fs::copy(base, work);
    FaultFileSystem files;
    files.skipSyncs = true;
    auto c = open(files, sfs::fmOpenReadWrite);
    const long start = files.Calls();
    State expected = BaseState();
    Reports reports;
    for (const Call& call : Calls(importFolder)) call(*c, expected, reports);
    calls = files.Calls() - start;
    ASSERT_EQ(reports.failed, 0);
    ASSERT_EQ(Describe(Listing(*c)), Describe(expected));
  }
  ASSERT_GT(calls, 100);

  Reports reports;
  int lost = 0;         // files reported written that are missing or read back otherwise
  int extra = 0;        // files left by calls that reported failure
  int broken = 0;       // containers that threw on a read or on the next write in the same process
  int unsound = 0;      // containers with a damaged structure after reopening
  int notReopened = 0;  // listings in memory that reopening does not show
  int refusedNext = 0;  // containers that did not take the next write
  long n = 1;
  for (bool met = true; met; ++n) {
    SCOPED_TRACE("fault at call " + Number(n) + " of about " + Number(calls));
    fs::remove_all(work);
    fs::copy(base, work);
    FaultFileSystem files;
    files.skipSyncs = true;
    State expected = BaseState();
    State inMemory;
    try {
      auto c = open(files, sfs::fmOpenReadWrite);
      const long armedAt = files.Calls() + n;
      files.Arm(GetParam().kind, armedAt, GetParam().error);
      for (const Call& call : Calls(importFolder)) {
        try {
          call(*c, expected, reports);
        } catch (const sfs::Exception&) {
          // A failure may be thrown: what the calls reported done stands.
          ++reports.failed;
        }
        if (files.Calls() >= armedAt) break;
      }
      met = files.Calls() >= armedAt;
      files.Disarm();
      const State found = Listing(*c);
      lost += Lost(expected, found);
      extra += Extra(expected, found);
      EXPECT_EQ(Describe(found), Describe(expected));
      if (!Put(*c, u"z.bin", late)) {
        ++refusedNext;
        ADD_FAILURE() << "the next write was refused";
      } else {
        expected[u"z.bin"] = late;
      }
      inMemory = Listing(*c);
      EXPECT_EQ(Describe(inMemory), Describe(expected));
    } catch (const std::exception& e) {
      ++broken;
      ADD_FAILURE() << "the container broke in the same process: " << e.what();
    }
    const std::string fault = StructureFault((work / "c.sfs").string());
    unsound += fault.empty() ? 0 : 1;
    EXPECT_EQ(fault, "");
    try {
      auto c = open(sfs::PosixFileSystem(), sfs::fmOpenRead);
      const State reopened = Listing(*c);
      notReopened += Describe(reopened) == Describe(inMemory) ? 0 : 1;
      lost += Lost(expected, reopened);
      EXPECT_EQ(Describe(reopened), Describe(inMemory));
    } catch (const std::exception& e) {
      ++notReopened;
      ADD_FAILURE() << "reopening failed: " << e.what();
    }
  }
  EXPECT_GE(n, calls);
  EXPECT_EQ(reports.partial, 0) << "writes are all or nothing";
  // Errors reach the calls (a short write may be finished later unseen).
  if (GetParam().kind == FaultFileSystem::Fault::ErrorAt) {
    EXPECT_GT(reports.failed, 0);
  }
  std::cout << "[ " << GetParam().name << " ] a fault at each of " << n - 1 << " calls: " << reports.failed
            << " calls reported failure, " << reports.partial << " writes reported in part; " << lost
            << " files reported written lost, " << extra << " files left by failed calls, " << broken
            << " containers broken in the same process, " << unsound << " unsound structures, " << notReopened
            << " listings not as reopened, " << refusedNext << " next writes refused\n";
}

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

INSTANTIATE_TEST_SUITE_P(Faults, FailedCallTest,
                         ::testing::Values(Fault{"Eio", FaultFileSystem::Fault::ErrorAt, EIO},
                                           Fault{"NoSpace", FaultFileSystem::Fault::ErrorAt, ENOSPC},
                                           Fault{"ShortWrite", FaultFileSystem::Fault::ShortWriteAt, ENOSPC}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bulk import of many files that runs out of room part way is undone
// whole: the container holds what it held, in the process and after
// reopening, with a sound structure. With room again it succeeds.
TEST(FailedImport, RunningOutOfRoomPartWayLeavesNothing) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  ASSERT_NO_FATAL_FAILURE(MakeBase(base));
  const fs::path importFolder = dir.Root() / "import";
  fs::create_directories(importFolder);
  State imported = {{u"b.txt", RandomBytes(3000, 30)}, {u"keep.txt", RandomBytes(9000, 31)}};
  for (unsigned i = 0; i < 150; ++i)
    imported[u"i" + platform::Utf8ToUtf16(std::to_string(i)) + u".bin"] = RandomBytes(100 + i * 37 % 5000, 500 + i);
  for (const auto& [name, bytes] : imported) WriteAll((importFolder / platform::Utf16ToUtf8(name)).string(), bytes);
  const auto open = [&](sfs::TFileSystem& files, std::uint16_t mode) {
    return std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16((work / "c.sfs").string()), mode, false,
                                                    u"", u"", u"", sfs::sfsNone, 4096, 8, -1, files);
  };
  const auto import = [&](sfs::TSingleFileSystem& c) {
    return c.ImportFiles(platform::Utf8ToUtf16((importFolder / "*.*").string()), u"", sfs::faAnyFile, false,
                         sfs::omAlways, false);
  };
  // Each name of the import and of the base, as the container holds them.
  const auto listing = [&](sfs::TSingleFileSystem& c) {
    State found;
    for (const State& names : {imported, BaseState()})
      for (const auto& [name, bytes] : names)
        if (c.FileExists(name)) found[name] = Get(c, name);
    return found;
  };
  const auto baseSize = static_cast<std::int64_t>(fs::file_size(base / "c.sfs"));
  std::int64_t growth = 0;
  {
    fs::remove_all(work);
    fs::copy(base, work);
    auto c = open(sfs::PosixFileSystem(), sfs::fmOpenReadWrite);
    ASSERT_EQ(import(*c), static_cast<std::int32_t>(imported.size()));
    growth = static_cast<std::int64_t>(fs::file_size(work / "c.sfs")) - baseSize;
  }
  ASSERT_GT(growth, 100 * 4096);
  for (int part = 0; part < 8; ++part) {
    const std::int64_t room = growth * part / 8;
    SCOPED_TRACE("room for " + Number(room) + " of " + Number(growth) + " bytes");
    fs::remove_all(work);
    fs::copy(base, work);
    {
      FaultFileSystem disk;
      disk.skipSyncs = true;
      auto c = open(disk, sfs::fmOpenReadWrite);
      disk.fullAt = baseSize + room;
      EXPECT_EQ(import(*c), 0);
      disk.fullAt = -1;
      EXPECT_EQ(Describe(listing(*c)), Describe(BaseState()));
    }
    EXPECT_EQ(StructureFault((work / "c.sfs").string()), "");
    {
      auto c = open(sfs::PosixFileSystem(), sfs::fmOpenReadWrite);
      EXPECT_EQ(Describe(listing(*c)), Describe(BaseState()));
      EXPECT_EQ(import(*c), static_cast<std::int32_t>(imported.size()));
    }
    EXPECT_EQ(StructureFault((work / "c.sfs").string()), "");
    State expected = BaseState();
    for (const auto& [name, bytes] : imported) expected[name] = bytes;
    auto c = open(sfs::PosixFileSystem(), sfs::fmOpenRead);
    EXPECT_EQ(Describe(listing(*c)), Describe(expected));
  }
}

// A stream open on the container while another write fails and is
// undone keeps its file, its position and its hold on the name.
TEST(FailedWrite, LeavesOpenStreamsAsTheyWere) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  {
    auto c = Open(platform::Utf8ToUtf16(path), sfs::fmCreate);
    for (const auto& [name, bytes] : BaseState()) ASSERT_TRUE(Put(*c, name, bytes));
  }
  const State base = BaseState();
  FaultFileSystem files;
  files.skipSyncs = true;
  sfs::TSingleFileSystem c(platform::Utf8ToUtf16(path), sfs::fmOpenReadWrite, false, u"", u"", u"", sfs::sfsNone, 4096,
                           8, -1, files);
  sfs::TSFSUserFileStream reader(&c, u"b.txt", sfs::fmOpenRead, u"", u"", u"");
  sfs::TSFSUserFileStream writer(&c, u"keep.txt", sfs::fmOpenReadWrite, u"", u"", u"");
  std::string head(100, '\0');
  ASSERT_EQ(reader.Read(head.data(), 100), 100);
  // New pages go to the file at once: the error meets the write itself.
  const std::int32_t h = c.FileOpen(u"d.txt", sfs::fmOpenReadWrite, u"", u"", u"");
  ASSERT_GE(h, 0);
  c.FileSeek(h, 0, 2);
  const std::string more = RandomBytes(20000, 9);
  files.Arm(FaultFileSystem::Fault::ErrorAt, files.Calls() + 1, EIO);
  std::int64_t wrote = -1;
  try {
    wrote = c.FileWrite(h, more.data(), static_cast<std::int64_t>(more.size()));
  } catch (const sfs::Exception&) {
    wrote = 0;
  }
  files.Disarm();
  c.FileClose(h);
  EXPECT_EQ(wrote, 0);
  EXPECT_EQ(Get(c, u"d.txt"), base.at(u"d.txt"));
  // Still open: the names stay.
  EXPECT_FALSE(c.DeleteFile(u"b.txt"));
  EXPECT_FALSE(c.RenameFile(u"keep.txt", u"k.txt"));
  std::string rest(base.at(u"b.txt").size() - 100, '\0');
  ASSERT_EQ(reader.Read(rest.data(), static_cast<std::int64_t>(rest.size())), static_cast<std::int64_t>(rest.size()));
  EXPECT_EQ(head + rest, base.at(u"b.txt"));
  writer.SetPosition(writer.Size());
  writer.WriteBuffer("tail", 4);
  EXPECT_EQ(Get(c, u"keep.txt"), base.at(u"keep.txt") + "tail");
}

// A disk that dies during a write takes the undo with it: the container
// refuses changes until the disk takes the undo (a later change tries
// again), or the next open puts the file back from the journal.
TEST(FailedUndo, RefusesChangesUntilTheFileIsPutBack) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  ASSERT_NO_FATAL_FAILURE(MakeBase(base));
  const std::string late = RandomBytes(9000, 8);
  int refused = 0;
  for (const bool diskComesBack : {true, false}) {
    for (long k = 1;; ++k) {
      SCOPED_TRACE("disk dead from call " + Number(k) + (diskComesBack ? ", back in the same process" : ""));
      fs::remove_all(work);
      fs::copy(base, work);
      State expected = BaseState();
      // A disk that died after it took every page of the write, before the
      // sync: the next open may find the write whole, though it was reported
      // failed.
      State written = expected;
      written[u"keep.txt"] += late;
      bool eitherOutcome = false;
      std::string sameProcess;  // what the process that failed lists
      {
        FaultFileSystem files;
        files.skipSyncs = true;
        sfs::TSingleFileSystem c(platform::Utf8ToUtf16((work / "c.sfs").string()), sfs::fmOpenReadWrite, false, u"",
                                 u"", u"", sfs::sfsNone, 4096, 8, -1, files);
        // New pages go to the file at once, not held to the change's end.
        const std::int32_t h = c.FileOpen(u"keep.txt", sfs::fmOpenReadWrite, u"", u"", u"");
        ASSERT_GE(h, 0);
        c.FileSeek(h, 0, 2);
        files.Arm(FaultFileSystem::Fault::KillFrom, files.Calls() + k);
        std::int64_t wrote = 0;
        try {
          wrote = c.FileWrite(h, late.data(), static_cast<std::int64_t>(late.size()));
        } catch (const sfs::Exception&) {
        }
        c.FileClose(h);
        if (wrote != 0) break;
        const sfs::TStatus refusal = StatusOf([&] { Put(c, u"z.bin", late); });
        if (refusal.Code() != sfs::errChangesRefused) {
          // Undone without the disk (nothing was written yet); the write
          // on the dead disk fails and is undone too.
          files.Disarm();
          EXPECT_EQ(Describe(Listing(c)), Describe(expected));
        } else {
          ++refused;
          EXPECT_NE(refusal.Text().find("could not be undone"), std::string::npos) << refusal.Text();
          if (diskComesBack) {
            files.Disarm();
            ASSERT_TRUE(Put(c, u"z.bin", late));
            expected[u"z.bin"] = late;
            EXPECT_EQ(Describe(Listing(c)), Describe(expected));
          } else {
            eitherOutcome = true;
            sameProcess = Describe(Listing(c));
          }
        }
      }
      EXPECT_EQ(StructureFault((work / "c.sfs").string()), "");
      auto c = Open(platform::Utf8ToUtf16((work / "c.sfs").string()), sfs::fmOpenRead);
      const std::string found = Describe(Listing(*c));
      // Before it is opened again, the process that failed lists what the
      // disk holds, not the refused write.
      if (eitherOutcome) {
        EXPECT_EQ(sameProcess, found);
      }
      if (eitherOutcome && found == Describe(written)) continue;
      EXPECT_EQ(found, Describe(expected));
    }
  }
  std::cout << "[ dead disk ] " << refused << " undos refused by the disk\n";
  EXPECT_GT(refused, 0);
}

// A write that fails after it took new pages: the file's last page is
// damaged, and its first bytes are read back before the new ones are
// written. On disk the write is undone; in memory, with no journal, the
// container refuses every later change but can still be read.
TEST(FailedWrite, IsUndoneOnDiskAndRefusesChangesInMemory) {
  constexpr std::int64_t kData = 4096 - 32;
  const std::string bytes = RandomBytes(2 * kData + 1000, 5);
  const std::string kept = RandomBytes(5000, 6);
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  {
    auto c = Open(platform::Utf8ToUtf16(path), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"damaged.bin", bytes));
    ASSERT_TRUE(Put(*c, u"keep.txt", kept));
  }
  std::string raw = ReadAll(path);
  const std::size_t last = raw.find(bytes.substr(2 * kData, 64));
  ASSERT_NE(last, std::string::npos);
  raw[last + 100] = static_cast<char>(raw[last + 100] ^ 0x40);
  WriteAll(path, raw);
  const auto size = static_cast<std::int64_t>(bytes.size());
  const std::string more = RandomBytes(20000, 7);

  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "on disk");
    const std::string before = ReadAll(path);
    {
      auto c = Open(platform::Utf8ToUtf16(path), sfs::fmOpenReadWrite, u"", inMemory);
      const std::int32_t h = c->FileOpen(u"damaged.bin", sfs::fmOpenReadWrite, u"", u"", u"");
      ASSERT_GE(h, 0);
      c->FileSeek(h, 0, 2);
      EXPECT_EQ(c->FileWrite(h, more.data(), static_cast<std::int64_t>(more.size())), 0);
      EXPECT_EQ(c->LastStatus().Code(), sfs::errPageChecksum);
      EXPECT_EQ(c->FileSeek(h, 0, 1), size);
      EXPECT_EQ(c->FileSeek(h, 0, 2), size);
      c->FileClose(h);
      EXPECT_EQ(Get(*c, u"keep.txt"), kept);
      if (inMemory) {
        for (const auto& change : std::vector<std::function<void()>>{
                 [&] { Put(*c, u"new.txt", "x"); }, [&] { c->DeleteFile(u"keep.txt"); },
                 [&] { c->RenameFile(u"keep.txt", u"k.txt"); }, [&] { c->CreateDir(u"folder"); },
                 [&] {
                   sfs::TMemoryStream copy;
                   c->SaveToStream(copy);
                 }}) {
          const sfs::TStatus refusal = StatusOf(change);
          EXPECT_EQ(refusal.Code(), sfs::errChangesRefused) << refusal.Text();
          // Why: no journal to undo it with.
          EXPECT_NE(refusal.Text().find("in memory"), std::string::npos) << refusal.Text();
        }
        EXPECT_FALSE(c->FileExists(u"new.txt"));
        EXPECT_EQ(Get(*c, u"keep.txt"), kept);
      } else {
        ASSERT_TRUE(Put(*c, u"new.txt", more));
        EXPECT_EQ(Get(*c, u"new.txt"), more);
        ASSERT_TRUE(c->DeleteFile(u"new.txt"));
      }
    }
    EXPECT_EQ(StructureFault(path), "");
    if (inMemory) {
      EXPECT_EQ(ReadAll(path), before);
    }
    auto c = Open(platform::Utf8ToUtf16(path), sfs::fmOpenRead);
    EXPECT_EQ(Get(*c, u"keep.txt"), kept);
    EXPECT_FALSE(c->FileExists(u"new.txt"));
    const std::int32_t h = c->FileOpen(u"damaged.bin", sfs::fmOpenRead, u"", u"", u"");
    EXPECT_EQ(c->FileSeek(h, 0, 2), size);
    c->FileClose(h);
  }
}

// A file rewritten under a new password keeps no copy of its old content
// behind unless the call says so, whichever call of the disk fails.
TEST(FailedRewrite, LeavesNoBackupBehindUnreported) {
  const std::string data = RandomBytes(20000, 4);
  bool reachedTheEnd = false;
  for (long k = 1; !reachedTheEnd; ++k) {
    SCOPED_TRACE(k);
    TempFolder dir;
    const std::u16string path = platform::Utf8ToUtf16(dir.Path("c.sfs"));
    ASSERT_TRUE(Put(*Open(path, sfs::fmCreate), u"f", data));
    FaultFileSystem files;
    files.skipSyncs = true;
    sfs::TSingleFileSystem c(path, sfs::fmOpenReadWrite, false, u"", u"", u"", sfs::sfsNone, 4096, 8, -1, files);
    sfs::TSFSFileStream s(&c, u"f", sfs::fmOpenReadWrite, u"", u"", u"", sfs::sfsNone);
    const long from = files.Calls();
    files.Arm(FaultFileSystem::Fault::ErrorAt, from + k, EIO);
    const std::int32_t code = CodeOf([&] { s.ChangeEncryption(u"new", u"", u""); });
    reachedTheEnd = files.Calls() < from + k;
    files.Disarm();
    if (code == 0) {
      EXPECT_FALSE(c.FileExists(u"f.bak"));
      EXPECT_TRUE(c.IsFileEncrypted(u"f"));
    }
  }
}

// --- the engine's states through a change ---------------------------------

using EngineState = sfs::TEngine::TState;

// The engine itself: its state is below what the object shows.
std::unique_ptr<sfs::TEngine> OpenForWriting(const fs::path& path, sfs::TFileSystem& files) {
  return std::make_unique<sfs::TEngine>(platform::Utf8ToUtf16(path.string()), sfs::fmOpenReadWrite, false, u"", u"",
                                        u"", sfs::sfsNone, 4096, 8, -1, files);
}

// The page file holds no change: no level open, no journal, no lock, no page.
void ExpectNoChange(sfs::TEngine& e) {
  const sfs::TPageFileManager::TChangeFacts f = e.Pfm().ChangeFacts();
  EXPECT_EQ(f.Depth, 0);
  EXPECT_FALSE(f.JournalOpen);
  EXPECT_FALSE(f.LockInChange);
  EXPECT_EQ(f.HeldPages, 0u);
}

struct NestedCase {
  const char* name;
  bool outerFails;
};

class NestedOperationTest : public ::testing::TestWithParam<NestedCase> {};

// Operations called within another end only their own level: the change
// stays open, held and unwritten, until the outer one ends or undoes it.
TEST_P(NestedOperationTest, InnerOperationsLeaveTheOuterChangeOpen) {
  TempFolder dir;
  ASSERT_NO_FATAL_FAILURE(MakeBase(dir.Root()));
  const fs::path path = dir.Root() / "c.sfs";
  const std::string before = ReadAll(path.string());
  const bool fails = GetParam().outerFails;
  {
    auto c = OpenForWriting(path, sfs::PosixFileSystem());
    sfs::TEngine& e = *c;
    ASSERT_EQ(e.State(), EngineState::Idle);
    {
      sfs::TEngine::TOperation outer(e);
      EXPECT_EQ(e.State(), EngineState::Changing);
      ASSERT_TRUE(e.CreateDir(u"inner"));
      ASSERT_TRUE(e.DeleteFile(u"keep.txt"));
      EXPECT_EQ(e.State(), EngineState::Changing);
      const sfs::TPageFileManager::TChangeFacts f = e.Pfm().ChangeFacts();
      EXPECT_EQ(f.Depth, 1);
      EXPECT_TRUE(f.JournalOpen);
      EXPECT_TRUE(f.LockInChange);
      EXPECT_GT(f.HeldPages, 0u);
      EXPECT_EQ(ReadAll(path.string()).substr(0, before.size()), before) << "an inner end wrote the change";
      if (fails) {
        (void)outer.Fail(sfs::TStatus(sfs::errMisuse, 0, "the test fails it"));
        EXPECT_EQ(e.State(), EngineState::Failed);
      } else {
        ASSERT_TRUE(outer.Finish());
        EXPECT_EQ(e.State(), EngineState::Ended);
        ExpectNoChange(e);
      }
    }
    EXPECT_EQ(e.State(), EngineState::Idle);
    ExpectNoChange(e);
    EXPECT_EQ(e.DirectoryExists(u"inner"), !fails);
    EXPECT_EQ(c->FileExists(u"keep.txt"), fails);
  }
  EXPECT_EQ(StructureFault(path.string()), "");
  auto c = Open(platform::Utf8ToUtf16(path.string()), sfs::fmOpenRead);
  EXPECT_EQ(c->DirectoryExists(u"inner"), !fails);
  EXPECT_EQ(c->FileExists(u"keep.txt"), fails);
}

void PrintTo(const NestedCase& c, std::ostream* out) { *out << c.name; }
INSTANTIATE_TEST_SUITE_P(Outer, NestedOperationTest,
                         ::testing::Values(NestedCase{"Ends", false}, NestedCase{"Fails", true}),
                         [](const ::testing::TestParamInfo<NestedCase>& info) { return info.param.name; });

// A change whose held pages passed the bound writes them in place under
// the synced journal: Spilled, it still ends or goes back whole.
TEST_P(NestedOperationTest, AChangeWrittenInPlaceStillEndsOrGoesBackWhole) {
  TempFolder dir;
  ASSERT_NO_FATAL_FAILURE(MakeBase(dir.Root()));
  const fs::path path = dir.Root() / "c.sfs";
  const std::string before = ReadAll(path.string());
  const bool fails = GetParam().outerFails;
  const std::string big = RandomBytes(64 * 1024, 31);
  {
    auto c = OpenForWriting(path, sfs::PosixFileSystem());
    sfs::TEngine& e = *c;
    e.Pfm().SetHeldBytesBound(16 * 1024);
    {
      sfs::TEngine::TOperation outer(e);
      ASSERT_TRUE(Put(*c, u"keep.txt", big));
      ASSERT_TRUE(e.CreateDir(u"inner"));
      EXPECT_EQ(e.State(), EngineState::Spilled);
      EXPECT_TRUE(e.Pfm().ChangeFacts().JournalWritten);
      EXPECT_NE(ReadAll(path.string()).substr(0, before.size()), before) << "nothing was written in place";
      if (fails) {
        (void)outer.Fail(sfs::TStatus(sfs::errMisuse, 0, "the test fails it"));
        EXPECT_EQ(e.State(), EngineState::Failed);
      } else {
        ASSERT_TRUE(outer.Finish());
        EXPECT_EQ(e.State(), EngineState::Ended);
      }
    }
    EXPECT_EQ(e.State(), EngineState::Idle);
    ExpectNoChange(e);
    EXPECT_EQ(Get(*c, u"keep.txt"), fails ? BaseState().at(u"keep.txt") : big);
  }
  EXPECT_EQ(StructureFault(path.string()), "");
  auto c = Open(platform::Utf8ToUtf16(path.string()), sfs::fmOpenRead);
  EXPECT_EQ(c->DirectoryExists(u"inner"), !fails);
  EXPECT_EQ(Get(*c, u"keep.txt"), fails ? BaseState().at(u"keep.txt") : big);
}

// A new copy of the base in work, its engine opened for writing on files.
std::unique_ptr<sfs::TEngine> FreshCopy(const fs::path& base, const fs::path& work, sfs::TFileSystem& files) {
  fs::remove_all(work);
  fs::copy(base, work);
  return OpenForWriting(work / "c.sfs", files);
}

// The change the commit tests break: a folder made, a file deleted.
void MakeTheChange(sfs::TEngine& e) {
  ASSERT_TRUE(e.CreateDir(u"made"));
  ASSERT_TRUE(e.DeleteFile(u"keep.txt"));
}

// An error at every call of a commit: a commit the disk refuses leaves its
// operation Failed, still in its change, and the operation's end undoes it
// before anything else runs.
TEST(ChangeState, ARefusedCommitIsFailedUntilItsOperationUndoesIt) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  ASSERT_NO_FATAL_FAILURE(MakeBase(base));
  int refused = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("error at call " + Number(n) + " of the commit");
    FaultFileSystem files;
    auto c = FreshCopy(base, work, files);
    sfs::TEngine& e = *c;
    bool finished = false;
    bool pastTheEnd = false;
    {
      sfs::TEngine::TOperation operation(e);
      ASSERT_NO_FATAL_FAILURE(MakeTheChange(e));
      const long start = files.Calls();
      files.Arm(FaultFileSystem::Fault::ErrorAt, start + n);
      finished = static_cast<bool>(operation.Finish());
      pastTheEnd = files.Calls() < start + n;
      files.Disarm();
      if (!finished) {
        ++refused;
        EXPECT_EQ(e.State(), EngineState::Failed);
        EXPECT_EQ(e.Pfm().ChangeFacts().Depth, 1);
      }
    }
    EXPECT_EQ(e.State(), EngineState::Idle);
    ExpectNoChange(e);
    EXPECT_EQ(e.DirectoryExists(u"made"), finished);
    EXPECT_EQ(c->FileExists(u"keep.txt"), !finished);
    ASSERT_TRUE(Put(*c, u"after.txt", "after"));
    c.reset();
    EXPECT_EQ(StructureFault((work / "c.sfs").string()), "");
    auto reopened = Open(platform::Utf8ToUtf16((work / "c.sfs").string()), sfs::fmOpenRead);
    EXPECT_EQ(reopened->DirectoryExists(u"made"), finished);
    EXPECT_EQ(Get(*reopened, u"after.txt"), "after");
    if (pastTheEnd) break;
  }
  EXPECT_GT(refused, 0);
}

// A disk that dies during a commit takes the undo with it: the engine waits
// in UndoPending, the change still open in the page file, refusing changes;
// the next operation once the disk is back puts the file back first, then
// runs.
TEST(ChangeState, TheNextOperationPutsBackAnUndoTheDiskRefused) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  ASSERT_NO_FATAL_FAILURE(MakeBase(base));
  int pending = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("disk dead from call " + Number(n) + " of the commit");
    FaultFileSystem files;
    auto c = FreshCopy(base, work, files);
    sfs::TEngine& e = *c;
    bool pastTheEnd = false;
    {
      sfs::TEngine::TOperation operation(e);
      ASSERT_NO_FATAL_FAILURE(MakeTheChange(e));
      const long start = files.Calls();
      files.Arm(FaultFileSystem::Fault::KillFrom, start + n);
      pastTheEnd = static_cast<bool>(operation.Finish());
    }
    if (pastTheEnd) break;
    if (e.State() == EngineState::UndoPending) {
      ++pending;
      const sfs::TPageFileManager::TChangeFacts f = e.Pfm().ChangeFacts();
      EXPECT_EQ(f.Depth, 1);
      EXPECT_TRUE(f.JournalOpen);
      EXPECT_EQ(f.HeldPages, 0u);
      EXPECT_EQ(CodeOf([&] { (void)e.CreateDir(u"after"); }), sfs::errChangesRefused);
      EXPECT_EQ(e.State(), EngineState::UndoPending);
      files.Disarm();
    } else {
      // Undone before it needed the disk.
      EXPECT_EQ(e.State(), EngineState::Idle);
      files.Disarm();
    }
    ASSERT_TRUE(e.CreateDir(u"after"));
    EXPECT_EQ(e.State(), EngineState::Idle);
    ExpectNoChange(e);
    EXPECT_FALSE(e.DirectoryExists(u"made"));
    EXPECT_TRUE(c->FileExists(u"keep.txt"));
    c.reset();
    EXPECT_EQ(StructureFault((work / "c.sfs").string()), "");
    auto reopened = Open(platform::Utf8ToUtf16((work / "c.sfs").string()), sfs::fmOpenRead);
    EXPECT_FALSE(reopened->DirectoryExists(u"made"));
    EXPECT_TRUE(reopened->DirectoryExists(u"after"));
    EXPECT_EQ(Get(*reopened, u"keep.txt"), BaseState().at(u"keep.txt"));
  }
  EXPECT_GT(pending, 0);
}

// In debug builds a state that disagrees with the page file stops the
// program at once, naming both.
TEST(ChangeStateCheck, AStateThatDisagreesWithThePageFileAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder dir;
  ASSERT_NO_FATAL_FAILURE(MakeBase(dir.Root()));
  auto c = OpenForWriting(dir.Root() / "c.sfs", sfs::PosixFileSystem());
  sfs::TEngine& e = *c;
  EXPECT_DEATH(
      {
        sfs::TEngine::TOperation outer(e);
        // The page file's level ended behind the engine's back.
        (void)e.Pfm().EndChange();
        (void)e.CreateDir(u"x");
      },
      "state Changing \\(at the start of a change\\) disagrees: page file change depth 0, operation depth 1");
#endif
}

}  // namespace
}  // namespace object_test
