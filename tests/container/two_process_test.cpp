// Two real processes on one container: the second opens, writes or recovers
// while the first holds the container in some mode or was killed in the
// middle of a change. Nothing the user had may be lost or moved; a refusal
// is a clear error.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "container/bulk_transfer.h"
#include "container/directory/directory.h"
#include "container/engine.h"
#include "container/storage/container_lock.h"
#include "container/storage/journal.h"
#include "container/storage/page_file.h"
#include "object_fixture.h"
#include "peer_process.h"
#include "platform/text.h"

namespace object_test {
namespace {

namespace fs = std::filesystem;

// What the user had in the container before the other process came.
const std::string kKept = RandomBytes(40000, 11);
const std::string kOther = RandomBytes(5000, 12);
constexpr int kFiles = 6;

struct TwoProcessTest : ::testing::Test {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  const std::u16string path16 = platform::Utf8ToUtf16(path);

  void SetUp() override {
    auto c = Open(path16, sfs::fmCreate);
    for (int k = 0; k < kFiles; ++k) ASSERT_TRUE(Put(*c, u"kept" + platform::Utf8ToUtf16(std::to_string(k)), kKept));
  }

  // Every file the user had, whole.
  void ExpectKept() const {
    auto c = Open(path16, sfs::fmOpenRead);
    for (int k = 0; k < kFiles; ++k) EXPECT_TRUE(Get(*c, u"kept" + platform::Utf8ToUtf16(std::to_string(k))) == kKept) << k;
  }
};

// ---------------------------------------------------------------------------
// Two opens: the first in the child, held while the second is tried here.

struct Pairing {
  const char* name;
  std::uint16_t first;
  std::uint16_t second;
  bool secondOpens;
  // With both open, whether a change of the one that writes goes through.
  bool writerChanges;
};

std::ostream& operator<<(std::ostream& out, const Pairing& p) { return out << p.name; }

class OpenModes : public TwoProcessTest, public ::testing::WithParamInterface<Pairing> {};

constexpr std::uint16_t kRead = sfs::fmOpenRead;
constexpr std::uint16_t kWrite = sfs::fmOpenReadWrite;
constexpr std::uint16_t kReadDenyWrite = sfs::fmOpenRead | sfs::fmShareDenyWrite;
constexpr std::uint16_t kWriteDenyWrite = sfs::fmOpenReadWrite | sfs::fmShareDenyWrite;
constexpr std::uint16_t kReadExclusive = sfs::fmOpenRead | sfs::fmShareExclusive;
constexpr std::uint16_t kWriteExclusive = sfs::fmOpenReadWrite | sfs::fmShareExclusive;

bool Writes(std::uint16_t mode) { return (mode & 3) != 0; }

// Whether a new file went in; a change refused must say why and leave the
// container as it was.
bool Changed(sfs::TSingleFileSystem& c, const std::u16string& name) {
  bool put = false;
  const std::int32_t refusal = CodeOf([&] { put = Put(c, name, kOther); });
  if (put) return true;
  EXPECT_EQ(refusal, sfs::errContainerBusy);
  EXPECT_EQ(c.LastStatus().Code(), sfs::errContainerBusy);
  EXPECT_FALSE(c.FileExists(name));
  return false;
}

TEST_P(OpenModes, SecondOpenIsTakenOrRefusedClearly) {
  const Pairing& p = GetParam();
  Peer child([&](Peer& parent) {
    auto c = Open(path16, p.first);
    parent.Tell('o');
    // A writer's change after the other opened.
    if (parent.Next() == 'w' && Writes(p.first)) parent.Tell(Changed(*c, u"first") ? 'y' : 'n');
    parent.Next();
  });
  ASSERT_EQ(child.Next(), 'o');

  std::unique_ptr<sfs::TSingleFileSystem> second;
  const std::int32_t refusal = CodeOf([&] { second = Open(path16, p.second); });
  if (!p.secondOpens) {
    EXPECT_EQ(refusal, sfs::errContainerBusy);
  } else {
    ASSERT_EQ(refusal, 0);
    // What the first left is what the second sees. (A writer's read stamps
    // the file's access time, a change of its own.)
    if (!Writes(p.second)) {
      EXPECT_TRUE(Get(*second, u"kept3") == kKept);
    }
  }
  child.Tell('w');
  if (second && Writes(p.second)) {
    EXPECT_EQ(Changed(*second, u"second"), p.writerChanges);
  }
  if (Writes(p.first)) {
    EXPECT_EQ(child.Next(), p.writerChanges || !second ? 'y' : 'n');
  }
  child.Tell('q');
  EXPECT_EQ(child.Join(), 0);
  second.reset();
  ExpectKept();
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, OpenModes,
    ::testing::Values(Pairing{"ReaderThenReader", kRead, kRead, true, true},
                      Pairing{"ReaderThenWriter", kRead, kWrite, true, false},
                      Pairing{"WriterThenReader", kWrite, kRead, true, false},
                      Pairing{"WriterThenWriter", kWrite, kWrite, false, true},
                      Pairing{"DenyWriteReaderThenWriter", kReadDenyWrite, kWrite, false, true},
                      Pairing{"DenyWriteReaderThenReader", kReadDenyWrite, kRead, true, true},
                      Pairing{"WriterThenDenyWriteReader", kWrite, kReadDenyWrite, false, true},
                      Pairing{"DenyWriteWriterThenReader", kWriteDenyWrite, kRead, true, false},
                      Pairing{"DenyWriteWriterThenWriter", kWriteDenyWrite, kWrite, false, true},
                      Pairing{"ExclusiveReaderThenReader", kReadExclusive, kRead, false, true},
                      Pairing{"ExclusiveWriterThenReader", kWriteExclusive, kRead, false, true},
                      Pairing{"ReaderThenExclusiveWriter", kRead, kWriteExclusive, false, true}),
    [](const ::testing::TestParamInfo<Pairing>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A reader reads its directory only as far as its lookups need: what it has
// not read yet cannot change under it, and what another process changed
// after it closed is what it finds when it opens again.

TEST_F(TwoProcessTest, AReaderThatReadItsDirectoryInPartSeesNoChangeUntilItOpensAgain) {
  {
    auto c = Open(path16, sfs::fmOpenReadWrite);
    for (int k = 0; k < 30; ++k) ASSERT_TRUE(Put(*c, u"late" + platform::Utf8ToUtf16(std::to_string(k)), kOther));
  }
  // Started before this process opens: a child keeps the files it inherits.
  Peer child([&](Peer& parent) {
    const auto change = [&](sfs::TSingleFileSystem& c) {
      bool renamed = false;
      const std::int32_t refusal = CodeOf([&] { renamed = c.RenameFile(u"late29", u"moved"); });
      if (!renamed) return refusal == sfs::errContainerBusy ? 'n' : 'x';
      return Put(c, u"added", kKept) ? 'y' : 'x';
    };
    parent.Next();
    auto c = Open(path16, sfs::fmOpenReadWrite);
    parent.Tell(change(*c));
    parent.Next();
    parent.Tell(change(*c));
    parent.Next();
  });
  // The engine behind an object: how far it read its directory is its own.
  auto engine = std::make_unique<sfs::TEngine>(path16, sfs::fmOpenRead, false, u"", u"", u"", sfs::sfsNone, 4096, 8,
                                               -1, sfs::PosixFileSystem());
  const auto read = [&](const std::u16string& name) {
    sfs::TMemoryStream out;
    sfs::bulk::ExportToStream(*engine, name, out);
    return out.Bytes();
  };
  EXPECT_TRUE(read(u"kept0") == kKept);
  ASSERT_FALSE(engine->Dir().IsWhole());
  child.Tell('w');
  EXPECT_EQ(child.Next(), 'n');
  EXPECT_TRUE(read(u"late29") == kOther);
  EXPECT_FALSE(engine->FileExists(u"moved"));
  EXPECT_FALSE(engine->FileExists(u"added"));
  engine.reset();
  child.Tell('a');
  EXPECT_EQ(child.Next(), 'y');
  child.Tell('q');
  EXPECT_EQ(child.Join(), 0);
  auto reader = Open(path16, sfs::fmOpenRead);
  EXPECT_TRUE(Get(*reader, u"moved") == kOther);
  EXPECT_TRUE(Get(*reader, u"added") == kKept);
  EXPECT_FALSE(reader->FileExists(u"late29"));
  reader.reset();
  ExpectKept();
}

// ---------------------------------------------------------------------------
// A writer stopped in the middle of a change whose pages already reach the
// container: the child overwrites the pages of the user's files, spilled
// past a small bound, and waits.

// Opens the container as its writer, overwrites its pages 1 .. pages-1 in one
// change that reaches the file, tells 'c' and waits; ends the change on 'e'.
// With waitToStart it tells 'o' once open and starts on the next byte.
void ChangeHalfWay(Peer& parent, const std::u16string& path16, bool waitToStart = false) {
  sfs::TPageFileManager pfm(path16, sfs::fmOpenReadWrite, u"", u"", u"", false, 4096, 8, -1);
  if (waitToStart) {
    parent.Tell('o');
    parent.Next();
  }
  pfm.SetHeldBytesBound(32 * 1024);
  pfm.BeginChange();
  const std::int32_t pages = pfm.Header().TOTALPageCount;
  for (std::int32_t p = 1; p < pages; ++p) {
    sfs::TFFPage page;
    pfm.AllocPageBuffer(page);
    std::memset(page.pData.data(), 'z', page.pData.size());
    if (!pfm.WritePage(page, p, -1, u"")) throw std::runtime_error("write");
  }
  parent.Tell('c');
  if (parent.Next() == 'e') {
    if (!pfm.AbortChange() || !pfm.EndChange()) throw std::runtime_error("undo");
    parent.Tell('d');
    parent.Next();
  }
}

TEST_F(TwoProcessTest, AnOpenDuringALiveChangeNeitherRollsItBackNorSeesItHalfDone) {
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, path16); });
  ASSERT_EQ(writer.Next(), 'c');
  const std::string journal = sfs::JournalPath(path);
  const std::string journalBefore = ReadAll(journal);
  ASSERT_FALSE(journalBefore.empty());
  // The password check and a read-only open: refused, the journal untouched.
  EXPECT_EQ(CodeOf([&] { sfs::IsPasswordValid(path16, u""); }), sfs::errContainerBusy);
  EXPECT_EQ(CodeOf([&] { Open(path16, sfs::fmOpenRead); }), sfs::errContainerBusy);
  EXPECT_TRUE(ReadAll(journal) == journalBefore);
  // The writer still owns its change: it takes it back whole.
  writer.Tell('e');
  ASSERT_EQ(writer.Next(), 'd');
  writer.Tell('q');
  EXPECT_EQ(writer.Join(), 0);
  ExpectKept();
}

TEST_F(TwoProcessTest, AWriterKilledInItsChangeIsPutBackByTheNextOpen) {
  {
    Peer writer([&](Peer& parent) { ChangeHalfWay(parent, path16); });
    ASSERT_EQ(writer.Next(), 'c');
    EXPECT_NE(Message([&] { Open(path16, sfs::fmOpenRead); }), "");
    writer.Kill();
  }
  ExpectKept();
  EXPECT_FALSE(fs::exists(sfs::JournalPath(path)));
}

// ---------------------------------------------------------------------------
// A journal is applied only to its own container.

TEST_F(TwoProcessTest, ABackupCopiedOverAKilledWritersContainerKeepsItsFiles) {
  const std::string backup = dir.Path("backup.sfs");
  {
    auto c = Open(path16, sfs::fmOpenReadWrite);
    ASSERT_TRUE(Put(*c, u"later", kOther));
  }
  fs::copy_file(path, backup);
  {
    auto c = Open(path16, sfs::fmOpenReadWrite);
    ASSERT_TRUE(c->DeleteFile(u"later"));
    for (int k = kFiles; k < kFiles + 4; ++k) ASSERT_TRUE(Put(*c, u"kept" + platform::Utf8ToUtf16(std::to_string(k)), kOther));
  }
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, path16); });
  ASSERT_EQ(writer.Next(), 'c');
  writer.Kill();
  // Copied over in place, as a copy tool does: the same file, other bytes.
  WriteAll(path, ReadAll(backup));

  ExpectKept();
  EXPECT_FALSE(fs::exists(sfs::JournalPath(path)));
  EXPECT_TRUE(fs::exists(sfs::SetAsidePath(sfs::JournalPath(path))));
  auto c = Open(path16, sfs::fmOpenReadWrite);
  EXPECT_TRUE(Get(*c, u"later") == kOther);
}

TEST_F(TwoProcessTest, AContainerAndItsJournalCopiedTogetherOrApartOpenWhole) {
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, path16); });
  ASSERT_EQ(writer.Next(), 'c');
  writer.Kill();
  const std::string journal = sfs::JournalPath(path);
  const std::string journalThen = ReadAll(journal);
  const std::string containerThen = ReadAll(path);
  // A set-aside name that is taken already is kept as it is.
  const std::string taken = sfs::SetAsidePath(journal);
  WriteAll(taken, "the user's");

  // Together: the change is put back.
  TempFolder together;
  WriteAll(together.Path("c.sfs"), containerThen);
  WriteAll(together.Path("c.sfs-journal"), journalThen);
  {
    auto c = Open(together.Path16("c.sfs"), sfs::fmOpenRead);
    EXPECT_TRUE(Get(*c, u"kept5") == kKept);
  }

  // Apart: the container after the next open and change, the journal from
  // before them.
  {
    auto c = Open(path16, sfs::fmOpenReadWrite);
    ASSERT_TRUE(Put(*c, u"after", kOther));
  }
  WriteAll(journal, journalThen);
  ExpectKept();
  auto c = Open(path16, sfs::fmOpenRead);
  EXPECT_TRUE(Get(*c, u"after") == kOther);
  EXPECT_EQ(ReadAll(taken), "the user's");
  EXPECT_TRUE(ReadAll(taken + "-2") == journalThen);
  EXPECT_FALSE(fs::exists(journal));
}

// A new container takes the name of an older file only when no other
// process has that file open; an empty file made to hold the name (as the
// library's own copies are) is simply taken.
TEST_F(TwoProcessTest, ANewContainerTakesTheNameOnlyOfAFileOpenNowhereElse) {
  {
    Peer reader([&](Peer& parent) {
      auto c = Open(path16, sfs::fmOpenRead);
      parent.Tell('o');
      parent.Next();
    });
    ASSERT_EQ(reader.Next(), 'o');
    EXPECT_EQ(CodeOf([&] { Open(path16, sfs::fmCreate); }), sfs::errContainerBusy);
    reader.Tell('q');
    EXPECT_EQ(reader.Join(), 0);
  }
  ExpectKept();

  const std::string empty = dir.Path("reserved.sfs");
  WriteAll(empty, "");
  {
    auto c = Open(platform::Utf8ToUtf16(empty), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"new", kOther));
  }
  auto c = Open(platform::Utf8ToUtf16(empty), sfs::fmOpenRead);
  EXPECT_TRUE(Get(*c, u"new") == kOther);
}

// ---------------------------------------------------------------------------
// Whole-file operations that close the container and open it again, or a
// new one over it: a writer in another process, tried at every call that
// names a file, is refused throughout.

// The system's files, calling `before` ahead of each call that opens,
// renames or removes a file.
class NamingCallsFileSystem final : public sfs::TFileSystem {
 public:
  std::function<void()> before;

  std::unique_ptr<sfs::TOSFile> Open(const std::string& path, OpenMode mode) override {
    Before();
    return sfs::PosixFileSystem().Open(path, mode);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    Before();
    return sfs::PosixFileSystem().Rename(from, to);
  }
  bool RenameNoReplace(const std::string& from, const std::string& to) override {
    Before();
    return sfs::PosixFileSystem().RenameNoReplace(from, to);
  }
  bool Remove(const std::string& path) override {
    Before();
    return sfs::PosixFileSystem().Remove(path);
  }
  bool Exists(const std::string& path) override { return sfs::PosixFileSystem().Exists(path); }
  bool Look(const std::string& path, sfs::TFileFacts& facts) override { return sfs::PosixFileSystem().Look(path, facts); }
  bool List(const std::string& folder, std::vector<std::string>& names) override {
    return sfs::PosixFileSystem().List(folder, names);
  }
  std::string Resolve(const std::string& path) override { return sfs::PosixFileSystem().Resolve(path); }
  bool SyncFolder(const std::string& path) override { return sfs::PosixFileSystem().SyncFolder(path); }

 private:
  void Before() {
    if (before) before();
  }
};

struct WholeFileOperation {
  const char* name;
  // Runs the operation on the container at path through files; the object
  // it leaves open, if any.
  std::function<std::unique_ptr<sfs::TSingleFileSystem>(const std::u16string& path, NamingCallsFileSystem& files,
                                                        const std::function<void()>& arm)>
      run;
  const char16_t* password;  // the container's afterwards
};

std::unique_ptr<sfs::TSingleFileSystem> OpenThrough(const std::u16string& path, std::uint16_t mode,
                                                    sfs::TFileSystem& files) {
  return std::make_unique<sfs::TSingleFileSystem>(path, mode, false, u"", u"", u"", sfs::sfsNone, 4096, 8, -1, files);
}

std::vector<WholeFileOperation> WholeFileOperations() {
  return {
      {"CreateOverAnOlderContainer",
       [](const std::u16string& path, NamingCallsFileSystem& files, const std::function<void()>& arm) {
         arm();
         return OpenThrough(path, sfs::fmCreate, files);
       },
       u""},
      {"Repair",
       [](const std::u16string& path, NamingCallsFileSystem& files, const std::function<void()>& arm) {
         auto c = OpenThrough(path, sfs::fmOpenReadWrite, files);
         arm();
         std::string log;
         EXPECT_TRUE(c->Repair(log, false)) << log;
         return c;
       },
       u""},
      {"PasswordChange",
       [](const std::u16string& path, NamingCallsFileSystem& files, const std::function<void()>& arm) {
         auto c = OpenThrough(path, sfs::fmOpenReadWrite, files);
         arm();
         EXPECT_TRUE(c->ChangeEncryption(u"pw", u"", u""));
         return c;
       },
       u"pw"},
      {"LoadFromFile",
       [](const std::u16string& path, NamingCallsFileSystem& files, const std::function<void()>& arm) {
         const std::u16string other = path + u".other";
         Open(path, sfs::fmOpenRead)->SaveToFile(other);
         auto c = OpenThrough(path, sfs::fmOpenReadWrite, files);
         arm();
         c->LoadFromFile(other);
         return c;
       },
       u""},
  };
}

void PrintTo(const WholeFileOperation& op, std::ostream* out) { *out << op.name; }

class WholeFileBesideAWriter : public TwoProcessTest, public ::testing::WithParamInterface<WholeFileOperation> {};

TEST_P(WholeFileBesideAWriter, AWriterTriedAtEveryNamingCallIsRefused) {
  // Forked before this process holds any lock: a child shares the locks of
  // the files open when it is made.
  Peer writer([&](Peer& parent) {
    while (parent.Next() == 'g') {
      char answer = 'o';
      try {
        Open(path16, sfs::fmOpenReadWrite, GetParam().password);
      } catch (const sfs::EContainerBusy&) {
        answer = 'b';
      } catch (const std::exception&) {
        answer = 'e';
      }
      parent.Tell(answer);
    }
  });
  NamingCallsFileSystem files;
  std::string answers;
  const auto arm = [&] {
    files.before = [&] {
      writer.Tell('g');
      answers += writer.Next();
    };
  };
  auto c = GetParam().run(path16, files, arm);
  files.before = nullptr;
  writer.Tell('q');
  EXPECT_EQ(writer.Join(), 0);
  // Before the operation takes the container the writer may open it;
  // from then on it is refused throughout.
  const std::size_t taken = answers.find('b');
  ASSERT_NE(taken, std::string::npos) << answers;
  EXPECT_EQ(answers.find_first_not_of('b', taken), std::string::npos) << answers;
  ASSERT_TRUE(c);
  if (std::string(GetParam().name) != "CreateOverAnOlderContainer") {
    EXPECT_TRUE(Get(*c, u"kept0") == kKept);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, WholeFileBesideAWriter, ::testing::ValuesIn(WholeFileOperations()),
                         [](const auto& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------------------
// The lock protocol from outside: separate processes opening at once after a
// writer's crash, through other names, across whole-file swaps and beside a
// stream of readers. Counts scale with QUORVANE_CONTAINER_RACES for runs by
// hand; the defaults keep each test within a few seconds.

namespace lock_protocol {

int Scaled(int ciCount) {
  const char* const value = std::getenv("QUORVANE_CONTAINER_RACES");
  const int wanted = value != nullptr ? std::atoi(value) : 0;
  return wanted > 0 ? wanted : ciCount;
}

// What one open found: 'k' every file whole, 't' torn content, 'b' refused
// as busy, 'e' any other failure.
char OpenAndRead(const std::u16string& path16, std::uint16_t mode) {
  try {
    auto c = Open(path16, mode);
    for (int k = 0; k < kFiles; ++k)
      if (Get(*c, u"kept" + platform::Utf8ToUtf16(std::to_string(k))) != kKept) return 't';
    return 'k';
  } catch (const sfs::EContainerBusy&) {
    return 'b';
  } catch (const std::exception&) {
    return 'e';
  }
}

struct Tally {
  std::map<char, int> seen;
  std::string Text() const {
    std::string text;
    for (const auto& [what, count] : seen) text += std::string(1, what) + "=" + std::to_string(count) + " ";
    return text;
  }
  int operator[](char what) const {
    const auto it = seen.find(what);
    return it == seen.end() ? 0 : it->second;
  }
};

// The container and its journal as a writer killed in its change left them.
struct Crashed {
  std::string container;
  std::string journal;
};

Crashed CrashAWriter(const std::string& path, const std::u16string& through) {
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, through); });
  if (writer.Next() != 'c') throw std::runtime_error("the writer did not reach its change");
  writer.Kill();
  return {ReadAll(path), ReadAll(sfs::JournalPath(path))};
}

struct RacePairing {
  const char* name;
  std::uint16_t first;
  std::uint16_t second;
};

void PrintTo(const RacePairing& p, std::ostream* out) { *out << p.name; }

class RacesAfterACrash : public TwoProcessTest, public ::testing::WithParamInterface<RacePairing> {};

TEST_P(RacesAfterACrash, NoOpenerReadsTheHalfWrittenContainer) {
  const Crashed crashed = CrashAWriter(path, path16);
  ASSERT_FALSE(crashed.journal.empty());
  const std::string journal = sfs::JournalPath(path);
  Tally tally;
  const int races = Scaled(25);
  for (int race = 0; race < races; ++race) {
    WriteAll(path, crashed.container);
    WriteAll(journal, crashed.journal);
    const auto racer = [&](std::uint16_t mode) {
      return [&, mode](Peer& parent) {
        // Each racer lingers with SHARED held, so that the two meet there.
        sfs::TContainerLock::PauseInOpenForTests() = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        parent.Next();
        parent.Tell(OpenAndRead(path16, mode));
        parent.Next();
      };
    };
    Peer a(racer(GetParam().first));
    Peer b(racer(GetParam().second));
    a.Tell('g');
    b.Tell('g');
    ++tally.seen[a.Next()];
    ++tally.seen[b.Next()];
    a.Tell('q');
    b.Tell('q');
    a.Join();
    b.Join();
  }
  std::cout << GetParam().name << " over " << races << " races: " << tally.Text() << "\n";
  EXPECT_EQ(tally['t'], 0) << tally.Text();
  EXPECT_EQ(tally['e'], 0) << tally.Text();
  // Refusals are for the one that lost a race, never for both in most races.
  EXPECT_GE(tally['k'], races) << tally.Text();
  ExpectKept();
}

INSTANTIATE_TEST_SUITE_P(Pairs, RacesAfterACrash,
                         ::testing::Values(RacePairing{"ReaderAndReader", kRead, kRead},
                                           RacePairing{"ReaderAndDenyWriteReader", kRead, kReadDenyWrite},
                                           RacePairing{"ReaderAndWriter", kRead, kWrite},
                                           RacePairing{"DenyWriteReaderAndDenyWriteReader", kReadDenyWrite,
                                                       kReadDenyWrite},
                                           RacePairing{"DenyWriteReaderAndWriter", kReadDenyWrite, kWrite},
                                           RacePairing{"WriterAndWriter", kWrite, kWrite}),
                         [](const auto& info) { return std::string(info.param.name); });

// A journal that holds no change is no reason to refuse anybody.
TEST_F(TwoProcessTest, AWriterKilledBetweenChangesBesideAnOpenReaderLeavesTheContainerOpenToAll) {
  Peer writer([&](Peer& parent) {
    auto c = Open(path16, sfs::fmOpenReadWrite);
    parent.Tell(Put(*c, u"between", kOther) ? 'w' : 'x');
    parent.Next();
  });
  ASSERT_EQ(writer.Next(), 'w');
  Peer reader([&](Peer& parent) {
    auto c = Open(path16, sfs::fmOpenRead);
    parent.Tell('o');
    parent.Next();
  });
  ASSERT_EQ(reader.Next(), 'o');
  writer.Kill();
  ASSERT_TRUE(fs::exists(sfs::JournalPath(path)));
  EXPECT_EQ(OpenAndRead(path16, kRead), 'k');
  EXPECT_EQ(OpenAndRead(path16, kReadDenyWrite), 'k');
  EXPECT_EQ(Message([&] { Open(path16, kWrite); }), "");
  reader.Tell('q');
  EXPECT_EQ(reader.Join(), 0);
  ExpectKept();
}

// ---------------------------------------------------------------------------
// Other names of the same file.

struct Naming {
  const char* name;
  bool crashThroughLink;
};

void PrintTo(const Naming& n, std::ostream* out) { *out << n.name; }

class ThroughASymlink : public TwoProcessTest, public ::testing::WithParamInterface<Naming> {};

TEST_P(ThroughASymlink, ACrashUnderOneNameIsPutBackUnderTheOther) {
  const std::string link = dir.Path("link.sfs");
  fs::create_symlink(path, link);
  const std::u16string link16 = platform::Utf8ToUtf16(link);
  const std::u16string crashName = GetParam().crashThroughLink ? link16 : path16;
  const std::u16string openName = GetParam().crashThroughLink ? path16 : link16;
  CrashAWriter(path, crashName);
  EXPECT_EQ(OpenAndRead(openName, kRead), 'k');
  // A write through the other name finds the same journal: nothing is set aside.
  CrashAWriter(path, crashName);
  {
    auto c = Open(openName, kWrite);
    ASSERT_TRUE(Put(*c, u"after", kOther));
  }
  EXPECT_FALSE(fs::exists(sfs::SetAsidePath(sfs::JournalPath(path))));
  EXPECT_FALSE(fs::exists(sfs::JournalPath(link)));
  EXPECT_EQ(OpenAndRead(crashName, kRead), 'k');
  ExpectKept();
}

INSTANTIATE_TEST_SUITE_P(Names, ThroughASymlink,
                         ::testing::Values(Naming{"CrashThroughTheLinkOpenByTheTarget", true},
                                           Naming{"CrashThroughTheTargetOpenByTheLink", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoProcessTest, AContainerWithASecondHardLinkIsReadWholeAndRefusedForWriting) {
  const std::string second = dir.Path("second.sfs");
  const std::u16string second16 = platform::Utf8ToUtf16(second);
  // The link made while the writer is in its change, as a backup tool might.
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, path16); });
  ASSERT_EQ(writer.Next(), 'c');
  fs::create_hard_link(path, second);
  writer.Kill();
  for (const std::uint16_t mode : {kRead, kReadDenyWrite}) {
    const char found = OpenAndRead(second16, mode);
    EXPECT_TRUE(found == 'k' || found == 'b') << found;
  }
  const std::string refusal = Message([&] { Open(second16, kWrite); });
  EXPECT_NE(refusal.find("hard link"), std::string::npos) << refusal;
  EXPECT_EQ(CodeOf([&] { Open(path16, kWrite); }), sfs::errContainerReadOnly);
  EXPECT_EQ(OpenAndRead(path16, kRead), 'k');
  fs::remove(second);
  ExpectKept();
  EXPECT_EQ(Message([&] { Open(path16, kWrite); }), "");
}

// A link in another folder has no journal beside any of its names there: the
// writer's journal is found through a note on the file itself.
TEST_F(TwoProcessTest, AHardLinkInAnotherFolderMadeMidChangeFindsTheJournal) {
  const std::string elsewhere = dir.Path("elsewhere");
  fs::create_directory(elsewhere);
  const std::string second = elsewhere + "/second.sfs";
  const std::u16string second16 = platform::Utf8ToUtf16(second);
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, path16); });
  ASSERT_EQ(writer.Next(), 'c');
  fs::create_hard_link(path, second);
  writer.Kill();
  const std::string probe = dir.Path("probe");
  WriteAll(probe, "1");
  if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP)
    GTEST_SKIP() << "this file system keeps no extended attributes";
  for (const std::uint16_t mode : {kRead, kReadDenyWrite}) {
    const char found = OpenAndRead(second16, mode);
    EXPECT_TRUE(found == 'k' || found == 'b') << found;
  }
  EXPECT_EQ(OpenAndRead(second16, kRead), 'k');
  EXPECT_FALSE(fs::exists(sfs::JournalPath(path)));
  fs::remove(second);
  ExpectKept();
}

// A note left from another life of the file names a journal in another folder
// that is another container's: it is left to that container.
TEST_F(TwoProcessTest, ANotedJournalOfAnotherContainerIsLeftAlone) {
  const std::string elsewhere = dir.Path("elsewhere");
  fs::create_directory(elsewhere);
  const std::string other = elsewhere + "/other.sfs";
  const std::u16string other16 = platform::Utf8ToUtf16(other);
  {
    auto c = Open(other16, sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"kept0", kKept));
  }
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, other16); });
  ASSERT_EQ(writer.Next(), 'c');
  const std::string journal = sfs::JournalPath(fs::canonical(other).string());
  ASSERT_TRUE(fs::exists(journal));
  fs::create_hard_link(path, dir.Path("second.sfs"));
  if (::setxattr(path.c_str(), "user.quorvane.journal", journal.data(), journal.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no extended attributes";
  EXPECT_EQ(OpenAndRead(path16, kRead), 'k');
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(sfs::SetAsidePath(journal)));
  writer.Kill();
  auto c = Open(other16, sfs::fmOpenRead);
  EXPECT_TRUE(Get(*c, u"kept0") == kKept);
}

// ---------------------------------------------------------------------------
// Opens while another process swaps whole files in under the name.

// The distinct files (device, inode) this process has open under folder.
std::set<std::pair<dev_t, ino_t>> OpenFilesUnder(const std::string& folder) {
  std::set<std::pair<dev_t, ino_t>> files;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || !target.starts_with(folder) || target.find("-journal") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) files.insert({st.st_dev, st.st_ino});
  }
  return files;
}

struct SwapCase {
  const char* name;
  bool pauseInOpen;
};

void PrintTo(const SwapCase& s, std::ostream* out) { *out << s.name; }

class DuringSwaps : public TwoProcessTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(DuringSwaps, EveryOpenReadsTheFileItLockedAndTheNextChangeWaitsForIt) {
  {
    auto c = Open(path16, kWrite);
    ASSERT_TRUE(Put(*c, u"moving", "round 0"));
  }
  const std::string stop = dir.Path("stop");
  Peer swapper([&](Peer& parent) {
    auto c = Open(path16, kWrite);
    parent.Tell('o');
    for (int round = 1; !fs::exists(stop); ++round) {
      std::string log;
      // Refused as busy when readers keep the file it would replace.
      Message([&] { c->Repair(log, false); });
      Message([&] { Put(*c, u"moving", "round " + std::to_string(round)); });
    }
  });
  ASSERT_EQ(swapper.Next(), 'o');
  if (GetParam().pauseInOpen)
    sfs::TContainerLock::PauseInOpenForTests() = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  Tally tally;
  const int opens = Scaled(60);
  for (int n = 0; n < opens; ++n) {
    try {
      auto c = Open(path16, kRead);
      if (OpenFilesUnder(dir.Root().string()).size() != 1) {
        ++tally.seen['2'];
        continue;
      }
      const std::string first = Get(*c, u"moving");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The swapper's write is two changes (create, then write), so an open
      // between them finds the file empty: a committed state like any other.
      const bool committed = first.empty() || first.starts_with("round ");
      ++tally.seen[Get(*c, u"moving") == first && committed ? 'k' : 'c'];
    } catch (const sfs::EContainerBusy&) {
      ++tally.seen['b'];
    } catch (const std::exception&) {
      ++tally.seen['e'];
    }
  }
  sfs::TContainerLock::PauseInOpenForTests() = nullptr;
  WriteAll(stop, "");
  EXPECT_EQ(swapper.Join(), 0);
  std::cout << GetParam().name << " over " << opens << " opens: " << tally.Text() << "\n";
  EXPECT_EQ(tally['2'], 0) << tally.Text();
  EXPECT_EQ(tally['c'], 0) << tally.Text();
  EXPECT_EQ(tally['e'], 0) << tally.Text();
  EXPECT_GT(tally['k'], 0) << tally.Text();
  ExpectKept();
}

INSTANTIATE_TEST_SUITE_P(Pauses, DuringSwaps,
                         ::testing::Values(SwapCase{"Straight", false}, SwapCase{"PausedInsideTheOpen", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A writer among readers that follow each other without a gap.

class AmongReaders : public TwoProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(AmongReaders, AWriterCommitsWithinTwoSeconds) {
  const std::string stop = dir.Path("stop");
  std::vector<std::unique_ptr<Peer>> readers;
  for (int r = 0; r < GetParam(); ++r) {
    readers.push_back(std::make_unique<Peer>([&](Peer& parent) {
      parent.Tell('o');
      while (!fs::exists(stop)) {
        try {
          auto c = Open(path16, kRead);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } catch (const sfs::EContainerBusy&) {
          // Behind the writer: straight back in line.
        }
      }
    }));
    ASSERT_EQ(readers.back()->Next(), 'o');
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto writer = Open(path16, kWrite);
  const int changes = Scaled(20);
  int inTime = 0;
  for (int n = 0; n < changes; ++n) {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::seconds(2);
    bool put = false;
    while (!put && std::chrono::steady_clock::now() < limit)
      Message([&] { put = Put(*writer, u"w" + platform::Utf8ToUtf16(std::to_string(n)), kOther); });
    if (put && std::chrono::steady_clock::now() <= limit) ++inTime;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  WriteAll(stop, "");
  for (auto& reader : readers) EXPECT_EQ(reader->Join(), 0);
  std::cout << GetParam() << " reader streams: " << inTime << " of " << changes << " changes within 2 s\n";
  EXPECT_GE(inTime * 100, changes * 95);
  writer.reset();
  ExpectKept();
}

INSTANTIATE_TEST_SUITE_P(Streams, AmongReaders, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Streams"; });

// ---------------------------------------------------------------------------
// A name is not the file: a container renamed, copied with its notes (as
// `cp -a` does) or made anew under a name while a writer is in its change.

bool KeepsNotes(const std::string& path) {
  WriteAll(path, "probe");
  const bool kept = ::setxattr(path.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(path);
  return kept;
}

// A copy as `cp -a` makes it: the bytes and every extended attribute.
void CopyWithNotes(const std::string& from, const std::string& to) {
  fs::copy_file(from, to);
  std::string names(64 * 1024, '\0');
  const ssize_t size = ::listxattr(from.c_str(), names.data(), names.size());
  ASSERT_GE(size, 0);
  for (std::size_t at = 0; at < static_cast<std::size_t>(size); at += std::strlen(names.c_str() + at) + 1) {
    const char* const name = names.c_str() + at;
    std::string value(64 * 1024, '\0');
    const ssize_t length = ::getxattr(from.c_str(), name, value.data(), value.size());
    ASSERT_GE(length, 0) << name;
    ASSERT_EQ(::setxattr(to.c_str(), name, value.data(), static_cast<std::size_t>(length), 0), 0) << name;
  }
}

// The journals and set-aside journals in the folder.
std::set<std::string> JournalsIn(const std::string& folder) {
  std::set<std::string> journals;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find("-journal") != std::string::npos)
      journals.insert(entry.path().filename().string());
  return journals;
}

enum class NewUnderTheOldName { None, AfterTheKill, WhileTheWriterLives };

struct RenameCase {
  const char* name;
  NewUnderTheOldName create;
};

void PrintTo(const RenameCase& r, std::ostream* out) { *out << r.name; }

class RenamedMidChange : public TwoProcessTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(RenamedMidChange, TheRenamedContainerIsPutBackAndANewOneUnderTheOldNameKeepsToItself) {
  if (!KeepsNotes(dir.Path("probe"))) GTEST_SKIP() << "this file system keeps no extended attributes";
  const std::string moved = dir.Path("m.sfs");
  const std::u16string moved16 = platform::Utf8ToUtf16(moved);
  const auto makeNew = [&] {
    auto c = Open(path16, sfs::fmCreate);
    EXPECT_TRUE(Put(*c, u"new", kOther));
  };
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, path16); });
  ASSERT_EQ(writer.Next(), 'c');
  fs::rename(path, moved);
  if (GetParam().create == NewUnderTheOldName::WhileTheWriterLives) makeNew();
  writer.Kill();
  if (GetParam().create == NewUnderTheOldName::AfterTheKill) makeNew();

  for (const std::uint16_t mode : {kRead, kReadDenyWrite}) EXPECT_EQ(OpenAndRead(moved16, mode), 'k');
  {
    auto c = Open(moved16, kWrite);
    EXPECT_TRUE(Put(*c, u"after", kOther));
  }
  EXPECT_EQ(OpenAndRead(moved16, kRead), 'k');
  if (GetParam().create != NewUnderTheOldName::None) {
    auto c = Open(path16, kRead);
    EXPECT_TRUE(Get(*c, u"new") == kOther);
    EXPECT_FALSE(c->FileExists(u"kept0"));
  }
  EXPECT_EQ(JournalsIn(dir.Path("")), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Creates, RenamedMidChange,
    ::testing::Values(RenameCase{"NothingUnderTheOldName", NewUnderTheOldName::None},
                      RenameCase{"ANewContainerAfterTheKill", NewUnderTheOldName::AfterTheKill},
                      RenameCase{"ANewContainerWhileTheWriterLives", NewUnderTheOldName::WhileTheWriterLives}),
    [](const auto& info) { return std::string(info.param.name); });

struct CopyCase {
  const char* name;
  bool writerKilled;  // before the copy is opened
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class ACopyWithItsNotes : public TwoProcessTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(ACopyWithItsNotes, NeverTakesTheOriginalsJournal) {
  if (!KeepsNotes(dir.Path("probe"))) GTEST_SKIP() << "this file system keeps no extended attributes";
  const std::string copy = dir.Path("copy.sfs");
  const std::string link = dir.Path("link.sfs");
  // Copied while the writer is open (its note on the file), before its change.
  Peer writer([&](Peer& parent) { ChangeHalfWay(parent, path16, true); });
  ASSERT_EQ(writer.Next(), 'o');
  CopyWithNotes(path, copy);
  fs::create_hard_link(copy, link);
  writer.Tell('g');
  ASSERT_EQ(writer.Next(), 'c');
  const std::string journal = sfs::JournalPath(path);
  const std::string journalThen = ReadAll(journal);
  ASSERT_FALSE(journalThen.empty());
  if (GetParam().writerKilled) writer.Kill();

  for (const std::string& name : {copy, link})
    for (const std::uint16_t mode : {kRead, kReadDenyWrite})
      EXPECT_EQ(OpenAndRead(platform::Utf8ToUtf16(name), mode), 'k') << name << " " << mode;
  EXPECT_TRUE(ReadAll(journal) == journalThen);
  EXPECT_EQ(JournalsIn(dir.Path("")), std::set<std::string>{"c.sfs-journal"});
  if (!GetParam().writerKilled) writer.Kill();
  EXPECT_EQ(OpenAndRead(path16, kRead), 'k');
  EXPECT_EQ(JournalsIn(dir.Path("")), std::set<std::string>{});
  ExpectKept();
}

INSTANTIATE_TEST_SUITE_P(Writers, ACopyWithItsNotes,
                         ::testing::Values(CopyCase{"BesideAKilledWriter", true},
                                           CopyCase{"BesideALiveWriter", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A refusal leaves nothing behind.

struct RefusedOpenCase {
  const char* name;
  std::uint32_t mode;
  bool rename;  // afterwards; else delete
};

void PrintTo(const RefusedOpenCase& r, std::ostream* out) { *out << r.name; }

class ARefusedFileOpen : public TwoProcessTest, public ::testing::WithParamInterface<RefusedOpenCase> {};

std::int64_t AccessTimeOf(sfs::TSingleFileSystem& c, const std::u16string& name) {
  sfs::TSearchRec found;
  const bool there = c.FindFirst(name, sfs::faAnyFile, found) == 0;
  c.FindClose(found);
  return there ? found.FindData.ftLastAccessTime : -1;
}

TEST_P(ARefusedFileOpen, LeavesTheFileFreeOnceTheReaderCloses) {
  const RefusedOpenCase& p = GetParam();
  Peer reader([&](Peer& parent) {
    auto c = Open(path16, kRead);
    parent.Tell('o');
    parent.Next();
  });
  ASSERT_EQ(reader.Next(), 'o');
  auto c = Open(path16, kWrite);
  const std::int64_t stamped = AccessTimeOf(*c, u"kept0");
  ASSERT_GT(stamped, 0);
  // Stamps go by two seconds: an open within them has nothing to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::int32_t handle = -1;
  const std::int32_t thrown = CodeOf([&] { handle = c->FileOpen(u"kept0", p.mode, u"", u"", u""); });
  EXPECT_LT(handle, 0);
  EXPECT_EQ(thrown != 0 ? thrown : c->LastStatus().Code(), sfs::errContainerBusy);
  EXPECT_EQ(c->OpenHandleCount(), 0);
  EXPECT_EQ(AccessTimeOf(*c, u"kept0"), stamped);
  reader.Tell('q');
  EXPECT_EQ(reader.Join(), 0);
  EXPECT_EQ(AccessTimeOf(*Open(path16, kRead), u"kept0"), stamped);

  if (p.rename) {
    EXPECT_TRUE(c->RenameFile(u"kept0", u"moved")) << c->LastStatus().Text();
  } else {
    EXPECT_TRUE(c->DeleteFile(u"kept0")) << c->LastStatus().Text();
  }
  c.reset();
  auto again = Open(path16, kRead);
  EXPECT_FALSE(again->FileExists(u"kept0"));
  EXPECT_EQ(again->FileExists(u"moved"), p.rename);
}

INSTANTIATE_TEST_SUITE_P(Modes, ARefusedFileOpen,
                         ::testing::Values(RefusedOpenCase{"ForReadingThenDeleted", sfs::fmOpenRead, false},
                                           RefusedOpenCase{"ForReadingThenRenamed", sfs::fmOpenRead, true},
                                           RefusedOpenCase{"ForWritingThenDeleted", sfs::fmOpenReadWrite, false},
                                           RefusedOpenCase{"ForWritingThenRenamed", sfs::fmOpenReadWrite, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two processes make a container under one name at once: one has it, the
// other is refused as busy, and the name holds the winner's container whole.

TEST_F(TwoProcessTest, OfTwoCreatorsOfOneNameOneWinsAndTheOtherIsBusy) {
  const std::string fresh = dir.Path("fresh.sfs");
  const std::u16string fresh16 = platform::Utf8ToUtf16(fresh);
  const auto creator = [&](char who) {
    return [&, who](Peer& parent) {
      sfs::TContainerLock::PauseInOpenForTests() = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
      parent.Next();
      char result = 'e';
      std::unique_ptr<sfs::TSingleFileSystem> c;
      try {
        c = Open(fresh16, sfs::fmCreate);
        result = Put(*c, std::u16string(u"by") + static_cast<char16_t>(who), kKept) ? 'k' : 'e';
      } catch (const sfs::EContainerBusy&) {
        result = 'b';
      } catch (const std::exception&) {
        result = 'e';
      }
      parent.Tell(result);
      parent.Next();
    };
  };
  Tally tally;
  int wrong = 0;
  const int races = Scaled(40);
  for (int race = 0; race < races; ++race) {
    fs::remove(fresh);
    Peer a(creator('a'));
    Peer b(creator('b'));
    a.Tell('g');
    b.Tell('g');
    const char first = a.Next();
    const char second = b.Next();
    ++tally.seen[first];
    ++tally.seen[second];
    a.Tell('q');
    b.Tell('q');
    a.Join();
    b.Join();
    const char winner = first == 'k' ? 'a' : second == 'k' ? 'b' : 0;
    if (winner == 0 || (first == 'k') == (second == 'k')) {
      ++wrong;
      continue;
    }
    try {
      auto c = Open(fresh16, kRead);
      if (Get(*c, std::u16string(u"by") + static_cast<char16_t>(winner)) != kKept) ++wrong;
    } catch (const std::exception&) {
      ++wrong;
    }
  }
  std::cout << races << " races of two creators: " << tally.Text() << " emptied or torn " << wrong << "\n";
  EXPECT_EQ(wrong, 0) << tally.Text();
  EXPECT_EQ(tally['k'], races) << tally.Text();
  EXPECT_EQ(tally['b'], races) << tally.Text();
}

}  // namespace lock_protocol

}  // namespace
}  // namespace object_test
