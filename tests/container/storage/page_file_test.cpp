/*
 * Exercises the page-file container through real files in temporary folders: a container is
 * created, pages are appended and written, and the result is checked both by reading through a
 * manager and by looking at the raw bytes. Those byte checks rest on one layout: page p starts at
 * 280 + p * 1024, and its data follows a 32-byte page header. Appending must come before writing,
 * and a manager is usually destroyed or flushed before the file is inspected or reopened. The
 * later tests cover changes, which begin, hold their overwrites in memory, and then commit or are
 * put back as a whole.
 */
#include "container/storage/page_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "platform/trace.h"
#include "storage_fixture.h"

namespace sfs {
namespace {

using storage_test::kReadOnly;
using storage_test::kReadWrite;
using storage_test::Patch;
using storage_test::ReadAll;
using storage_test::TempFolder;
using storage_test::WriteAll;

// The fixed arguments give pages of 1024 bytes and extents of 8 pages, on disk and not in memory.
// The raw offsets used by the tests depend on that page size, so changing it here breaks them.
std::unique_ptr<TPageFileManager> Create(const std::u16string& path, const std::u16string& password = u"") {
  return std::make_unique<TPageFileManager>(path, fmCreate, password, u"", u"", false, 1024, 8, -1);
}

// Read-only unless the caller passes another mode. A failed open shows up as an exception from the
// constructor, which is why the refusal tests wrap this call in Message.
std::unique_ptr<TPageFileManager> Open(const std::u16string& path, const std::u16string& password = u"",
                                       std::uint16_t mode = kReadOnly) {
  return std::make_unique<TPageFileManager>(path, mode, password, u"", u"", false, 1024, 8, -1);
}

// Turns a thrown Exception into its text so that a test can compare the exact message. Other
// exception types pass through, and an action that does not throw yields the marker text, which
// fails the comparison readably.
std::string Message(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

TFFPage PlainPage(const TPageFileManager& pfm, std::uint8_t encType, std::uint8_t crcType, char fill) {
  TFFPage page;
  pfm.AllocPageBuffer(page);
  // The first byte equals the fill, so later tests identify a page by pData[0] alone. The rest
  // cycles through 13 values: with fill 'a', index 12 holds 'm' and index 13 is 'a' again.
  // Misplaced bytes therefore show up in full comparisons.
  for (std::size_t i = 0; i < page.pData.size(); ++i) page.pData[i] = static_cast<std::uint8_t>(fill + i % 13);
  page.PageHeader.PageType = ptFileData;
  page.PageHeader.EncType = encType;
  page.PageHeader.CrcType = crcType;
  return page;
}

// A new container of `pages` plain pages filled with 'a', flushed: the state
// a test's change starts from.
std::unique_ptr<TPageFileManager> CreateFilled(const std::u16string& path, std::int32_t pages) {
  auto pfm = Create(path);
  EXPECT_TRUE(pfm->AppendPages(pages));
  const TFFPage page = PlainPage(*pfm, 0, 0, 'a');
  // Page 0 belongs to the container header, so data pages are numbered from 1 and a container with
  // n of them has a TOTALPageCount of n + 1.
  for (std::int32_t p = 1; p <= pages; ++p) {
    // WritePage takes the page by reference and may alter its buffer, so each write gets its own
    // copy of the pattern.
    TFFPage written = page;
    EXPECT_TRUE(pfm->WritePage(written, p, -1, u""));
  }
  // Tests take a raw copy of the file as their "before" state while this manager is still open, so
  // the bytes must have reached the file by now.
  pfm->FlushFileBuffers();
  return pfm;
}

TEST(TPageFileManager, HeaderRoundTripsWithAndWithoutPassword) {
  TempFolder dir;
  for (const std::u16string password : {u"", u"s3cret"}) {
    const std::u16string path = dir.Path16("c.sfs");
    // The returned manager is a temporary that is destroyed at the end of this statement, so the
    // container is closed before it is opened again. The second pass creates over the file left by
    // the first.
    Create(path, password);
    auto pfm = Open(path, password);
    const TSingleFileHeader& h = pfm->Header();
    EXPECT_EQ(std::string(h.Signature, 8), "AASFSSGN");
    EXPECT_FLOAT_EQ(h.Version, 2.6f);
    EXPECT_EQ(h.PageSize, 1024);
    EXPECT_EQ(h.ExtentPageCount, 8);
    EXPECT_EQ(h.HDRPageCount, 1);
    EXPECT_EQ(h.TOTALPageCount, 1);
    // A password switches the container to encryption method 1 with a 32-byte key; without one,
    // both the method and the key length are 0.
    EXPECT_EQ(h.EncMethod, password.empty() ? 0 : 1);
    EXPECT_EQ(pfm->Key().size(), password.empty() ? 0u : 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.Reserved), 30), std::string(30, '\0'));
  }
}

TEST(TPageFileManager, RefusesBadArgumentsAndFiles) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  // 543 is one byte below the accepted minimum, so this pins the exact boundary.
  EXPECT_EQ(Message([&] { TPageFileManager(path, fmCreate, u"", u"", u"", false, 543, 8, -1); }),
            "TPageFileManager.Create - page size should be >= 544bytes .");
  // The page size is the smallest valid one here, so the constructor gets past that check and
  // fails on the extent count.
  EXPECT_EQ(Message([&] { TPageFileManager(path, fmCreate, u"", u"", u"", false, 544, 0, -1); }),
            "TPageFileManager.Create - extent page count should be >= 1 Page.");
  EXPECT_EQ(Message([&] { Open(dir.Path16("none.sfs")); }), "File '" + dir.Path("none.sfs") + "' not found");
  storage_test::WriteAll(dir.Path("junk.sfs"), std::string(2000, 'j'));
  EXPECT_EQ(Message([&] { Open(dir.Path16("junk.sfs")); }), "File junk.sfs has corrupted header.");
  Create(path, u"right");
  EXPECT_EQ(Message([&] { Open(path, u"wrong"); }),
            "TPageFileManager.Create - invalid password specified, file name = \"" + dir.Path("c.sfs") + "\"");
  // The same file opens with the right password, so the refusal above came from the password and
  // not from a damaged file.
  EXPECT_NO_THROW(Open(path, u"right"));
}

TEST(TPageFileManager, TamperedHeaderIsRefused) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  Create(path);
  const std::string original = ReadAll(dir.Path("c.sfs"));
  // Logical offset o lies at 280 + o in the file.
  for (std::int64_t offset : {8, 11, 12, 16, 100, 255}) {
    // Restoring the whole file first leaves exactly one altered byte per round; otherwise an
    // earlier flip could be what causes the refusal.
    storage_test::WriteAll(dir.Path("c.sfs"), original);
    // XOR with 0x40 flips one bit, so the patched byte is sure to differ from the original
    // whatever its value.
    const char flipped = static_cast<char>(original[static_cast<std::size_t>(280 + offset)] ^ 0x40);
    Patch(dir.Path("c.sfs"), 280 + offset, std::string(1, flipped));
    EXPECT_EQ(Message([&] { Open(path); }), "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.")
        << offset;
  }
}

TEST(TPageFileManager, PagesRoundTripOverEveryEncryptionAndChecksum) {
  TempFolder dir;
  for (const std::u16string password : {u"", u"pw"}) {
    const std::u16string path = dir.Path16("c.sfs");
    auto pfm = Create(path, password);
    ASSERT_TRUE(pfm->AppendPages(12));
    // Without a container key the call's password keys the pages.
    const std::u16string callPassword = password.empty() ? u"call" : u"";
    std::int32_t pageNo = 1;
    for (std::uint8_t encType : {0, 1}) {
      for (std::uint8_t crcType : {0, 1, 2}) {
        // -1 stands for the whole data area. 100 and 503 are partial sizes that are not multiples
        // of 8, so they also cover lengths that do not end on a block boundary.
        for (std::int32_t size : {-1, 100, 503}) {
          TFFPage page = PlainPage(*pfm, encType, crcType, 'A');
          // Writing an encrypted page leaves ciphertext in the caller's buffer, so the expected
          // bytes must be copied beforehand.
          const std::vector<std::uint8_t> plain = page.pData;
          const TStatus written = pfm->WritePage(page, pageNo, size, callPassword);
          ASSERT_TRUE(written) << written.Code();
          const std::size_t n = size < 0 ? plain.size() : static_cast<std::size_t>(size);
          if (encType == 1) {
            EXPECT_NE(std::memcmp(page.pData.data(), plain.data(), n), 0);
          }
          TFFPage back;
          pfm->AllocPageBuffer(back);
          // Size and password match those of the write; for a partial size just the first n bytes
          // are compared.
          const TStatus read = pfm->ReadPage(back, pageNo, size, callPassword, false);
          ASSERT_TRUE(read) << read.Code();
          EXPECT_EQ(std::memcmp(back.pData.data(), plain.data(), n), 0)
              << int(encType) << "/" << int(crcType) << "/" << size;
          EXPECT_EQ(back.PageHeader.PageType, ptFileData);
          ++pageNo;
          // The loops make 2 * 3 * 3 = 18 writes into 12 pages, so pages 1 to 6 are written twice,
          // the second time with different settings.
          if (pageNo > 12) pageNo = 1;
        }
      }
    }
  }
}

// Pages read side by side in one go fail as single reads do: a cut in the
// last page's data or header, a damaged page, a page beyond the end.
TEST(TPageFileManager, RunReadsStopAtTheFirstFailingPageWithItsCode) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  std::vector<TFFPage> written;
  for (const char16_t* password : {u"", u"pw"}) {
    {
      auto pfm = Create(path, password);
      ASSERT_TRUE(pfm->AppendPages(4));
      written.clear();
      for (std::int32_t no = 1; no <= 4; ++no) {
        // Page encryption follows the container password, and the checksum type alternates: pages
        // 1 and 3 get type 1, pages 2 and 4 get type 0.
        TFFPage page = PlainPage(*pfm, *password != 0 ? 1 : 0, static_cast<std::uint8_t>(no % 2), static_cast<char>('a' + no));
        const std::vector<std::uint8_t> plain = page.pData;
        ASSERT_TRUE(pfm->WritePage(page, no, -1, u""));
        // Puts the plain bytes back after the in-place encryption, because this copy is what the
        // later reads are compared with.
        page.pData = plain;
        written.push_back(page);
      }
    }
    const std::string whole = ReadAll(dir.Path("c.sfs"));
    struct Case {
      std::size_t keep;  // bytes of the file kept
      std::int32_t delivered;
      std::int32_t error;
    };
    // Start of the last page: 280 + 4 * 1024 = 4376. Keeping 132 bytes past it leaves a full page
    // header with cut data, keeping 10 cuts the header itself, and keeping none removes the page.
    const std::size_t page4 = 280 + 4 * 1024;
    for (const Case& c : {Case{whole.size(), 4, 0}, Case{page4 + 32 + 100, 3, errPageDataRead},
                          Case{page4 + 10, 3, errPageHeaderRead}, Case{page4, 3, errPageHeaderRead}}) {
      // Each case cuts the intact image again, so no case builds on an earlier cut. Opening still
      // succeeds, and the damage is reported when page 4 is read.
      WriteAll(dir.Path("c.sfs"), whole.substr(0, c.keep));
      auto pfm = Open(path, password);
      const std::size_t dataSize = static_cast<std::size_t>(pfm->GetPageDataSize());
      std::vector<std::uint8_t> out(4 * dataSize);
      std::vector<std::uint8_t*> targets;
      // Each page gets its own slot of dataSize bytes in one shared buffer, so out must not be
      // resized while these pointers are in use.
      for (std::size_t k = 0; k < 4; ++k) targets.push_back(out.data() + k * dataSize);
      const TPagesRead read = pfm->ReadDataPages(1, targets, u"");
      EXPECT_EQ(read.Delivered, c.delivered) << c.keep;
      EXPECT_EQ(read.Status.Code(), c.error) << c.keep;
      for (std::int32_t k = 0; k < c.delivered; ++k)
        EXPECT_EQ(std::memcmp(targets[static_cast<std::size_t>(k)], written[static_cast<std::size_t>(k)].pData.data(), dataSize), 0) << k;
      TFFPage page;
      pfm->AllocPageBuffer(page);
      // A single read of page 4 has to give the same code as the run, including 0 for the intact
      // file.
      EXPECT_EQ(pfm->ReadPage(page, 4, -1, u"", false).Code(), c.error) << c.keep;
    }
    WriteAll(dir.Path("c.sfs"), whole);
    // A byte that differs from the stored one, whatever the cipher made of it.
    const std::size_t damagedAt = 280 + 2 * 1024 + 32 + 7;
    Patch(dir.Path("c.sfs"), static_cast<std::int64_t>(damagedAt), std::string(1, static_cast<char>(whole[damagedAt] ^ 0x5A)));
    auto pfm = Open(path, password);
    std::vector<std::uint8_t> out(4 * static_cast<std::size_t>(pfm->GetPageDataSize()));
    std::vector<std::uint8_t*> targets;
    for (std::size_t k = 0; k < 4; ++k) targets.push_back(out.data() + k * static_cast<std::size_t>(pfm->GetPageDataSize()));
    const TPagesRead damaged = pfm->ReadDataPages(1, targets, u"");
    // Page 1 precedes the damage and is delivered; the run stops at page 2 although pages 3 and 4
    // are intact.
    EXPECT_EQ(damaged.Delivered, 1);
    EXPECT_EQ(damaged.Status.Code(), errPageChecksum);
    // Starting past the damaged page succeeds, so a failed run does not spoil the manager for
    // later reads.
    const TPagesRead after = pfm->ReadDataPages(3, std::span(targets).first(2), u"");
    EXPECT_EQ(after.Delivered, 2);
    EXPECT_EQ(after.Status.Code(), 0);
    const TPagesRead beyond = pfm->ReadDataPages(50, std::span(targets).first(1), u"");
    EXPECT_EQ(beyond.Delivered, 0);
    EXPECT_EQ(beyond.Status.Code(), errPageHeaderRead);
  }
}

TEST(TPageFileManager, ReadsReportTheirFailures) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  {
    auto pfm = Create(path, u"pw");
    ASSERT_TRUE(pfm->AppendPages(3));
    TFFPage page = PlainPage(*pfm, 1, 0, 'x');
    ASSERT_TRUE(pfm->WritePage(page, 1, -1, u""));
    page = PlainPage(*pfm, 0, 1, 'y');
    ASSERT_TRUE(pfm->WritePage(page, 2, -1, u""));
  }
  const std::int64_t page2 = 280 + 2 * 1024;
  // Page 2 is not encrypted, so data byte 500 is stored as 'y' + 500 % 13 = 121 + 6 = 127. Writing
  // '!' (33) is therefore a real change.
  Patch(dir.Path("c.sfs"), page2 + 32 + 500, "!");
  auto pfm = Open(path, u"pw");
  TFFPage page;
  pfm->AllocPageBuffer(page);
  EXPECT_EQ(pfm->ReadPage(page, 2, -1, u"", false).Code(), errPageChecksum);
  // The header alone is still there.
  EXPECT_EQ(pfm->ReadPage(page, 2, 0, u"", false).Code(), 0);
  // 2000 bytes is more than a 1024-byte page can hold; the request comes back as a status code,
  // not as an exception.
  EXPECT_EQ(pfm->ReadPage(page, 1, 2000, u"", false).Code(), errPageDataRead);
  EXPECT_EQ(pfm->ReadPage(page, 50, -1, u"", false).Code(), errPageHeaderRead);
  // A page that never went through AllocPageBuffer is treated as misuse by the caller, so it
  // throws instead of returning a status.
  TFFPage noBuffer;
  EXPECT_EQ(Message([&] { (void)pfm->ReadPage(noBuffer, 1, -1, u"", false); }),
            "TPageFileManager.ReadPage - pData is nil.");
  // The stored bytes of an encrypted page, checksum tested: those of the
  // file, not the plain ones.
  ASSERT_TRUE(pfm->ReadPage(page, 1, -1, u"", true));
  const std::int64_t page1 = 280 + 1024;
  const std::string stored = ReadAll(dir.Path("c.sfs")).substr(page1 + 32, page.pData.size());
  EXPECT_EQ(std::string(page.pData.begin(), page.pData.end()), stored);
  EXPECT_NE(page.pData, PlainPage(*pfm, 1, 0, 'x').pData);
}

TEST(TPageFileManager, EncryptedPageWithoutAnyKeyFails) {
  TempFolder dir;
  auto pfm = Create(dir.Path16("c.sfs"));
  ASSERT_TRUE(pfm->AppendPages(2));
  TFFPage page = PlainPage(*pfm, 1, 0, 'k');
  const std::vector<std::uint8_t> plain = page.pData;
  // Without a container key the call's password keys the page.
  ASSERT_TRUE(pfm->WritePage(page, 1, -1, u"page password"));
  TFFPage back;
  pfm->AllocPageBuffer(back);
  // Neither the container nor the call supplies a key, so decryption is reported as failed. The
  // next read succeeds on the same page once the password is given.
  EXPECT_EQ(pfm->ReadPage(back, 1, -1, u"", false).Code(), errPageDecrypt);
  ASSERT_TRUE(pfm->ReadPage(back, 1, -1, u"page password", false));
  EXPECT_EQ(back.pData, plain);
  // The earlier write left ciphertext in this page, so it is rebuilt before the next attempt.
  page = PlainPage(*pfm, 1, 0, 'k');
  EXPECT_EQ(pfm->WritePage(page, 1, -1, u"").Code(), errPageEncrypt);
  // An unknown encryption type throws, whereas a missing key returns a code. It throws even though
  // no key is given here.
  page = PlainPage(*pfm, 9, 0, 'k');
  EXPECT_EQ(Message([&] { (void)pfm->WritePage(page, 1, -1, u""); }),
            "TPageFileManager.EncodeBuffer - Unknown encryption type");
}

TEST(TPageFileManager, ReservedBytesAreWrittenAsZeros) {
  TempFolder dir;
  auto pfm = Create(dir.Path16("c.sfs"));
  ASSERT_TRUE(pfm->AppendPages(2));
  TFFPage page = PlainPage(*pfm, 0, 0, 'r');
  // Fills the reserved fields with recognisable junk, so zeros in the file can not come from a
  // page that was already clean.
  page.PageHeader.reserved1 = 0xAB;
  std::memset(page.PageHeader.reserved2, 0xCD, sizeof page.PageHeader.reserved2);
  ASSERT_TRUE(pfm->WritePage(page, 1, -1, u""));
  pfm->FlushFileBuffers();
  const std::string bytes = ReadAll(dir.Path("c.sfs"));
  // The 21 bytes from header offset 11 run to the end of the 32-byte header, since 11 + 21 = 32.
  EXPECT_EQ(bytes.substr(280 + 1024 + 11, 21), std::string(21, '\0'));
}

TEST(TPageFileManager, TracesCarryKeyLengthsNeverKeyBytes) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  std::string key;
  {
    auto pfm = Create(path, u"tracepw");
    key = pfm->Key();
    ASSERT_TRUE(pfm->AppendPages(2));
    TFFPage page = PlainPage(*pfm, 1, 0, 't');
    ASSERT_TRUE(pfm->WritePage(page, 1, -1, u""));
  }
  std::string traced;
  // Installed after the container was written, so the text covers opening and reading. The sink
  // refers to the local string and must be removed before that string goes out of scope.
  platform::SetTraceSink([&](std::string_view line) { traced += std::string(line) + "\n"; });
  {
    auto pfm = Open(path, u"tracepw");
    TFFPage page;
    pfm->AllocPageBuffer(page);
    EXPECT_TRUE(pfm->ReadPage(page, 1, -1, u"", false));
  }
  platform::SetTraceSink(nullptr);
  // These two finds prove that decoding was traced at all; without them the checks for absent key
  // material would pass on an empty trace.
  EXPECT_NE(traced.find("ReadPage DECODE START"), std::string::npos);
  EXPECT_NE(traced.find("KeyLen=32"), std::string::npos);
  EXPECT_EQ(traced.find(TraceHex(key.data(), 8)), std::string::npos);
  EXPECT_EQ(traced.find("KeyHEX"), std::string::npos);
}

TEST(TPageFileManager, ContainerMovesBetweenDiskAndMemory) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  {
    auto pfm = Create(path);
    ASSERT_TRUE(pfm->AppendPages(1));
    TFFPage page = PlainPage(*pfm, 0, 0, 'm');
    ASSERT_TRUE(pfm->WritePage(page, 1, -1, u""));
  }
  // The true argument loads the container into memory. It is opened for writing because its pages
  // are changed and later stored back.
  TPageFileManager memory(path, kReadWrite, u"", u"", u"", true, 1024, 8, -1);
  TFFPage page;
  memory.AllocPageBuffer(page);
  ASSERT_TRUE(memory.ReadPage(page, 1, -1, u"", false));
  EXPECT_EQ(page.pData[0], 'm');
  page = PlainPage(memory, 0, 0, 'n');
  ASSERT_TRUE(memory.WritePage(page, 1, -1, u""));
  // Memory writes stay in memory until the container goes to disk.
  EXPECT_EQ(ReadAll(dir.Path("c.sfs"))[280 + 1024 + 32], 'm');
  // Leaving memory mode writes the container to its path at once: the file is checked while the
  // manager is still alive.
  memory.SetInMemory(false);
  EXPECT_EQ(ReadAll(dir.Path("c.sfs"))[280 + 1024 + 32], 'n');
}

// A failed operation goes back in the same process: every byte the change
// wrote, the pages it added and the header are as they were, on disk and in
// the manager, and the file takes the next change.
TEST(TPageFileManager, AbortedChangeLeavesFileAndHeaderAsBefore) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  auto pfm = CreateFilled(path, 2);
  TFFPage page;
  const std::string before = ReadAll(dir.Path("c.sfs"));
  const std::int32_t pagesBefore = pfm->Header().TOTALPageCount;

  pfm->BeginChange();
  page = PlainPage(*pfm, 0, 0, 'b');
  // Covers both kinds of write that must be undone: page 2 existed before the change, while page 4
  // is one of the pages 3 to 5 added within it.
  ASSERT_TRUE(pfm->WritePage(page, 2, -1, u""));
  ASSERT_TRUE(pfm->AppendPages(3));
  ASSERT_TRUE(pfm->WritePage(page, 4, -1, u""));
  // The file has to differ by now, or finding it equal after the abort would prove nothing.
  ASSERT_NE(ReadAll(dir.Path("c.sfs")), before);
  ASSERT_TRUE(pfm->AbortChange());
  // AbortChange restores the contents but does not close the change; EndChange is still needed to
  // balance BeginChange.
  ASSERT_TRUE(pfm->EndChange());

  EXPECT_EQ(ReadAll(dir.Path("c.sfs")), before);
  EXPECT_EQ(pfm->Header().TOTALPageCount, pagesBefore);
  page = PlainPage(*pfm, 0, 0, 'c');
  ASSERT_TRUE(pfm->WritePage(page, 2, -1, u""));
  pfm.reset();
  auto reopened = Open(path);
  TFFPage read;
  reopened->AllocPageBuffer(read);
  ASSERT_TRUE(reopened->ReadPage(read, 1, -1, u"", false));
  EXPECT_EQ(read.pData[0], 'a');
  ASSERT_TRUE(reopened->ReadPage(read, 2, -1, u"", false));
  EXPECT_EQ(read.pData[0], 'c');

  TPageFileManager memory(path, kReadWrite, u"", u"", u"", true, 1024, 8, -1);
  memory.BeginChange();
  // A container held in memory can not be put back, so the abort reports false. The change must
  // still be ended.
  EXPECT_FALSE(memory.AbortChange());
  ASSERT_TRUE(memory.EndChange());
}

// Page bytes as the file on disk holds them (one part, no stub).
char OnDisk(const std::string& file, std::int32_t pageNo) { return ReadAll(file)[280 + pageNo * 1024 + 32]; }

// A change's overwrites stay in memory until it ends, and every read of the
// manager (one page, a header only, a run of pages, the container header)
// sees them.
TEST(TPageFileManager, ReadsDuringAChangeSeeItsHeldPages) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  const std::string file = dir.Path("c.sfs");
  auto pfm = CreateFilled(path, 4);

  pfm->BeginChange();
  TFFPage page = PlainPage(*pfm, 0, 1, 'b');
  // A marker that lives in the page header, so the header-only read below can tell the held page
  // from the one on disk.
  page.PageHeader.NextPageNo = 7;
  ASSERT_TRUE(pfm->WritePage(page, 2, -1, u""));
  page = PlainPage(*pfm, 1, 2, 'c');
  ASSERT_TRUE(pfm->WritePage(page, 3, -1, u"k"));
  ASSERT_TRUE(pfm->AppendPages(2));
  page = PlainPage(*pfm, 0, 0, 'd');
  ASSERT_TRUE(pfm->WritePage(page, 6, -1, u""));
  // The file still shows the old fills, so the new values read next can come only from the held
  // pages.
  EXPECT_EQ(OnDisk(file, 2), 'a');
  EXPECT_EQ(OnDisk(file, 3), 'a');

  TFFPage read;
  pfm->AllocPageBuffer(read);
  ASSERT_TRUE(pfm->ReadPage(read, 2, 0, u"", false));
  EXPECT_EQ(read.PageHeader.NextPageNo, 7);
  ASSERT_TRUE(pfm->ReadPage(read, 3, -1, u"k", false));
  EXPECT_EQ(read.pData, PlainPage(*pfm, 1, 2, 'c').pData);
  std::vector<std::vector<std::uint8_t>> run(6, std::vector<std::uint8_t>(static_cast<std::size_t>(pfm->GetPageDataSize())));
  std::vector<std::uint8_t*> targets;
  for (auto& target : run) targets.push_back(target.data());
  // The run mixes untouched, overwritten, encrypted and newly added pages. The password matters
  // for page 3 alone. Page 5 was appended but never filled, so run[4] is not compared.
  const TPagesRead got = pfm->ReadDataPages(1, targets, u"k");
  ASSERT_TRUE(got.Status);
  ASSERT_EQ(got.Delivered, 6);
  EXPECT_EQ(run[0][0], 'a');
  EXPECT_EQ(run[1][0], 'b');
  EXPECT_EQ(run[2], PlainPage(*pfm, 1, 2, 'c').pData);
  EXPECT_EQ(run[3][0], 'a');
  EXPECT_EQ(run[5][0], 'd');
  // The container header is held too: reloaded, it is the changed one.
  pfm->LoadSFHeader();
  // The header page, the four original pages and the two appended ones make 7.
  EXPECT_EQ(pfm->Header().TOTALPageCount, 7);

  ASSERT_TRUE(pfm->EndChange());
  EXPECT_EQ(OnDisk(file, 2), 'b');
  pfm.reset();
  auto reopened = Open(path, u"k");
  EXPECT_EQ(reopened->Header().TOTALPageCount, 7);
  ASSERT_TRUE(reopened->ReadPage(read, 3, -1, u"k", false));
  EXPECT_EQ(read.pData, PlainPage(*reopened, 1, 2, 'c').pData);
}

// A change whose held pages pass the bound syncs the journal and writes them
// before it ends; it still stands or falls whole, in the process and after
// reopening.
TEST(TPageFileManager, ChangePastTheHeldBoundSpillsAndStillCommitsOrAbortsWhole) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "commit");
    TempFolder dir;
    const std::u16string path = dir.Path16("c.sfs");
    const std::string file = dir.Path("c.sfs");
    auto pfm = CreateFilled(path, 40);
    const std::string before = ReadAll(file);
    // About four pages with their journal records.
    pfm->SetHeldBytesBound(8 * 1024);

    pfm->BeginChange();
    for (std::int32_t p = 1; p <= 28; ++p) {
      TFFPage page = PlainPage(*pfm, 0, 0, 'b');
      ASSERT_TRUE(pfm->WritePage(page, p, -1, u""));
    }
    // Page 10 has already gone to the disk, while page 28, the last one written, is still held.
    EXPECT_EQ(OnDisk(file, 10), 'b');
    EXPECT_EQ(OnDisk(file, 28), 'a');
    // Pages rewritten after they went to the disk: held again, their
    // records not saved twice.
    for (std::int32_t p = 1; p <= 3; ++p) {
      TFFPage page = PlainPage(*pfm, 0, 0, 'c');
      ASSERT_TRUE(pfm->WritePage(page, p, -1, u""));
    }
    ASSERT_TRUE(pfm->AppendPages(2));
    TFFPage added = PlainPage(*pfm, 0, 0, 'd');
    ASSERT_TRUE(pfm->WritePage(added, 42, -1, u""));
    EXPECT_EQ(ReadAll(dir.Path("c.sfs-journal")).substr(0, 8), "SFSJRNL3");

    // Pages 1 to 3 were written twice, 4 to 28 once and 29 to 40 not at all, hence the three
    // expected fills. A failed ASSERT leaves just this lambda, not the whole test.
    const auto expectPages = [&](TPageFileManager& m, char first, char middle) {
      TFFPage read;
      m.AllocPageBuffer(read);
      for (std::int32_t p = 1; p <= 40; ++p) {
        ASSERT_TRUE(m.ReadPage(read, p, -1, u"", false)) << p;
        EXPECT_EQ(read.pData[0], p <= 3 ? first : p <= 28 ? middle : 'a') << p;
      }
    };
    expectPages(*pfm, 'c', 'b');
    if (abort) {
      ASSERT_TRUE(pfm->AbortChange());
      // The file is already restored at this point, before EndChange; the spilled pages and the
      // two added ones are undone together.
      EXPECT_EQ(ReadAll(file), before);
      EXPECT_EQ(pfm->Header().TOTALPageCount, 41);
      expectPages(*pfm, 'a', 'a');
    }
    ASSERT_TRUE(pfm->EndChange());
    // Ending the change leaves the journal file in place with its 8-byte signature zeroed, after a
    // commit and an abort alike.
    EXPECT_EQ(ReadAll(dir.Path("c.sfs-journal")).substr(0, 8), std::string(8, '\0'));
    pfm.reset();
    auto reopened = Open(path);
    // 41 is the header page plus 40 pages; a commit adds the two appended ones.
    EXPECT_EQ(reopened->Header().TOTALPageCount, abort ? 41 : 43);
    expectPages(*reopened, abort ? 'a' : 'c', abort ? 'a' : 'b');
  }
}

// Pages a change let go at the end of the file and then wrote again are not
// cut off when the change ends.
TEST(TPageFileManager, PagesWrittenAgainAfterAShorterSizeStay) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  auto pfm = CreateFilled(path, 3);
  TFFPage page;
  {
    TChangeScope change(pfm.get());
    // Cutting at the start of page 2 drops pages 2 and 3. The write then brings page 2 back, so
    // ending the change must not apply the shorter size to it.
    pfm->SetFileSize(pfm->PageNoToOffset(2));
    page = PlainPage(*pfm, 0, 0, 'b');
    ASSERT_TRUE(pfm->WritePage(page, 2, -1, u""));
    ASSERT_TRUE(change.End());
  }
  pfm.reset();
  auto reopened = Open(path);
  TFFPage read;
  reopened->AllocPageBuffer(read);
  ASSERT_TRUE(reopened->ReadPage(read, 2, -1, u"", false));
  EXPECT_EQ(read.pData[0], 'b');
}

// A scope within another that is left without End can not put back its part
// alone: the outer change stays open, and its End puts the whole change back
// and reports it failed. The next change stands on its own.
TEST(TChangeScope, AnInnerScopeLeftWithoutEndFailsTheWholeChange) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  const std::string file = dir.Path("c.sfs");
  auto pfm = CreateFilled(path, 4);
  const std::string before = ReadAll(file);
  // A failed ASSERT returns from this lambda alone, so the test would go on to the checks that
  // follow.
  const auto write = [&](std::int32_t pageNo, char fill) {
    TFFPage page = PlainPage(*pfm, 0, 0, fill);
    ASSERT_TRUE(pfm->WritePage(page, pageNo, -1, u""));
  };
  {
    TChangeScope outer(pfm.get());
    write(1, 'b');
    {
      // Leaves its block without End, which marks the whole change as failed but does not roll
      // anything back yet.
      const TChangeScope inner(pfm.get());
      write(2, 'b');
    }
    const TPageFileManager::TChangeFacts open = pfm->ChangeFacts();
    // Two scopes were open and the inner one has gone, so the depth drops from 2 to 1 and not to
    // 0.
    EXPECT_EQ(open.Depth, 1);
    EXPECT_TRUE(open.JournalOpen) << "the inner scope ended the outer change";
    EXPECT_TRUE(open.LockInChange || open.LockDeniesAll);
    // Writing is still accepted after the inner scope failed, but this page is put back with the
    // rest when the outer scope ends.
    write(3, 'c');
    EXPECT_FALSE(outer.End());
  }
  EXPECT_EQ(ReadAll(file), before);
  const TPageFileManager::TChangeFacts ended = pfm->ChangeFacts();
  EXPECT_EQ(ended.Depth, 0);
  EXPECT_FALSE(ended.JournalOpen);
  EXPECT_FALSE(ended.LockInChange);
  {
    // Shows that the failure does not carry over: a fresh scope on the same manager commits
    // normally.
    TChangeScope next(pfm.get());
    write(4, 'd');
    EXPECT_TRUE(next.End());
  }
  pfm.reset();
  auto reopened = Open(path);
  TFFPage read;
  reopened->AllocPageBuffer(read);
  for (std::int32_t p = 1; p <= 4; ++p) {
    ASSERT_TRUE(reopened->ReadPage(read, p, -1, u"", false)) << p;
    // Page 4 alone belongs to the change that committed; pages 1 to 3 must show their original
    // fill after reopening.
    EXPECT_EQ(read.pData[0], p == 4 ? 'd' : 'a') << p;
  }
}

}  // namespace
}  // namespace sfs
