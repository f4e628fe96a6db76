/*
 * Exercises a container's directory: path lookup, slot reuse, folders, searches, file passwords
 * and the loading of damaged pages. The tests work through the fixture's container, created with a
 * password in a temporary folder, and several reopen its file so that the stored form is checked
 * and not just the state in memory. Others go below the directory to page headers or to the raw
 * bytes of the file. Element numbers matter throughout, since they are slot positions that must
 * survive a reopen.
 */
#include "container/directory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "storage_fixture.h"

namespace sfs {
namespace {

using storage_test::Container;
using storage_test::TempFolder;

// 4096-byte pages hold 7 elements.
constexpr std::int32_t kPerPage = 7;

// dir is declared before c, so c is destroyed first and the folder outlives the container stored
// in it.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { c = Container::Create(dir.File16("c.sfs"), u"dirpw"); }
  // Empties c before the same file is opened again, so a test must go on with the returned
  // container. Anything it needs from c, such as an element number, has to be read before the
  // call.
  Container Reopen(std::uint16_t mode = storage_test::kReadOnly) {
    c = {};
    return Container::Make(dir.File16("c.sfs"), mode, u"dirpw");
  }
  std::int32_t Create(const std::u16string& name) { return c.dir->FileCreate(name, u"", u"", u""); }

  TempFolder dir;
  Container c;
};

TEST_F(DirectoryTest, FindsByPathWithoutRegardToCase) {
  ASSERT_TRUE(c.dir->CreateDir(u"www"));
  ASSERT_TRUE(c.dir->ForceDirectories(u"www\\css\\theme"));
  const std::int32_t index = Create(u"index.html");
  const std::int32_t page = Create(u"www\\index.html");
  const std::int32_t style = Create(u"www/css/site.css");
  ASSERT_GE(index, 0);
  ASSERT_GE(page, 0);
  ASSERT_GE(style, 0);
  // Taken before Reopen empties c. Comparing old numbers with lookups in the reopened container
  // also shows that elements keep their slots.
  const std::int32_t www = c.dir->FindByName(u"www");
  Container again = Reopen();
  TDIRManager& d = *again.dir;
  struct Case {
    const char16_t* path;
    std::int32_t expected;
  };
  const Case cases[] = {
      {u"index.html", index},        {u"\\index.html", index},           {u"/INDEX.HTML", index},
      {u"www\\index.html", page},    {u"WWW/Index.Html", page},          {u"www\\css\\site.css", style},
      {u"www\\\\index.html", -2},    {u"www\\index.html\\", page},       {u"site.css", -3},
      {u"nothing.txt", -2},          {u"www\\..\\index.html", index},    {u"..\\index.html", index},
      {u"..\\..\\www", www},         {u"\\", -1},                        {u"/", -1},
      {u"", -2},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(d.FindByName(k.path), k.expected) << std::string(k.path, k.path + std::char_traits<char16_t>::length(k.path));
  }
  EXPECT_EQ(d.GetFullFilePath(style), u"\\www\\css\\site.css");
  EXPECT_EQ(d.GetFullFilePath(-1), u"\\");
  ASSERT_TRUE(d.SetCurrentDir(u"www\\css"));
  EXPECT_EQ(d.GetCurrentDir(), u"\\www\\css");
  EXPECT_EQ(d.FindByName(u"site.css"), style);
  // Relative names start at the current folder: from \www\css, "..\\index.html" is \www\index.html
  // and not the file of that name in the root.
  EXPECT_EQ(d.FindByName(u"..\\index.html"), page);
}

TEST_F(DirectoryTest, PagesFillAndChain) {
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Create(u"f" + platform::Utf8ToUtf16(std::to_string(i))), i);
  const TSingleFileHeader& h = c.pfm->Header();
  // Seven of the 12 elements fill the first page and the other five start a second.
  EXPECT_EQ(h.DIRPageCount, 2);
  EXPECT_EQ(h.DIRElementsCount, 12);
  const std::int32_t first = c.dir->PageMap()[0];
  const std::int32_t second = c.dir->PageMap()[1];
  EXPECT_EQ(h.DIRFirstPageNo, first);
  TFFPage page;
  ASSERT_TRUE(c.pfm->ReadPage(page, first, 0, u"", false));
  EXPECT_EQ(page.PageHeader.NextPageNo, second);
  EXPECT_EQ(page.PageHeader.EncType, 1);
  ASSERT_TRUE(c.pfm->ReadPage(page, second, 0, u"", false));
  // The last of several pages names itself as the next one, while a lone first page holds -1. Code
  // that follows the chain cannot take -1 as the sole mark of its end.
  EXPECT_EQ(page.PageHeader.NextPageNo, second);
  Container again = Reopen();
  EXPECT_EQ(again.dir->DIR().ItemCount(), 12);
  // Slot 11 lies on the second page, so this lookup succeeds only if the reopened directory
  // followed the chain.
  EXPECT_EQ(again.dir->FindByName(u"F11"), 11);
}

TEST_F(DirectoryTest, FirstDirectoryPageEndsItsChain) {
  ASSERT_EQ(Create(u"only"), 0);
  TFFPage page;
  ASSERT_TRUE(c.pfm->ReadPage(page, c.dir->PageMap()[0], 0, u"", false));
  EXPECT_EQ(page.PageHeader.NextPageNo, -1);
}

// The slots are a = 0, gone = 1 and c = 2. The new file takes the hole at 1, so the element count
// stays at 3.
TEST_F(DirectoryTest, DeletedSlotIsReused) {
  Create(u"a");
  ASSERT_TRUE(c.dir->CreateDir(u"gone"));
  Create(u"c");
  ASSERT_TRUE(c.dir->RemoveDir(u"gone"));
  // Compared with -1 because that number means the root, which is not a miss.
  EXPECT_LT(c.dir->FindByName(u"gone"), -1);
  EXPECT_EQ(Create(u"new"), 1);
  EXPECT_EQ(c.pfm->Header().DIRElementsCount, 3);
  Container again = Reopen();
  EXPECT_EQ(again.dir->FindByName(u"new"), 1);
  EXPECT_LT(again.dir->FindByName(u"gone"), -1);
}

// The 260-unit name is stored as 259 units. A lookup that compared the uncut name with the stored
// one would miss it.
TEST_F(DirectoryTest, LongNamesAreCutTheSameWayWhenStoredAndLookedUp) {
  const std::u16string name(260, u'n');
  const std::int32_t no = Create(name);
  ASSERT_GE(no, 0);
  EXPECT_EQ(c.dir->FindByName(name), no);
  EXPECT_EQ(ElementNameText(c.dir->DIR().Item(no)).size(), 259u);
}

TEST_F(DirectoryTest, FoldersAndOpenFiles) {
  ASSERT_TRUE(c.dir->CreateDir(u"docs"));
  EXPECT_FALSE(c.dir->CreateDir(u"docs"));
  EXPECT_FALSE(c.dir->CreateDir(u"\\"));
  const std::int32_t file = Create(u"docs\\a.txt");
  std::string key;
  // A folder has an element number but cannot be opened as a file.
  EXPECT_EQ(c.dir->FileOpen(u"docs", u"", key), -1);
  EXPECT_FALSE(c.dir->RemoveDir(u"docs"));
  EXPECT_EQ(c.dir->FileOpen(u"docs\\a.txt", u"", key), file);
  EXPECT_EQ(c.dir->GetOpenFiles(file), 1);
  // Refused because the file is still open; the same source name is accepted after FileClose.
  EXPECT_FALSE(c.dir->RenameFile(u"docs\\a.txt", u"b.txt"));
  c.dir->FileClose(file);
  // The new name differs only in case, so a lookup of it finds the file being renamed. That match
  // must not count as a name already taken.
  EXPECT_TRUE(c.dir->RenameFile(u"docs\\a.txt", u"docs\\A.TXT"));
  // The target folders do not exist yet, and the rename creates them. The file keeps its element
  // number, and docs is left empty, which is why RemoveDir succeeds below.
  EXPECT_TRUE(c.dir->RenameFile(u"docs\\A.TXT", u"new\\deep\\b.txt"));
  EXPECT_TRUE(c.dir->DirectoryExists(u"new\\deep"));
  EXPECT_EQ(c.dir->FindByName(u"new\\deep\\b.txt"), file);
  EXPECT_TRUE(c.dir->RemoveDir(u"docs"));
  Create(u"other.txt");
  EXPECT_FALSE(c.dir->RenameFile(u"other.txt", u"new\\deep\\b.txt"));
  // A folder cannot move below itself.
  EXPECT_FALSE(c.dir->RenameFile(u"new", u"new\\deep\\new"));
  EXPECT_EQ(c.dir->GetFullFilePath(file), u"\\new\\deep\\b.txt");
}

TEST_F(DirectoryTest, SearchesListFilesAndAskedForFolders) {
  ASSERT_TRUE(c.dir->CreateDir(u"sub"));
  Create(u"one.html");
  Create(u"two.css");
  Create(u"sub\\three.html");
  // FindClose runs after the loop even when FindFirst found nothing, and the names come back in
  // the order found, which the expectations rely on.
  auto list = [&](const std::u16string& path, std::uint32_t attr) {
    std::vector<std::u16string> names;
    TSearchRec f;
    for (std::int32_t r = c.dir->FindFirst(path, attr, f); r == 0; r = c.dir->FindNext(f)) names.push_back(f.Name);
    c.dir->FindClose(f);
    return names;
  };
  EXPECT_EQ(list(u"\\*.*", 0), (std::vector<std::u16string>{u"one.html", u"two.css"}));
  // faDirectory adds folders to the files and does not replace them. The file inside sub is
  // missing from the list because a search covers one folder.
  EXPECT_EQ(list(u"\\*.*", faDirectory), (std::vector<std::u16string>{u"sub", u"one.html", u"two.css"}));
  EXPECT_EQ(list(u"*.HTML", 0), (std::vector<std::u16string>{u"one.html"}));
  EXPECT_EQ(list(u"sub\\*", 0), (std::vector<std::u16string>{u"three.html"}));
  TSearchRec f;
  // The codes tell the failures apart: -2 for a folder that does not exist, -5 for a pattern
  // without a match, and -4 for FindNext on a closed search.
  EXPECT_EQ(c.dir->FindFirst(u"missing\\*.*", 0, f), -2);
  c.dir->FindClose(f);
  EXPECT_EQ(c.dir->FindFirst(u"*.exe", 0, f), -5);
  c.dir->FindClose(f);
  EXPECT_EQ(c.dir->FindNext(f), -4);
}

TEST_F(DirectoryTest, PerFilePasswords) {
  const std::int32_t no = c.dir->FileCreate(u"secret.txt", u"filepw", u"pet?", u"cat");
  ASSERT_GE(no, 0);
  EXPECT_TRUE(c.dir->IsFileEncrypted(u"secret.txt"));
  EXPECT_TRUE(c.dir->IsPasswordValid(u"secret.txt", u"filepw"));
  EXPECT_FALSE(c.dir->IsPasswordValid(u"secret.txt", u"other"));
  EXPECT_EQ(c.dir->GetControlQuestion(u"secret.txt"), u"pe");
  std::string key;
  EXPECT_EQ(c.dir->FileOpen(u"secret.txt", u"filepw", key), no);
  EXPECT_EQ(key.size(), 32u);
  Create(u"plain.txt");
  EXPECT_FALSE(c.dir->IsFileEncrypted(u"plain.txt"));
  // A file without a password accepts whatever password it is given.
  EXPECT_TRUE(c.dir->IsPasswordValid(u"plain.txt", u"anything"));
}

TEST_F(DirectoryTest, LoadFailureKeepsTheGoodPages) {
  for (int i = 0; i < 10; ++i) Create(u"f" + platform::Utf8ToUtf16(std::to_string(i)));
  const std::int32_t second = c.dir->PageMap()[1];
  // Damage the second directory page's data.
  TFFPage page;
  c.pfm->AllocPageBuffer(page);
  ASSERT_TRUE(c.pfm->ReadPage(page, second, -1, u"", true));
  // One flipped bit makes the stored checksum disagree with the page, so the next load must reject
  // it.
  page.PageHeader.CRC ^= 1;
  page.pData.clear();
  ASSERT_TRUE(c.pfm->WritePage(page, second, 0, u""));
  try {
    c.dir->Load();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "TDIRManager.Load - can not load page, pageNo = " + std::to_string(second));
  }
  // Load throws but keeps what it read before the bad page: f0 to f6. The page count in the header
  // drops from 2 to 1 to match.
  EXPECT_EQ(c.dir->DIR().ItemCount(), kPerPage);
  EXPECT_EQ(c.pfm->Header().DIRPageCount, 1);
  EXPECT_EQ(c.dir->FindByName(u"f6"), 6);
}

// Damage a writer never makes: a page count far beyond the file, and a page
// chain that comes back to a page it has passed. Both end in an error after
// reading no more pages than the file holds.
TEST_F(DirectoryTest, HostileCountsAndLoopingChainsStopWithinTheFile) {
  for (int i = 0; i < 3 * kPerPage; ++i) Create(u"f" + platform::Utf8ToUtf16(std::to_string(i)));
  const std::int32_t first = c.dir->PageMap()[0];
  const std::int32_t second = c.dir->PageMap()[1];
  const std::int32_t pageCount = c.pfm->Header().DIRPageCount;
  ASSERT_EQ(pageCount, 3);
  const std::string path = dir.File("c.sfs");
  // The container is released before its file is read and rewritten as raw bytes.
  c = {};
  const std::string intact = storage_test::ReadAll(path);
  auto withHeader = [&](std::int32_t dirPageCount) {
    std::string bytes = intact;
    TSingleFileHeader h;
    std::memcpy(&h, bytes.data() + kPartitionHeaderSize, sizeof h);
    h.DIRPageCount = dirPageCount;
    // The checksum is computed again, so the altered page count itself is what gets tested and not
    // a checksum mismatch.
    h.CRC = HeaderChecksum(h);
    std::memcpy(bytes.data() + kPartitionHeaderSize, &h, sizeof h);
    return bytes;
  };
  // The count the fuzzer found in a 17-page file.
  storage_test::WriteAll(path, withHeader(16252922));
  try {
    Reopen();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.");
  }
  // The second page leads back to the first; the count asks for all pages
  // the file holds.
  std::string looping = withHeader(static_cast<std::int32_t>(intact.size() / 4096));
  // Pages follow the partition header, so page 5, say, starts 5 * 4096 = 20480 bytes after it. The
  // link to the next page is in the first four bytes written here.
  const std::int64_t nextField = kPartitionHeaderSize + static_cast<std::int64_t>(second) * 4096;
  std::memcpy(looping.data() + nextField, &first, 4);
  storage_test::WriteAll(path, looping);
  try {
    Reopen();
    FAIL();
  } catch (const Exception& e) {
    // The error names the page the chain came back to, which shows the loop was noticed on its
    // return to the first page.
    EXPECT_EQ(std::string(e.what()), "TDIRManager.Load - can not load page, pageNo = " + std::to_string(first));
  }
}

}  // namespace
}  // namespace sfs
