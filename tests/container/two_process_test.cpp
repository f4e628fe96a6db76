// Two real processes on one container: the second opens, writes or recovers
// while the first holds the container in some mode or was killed in the
// middle of a change. Nothing the user had may be lost or moved; a refusal
// is a clear error.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "container/directory/directory.h"
#include "container/engine.h"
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
  auto reader = Open(path16, sfs::fmOpenRead);
  EXPECT_TRUE(Get(*reader, u"kept0") == kKept);
  ASSERT_FALSE(reader->Engine().Dir().IsWhole());
  child.Tell('w');
  EXPECT_EQ(child.Next(), 'n');
  EXPECT_TRUE(Get(*reader, u"late29") == kOther);
  EXPECT_FALSE(reader->FileExists(u"moved"));
  EXPECT_FALSE(reader->FileExists(u"added"));
  reader.reset();
  child.Tell('a');
  EXPECT_EQ(child.Next(), 'y');
  child.Tell('q');
  EXPECT_EQ(child.Join(), 0);
  reader = Open(path16, sfs::fmOpenRead);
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
void ChangeHalfWay(Peer& parent, const std::u16string& path16) {
  sfs::TPageFileManager pfm(path16, sfs::fmOpenReadWrite, u"", u"", u"", false, 4096, 8, -1);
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

}  // namespace
}  // namespace object_test
