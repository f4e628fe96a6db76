/*
 * Drives a container object through its public calls in temporary folders and compares what it
 * returns with bytes the test knows. Content mostly comes from RandomBytes, which gives the same
 * bytes for the same size and seed, so a test can make the expected value again instead of keeping
 * it. Writers usually live in an inner scope: the container must be closed before another object
 * opens its path or the raw file is read. Failures show up in three ways that the tests check
 * together, as a return value, as a thrown exception with a code, and as the object's last status.
 */
#include "container/single_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "container/crypto/password_header.h"
#include "container/engine.h"
#include "container/file_stream.h"
#include "object_fixture.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {
namespace {

using object_test::CodeOf;
using object_test::Get;
using object_test::Message;
using object_test::Open;
using object_test::Put;
using object_test::RandomBytes;
using object_test::ReadAll;
using object_test::TempFolder;
using object_test::WriteAll;

// Names built with std::to_string are narrow strings, while the container takes UTF-16.
std::u16string U(const std::string& text) { return platform::Utf8ToUtf16(text); }

// Sizes around the 4064-byte page data size and a multi-page file.
const std::size_t kSizes[] = {0, 1, 4063, 4064, 4065, 100000};

// For 4064 this gives dir\sub\f4064.bin. The folders are not made here; the test makes them before
// its first Put.
std::u16string SizedName(std::size_t size) { return U("dir\\sub\\f" + std::to_string(size) + ".bin"); }

// One way to make a container and read it back. The two flags are independent, so a container
// saved from memory can be read from disk and the other way round.
struct RoundTrip {
  bool createInMemory;
  bool reopenInMemory;
  // An empty string means no password. It must not be null, since the tests read its first
  // character to tell the two cases apart.
  const char16_t* password;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

// Writes files of the edge sizes, closes the container, reopens it in the mode asked for and
// compares the bytes, then tries passwords that do not fit.
TEST_P(RoundTripTest, WrittenFilesReadBackAfterReopen) {
  const RoundTrip p = GetParam();
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  {
    auto c = Open(path, fmCreate, p.password, p.createInMemory);
    ASSERT_TRUE(c->ForceDirectories(u"dir\\sub"));
    // The size serves as the seed too, so two files of different sizes do not merely share a
    // prefix of the same bytes.
    for (const std::size_t size : kSizes) ASSERT_TRUE(Put(*c, SizedName(size), RandomBytes(size, size)));
    // A container made in memory reaches the disk only when saved.
    if (p.createInMemory) c->SaveToFile(path);
  }
  auto c = Open(path, fmOpenRead, p.password, p.reopenInMemory);
  // The first character is zero just for the empty password, so this expects encryption exactly
  // when a password was given.
  EXPECT_EQ(c->Encrypted(), *p.password != 0);
  EXPECT_EQ(c->Password(), p.password);
  for (const std::size_t size : kSizes) {
    EXPECT_TRUE(c->FileExists(SizedName(size)));
    EXPECT_EQ(Get(*c, SizedName(size)), RandomBytes(size, size)) << size;
  }
  if (*p.password != 0) {
    const std::string expected =
        "TSingleFileSystem.Create - invalid password specified, file name = \"" + dir.Path("c.sfs") + "\"";
    // The whole text is compared, the path included, and the same text is expected for a wrong
    // password and for an empty one.
    EXPECT_EQ(Message([&] { Open(path, fmOpenRead, u"wrong", p.reopenInMemory); }), expected);
    EXPECT_EQ(Message([&] { Open(path, fmOpenRead, u"", p.reopenInMemory); }), expected);
    // Callers tell a refused password by its code, not by its text.
    try {
      // Tried for writing here, where the two opens above were for reading.
      Open(path, fmOpenReadWrite, u"wrong", p.reopenInMemory);
      // Without this line an open that succeeds would pass the try block unnoticed.
      ADD_FAILURE() << "opened under a wrong password";
    } catch (const EStatus& e) {
      EXPECT_EQ(e.Status().Code(), errPasswordRefused);
    }
  } else {
    // Any password opens a container without one, and none is kept.
    EXPECT_EQ(Open(path, fmOpenRead, u"anything")->Password(), u"");
  }
}

// Becomes the last part of the test's name, so it must be unique for each mode and hold letters
// and digits only. {true, false, u"secret"} gives MadeInMemoryReadOnDiskEncrypted.
std::string ModeName(const RoundTrip& mode) {
  return std::string(mode.createInMemory ? "MadeInMemory" : "MadeOnDisk") +
         (mode.reopenInMemory ? "ReadInMemory" : "ReadOnDisk") + (*mode.password != 0 ? "Encrypted" : "Plain");
}
// GoogleTest finds this overload by the argument's namespace and uses it to show the parameter in
// its output.
void PrintTo(const RoundTrip& mode, std::ostream* out) { *out << ModeName(mode); }

// Six of the eight combinations: made in memory and read on disk runs with a password only, and
// made and read in memory without one only.
INSTANTIATE_TEST_SUITE_P(Modes, RoundTripTest,
                         ::testing::Values(RoundTrip{false, false, u""}, RoundTrip{false, true, u""},
                                           RoundTrip{true, true, u""}, RoundTrip{false, false, u"secret"},
                                           RoundTrip{false, true, u"secret"}, RoundTrip{true, false, u"secret"}),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) { return ModeName(info.param); });

// The 300 files spread over 3 * 7 = 21 folders, with 14 or 15 files in each. Sizes run from 0 to
// 299 * 37 = 11063 bytes, so they take from none to three data pages.
TEST(ContainerObject, ManyFilesInNestedFoldersAreListedAndFound) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  std::map<std::u16string, std::string> files;
  {
    auto c = Open(path, fmCreate, u"pw");
    for (int i = 0; i < 300; ++i) {
      const std::u16string name =
          U("a" + std::to_string(i % 3) + "\\b" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".txt");
      // Cuts the name at its last backslash: a1\b4\file4.txt gives a1\b4.
      std::u16string folder = name.substr(0, name.rfind(u'\\'));
      // Runs 300 times for 21 folders, so it must also return true when the folder is already
      // there.
      ASSERT_TRUE(c->ForceDirectories(folder));
      files[name] = RandomBytes(static_cast<std::size_t>(i * 37), static_cast<unsigned>(i));
      ASSERT_TRUE(Put(*c, name, files[name]));
    }
  }
  // Opened in memory, although the container was written on disk.
  auto c = Open(path, fmOpenRead, u"pw", true);
  for (const auto& [name, bytes] : files) ASSERT_EQ(Get(*c, name), bytes);
  // Lookups ignore case and take either separator.
  EXPECT_TRUE(c->FileExists(u"/A1/B4/FILE4.TXT"));
  // A folder's name counts as existing; the root, in the next check, does not.
  EXPECT_TRUE(c->FileExists(u"a1"));
  EXPECT_FALSE(c->FileExists(u"\\"));
  // File 5 lies in a2\b5, since 5 % 3 is 2 and 5 % 7 is 5. A lookup must not find it by its last
  // name part in another folder.
  EXPECT_FALSE(c->FileExists(u"a1\\b4\\file5.txt"));
  // From here on relative names start in this folder, and so does the search pattern below.
  ASSERT_TRUE(c->SetCurrentDir(u"a2\\b3"));
  EXPECT_TRUE(c->FileExists(u"file17.txt"));
  EXPECT_TRUE(c->FileExists(u"..\\b3\\file17.txt"));
  // a2\b3 holds i with i % 3 == 2 and i % 7 == 3: i = 17, 38, ... (i % 21 == 17).
  TSearchRec f;
  std::int32_t listed = 0;
  // Both search calls return 0 while there is a match, and f carries the search from one call to
  // the next until FindClose.
  for (std::int32_t r = c->FindFirst(u"*.txt", faAnyFile, f); r == 0; r = c->FindNext(f)) {
    // f.Name is the bare name, so the folder is put back for the lookup. A name the map does not
    // know would be inserted with size 0 and fail here, as the smallest file in this folder has 17
    // * 37 = 629 bytes.
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(files[U("a2\\b3\\") + f.Name].size()));
    ++listed;
  }
  c->FindClose(f);
  // From 17 in steps of 21 up to 290, which is 14 numbers.
  EXPECT_EQ(listed, 14);
}

// Gives each test an encrypted container of its own, newly made and open for writing, so handle
// numbers start at 0 in every test.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { c = Open(dir.Path16("c.sfs"), fmCreate, u"pw"); }
  // Opens the file again by name. The tests close their writing handle first.
  std::string ReadBack(const std::u16string& name) { return Get(*c, name); }

  // Declared before the container: members are destroyed in reverse order, so the container closes
  // its file before the folder object goes.
  TempFolder dir;
  std::unique_ptr<TSingleFileSystem> c;
};

// Put takes a handle and closes it, so the first FileOpen in the test gets number 1. Failed opens
// return -1.
TEST_F(HandleTest, NumbersGrowAndAreNotReused) {
  ASSERT_TRUE(Put(*c, u"a", "x"));  // handle 0
  EXPECT_EQ(c->FileOpen(u"a", fmOpenRead, u"", u"", u""), 1);
  c->FileClose(1);
  // Number 1 is free again by now, yet the next open gets 2. A stale number held by a caller thus
  // can not reach another file.
  EXPECT_EQ(c->FileOpen(u"a", fmOpenRead, u"", u"", u""), 2);
  EXPECT_EQ(c->FileOpen(u"missing", fmOpenRead, u"", u"", u""), -1);
  EXPECT_EQ(c->FileOpen(u"\\", fmOpenRead, u"", u"", u""), -1);
  c->FileClose(77);
  // An unknown handle gives an error code here, but 0 from the read and the seek below, where 0 is
  // also an ordinary result.
  EXPECT_EQ(c->FileSetSize(77, 10), errUnknownHandle);
  // The buffer is null, so the handle has to be refused before anything is copied.
  EXPECT_EQ(c->FileRead(77, nullptr, 10), 0);
  EXPECT_EQ(c->FileSeek(77, 5, 0), 0);
  // Handle 2 is the one still open. The failed opens and the close of the unknown handle 77 did
  // not change the count.
  EXPECT_EQ(c->OpenHandleCount(), 1);
}

// The third argument of FileSeek is the origin: 0 counts from the start, 1 from the current
// position, 2 from the end.
TEST_F(HandleTest, SeekWriteAndSizeFollowThePosition) {
  const std::string base = RandomBytes(10000, 1);
  ASSERT_TRUE(Put(*c, u"f", base));
  const std::int32_t h = c->FileOpen(u"f", fmOpenReadWrite, u"", u"", u"");
  char buffer[16];
  EXPECT_EQ(c->FileSeek(h, 0, 2), 10000);
  EXPECT_EQ(c->FileRead(h, buffer, 16), 0);
  // A write inside a page keeps the page's other bytes.
  EXPECT_EQ(c->FileSeek(h, 4060, 0), 4060);
  // The write covers bytes 4060 to 4067 and so crosses the page end at 4064, with four bytes on
  // either side.
  EXPECT_EQ(c->FileWrite(h, "ABCDEFGH", 8), 8);
  // Past the end: accepted, and a write there extends the file with zeros.
  EXPECT_EQ(c->FileSeek(h, 12000, 0), 12000);
  // The file now ends at 12001, and the position stands there too. The seek back by 20000 from the
  // current position therefore gives 12001 - 20000 = -7999.
  EXPECT_EQ(c->FileWrite(h, "Z", 1), 1);
  // Before the start nothing is read or written.
  EXPECT_EQ(c->FileSeek(h, -20000, 1), -7999);
  EXPECT_EQ(c->FileRead(h, buffer, 16), 0);
  EXPECT_EQ(c->FileWrite(h, "Q", 1), 0);
  c->FileClose(h);
  std::string expected = base;
  expected.replace(4060, 8, "ABCDEFGH");
  // The gap from the old end at 10000 up to 12000 reads as 2000 zeros.
  expected += std::string(2000, '\0') + "Z";
  EXPECT_EQ(ReadBack(u"f"), expected);
}

// Two ways of growing are run after a shrink: by setting the size, and by a write past the end.
TEST_F(HandleTest, GrowingAfterShrinkShowsZerosNotOldBytes) {
  ASSERT_TRUE(Put(*c, u"f", std::string(9000, 'x')));
  const std::int32_t h = c->FileOpen(u"f", fmOpenReadWrite, u"", u"", u"");
  EXPECT_EQ(c->FileSetSize(h, 5000), 5000);
  EXPECT_EQ(c->FileSetSize(h, 9000), 9000);
  // Cuts the file inside its first page, which still has old letters behind the new end unless
  // they are cleared.
  EXPECT_EQ(c->FileSetSize(h, 100), 100);
  EXPECT_EQ(c->FileSeek(h, 3000, 0), 3000);
  // The file grows from 100 to 3001 bytes. Bytes 100 to 2999 lie between the old end and the
  // write, which makes the 2900 zeros expected below.
  EXPECT_EQ(c->FileWrite(h, "y", 1), 1);
  c->FileClose(h);
  EXPECT_EQ(ReadBack(u"f"), std::string(100, 'x') + std::string(2900, '\0') + "y");
}

TEST_F(HandleTest, WritesThatGrowTheFileKeepItsBytesOnPagesTakenAgain) {
  // The pages of a deleted file still hold its bytes on the disk; a new
  // file takes them again, a piece at a time, across page ends.
  ASSERT_TRUE(Put(*c, u"old", std::string(20000, 'x')));
  ASSERT_TRUE(c->DeleteFile(u"old"));
  const std::int32_t h = c->FileOpen(u"f", fmCreate, u"", u"", u"");
  std::string expected;
  // The pieces meet the page end in different ways: 1 + 4062 stops one byte short of 4064, the
  // next 3 bytes cross it, 4064 is a whole page of data but starts off the boundary, and 5000
  // spans more than one page. Their sum is 13137 bytes.
  for (const std::size_t size : {1, 4062, 3, 4064, 5000, 7}) {
    const std::string piece = RandomBytes(size, size);
    // No seek between the pieces: the position left by one write is where the next begins.
    ASSERT_EQ(c->FileWrite(h, piece.data(), static_cast<std::int64_t>(size)), static_cast<std::int64_t>(size)) << size;
    expected += piece;
  }
  // From inside the file past its end: the last page's bytes before the
  // write stay.
  const std::string tail = RandomBytes(6000, 6000);
  EXPECT_EQ(c->FileSeek(h, -10, 2), static_cast<std::int64_t>(expected.size()) - 10);
  ASSERT_EQ(c->FileWrite(h, tail.data(), 6000), 6000);
  // Ten bytes are overwritten and 5990 added, so the file is now 13137 - 10 + 6000 = 19127 bytes
  // long.
  expected.replace(expected.size() - 10, 10, tail);
  // Grown by its size: zeros after the last byte written, none of the old file's.
  ASSERT_EQ(c->FileSetSize(h, static_cast<std::int64_t>(expected.size()) + 3000),
            static_cast<std::int64_t>(expected.size()) + 3000);
  expected += std::string(3000, '\0');
  c->FileClose(h);
  EXPECT_EQ(ReadBack(u"f"), expected);
  // Needed before the assignment below, which would otherwise open the path while the old object
  // still has it open.
  c.reset();
  c = Open(dir.Path16("c.sfs"), fmOpenRead, u"pw");
  // The same comparison as before, now on what was stored on disk.
  EXPECT_EQ(ReadBack(u"f"), expected);
}

TEST_F(HandleTest, CreateModeReplacesOnlyAClosedFile) {
  ASSERT_TRUE(Put(*c, u"f", "old content"));
  const std::int32_t open = c->FileOpen(u"f", fmOpenRead, u"", u"", u"");
  // An open handle blocks the replacement even though it was opened for reading. The same handle
  // makes the delete below fail.
  EXPECT_EQ(c->FileOpen(u"f", fmCreate, u"", u"", u""), errCannotReplaceFile);
  EXPECT_FALSE(c->DeleteFile(u"f"));
  c->FileClose(open);
  // Once the handle is closed, the same name is replaced without being deleted first.
  ASSERT_TRUE(Put(*c, u"f", "new"));
  EXPECT_EQ(ReadBack(u"f"), "new");
}

// Calls that remove or replace a single entry must refuse a folder that holds something, whereas
// DeleteFolder takes the folder with its content.
TEST_F(HandleTest, FoldersWithEntriesAreNotDeleted) {
  ASSERT_TRUE(c->ForceDirectories(u"full\\inner"));
  ASSERT_TRUE(Put(*c, u"full\\inner\\a.txt", "a"));
  ASSERT_TRUE(Put(*c, u"full\\b.txt", "b"));
  ASSERT_TRUE(c->CreateDir(u"empty"));
  EXPECT_FALSE(c->DeleteFile(u"full"));
  EXPECT_FALSE(c->RemoveDir(u"full"));
  // Creating a file under the folder's name would lose the folder's entries, so it is refused with
  // the same code as replacing an open file.
  EXPECT_EQ(c->FileCreate(u"full", u"", u"", u""), errCannotReplaceFile);
  EXPECT_TRUE(Get(*c, u"full\\inner\\a.txt") == "a");
  EXPECT_FALSE(c->IsFolderEmpty(u"full"));
  EXPECT_TRUE(c->IsFolderEmpty(u"empty"));
  // A missing folder counts as empty, so a true result does not prove that the folder exists.
  EXPECT_TRUE(c->IsFolderEmpty(u"missing"));
  // DeleteFile removes folders too, as long as they are empty.
  EXPECT_TRUE(c->DeleteFile(u"empty"));
  // Nothing to delete gives 0 rather than an error code.
  EXPECT_EQ(c->DeleteFolder(u"missing"), 0);
  EXPECT_EQ(c->DeleteFolder(u"full"), 2);
  EXPECT_FALSE(c->FileExists(u"full"));
  EXPECT_EQ(c->GetCurrentDir(), u"\\");
}

TEST_F(HandleTest, FileWithItsOwnPasswordAsksOnlyAGivenHandler) {
  ASSERT_TRUE(Put(*c, u"locked", "private bytes", u"filepw"));
  // Without a handler nobody is asked and the file stays shut.
  EXPECT_EQ(c->FileOpen(u"locked", fmOpenRead, u"", u"", u""), errFileNotOpened);
  // Get reads through a stream, which throws where FileOpen returns a code.
  EXPECT_EQ(Message([&] { Get(*c, u"locked"); }), "TSFSUserFileStream.Create - unable to open file \"locked\"");
  int asked = 0;
  // While skip is false, a refused password leads to another call. Here two wrong guesses come
  // before the right password, so the handler is called three times for one open.
  c->OnPassword = [&](TSingleFileSystem&, const std::u16string& name, std::u16string& password, bool& skip) {
    EXPECT_EQ(name, u"locked");
    ++asked;
    password = asked < 3 ? u"guess" : u"filepw";
    skip = false;
  };
  EXPECT_EQ(Get(*c, u"locked"), "private bytes");
  EXPECT_EQ(asked, 3);
  // A handler that leaves SkipFile set gets exactly one try.
  asked = 0;
  // The last parameter stays as it came in, that is set, so the one wrong guess ends the open.
  c->OnPassword = [&](TSingleFileSystem&, const std::u16string&, std::u16string& password, bool&) {
    ++asked;
    password = u"guess";
  };
  EXPECT_EQ(c->FileOpen(u"locked", fmOpenRead, u"", u"", u""), errFileNotOpened);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(c->IsFileEncrypted(u"locked"));
  EXPECT_TRUE(c->IsPasswordValid(u"locked", u"filepw"));
  // The handler still in place would answer with a wrong guess, so this open succeeds by the
  // password passed in the call.
  EXPECT_GE(c->FileOpen(u"locked", fmOpenRead, u"filepw", u"", u""), 0);
}

// Encryption of a single file must not depend on the container having a password.
TEST(ContainerObject, FileWithItsOwnPasswordInAPlainContainerIsEncryptedOnDisk) {
  TempFolder dir;
  const std::string secret(20000, 's');
  {
    auto c = Open(dir.Path16("c.sfs"), fmCreate);
    ASSERT_TRUE(Put(*c, u"locked", secret, u"filepw"));
    ASSERT_TRUE(Put(*c, u"open", std::string(20000, 'o')));
  }
  const std::string raw = ReadAll(dir.Path("c.sfs"));
  // The check on the plain file shows that the search works: 4000 letters fit into the 4064 data
  // bytes of one page, so unencrypted content is found.
  EXPECT_NE(raw.find(std::string(4000, 'o')), std::string::npos);
  // A much shorter run is looked for here, so that even a small piece left in plain form would be
  // noticed.
  EXPECT_EQ(raw.find(std::string(64, 's')), std::string::npos);
  auto c = Open(dir.Path16("c.sfs"), fmOpenRead);
  const std::int32_t h = c->FileOpen(u"locked", fmOpenRead, u"filepw", u"", u"");
  std::string back(secret.size(), '\0');
  // More is asked for than the file holds, and the result is the count really read.
  EXPECT_EQ(c->FileRead(h, back.data(), 30000), 20000);
  EXPECT_EQ(back, secret);
}

// Runs the changing calls once on disk and once in memory, and at the end compares the container
// file byte by byte.
TEST(ContainerObject, ReadOnlyContainerRefusesEveryChangeAndWritesNothing) {
  TempFolder dir;
  {
    auto c = Open(dir.Path16("c.sfs"), fmCreate, u"pw");
    ASSERT_TRUE(c->CreateDir(u"d"));
    ASSERT_TRUE(Put(*c, u"d\\f", "content"));
  }
  const std::string before = ReadAll(dir.Path("c.sfs"));
  for (const bool inMemory : {false, true}) {
    auto c = Open(dir.Path16("c.sfs"), fmOpenRead, u"pw", inMemory);
    // Opening for writing succeeds even here; the refusal comes with the first call that would
    // change something.
    const std::int32_t h = c->FileOpen(u"d\\f", fmOpenReadWrite, u"", u"", u"");
    ASSERT_GE(h, 0);
    // The write reports just a count of 0, so the reason has to be taken from LastStatus.
    // FileSetSize below returns the code itself.
    EXPECT_EQ(c->FileWrite(h, "x", 1), 0);
    EXPECT_EQ(c->LastStatus().Code(), errContainerReadOnly);
    EXPECT_EQ(c->FileSetSize(h, 0), errContainerReadOnly);
    c->FileClose(h);
    EXPECT_EQ(c->FileOpen(u"new", fmCreate, u"", u"", u""), errContainerReadOnly);
    EXPECT_FALSE(c->DeleteFile(u"d\\f"));
    EXPECT_FALSE(c->RenameFile(u"d\\f", u"g"));
    EXPECT_FALSE(c->CreateDir(u"e"));
    EXPECT_EQ(c->FileSetAttr(u"d\\f", 1), -1);
    // An empty stream is no container either, but the expected text names the read-only mode, so
    // that check has to come first.
    TMemoryStream replacement;
    EXPECT_EQ(Message([&] { c->LoadFromStream(replacement); }),
              "TSingleFileSystem.LoadFromStream - file is in read only mode!");
    EXPECT_EQ(Get(*c, u"d\\f"), "content");
  }
  EXPECT_EQ(ReadAll(dir.Path("c.sfs")), before);
}

// The constructor must check its arguments before it creates or empties the file.
TEST(ContainerObject, UnavailableCompressionLevelIsRefusedBeforeTheFileIsTouched) {
  TempFolder dir;
  EXPECT_EQ(Message([&] {
              TSingleFileSystem(dir.Path16("z.sfs"), fmCreate, u"", u"", u"", zlibNormal);
            }),
            "TSingleFileSystem.Create - compression level 2 is not available");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("z.sfs")));
  auto c = Open(dir.Path16("c.sfs"), fmCreate);
  EXPECT_EQ(CodeOf([&] { c->SetDefaultCompressionLevel(bzipMax); }), errArgumentOutOfRange);
  // The refused level did not take the place of the former one.
  EXPECT_EQ(c->DefaultCompressionLevel(), sfsNone);
}

// With the in-memory flag, create mode loads a file that is already there instead of starting
// empty.
TEST(ContainerObject, InMemoryCreateOnAnExistingFileKeepsIt) {
  TempFolder dir;
  {
    auto c = Open(dir.Path16("c.sfs"), fmCreate);
    ASSERT_TRUE(Put(*c, u"kept", "still here"));
  }
  const std::string before = ReadAll(dir.Path("c.sfs"));
  {
    auto c = Open(dir.Path16("c.sfs"), fmCreate, u"", true);
    EXPECT_EQ(Get(*c, u"kept"), "still here");
    // Stays in memory: without a SaveToFile the file on disk is unchanged after the object is
    // gone.
    ASSERT_TRUE(Put(*c, u"memory only", "x"));
  }
  EXPECT_EQ(ReadAll(dir.Path("c.sfs")), before);
  // Without in-memory mode the file is made anew.
  auto c = Open(dir.Path16("c.sfs"), fmCreate);
  EXPECT_FALSE(c->FileExists(u"kept"));
}

// A container can stand behind other bytes in a file, such as a program, and is found there on
// opening.
TEST(ContainerObject, AppendedContainerOpensReadOnlyInMemory) {
  TempFolder dir;
  // 50000 is not a multiple of the 4096-byte page, so the appended container does not start at a
  // page boundary of the file.
  const std::string stub = RandomBytes(50000, 7);
  const std::string page = "<html>" + RandomBytes(30000, 8) + "</html>";
  {
    auto c = Open(dir.Path16("web.sfs"), fmCreate, u"7264019385126470913");
    ASSERT_TRUE(c->ForceDirectories(u"www\\css"));
    ASSERT_TRUE(Put(*c, u"www\\index.html", page));
    ASSERT_TRUE(Put(*c, u"www\\css\\empty.css", ""));
    TFileStream exe(dir.Path("program"), TFileStream::Mode::Create);
    exe.WriteBuffer(stub.data(), static_cast<std::int64_t>(stub.size()));
    // Writes at the stream's current position, directly behind the stub.
    c->SaveToStream(exe);
  }
  const std::string before = ReadAll(dir.Path("program"));
  auto c = Open(dir.Path16("program"), fmOpenRead, u"7264019385126470913", true);
  EXPECT_TRUE(c->ReadOnly());
  EXPECT_TRUE(c->FileExists(u"/WWW/Index.html"));
  EXPECT_FALSE(c->FileExists(u"/www/missing.html"));
  TMemoryStream out;
  c->ExportToStream(u"/www/index.html", out);
  EXPECT_EQ(out.Bytes(), page);
  // The stream is handed back rewound, so the caller can read it from the start.
  EXPECT_EQ(out.Position(), 0);
  EXPECT_EQ(Get(*c, u"www/css/empty.css"), "");
  EXPECT_EQ(ReadAll(dir.Path("program")), before);
  // Searching backwards from position 0 finds the text just at the very beginning, so this
  // compares the start of the message and leaves the path open.
  EXPECT_EQ(Message([&] { Open(dir.Path16("program"), fmOpenRead, u"0", true); }).rfind(
                "TSingleFileSystem.Create - invalid password specified", 0),
            0u);
}

TEST(ContainerObject, NamesAttributesDatesAndCopies) {
  TempFolder dir;
  auto c = Open(dir.Path16("c.sfs"), fmCreate, u"pw");
  ASSERT_TRUE(Put(*c, u"a.txt", RandomBytes(250000, 3)));
  EXPECT_EQ(c->FileSetAttr(u"a.txt", 0x21), 0);
  EXPECT_EQ(c->FileGetAttr(u"a.txt"), 0x21u);
  // A missing file gives attributes of 0, as a file without any would. FileSetAttr and FileAge
  // return -1 instead.
  EXPECT_EQ(c->FileGetAttr(u"missing"), 0u);
  EXPECT_EQ(c->FileSetAttr(u"missing", 1), -1);
  EXPECT_EQ(c->FileAge(u"missing"), -1);
  EXPECT_GT(c->FileAge(u"a.txt"), 0);

  const std::int32_t h = c->FileOpen(u"a.txt", fmOpenReadWrite, u"", u"", u"");
  // The DOS packing: the high half holds the year since 1980, month and day, the low half hour,
  // minute and seconds halved. This is 15 June 2021, 13:45:20, the 10 standing for 20 seconds.
  const std::int32_t age = (((2021 - 1980) << 9 | 6 << 5 | 15) << 16) | (13 << 11 | 45 << 5 | 10);
  EXPECT_EQ(c->FileSetDate(h, age), 0);
  EXPECT_EQ(c->FileGetDate(h), age);
  // The shifts alone would accept this day, so the date has to be checked against the calendar.
  EXPECT_EQ(c->FileSetDate(h, ((41 << 9 | 2 << 5 | 30) << 16)), -1);  // 30 February
  EXPECT_EQ(c->FileSetDate(99, age), -1);
  EXPECT_EQ(c->FileGetDate(99), -1);
  c->FileClose(h);
  // Read by name after the close, so closing the handle must keep the date that was set through
  // it.
  EXPECT_EQ(c->FileAge(u"a.txt"), age);

  std::int32_t progressCalls = 0;
  c->OnFileProgress = [&](TSingleFileSystem&, double, const std::u16string&) { ++progressCalls; };
  // Of the 250000 bytes the first two chunks take 204800, which leaves 45200 for the third.
  EXPECT_TRUE(c->CopyFile(u"a.txt", u"b.txt", u""));
  EXPECT_EQ(progressCalls, 5);  // 0, three chunks of 102400 bytes, 100
  EXPECT_EQ(Get(*c, u"b.txt"), RandomBytes(250000, 3));
  // The attributes set on the source are copied along with the bytes.
  EXPECT_EQ(c->FileGetAttr(u"b.txt"), 0x21u);
  // A copy onto itself or from nowhere loses nothing.
  EXPECT_FALSE(c->CopyFile(u"a.txt", u"A.TXT", u""));
  // The source is missing but the target exists. The target must not be emptied before the source
  // has been found.
  EXPECT_FALSE(c->CopyFile(u"missing", u"b.txt", u""));
  EXPECT_EQ(Get(*c, u"a.txt"), RandomBytes(250000, 3));
  EXPECT_EQ(Get(*c, u"b.txt"), RandomBytes(250000, 3));
  ASSERT_TRUE(c->MoveFile(u"b.txt", u"sub\\c.txt", u"") == false);  // no folder "sub"
  ASSERT_TRUE(c->CreateDir(u"sub"));
  // The same move that failed before works once the folder exists, so the failed try left b.txt in
  // place.
  EXPECT_TRUE(c->MoveFile(u"b.txt", u"sub\\c.txt", u""));
  EXPECT_FALSE(c->FileExists(u"b.txt"));
  EXPECT_TRUE(c->RenameFile(u"sub\\c.txt", u"sub\\d.txt"));
  EXPECT_EQ(Get(*c, u"sub\\d.txt"), RandomBytes(250000, 3));
  // Two files of 250000 bytes are left, a.txt and sub\d.txt, and the pages around their data add
  // to that.
  EXPECT_GT(c->DiskSize(), 500000);
}

// Applies one change to the container and to the model of what it holds.
using Change = std::function<void(TSingleFileSystem&, std::map<std::u16string, std::string>&)>;

// Replaces bytes in place, or appends when the position is the file's end. It opens for reading
// and writing because create mode would empty the file. A failed ASSERT leaves this helper, not
// the test.
void Overwrite(TSingleFileSystem& c, const std::u16string& name, std::int64_t at, const std::string& bytes) {
  const std::int32_t h = c.FileOpen(name, fmOpenReadWrite, u"", u"", u"");
  ASSERT_GE(h, 0);
  c.FileSeek(h, at, 0);
  ASSERT_EQ(c.FileWrite(h, bytes.data(), static_cast<std::int64_t>(bytes.size())),
            static_cast<std::int64_t>(bytes.size()));
  c.FileClose(h);
}

// A refused call tells the table's code, the errno of the system call that
// failed (none when no call did) and a text naming the operation and the
// file.
TEST(ContainerObject, EachRefusalCarriesItsCodeErrnoAndATextNamingTheCallAndTheFile) {
  // One refused call and the status it must leave behind.
  struct Row {
    const char* name;
    std::function<void(TSingleFileSystem&)> call;
    std::int32_t code;
    int error;
    std::string names;  // what the text must hold
  };
  TempFolder dir;
  const std::string missingFolder = dir.Path("no-such-folder");
  // The same condition can carry different codes: a folder with entries gives errNameRefused from
  // DeleteFile but dirNotFound from RemoveDir. The last row is the one with an errno, because
  // there a system call fails.
  const std::vector<Row> rows = {
      {"DeleteMissing", [](auto& c) { c.DeleteFile(u"missing.txt"); }, dirNotFound, 0, "DeleteFile - \"missing.txt\""},
      {"DeleteOpen", [](auto& c) { c.FileOpen(u"a.txt", fmOpenRead, u"", u"", u""), c.DeleteFile(u"a.txt"); },
       errNameRefused, 0, "DeleteFile - \"a.txt\": the file is open"},
      {"DeleteFullFolder", [](auto& c) { c.DeleteFile(u"dir"); }, errNameRefused, 0, "DeleteFile - \"dir\""},
      {"OpenMissing", [](auto& c) { c.FileOpen(u"missing.txt", fmOpenRead, u"", u"", u""); }, errFileNotOpened, 0,
       "FileOpen - \"missing.txt\""},
      {"CopyMissing", [](auto& c) { c.CopyFile(u"missing.txt", u"b.txt", u""); }, dirNotFound, 0,
       "CopyFile - \"missing.txt\""},
      {"SetAttrMissing", [](auto& c) { c.FileSetAttr(u"missing.txt", 1); }, dirNotFound, 0,
       "FileSetAttr - \"missing.txt\""},
      {"SetPasswordHeaderMissing", [](auto& c) { c.SetPasswordHeader(u"missing.txt", TPasswordHeader{}); },
       dirNotFound, 0, "SetPasswordHeader - \"missing.txt\""},
      {"SetSizeUnknownHandle", [](auto& c) { c.FileSetSize(77, 0); }, errUnknownHandle, 0, "FileSetSize - "},
      {"RemoveFullFolder", [](auto& c) { c.RemoveDir(u"dir"); }, dirNotFound, 0, "RemoveDir - \"dir\""},
      {"SaveIntoAMissingFolder",
       [&](auto& c) { Message([&] { c.SaveToFile(platform::Utf8ToUtf16(missingFolder + "/copy.sfs")); }); },
       errFileSystem, ENOENT, missingFolder},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new container for each row, since a call may leave something behind; DeleteOpen, for one,
    // leaves its handle open.
    auto c = Open(dir.Path16(std::string(row.name) + ".sfs"), fmCreate);
    ASSERT_TRUE(Put(*c, u"a.txt", "abc"));
    ASSERT_TRUE(c->ForceDirectories(u"dir\\sub"));
    // The call must not throw here. The save in the last row does, which is why that row catches
    // it through Message.
    row.call(*c);
    EXPECT_EQ(c->LastStatus().Code(), row.code);
    const TStatus& status = c->LastStatus();
    EXPECT_EQ(status.Code(), row.code);
    EXPECT_EQ(status.Errno(), row.error);
    // Looks for a fragment, so the rest of the wording may change without breaking the test.
    EXPECT_NE(status.Text().find(row.names), std::string::npos) << status.Text();
  }
}

// Refusals found below the object (the file, its header, the arguments that
// shape it) reach the caller with their codes too, and change nothing.
TEST(ContainerObject, RefusedOpensCarryTheirCodes) {
  // The opens in the table fail inside the constructor, so there is no object to ask for a last
  // status, and the status comes from the exception.
  TempFolder dir;
  WriteAll(dir.Path("zeros.sfs"), std::string(4096, '\0'));
  // The temporary object lives until the end of this statement, so the container is closed before
  // the rows use its path.
  ASSERT_TRUE(Put(*Open(dir.Path16("older.sfs"), fmCreate), u"kept", "older"));
  const struct {
    const char* name;
    std::function<void()> open;
    std::int32_t code;
    int error;
  } rows[] = {
      {"a missing file", [&] { Open(dir.Path16("missing.sfs"), fmOpenRead); }, errFileSystem, ENOENT},
      {"a file of zeros", [&] { Open(dir.Path16("zeros.sfs"), fmOpenRead); }, errDamagedStructure, 0},
      {"a password over its bound",
       [&] { Open(dir.Path16("older.sfs"), fmCreate, std::u16string(kMaxPasswordLength + 1, u'p')); },
       errArgumentOutOfRange, 0},
      {"pages smaller than the least",
       [&] { TSingleFileSystem(dir.Path16("small.sfs"), fmCreate, false, u"", u"", u"", sfsNone, 16, 8, -1); },
       errArgumentOutOfRange, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's open runs in here, and the status of what it throws is returned.
    const TStatus status = object_test::StatusOf(row.open);
    EXPECT_EQ(status.Code(), row.code) << status.Text();
    EXPECT_EQ(status.Errno(), row.error) << status.Text();
  }
  // The refused create left the older container of its name whole.
  EXPECT_EQ(Get(*Open(dir.Path16("older.sfs"), fmOpenRead), u"kept"), "older");
}

// The calls that throw carry a code saying what failed; the object also
// keeps it as its last status.
TEST(ContainerObject, EachThrownFailureCarriesItsCode) {
  // One throwing call, with the mode the container is opened in and the code expected.
  struct Row {
    const char* name;
    bool readOnly;
    std::function<void(TSingleFileSystem&, TempFolder&)> call;
    std::int32_t code;
    bool lastStatus;  // the call goes through the object, which records it
  };
  // The stream rows throw from the stream itself, so they leave the container's last status
  // unchecked.
  const std::vector<Row> rows = {
      {"LoadFromStreamReadOnly", true, [](auto& c, auto&) { TMemoryStream none; c.LoadFromStream(none); },
       errContainerReadOnly, true},
      {"LoadFromFileReadOnly", true, [](auto& c, auto& dir) { c.LoadFromFile(dir.Path16("other.sfs")); },
       errContainerReadOnly, true},
      {"DefaultLevelReadOnly", true, [](auto& c, auto&) { c.SetDefaultCompressionLevel(sfsNone); },
       errContainerReadOnly, true},
      {"DefaultLevelUnavailable", false, [](auto& c, auto&) { c.SetDefaultCompressionLevel(bzipMax); },
       errArgumentOutOfRange, true},
      {"LoadFromItsOwnFile", false, [](auto& c, auto& dir) { c.LoadFromFile(dir.Path16("c.sfs")); },
       errNameRefused, true},
      {"LoadFromNoContainer", false, [](auto& c, auto& dir) { c.LoadFromFile(dir.Path16("junk.bin")); },
       errNotWholeContainer, true},
      {"SaveOverItself", false, [](auto& c, auto& dir) { c.SaveToFile(dir.Path16("c.sfs")); }, errNameRefused,
       true},
      {"ExportOverAFolder", false,
       [](auto& c, auto& dir) { c.ExportFiles(u"a.txt", dir.Path16("out"), faAnyFile, false, omAlways); },
       errFileSystem, true},
      {"StreamOfAMissingFile", false,
       [](auto& c, auto&) { TSFSFileStream(&c, u"missing", fmOpenRead, u"", u"", u"", sfsNone); }, errFileNotOpened,
       false},
      {"StreamOpenedForReadingWritten", false,
       [](auto& c, auto&) { TSFSFileStream(&c, u"a.txt", fmOpenRead, u"", u"", u"", sfsNone).Write("x", 1); },
       errContainerReadOnly, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Everything is built anew for each row, so no call sees the files of the one before.
    TempFolder dir;
    ASSERT_TRUE(Put(*Open(dir.Path16("c.sfs"), fmCreate), u"a.txt", "abc"));
    ASSERT_TRUE(Put(*Open(dir.Path16("other.sfs"), fmCreate), u"b.txt", "def"));
    // Longer than two pages, so it is not refused merely for being shorter than one.
    WriteAll(dir.Path("junk.bin"), std::string(9000, 'j'));
    // A folder in the exported file's place: the copy can not take its name.
    std::filesystem::create_directories(dir.Path("out/a.txt/inside"));
    {
      auto c = Open(dir.Path16("c.sfs"), row.readOnly ? fmOpenRead : fmOpenReadWrite);
      EXPECT_EQ(CodeOf([&] { row.call(*c, dir); }), row.code);
      // Checked inside the scope, while the object is still there.
      if (row.lastStatus) {
        EXPECT_EQ(c->LastStatus().Code(), row.code);
      }
    }
    // The content stays (a read stamps access times, so the bytes may not).
    auto after = Open(dir.Path16("c.sfs"), fmOpenRead);
    EXPECT_EQ(Get(*after, u"a.txt"), "abc");
    // b.txt exists in other.sfs alone. Finding it here would mean that a refused load had replaced
    // the content after all.
    EXPECT_FALSE(after->FileExists(u"b.txt"));
  }
}

// The sync of the folder entry of one name, refused by the disk (an I/O
// error); the others pass.
class FolderSyncFails final : public TFileSystem {
 public:
  // The name is compared as plain text, so it must be spelled exactly as the path that reaches
  // SyncFolder.
  explicit FolderSyncFails(std::string name) : name_(std::move(name)) {}

  // Like the other calls below, handed on to the real file system, so files are written as usual.
  std::unique_ptr<TOSFile> Open(const std::string& path, OpenMode mode) override {
    return PosixFileSystem().Open(path, mode);
  }
  bool Rename(const std::string& from, const std::string& to) override { return PosixFileSystem().Rename(from, to); }
  bool RenameNoReplace(const std::string& from, const std::string& to) override {
    return PosixFileSystem().RenameNoReplace(from, to);
  }
  bool Remove(const std::string& path) override { return PosixFileSystem().Remove(path); }
  bool Exists(const std::string& path) override { return PosixFileSystem().Exists(path); }
  bool Look(const std::string& path, TFileFacts& facts) override { return PosixFileSystem().Look(path, facts); }
  bool List(const std::string& folder, std::vector<std::string>& names) override {
    return PosixFileSystem().List(folder, names);
  }
  std::string Resolve(const std::string& path) override { return PosixFileSystem().Resolve(path); }
  bool SyncFolder(const std::string& path) override {
    if (path != name_) return PosixFileSystem().SyncFolder(path);
    // Set before returning, as the caller takes the cause of the failure from errno; the test
    // expects to find EIO in the status.
    errno = EIO;
    return false;
  }

 private:
  std::string name_;
};

// An exported file whose new name the disk did not make durable may be gone
// after a power cut: the export says so rather than reporting it done.
TEST(ContainerObject, ExportReportsANameTheDiskDidNotMakeDurable) {
  TempFolder dir;
  ASSERT_TRUE(Put(*Open(dir.Path16("c.sfs"), fmCreate), u"a.txt", "abc"));
  std::filesystem::create_directories(dir.Path("out"));
  // Made before the container that is given a reference to it, so it is also destroyed after it.
  FolderSyncFails files(dir.Path("out/a.txt"));
  TSingleFileSystem c(dir.Path16("c.sfs"), fmOpenReadWrite, false, u"", u"", u"", sfsNone, 4096, 8, -1, files);
  // The export throws although the data has been written, because the sync of the new name failed.
  EXPECT_EQ(CodeOf([&] { c.ExportFiles(u"a.txt", dir.Path16("out"), faAnyFile, false, omAlways); }), errFileSystem);
  EXPECT_EQ(c.LastStatus().Code(), errFileSystem);
  EXPECT_EQ(c.LastStatus().Errno(), EIO);
  // The file itself is there, whole.
  EXPECT_EQ(ReadAll(dir.Path("out/a.txt")), "abc");
}

// Makes one change per open, closes the container, and compares the whole content with the model
// from a new object after each step.
TEST(ContainerObject, ReopeningAfterEveryKindOfWriteLosesNothing) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  // The order matters, since the changes build on one another: nested needs the folder, append
  // starts at the end of the 70000 bytes from create, copy takes the file under its new name, and
  // reuse follows the delete that frees pages.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"create", [](auto& c, auto& m) { ASSERT_TRUE(Put(c, u"a", m[u"a"] = RandomBytes(70000, 1))); }},
      {"folder", [](auto& c, auto&) { ASSERT_TRUE(c.ForceDirectories(u"x\\y")); }},
      {"nested", [](auto& c, auto& m) { ASSERT_TRUE(Put(c, u"x\\y\\b", m[u"x\\y\\b"] = RandomBytes(5000, 2))); }},
      {"overwrite", [](auto& c, auto& m) {
         // Byte 30000 lies in the eighth page, so the pages before and after it must stay as they
         // are.
         Overwrite(c, u"a", 30000, "patched");
         m[u"a"].replace(30000, 7, "patched");
       }},
      {"append", [](auto& c, auto& m) {
         Overwrite(c, u"a", 70000, RandomBytes(9000, 3));
         m[u"a"] += RandomBytes(9000, 3);
       }},
      {"shrink", [](auto& c, auto& m) {
         // Goes from 79000 bytes down to 12345, which ends inside the fourth page.
         const std::int32_t h = c.FileOpen(u"a", fmOpenReadWrite, u"", u"", u"");
         ASSERT_EQ(c.FileSetSize(h, 12345), 12345);
         c.FileClose(h);
         m[u"a"].resize(12345);
       }},
      {"grow", [](auto& c, auto& m) {
         // Goes from 5000 to 20000 bytes; the model expects zeros for the added part.
         const std::int32_t h = c.FileOpen(u"x\\y\\b", fmOpenReadWrite, u"", u"", u"");
         ASSERT_EQ(c.FileSetSize(h, 20000), 20000);
         c.FileClose(h);
         m[u"x\\y\\b"].resize(20000, '\0');
       }},
      {"rename", [](auto& c, auto& m) {
         ASSERT_TRUE(c.RenameFile(u"a", u"x\\a2"));
         m[u"x\\a2"] = m[u"a"];
         m.erase(u"a");
       }},
      {"copy", [](auto& c, auto& m) {
         ASSERT_TRUE(c.CopyFile(u"x\\a2", u"c", u""));
         m[u"c"] = m[u"x\\a2"];
       }},
      {"delete", [](auto& c, auto& m) {
         ASSERT_TRUE(c.DeleteFile(u"x\\y\\b"));
         m.erase(u"x\\y\\b");
       }},
      {"reuse", [](auto& c, auto& m) { ASSERT_TRUE(Put(c, u"d", m[u"d"] = RandomBytes(40000, 4))); }},
      {"empty", [](auto& c, auto& m) { ASSERT_TRUE(Put(c, u"c", m[u"c"] = "")); }},
  };
  std::map<std::u16string, std::string> model;
  { Open(path, fmCreate, u"pw"); }
  for (const auto& [what, change] : changes) {
    {
      // Closed at the end of the inner scope, so the check below sees what was stored and not what
      // this object remembers.
      auto c = Open(path, fmOpenReadWrite, u"pw");
      change(*c, model);
    }
    // Opened in memory and for reading, so the check itself can not change the file for the next
    // step.
    auto c = Open(path, fmOpenRead, u"pw", true);
    for (const auto& [name, bytes] : model) EXPECT_EQ(Get(*c, name), bytes) << what;
    // The model alone would not notice a deleted file that came back, as it lists what should
    // exist.
    EXPECT_FALSE(c->FileExists(u"x\\y\\b") && model.count(u"x\\y\\b") == 0) << what;
  }
}

// The loaded content replaces the old one both in the open object and in its file on disk.
TEST(ContainerObject, LoadFromStreamReplacesTheContent) {
  TempFolder dir;
  TMemoryStream saved;
  {
    auto other = Open(dir.Path16("other.sfs"), fmCreate, u"pw");
    ASSERT_TRUE(Put(*other, u"from other", "other bytes"));
    other->SaveToStream(saved);
  }
  auto c = Open(dir.Path16("c.sfs"), fmCreate, u"pw");
  ASSERT_TRUE(Put(*c, u"mine", "mine"));
  // Left open on purpose, to see what becomes of a handle whose file is about to vanish.
  const std::int32_t dropped = c->FileOpen(u"mine", fmOpenRead, u"", u"", u"");
  c->LoadFromStream(saved);
  EXPECT_EQ(c->OpenHandleCount(), 0);
  // The old number is treated as an unknown handle.
  EXPECT_EQ(c->FileSeek(dropped, 1, 0), 0);
  EXPECT_FALSE(c->FileExists(u"mine"));
  EXPECT_EQ(Get(*c, u"from other"), "other bytes");
  c.reset();
  // Read by another object after the close, so the replacement has reached the disk.
  EXPECT_EQ(Get(*Open(dir.Path16("c.sfs"), fmOpenRead, u"pw"), u"from other"), "other bytes");
}

// Reads of any start and length, over pages that lie side by side or apart
// and over part files, give exactly the file's bytes, plain or encrypted, on
// disk or in memory.
TEST(ContainerObject, ReadsOfAnyPieceGiveTheFileBytes) {
  constexpr std::int64_t kData = 4064;
  // a takes 41 pages with 123 bytes on the last, b takes 10 pages with 5 bytes on the last.
  const std::string a = RandomBytes(40 * kData + 123, 1);
  const std::string b = RandomBytes(9 * kData + 5, 2);
  for (const char16_t* password : {u"", u"secret"}) {
    for (const bool inMemory : {false, true}) {
      TempFolder dir;
      const std::u16string path = dir.Path16("c.sfs");
      {
        // Small parts: runs of pages cross from one part file to the next.
        TSingleFileSystem c(path, fmCreate, false, password, u"", u"", sfsNone, 4096, 8, 50000);
        // Both files stay open together, so that their writes can alternate.
        const std::int32_t ha = c.FileOpen(u"a", fmCreate, u"", u"", u"");
        const std::int32_t hb = c.FileOpen(u"b", fmCreate, u"", u"", u"");
        // Written in turns, so that the two files' pages interleave.
        for (std::int64_t at = 0; at < static_cast<std::int64_t>(a.size()); at += 3 * kData) {
          // The last piece is shorter than three pages; a is written in 14 rounds.
          const auto n = std::min<std::int64_t>(3 * kData, static_cast<std::int64_t>(a.size()) - at);
          ASSERT_EQ(c.FileWrite(ha, a.data() + at, n), n);
          if (at < static_cast<std::int64_t>(b.size())) {
            // b is done after four rounds, and its last piece is the 5 bytes left over.
            const auto m = std::min<std::int64_t>(3 * kData, static_cast<std::int64_t>(b.size()) - at);
            ASSERT_EQ(c.FileWrite(hb, b.data() + at, m), m);
          }
        }
        c.FileClose(ha);
        c.FileClose(hb);
      }
      // Opened with -1 where the writer gave a part size of 50000, so the reader is not told how
      // the container was split.
      TSingleFileSystem c(path, fmOpenRead, inMemory, password, u"", u"", sfsNone, 4096, 8, -1);
      const std::int32_t h = c.FileOpen(u"a", fmOpenRead, u"", u"", u"");
      ASSERT_GE(h, 0);
      const std::int64_t size = static_cast<std::int64_t>(a.size());
      // The starts cover the first byte, the second, the last byte of a page, the first of the
      // next, a place inside a later page, and three bytes before the end.
      for (const std::int64_t start : {std::int64_t{0}, std::int64_t{1}, kData - 1, kData, 5 * kData + 17, size - 3}) {
        // The lengths go from one byte to just under, exactly and just over a page, then several
        // pages, and finally far more than the file holds.
        for (const std::int64_t length : {std::int64_t{1}, kData - 1, kData, kData + 1, 3 * kData + 7, 700 * kData}) {
          std::string got(static_cast<std::size_t>(length), '\0');
          // A read moves the position, so it is set again for each length.
          ASSERT_EQ(c.FileSeek(h, start, 0), start);
          const std::int64_t n = c.FileRead(h, got.data(), length);
          // A read past the end is cut short: from size - 3, a request for a whole page gives 3
          // bytes. The status must still be 0, as this is no error.
          const std::int64_t expected = std::min(length, size - start);
          ASSERT_EQ(n, expected) << start << " " << length;
          EXPECT_EQ(c.LastStatus().Code(), 0);
          EXPECT_EQ(got.substr(0, static_cast<std::size_t>(n)), a.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(n)))
              << start << " " << length << (inMemory ? " in memory" : " on disk");
        }
      }
      c.FileClose(h);
      EXPECT_EQ(Get(c, u"b"), b);
    }
  }
}

// A damaged page ends a read with the bytes of the pages before it, on disk
// and in memory, whether the read starts at a page boundary or inside a page;
// with traces on the read takes the same steps, and the trace tells the page.
TEST(ContainerObject, DamagedPageEndsTheReadAtThePageBefore) {
  constexpr std::int64_t kData = 4064;
  // Six full pages, so the damaged third one has whole pages before and behind it.
  const std::string bytes = RandomBytes(6 * kData, 3);
  TempFolder dir;
  {
    auto c = Open(dir.Path16("c.sfs"), fmCreate);
    ASSERT_TRUE(Put(*c, u"f", bytes));
  }
  std::string raw = ReadAll(dir.Path("c.sfs"));
  // The container is not encrypted, so the first 64 bytes of the third page's data can be found as
  // they are.
  const std::size_t third = raw.find(bytes.substr(2 * kData, 64));
  ASSERT_NE(third, std::string::npos);
  // Flipping one bit changes the byte whatever it was, and 100 bytes in is well inside the page's
  // data.
  raw[third + 100] = static_cast<char>(raw[third + 100] ^ 0x40);
  WriteAll(dir.Path("c.sfs"), raw);
  std::string traced;
  for (const auto& [inMemory, tracing] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(testing::Message() << "in memory " << inMemory << ", traced " << tracing);
    // The sink collects the trace lines for the two checks at the end of the test.
    if (tracing) platform::SetTraceSink([&](std::string_view line) { traced += std::string(line) + "\n"; });
    auto c = Open(dir.Path16("c.sfs"), fmOpenRead, u"", inMemory);
    const std::int32_t h = c->FileOpen(u"f", fmOpenRead, u"", u"", u"");
    for (const std::int64_t start : {std::int64_t{0}, std::int64_t{10}, kData + 5}) {
      std::string got(bytes.size(), '\0');
      c->FileSeek(h, start, 0);
      const std::int64_t n = c->FileRead(h, got.data(), static_cast<std::int64_t>(bytes.size()));
      // Two good pages hold 8128 bytes, so the starts 0, 10 and 4069 give 8128, 8118 and 4059.
      EXPECT_EQ(n, 2 * kData - start) << start;
      EXPECT_EQ(c->LastStatus().Code(), errPageChecksum);
      EXPECT_EQ(got.substr(0, static_cast<std::size_t>(n)), bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(n)));
    }
    // Starts inside the damaged page itself: there is no good page before it, so the read gives
    // nothing.
    c->FileSeek(h, 2 * kData + 1, 0);
    char one = 0;
    EXPECT_EQ(c->FileRead(h, &one, 1), 0);
    EXPECT_EQ(c->LastStatus().Code(), errPageChecksum);
    // The damage ends a read but does not close off the file: the three pages behind it are still
    // readable through the same handle.
    c->FileSeek(h, 3 * kData, 0);
    std::string rest(3 * kData, '\0');
    EXPECT_EQ(c->FileRead(h, rest.data(), 3 * kData), 3 * kData);
    EXPECT_EQ(rest, bytes.substr(3 * kData));
    // The sink refers to the local string, so it must be removed before that goes out of scope.
    platform::SetTraceSink(nullptr);
  }
  EXPECT_NE(traced.find("ReadPage CRC BEFORE DECODE RESULT"), std::string::npos);
  EXPECT_NE(traced.find("Result=False"), std::string::npos);
}

}  // namespace
}  // namespace sfs
