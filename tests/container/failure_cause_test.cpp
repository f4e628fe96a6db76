// Every failure reaches the caller with its own cause: the code says what
// failed, the errno why, whichever room of the container met it first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "container/file_stream.h"
#include "fault_file_system.h"
#include "object_fixture.h"

namespace object_test {
namespace {

// At the 4064 data bytes per page that PartialRead works with, these 12288 bytes fill three pages
// and leave 96 bytes for a fourth, so a read of the whole file has to cross pages.
constexpr std::size_t kFileBytes = 3 * 4096;

// What one case does to a container holding data.bin, and what its caller
// must be told.
struct FailureCase {
  const char* name;
  // Gets a disk with no fault armed yet and the path of a closed container. It hands the status
  // back by value, because the container it opens is gone by the time the test looks at it.
  std::function<sfs::TStatus(FaultFileSystem& disk, const std::string& path)> provoke;
  std::int32_t code;
  // Zero where no system call failed, as with a checksum mismatch: the read itself succeeded and
  // only its content was wrong.
  int error;
};

// The status the object reports for call, thrown or not.
sfs::TStatus Reported(sfs::TSingleFileSystem& c, const std::function<void()>& call) {
  // Only EStatus is swallowed; any other exception escapes and fails the test. A call that
  // succeeds leaves the last status as it was, so use this on a container with no earlier failure.
  try {
    call();
  } catch (const sfs::EStatus&) {
    // Thrown or returned, the last status holds it.
  }
  return c.LastStatus();
}

// The container does its I/O through disk, so faults set on disk after the open still reach it,
// and disk must outlive it. A refused open throws from the constructor and leaves no object to ask
// for a last status.
std::unique_ptr<sfs::TSingleFileSystem> OpenOn(FaultFileSystem& disk, const std::string& path, std::uint16_t mode) {
  return std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(path), mode, false, u"", u"", u"",
                                                  sfs::sfsNone, 4096, 8, -1, disk);
}

// The fault is set through beforeRead once container and file are open, so it meets the read of
// the data and not the opening. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
sfs::TStatus ReadData(FaultFileSystem& disk, const std::string& path, const std::function<void()>& beforeRead) {
  auto c = OpenOn(disk, path, sfs::fmOpenRead);
  const std::int32_t h = c->FileOpen(u"data.bin", sfs::fmOpenRead, u"", u"", u"");
  EXPECT_GE(h, 0);
  beforeRead();
  std::string into(kFileBytes, '\0');
  return Reported(*c, [&] { c->FileRead(h, into.data(), static_cast<std::int64_t>(into.size())); });
}

// Creates more.bin on a healthy disk, then lets beforeWrite set the fault, so the status belongs
// to FileWrite and not to the creation.
sfs::TStatus WriteMore(FaultFileSystem& disk, const std::string& path, const std::function<void()>& beforeWrite) {
  auto c = OpenOn(disk, path, sfs::fmOpenReadWrite);
  const std::int32_t h = c->FileOpen(u"more.bin", sfs::fmCreate, u"", u"", u"");
  EXPECT_GE(h, 0);
  beforeWrite();
  // 1 MiB is 256 times 4096 bytes, far more than the 64 KiB of room the full disk case leaves.
  const std::string more = RandomBytes(1 << 20, 7);
  const sfs::TStatus status = Reported(*c, [&] { c->FileWrite(h, more.data(), static_cast<std::int64_t>(more.size())); });
  // The status is already copied. The faults are lifted before c is destroyed at the return, so
  // whatever closing still writes meets a working disk.
  disk.Disarm();
  disk.fullAt = -1;
  disk.failWrite = nullptr;
  return status;
}

const FailureCase kCases[] = {
    {"ReadOfABadBlock",
     [](FaultFileSystem& disk, const std::string& path) {
       return ReadData(disk, path, [&] { disk.failRead = [](const std::string&, std::int64_t, std::size_t) { return true; }; });
     },
     sfs::errPageHeaderRead, EIO},
    {"PageWhoseChecksumFails",
     [](FaultFileSystem& disk, const std::string& path) {
       const std::string bytes = ReadAll(path);
       // The same length and seed give the same bytes the test stored in data.bin, so their first
       // 64 locate its first page inside the raw container.
       const std::size_t at = bytes.find(RandomBytes(kFileBytes, 1).substr(0, 64));
       EXPECT_NE(at, std::string::npos);
       // XOR with a nonzero value always changes the byte, 0x00 to 0x5A for example, so the page
       // no longer matches its stored checksum.
       storage_test::Patch(path, static_cast<std::int64_t>(at), std::string(1, static_cast<char>(bytes[at] ^ 0x5A)));
       return ReadData(disk, path, [] {});
     },
     sfs::errPageChecksum, 0},
    {"PartFileLockedByAnotherHolder",
     [](FaultFileSystem& disk, const std::string& path) {
       // A flock belongs to the open file description, so this descriptor conflicts with the
       // container's own even within one process. It must stay open until the status is taken,
       // since closing it releases the lock.
       const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
       EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
       // The constructor itself throws here, so the status comes from the exception by way of
       // StatusOf rather than from Reported.
       const sfs::TStatus status = StatusOf([&] { OpenOn(disk, path, sfs::fmOpenRead); });
       ::close(fd);
       return status;
     },
     sfs::errContainerBusy, EWOULDBLOCK},
    {"WriteOnAFullDisk",
     [](FaultFileSystem& disk, const std::string& path) {
       return WriteMore(disk, path, [&] {
         // Measured when the lambda runs, after more.bin was created, so growth up to then is
         // counted. A container of 32768 bytes would get a limit of 98304, which the 1 MiB write
         // cannot stay under.
         disk.fullAt = static_cast<std::int64_t>(std::filesystem::file_size(path)) + 64 * 1024;
       });
     },
     sfs::errNoFreePages, ENOSPC},
    {"OpenWhoseAccessStampCannotBeWritten",
     [](FaultFileSystem& disk, const std::string& path) {
       // Its file was last read long ago: an open stamps it anew.
       std::filesystem::copy_file(FIXTURE_DIR "/plain.sfs", path, std::filesystem::copy_options::overwrite_existing);
       auto c = OpenOn(disk, path, sfs::fmOpenReadWrite);
       // Set after the container is open, so the first write to fail is one made by FileOpen.
       disk.failWrite = [](const std::string&, std::int64_t, const std::string&) { return true; };
       const sfs::TStatus status = Reported(*c, [&] {
         // FileOpen returns the error code in place of a handle; valid handles are zero or more.
         EXPECT_EQ(c->FileOpen(u"a.txt", sfs::fmOpenRead, u"", u"", u""), sfs::errPageDataWrite);
       });
       // The failed open must not leave a handle behind.
       EXPECT_EQ(c->OpenHandleCount(), 0);
       disk.failWrite = nullptr;
       return status;
     },
     sfs::errPageDataWrite, EIO},
    {"WriteToABadBlock",
     [](FaultFileSystem& disk, const std::string& path) {
       return WriteMore(disk, path, [&] {
         disk.failWrite = [](const std::string&, std::int64_t, const std::string&) { return true; };
       });
     },
     sfs::errPageDataWrite, EIO},
};

// Found by googletest through argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureCause : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureCause, ReachesTheCallerWithItsCodeAndErrno) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  {
    // The inner scope closes the container before provoke patches, locks or reopens its file.
    auto c = Open(platform::Utf8ToUtf16(path), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"data.bin", RandomBytes(kFileBytes, 1)));
  }
  // Declared before provoke runs, so it outlives every container opened on it.
  FaultFileSystem disk;
  const sfs::TStatus status = GetParam().provoke(disk, path);
  EXPECT_EQ(status.Code(), GetParam().code) << status.Text();
  EXPECT_EQ(status.Errno(), GetParam().error) << status.Text();
}

// Case names become test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Causes, FailureCause, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The last status is the last failure a call reported: reads and writes
// that succeed after it leave it, as every other call does.
TEST(LastStatus, SucceedingReadsAndWritesLeaveTheLastFailure) {
  TempFolder dir;
  auto c = Open(platform::Utf8ToUtf16(dir.Path("c.sfs")), sfs::fmCreate);
  ASSERT_TRUE(Put(*c, u"a.bin", "abc"));
  EXPECT_FALSE(c->DeleteFile(u"missing.bin"));
  const std::int32_t refused = c->LastStatus().Code();
  // Without a nonzero code here the later comparisons would also pass if no failure had ever been
  // recorded.
  ASSERT_NE(refused, 0);
  const std::int32_t h = c->FileOpen(u"a.bin", sfs::fmOpenReadWrite, u"", u"", u"");
  ASSERT_GE(h, 0);
  // Overwrites the start of "abc", giving "dec": the length stays 3, which is why the read below
  // gets 3 of the 5 bytes asked for. Such a short read at the end of the file is no failure.
  EXPECT_EQ(c->FileWrite(h, "de", 2), 2);
  EXPECT_EQ(c->LastStatus().Code(), refused);
  char got[5] = {};
  EXPECT_EQ(c->FileSeek(h, 0, 0), 0);
  EXPECT_EQ(c->FileRead(h, got, 5), 3);
  EXPECT_EQ(c->LastStatus().Code(), refused);
  c->FileClose(h);
}

// A read that meets a failing page gives the bytes before it, and the
// failure: neither hides the other.
TEST(PartialRead, GivesTheBytesBeforeTheFailingPageAndItsCause) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  const std::string data = RandomBytes(kFileBytes, 1);
  {
    auto c = Open(platform::Utf8ToUtf16(path), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"data.bin", data));
  }
  // A byte of the file's second page turned: its checksum fails.
  constexpr std::size_t kPageData = 4096 - 32;
  const std::string bytes = ReadAll(path);
  // Offset 4064 in the data is where the second page begins, so the first page stays intact.
  const std::size_t at = bytes.find(data.substr(kPageData, 64));
  ASSERT_NE(at, std::string::npos);
  storage_test::Patch(path, static_cast<std::int64_t>(at), std::string(1, static_cast<char>(bytes[at] ^ 0x5A)));
  // Opened only after the patch, so the pages are read from the damaged file.
  auto c = Open(platform::Utf8ToUtf16(path), sfs::fmOpenRead);
  const std::int32_t h = c->FileOpen(u"data.bin", sfs::fmOpenRead, u"", u"", u"");
  ASSERT_GE(h, 0);
  std::string into(kFileBytes, '\0');
  // Asks for 12288 bytes and gets the 4064 of the first page: the count tells how much of the
  // buffer is valid, and the last status tells why it stopped.
  EXPECT_EQ(c->FileRead(h, into.data(), static_cast<std::int64_t>(into.size())),
            static_cast<std::int64_t>(kPageData));
  EXPECT_EQ(into.substr(0, kPageData), data.substr(0, kPageData));
  EXPECT_EQ(c->LastStatus().Code(), sfs::errPageChecksum) << c->LastStatus().Text();
  // The position stands after the bytes given.
  EXPECT_EQ(c->FileSeek(h, 0, 1), static_cast<std::int64_t>(kPageData));
}

// Calls whose failure was dropped or flattened before: each now reaches
// its caller, as a return value or a thrown status, with the last status
// saying why.
struct RefusalCase {
  const char* name;
  // The status the call reported: thrown, or left as the last status.
  std::function<sfs::TStatus(sfs::TSingleFileSystem& c)> call;
  std::int32_t code;
};

const RefusalCase kRefusals[] = {
    {"SetSizeOfAStreamInAContainerOpenedForReading",
     [](sfs::TSingleFileSystem& c) {
       sfs::TSFSUserFileStream stream(&c, u"data.bin", sfs::fmOpenRead, u"", u"", u"");
       // Opening the stream for reading succeeds, so the refusal comes from SetSize alone, as a
       // thrown status.
       return StatusOf([&] { stream.SetSize(1); });
     },
     sfs::errContainerReadOnly},
    {"WriteToAStreamInAContainerOpenedForReading",
     [](sfs::TSingleFileSystem& c) {
       sfs::TSFSUserFileStream stream(&c, u"data.bin", sfs::fmOpenRead, u"", u"", u"");
       return StatusOf([&] { stream.WriteBuffer("x", 1); });
     },
     sfs::errContainerReadOnly},
    {"SetSizeOfAHandleInAContainerOpenedForReading",
     [](sfs::TSingleFileSystem& c) {
       const std::int32_t h = c.FileOpen(u"data.bin", sfs::fmOpenRead, u"", u"", u"");
       // The handle call returns its code instead of throwing. The last status is read after
       // FileClose, so closing must not clear the refusal.
       EXPECT_EQ(c.FileSetSize(h, 1), sfs::errContainerReadOnly);
       c.FileClose(h);
       return c.LastStatus();
     },
     sfs::errContainerReadOnly},
    {"DeleteFilesInAContainerOpenedForReading",
     [](sfs::TSingleFileSystem& c) {
       // Checks both ways out: the code thrown here, and the last status returned for the test to
       // compare.
       EXPECT_EQ(StatusOf([&] { c.DeleteFiles(u"\\sub\\*.*", sfs::faAnyFile, true); }).Code(),
                 sfs::errContainerReadOnly);
       return c.LastStatus();
     },
     sfs::errContainerReadOnly},
    {"DeleteFolderInAContainerOpenedForReading",
     [](sfs::TSingleFileSystem& c) {
       EXPECT_EQ(StatusOf([&] { c.DeleteFolder(u"sub"); }).Code(), sfs::errContainerReadOnly);
       return c.LastStatus();
     },
     sfs::errContainerReadOnly},
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ReachesTheCallerAndChangesNothing) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  {
    auto c = Open(platform::Utf8ToUtf16(path), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"data.bin", "data"));
    ASSERT_TRUE(c->CreateDir(u"sub"));
    ASSERT_TRUE(Put(*c, u"sub\\inner.bin", "inner"));
  }
  // Taken after the writing container is closed, so the snapshot holds everything it wrote.
  const std::string before = ReadAll(path);
  auto c = Open(platform::Utf8ToUtf16(path), sfs::fmOpenRead);
  const sfs::TStatus reported = GetParam().call(*c);
  EXPECT_EQ(reported.Code(), GetParam().code) << reported.Text();
  EXPECT_EQ(Get(*c, u"sub\\inner.bin"), "inner");
  // Closes the container before the comparison, so a write made on closing would show up too.
  c.reset();
  EXPECT_EQ(ReadAll(path), before);
}

INSTANTIATE_TEST_SUITE_P(Calls, Refusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A folder that keeps a file its deletion refused (one held open) is not
// deleted in part: the call fails and every file stays.
TEST(DeleteFolder, AFolderThatKeepsAnOpenFileFailsWholeAndKeepsEveryFile) {
  TempFolder dir;
  auto c = Open(platform::Utf8ToUtf16(dir.Path("c.sfs")), sfs::fmCreate);
  ASSERT_TRUE(c->CreateDir(u"sub"));
  ASSERT_TRUE(Put(*c, u"sub\\a.bin", "a"));
  ASSERT_TRUE(Put(*c, u"sub\\held.bin", "held"));
  // This open handle is what makes the deletion of the folder fail.
  const std::int32_t h = c->FileOpen(u"sub\\held.bin", sfs::fmOpenRead, u"", u"", u"");
  ASSERT_GE(h, 0);
  EXPECT_EQ(StatusOf([&] { c->DeleteFolder(u"sub"); }).Code(), sfs::dirNotFound);
  c->FileClose(h);
  // Nothing held a.bin open, so its survival shows that the refusal covers the whole folder and
  // not just the file in use.
  EXPECT_EQ(Get(*c, u"sub\\a.bin"), "a");
  EXPECT_EQ(Get(*c, u"sub\\held.bin"), "held");
  // With the handle closed the same call succeeds and returns 2, matching the two files in the
  // folder.
  EXPECT_EQ(c->DeleteFolder(u"sub"), 2);
  EXPECT_FALSE(c->DirectoryExists(u"sub"));
}

}  // namespace
}  // namespace object_test
