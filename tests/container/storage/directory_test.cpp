/*
 * Checks how a container file's directory stores, finds, lists and changes files and folders.
 * Tests build elements through the fixture's container, keep the element numbers they get back,
 * and compare lookups and listings with those numbers, often once on the live manager and again
 * after the file has been opened anew. Reopening empties the fixture's container, so page numbers
 * and counts wanted later must be taken from it first. The later tests damage stored pages or
 * header fields and check which error comes out and what stays usable, or set a manager that reads
 * its pages on demand beside the container's own.
 */
#include "container/directory/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "container/text_compare.h"

#include "storage_fixture.h"

namespace sfs {
namespace {

using storage_test::Container;
using storage_test::TempFolder;

// 4096-byte pages hold 7 elements.
constexpr std::int32_t kPerPage = 7;

// Gives each test a new container in its own temporary folder. The order of the fields matters:
// members are destroyed in reverse, so the container goes before the folder that holds its file.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { c = Container::Create(dir.Path16("c.sfs"), u"dirpw"); }
  // Empties c before opening the file again, so that two containers do not hold it at once. After
  // this call c.dir must not be used; tests go on with the returned container.
  Container Reopen(std::uint16_t mode = storage_test::kReadOnly) {
    c = {};
    return Container::Make(dir.Path16("c.sfs"), mode, u"dirpw");
  }
  // Returns the new element's number, or -1 when the creation fails. That is also what FindByName
  // gives for the root, so callers check for a number of at least 0 where it matters.
  std::int32_t Create(const std::u16string& name) {
    std::int32_t no = -1;
    return c.dir->FileCreate(name, u"", u"", u"", no) ? no : -1;
  }
  // Marks the element deleted by writing it back by number, without a path lookup. The slot stays
  // in the directory and is free for a later creation.
  void Delete(std::int32_t no) {
    TDirectoryElement e;
    c.dir->ReadItem(no, e);
    e.IsDeleted = 1;
    c.dir->WriteItem(no, e);
  }
  // Writes an element again unchanged but for its access time.
  void Touch(std::int32_t no) {
    TDirectoryElement e;
    c.dir->ReadItem(no, e);
    e.LastAccessTime = e.LastAccessTime + 1;
    c.dir->WriteItem(no, e);
  }
  // Lists a search as element numbers by looking each found name up again in the folder part of
  // the path. For \a\*.* that part is \a\; without a backslash rfind gives npos, npos + 1 wraps to
  // 0, and the part is empty. Two entries of one name both count but resolve to the same number.
  // The default attr lets folders in, while 0 leaves them out.
  std::vector<std::int32_t> List(TDIRManager& d, const std::u16string& path, std::uint32_t attr = 0x1E) {
    std::vector<std::int32_t> found;
    TSearchRec f;
    for (std::int32_t r = d.FindFirst(path, attr, f); r == 0; r = d.FindNext(f))
      found.push_back(d.FindByName(path.substr(0, path.rfind(u'\\') + 1) + f.Name));
    d.FindClose(f);
    return found;
  }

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
  const std::int32_t www = c.dir->FindByName(u"www");
  Container again = Reopen();
  TDIRManager& d = *again.dir;
  struct Case {
    const char16_t* path;
    std::int32_t expected;
  };
  // The negative results differ in meaning: -1 is the root, -2 a name found nowhere or an empty
  // path part, -3 a name that exists but not in the folder asked for. So site.css gives -3 from
  // the root because it lives in www\css, while nothing.txt gives -2. Either slash separates, one
  // trailing separator is ignored, and going up from the root stays at the root.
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
  EXPECT_EQ(d.FindByName(u"..\\index.html"), page);
}

TEST_F(DirectoryTest, PagesFillAndChain) {
  // Numbers are handed out densely from 0. Twelve elements at seven to a page put 0 to 6 on the
  // first page and 7 to 11 on the second.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Create(u"f" + platform::Utf8ToUtf16(std::to_string(i))), i);
  const TSingleFileHeader& h = c.pfm->Header();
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
  // The last page of this chain names itself as its next page, whereas a lone first page holds -1.
  // A reader of the chain has to take both as the end.
  EXPECT_EQ(page.PageHeader.NextPageNo, second);
  Container again = Reopen();
  EXPECT_EQ(again.dir->DIR().ItemCount(), 12);
  // Element 11 is the fifth on the second page, so finding it shows that the link between the
  // pages was followed.
  EXPECT_EQ(again.dir->FindByName(u"F11"), 11);
}

TEST_F(DirectoryTest, FirstDirectoryPageEndsItsChain) {
  ASSERT_EQ(Create(u"only"), 0);
  TFFPage page;
  ASSERT_TRUE(c.pfm->ReadPage(page, c.dir->PageMap()[0], 0, u"", false));
  EXPECT_EQ(page.PageHeader.NextPageNo, -1);
}

TEST_F(DirectoryTest, DeletedSlotIsReused) {
  Create(u"a");
  ASSERT_TRUE(c.dir->CreateDir(u"gone"));
  Create(u"c");
  // The elements are a = 0, gone = 1 and c = 2. Removing the folder frees slot 1 for the next
  // creation, so the element count stays at 3.
  ASSERT_TRUE(c.dir->RemoveDir(u"gone"));
  // Below -1 rather than below 0, since -1 would mean the root and not a missing name.
  EXPECT_LT(c.dir->FindByName(u"gone"), -1);
  EXPECT_EQ(Create(u"new"), 1);
  EXPECT_EQ(c.pfm->Header().DIRElementsCount, 3);
  Container again = Reopen();
  EXPECT_EQ(again.dir->FindByName(u"new"), 1);
  EXPECT_LT(again.dir->FindByName(u"gone"), -1);
}

TEST_F(DirectoryTest, LongNamesAreCutTheSameWayWhenStoredAndLookedUp) {
  const std::u16string name(260, u'n');
  const std::int32_t no = Create(name);
  ASSERT_GE(no, 0);
  EXPECT_EQ(c.dir->FindByName(name), no);
  // One of the 260 characters is dropped on storing. A lookup with the full name succeeds only
  // because it is cut to the same 259 first.
  EXPECT_EQ(ElementNameText(c.dir->DIR().Item(no)).size(), 259u);
}

TEST_F(DirectoryTest, FoldersAndOpenFiles) {
  ASSERT_TRUE(c.dir->CreateDir(u"docs"));
  EXPECT_EQ(c.dir->CreateDir(u"docs").Code(), errNameRefused);
  EXPECT_EQ(c.dir->CreateDir(u"\\").Code(), dirNotFound);
  const std::int32_t file = Create(u"docs\\a.txt");
  std::string key;
  // A folder cannot be opened as a file, and below it cannot be removed while it still holds one.
  EXPECT_EQ(c.dir->FileOpen(u"docs", u"", key), -1);
  EXPECT_FALSE(c.dir->RemoveDir(u"docs"));
  EXPECT_EQ(c.dir->FileOpen(u"docs\\a.txt", u"", key), file);
  EXPECT_EQ(c.dir->GetOpenFiles(file), 1);
  // The open file blocks the rename. The same file can be renamed as soon as FileClose has brought
  // its open count down.
  EXPECT_EQ(c.dir->RenameFile(u"docs\\a.txt", u"b.txt").Code(), errNameRefused);
  c.dir->FileClose(file);
  // A change of case only must pass, although a lookup of the new name finds an entry: the one
  // being renamed.
  EXPECT_TRUE(c.dir->RenameFile(u"docs\\a.txt", u"docs\\A.TXT"));
  // Renaming across folders creates the missing folders of the target path and keeps the element
  // number. It also leaves docs empty, which is why RemoveDir succeeds further down when it failed
  // before.
  EXPECT_TRUE(c.dir->RenameFile(u"docs\\A.TXT", u"new\\deep\\b.txt"));
  EXPECT_TRUE(c.dir->DirectoryExists(u"new\\deep"));
  EXPECT_EQ(c.dir->FindByName(u"new\\deep\\b.txt"), file);
  EXPECT_TRUE(c.dir->RemoveDir(u"docs"));
  Create(u"other.txt");
  EXPECT_EQ(c.dir->RenameFile(u"other.txt", u"new\\deep\\b.txt").Code(), errNameRefused);
  EXPECT_EQ(c.dir->RenameFile(u"missing.txt", u"m.txt").Code(), dirNotFound);
  // A folder cannot move below itself.
  EXPECT_EQ(c.dir->RenameFile(u"new", u"new\\deep\\new").Code(), errNameRefused);
  EXPECT_EQ(c.dir->GetFullFilePath(file), u"\\new\\deep\\b.txt");
}

TEST_F(DirectoryTest, SearchesListFilesAndAskedForFolders) {
  ASSERT_TRUE(c.dir->CreateDir(u"sub"));
  Create(u"one.html");
  Create(u"two.css");
  Create(u"sub\\three.html");
  // Collects names in the order the search gives them, so the comparisons below check order as
  // well as content.
  auto list = [&](const std::u16string& path, std::uint32_t attr) {
    std::vector<std::u16string> names;
    TSearchRec f;
    for (std::int32_t r = c.dir->FindFirst(path, attr, f); r == 0; r = c.dir->FindNext(f)) names.push_back(f.Name);
    c.dir->FindClose(f);
    return names;
  };
  EXPECT_EQ(list(u"\\*.*", 0), (std::vector<std::u16string>{u"one.html", u"two.css"}));
  // The attribute adds folders to the files and does not restrict the result to them. The search
  // stays in one folder: three.html never shows up in a listing of the root.
  EXPECT_EQ(list(u"\\*.*", faDirectory), (std::vector<std::u16string>{u"sub", u"one.html", u"two.css"}));
  EXPECT_EQ(list(u"*.HTML", 0), (std::vector<std::u16string>{u"one.html"}));
  EXPECT_EQ(list(u"sub\\*", 0), (std::vector<std::u16string>{u"three.html"}));
  TSearchRec f;
  // The codes tell the cases apart: -2 when the folder is missing, -5 when the folder exists but
  // nothing matches, and -4 for going on with a search that has been closed.
  EXPECT_EQ(c.dir->FindFirst(u"missing\\*.*", 0, f), -2);
  c.dir->FindClose(f);
  EXPECT_EQ(c.dir->FindFirst(u"*.exe", 0, f), -5);
  c.dir->FindClose(f);
  EXPECT_EQ(c.dir->FindNext(f), -4);
}

TEST_F(DirectoryTest, PerFilePasswords) {
  std::int32_t no = -1;
  ASSERT_TRUE(c.dir->FileCreate(u"secret.txt", u"filepw", u"pet?", u"cat", no));
  ASSERT_GE(no, 0);
  EXPECT_TRUE(c.dir->IsFileEncrypted(u"secret.txt"));
  EXPECT_TRUE(c.dir->IsPasswordValid(u"secret.txt", u"filepw"));
  EXPECT_FALSE(c.dir->IsPasswordValid(u"secret.txt", u"other"));
  EXPECT_EQ(c.dir->GetControlQuestion(u"secret.txt"), u"pe");
  std::string key;
  EXPECT_EQ(c.dir->FileOpen(u"secret.txt", u"filepw", key), no);
  // Opening with the right password hands back a 32-byte key through the last argument.
  EXPECT_EQ(key.size(), 32u);
  Create(u"plain.txt");
  EXPECT_FALSE(c.dir->IsFileEncrypted(u"plain.txt"));
  // A file without a password accepts whatever password is offered, so a valid answer here does
  // not mean that the file is encrypted.
  EXPECT_TRUE(c.dir->IsPasswordValid(u"plain.txt", u"anything"));
}

TEST_F(DirectoryTest, LoadFailureKeepsTheGoodPages) {
  // Ten elements fill the first page with seven and leave three on the second, the page damaged
  // below.
  for (int i = 0; i < 10; ++i) Create(u"f" + platform::Utf8ToUtf16(std::to_string(i)));
  const std::int32_t second = c.dir->PageMap()[1];
  // Damage the second directory page's data.
  TFFPage page;
  c.pfm->AllocPageBuffer(page);
  ASSERT_TRUE(c.pfm->ReadPage(page, second, -1, u"", true));
  // Flipping one bit guarantees a checksum other than the stored one, whatever its value was.
  page.PageHeader.CRC ^= 1;
  page.pData.clear();
  ASSERT_TRUE(c.pfm->WritePage(page, second, 0, u""));
  try {
    c.dir->Load();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "TDIRManager.Load - can not load page, pageNo = " + std::to_string(second));
  }
  // The failed load leaves the manager usable with what came before the bad page: elements 0 to 6,
  // and a header page count brought down from 2 to 1. f6 is the last element that survives.
  EXPECT_EQ(c.dir->DIR().ItemCount(), kPerPage);
  EXPECT_EQ(c.pfm->Header().DIRPageCount, 1);
  EXPECT_EQ(c.dir->FindByName(u"f6"), 6);
}

TEST_F(DirectoryTest, OneNameInManyFoldersStaysFoundThroughDeletesRenamesAndReuse) {
  std::vector<std::int32_t> pages;
  // Folder and file are created in turn, so folder d has number 2d and its index.html 2d + 1. The
  // same name thus occurs thirty times and only the folder tells the entries apart.
  for (int d = 0; d < 30; ++d) {
    const std::u16string folder = u"d" + platform::Utf8ToUtf16(std::to_string(d));
    ASSERT_TRUE(c.dir->CreateDir(folder));
    pages.push_back(Create(folder + u"\\index.html"));
  }
  Delete(pages[7]);
  ASSERT_TRUE(c.dir->RenameFile(u"d8\\index.html", u"d7\\INDEX.html"));
  ASSERT_TRUE(c.dir->RenameFile(u"d9\\index.html", u"d9\\main.html"));
  // The lowest deleted slot takes the next element.
  EXPECT_EQ(Create(u"d9\\index.html"), pages[7]);
  auto check = [&](TDIRManager& d) {
    for (int k = 0; k < 30; ++k) {
      const std::u16string folder = u"d" + platform::Utf8ToUtf16(std::to_string(k));
      // Traced with numbers: the file of d8, element 17, now lies in d7. The one from d9, element
      // 19, became main.html, and the new file in d9 took slot 15, freed in d7. d8 gives -3
      // because its name still exists in other folders.
      const std::int32_t expected = k == 7 ? pages[8] : k == 8 ? -3 : k == 9 ? pages[7] : pages[static_cast<std::size_t>(k)];
      EXPECT_EQ(d.FindByName(folder + u"\\index.html"), expected) << k;
    }
    EXPECT_EQ(d.FindByName(u"d9\\main.html"), pages[9]);
    EXPECT_EQ(d.FindByName(u"d8\\main.html"), -3);
    EXPECT_EQ(d.FindByName(u"d8\\nothing.html"), -2);
    EXPECT_EQ(d.FindByName(u"zzz"), -2);
  };
  check(*c.dir);
  // The first check covers indexes kept up through the changes, this one indexes built from the
  // stored elements alone.
  Container again = Reopen();
  check(*again.dir);
}

TEST_F(DirectoryTest, ASearchForOneNameMeetsItsEntriesInTheFolderOrder) {
  // The manager itself does not refuse a second entry of a name: the first
  // one in the folder's order decides whether a folder exists.
  for (const char16_t* name : {u"dup", u"a_b"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    const std::u16string upper = name == std::u16string(u"dup") ? u"DUP" : u"A_B";
    // The file is written first and so leads the folder's order, which makes DirectoryExists
    // answer no. Touching it moves it behind the folder, and the answer turns to yes.
    const std::int32_t file = Create(name);
    ASSERT_TRUE(c.dir->CreateDir(upper));
    EXPECT_FALSE(c.dir->DirectoryExists(name));
    Touch(file);
    EXPECT_TRUE(c.dir->DirectoryExists(name));
    EXPECT_EQ(List(*c.dir, u"\\" + std::u16string(name)).size(), 2u);
    EXPECT_EQ(List(*c.dir, u"\\" + std::u16string(name), 0).size(), 1u);
  }
}

// Random creations, deletions, renames and rewrites against a model of each
// folder's list in order: every name resolves, every folder lists in that
// order, before and after reopening.
TEST_F(DirectoryTest, IndexesFollowARandomHistory) {
  // The fixed seed makes the history the same on every run, so a failure can be repeated.
  std::mt19937 rng(17);
  const std::vector<std::u16string> folders{u"\\", u"\\a\\", u"\\b\\", u"\\a\\c\\"};
  for (const auto& f : {u"a", u"b", u"a\\c"}) ASSERT_TRUE(c.dir->ForceDirectories(f));
  // The model: for each folder its entries as name and element number, in the order a listing
  // should give them. The order of last writing counts, not the element number.
  std::map<std::u16string, std::vector<std::pair<std::u16string, std::int32_t>>> lists;
  // Creates an empty list for each folder, so that the check also visits folders that never
  // received a file.
  for (const auto& f : folders) lists[f];
  lists[u"\\"] = {{u"a", c.dir->FindByName(u"a")}, {u"b", c.dir->FindByName(u"b")}};
  lists[u"\\a\\"] = {{u"c", c.dir->FindByName(u"a\\c")}};
  // Short names, names alike in their first sixteen bytes, and names that
  // are not ASCII.
  const std::vector<std::u16string> names{u"index.html",           u"Index.HTML", u"p1", u"p2", u"x.css", u"y",
                                          u"a-very-long-name-1.txt", u"A-Very-Long-Name-2.txt",
                                          u"\u65e5\u672c.txt",     u"\u00c9t\u00e9.txt"};
  // Compares names in the ANSI encoding and without regard to case, so index.html and Index.HTML
  // count as one name in the model.
  auto find = [&](const std::u16string& folder, const std::u16string& name) {
    auto& l = lists[folder];
    return std::find_if(l.begin(), l.end(), [&](const auto& e) {
      return Q_AnsiCompareText(platform::EncodeAnsi(e.first), platform::EncodeAnsi(name)) == 0;
    });
  };
  // Picks a random folder, hands it back through the parameter, and picks one of its files.
  // Subfolders are passed over, since deleting or moving one would invalidate the fixed list of
  // folders. Returns the list's end when there is no file, which callers must test before use.
  auto pickFile = [&](std::u16string& folder) -> std::vector<std::pair<std::u16string, std::int32_t>>::iterator {
    folder = folders[rng() % folders.size()];
    auto& l = lists[folder];
    std::vector<std::size_t> files;
    for (std::size_t k = 0; k < l.size(); ++k)
      if (c.dir->DIR().Item(l[k].second).IsFolder == 0) files.push_back(k);
    return files.empty() ? l.end() : l.begin() + static_cast<std::ptrdiff_t>(files[rng() % files.size()]);
  };
  for (int step = 0; step < 600; ++step) {
    std::u16string folder;
    const std::u16string name = names[rng() % names.size()];
    switch (rng() % 4) {
      case 0: {
        folder = folders[rng() % folders.size()];
        // A name already present is skipped. The model needs names to be unique in a folder, or a
        // lookup could not be expected to give one certain number.
        if (find(folder, name) != lists[folder].end()) break;
        const std::int32_t no = Create(folder + name);
        ASSERT_GE(no, 0);
        lists[folder].emplace_back(name, no);
        break;
      }
      case 1: {
        auto it = pickFile(folder);
        if (it == lists[folder].end()) break;
        Delete(it->second);
        lists[folder].erase(it);
        break;
      }
      case 2: {
        auto it = pickFile(folder);
        const std::u16string to = folders[rng() % folders.size()];
        if (it == lists[folder].end() || find(to, name) != lists[to].end()) break;
        // Copied before the erase, which invalidates the iterator. Erasing before appending also
        // makes a rename within one folder move the entry to the end of its own list.
        const auto moved = std::make_pair(name, it->second);
        ASSERT_TRUE(c.dir->RenameFile(folder + it->first, to + name));
        lists[folder].erase(it);
        lists[to].push_back(moved);
        break;
      }
      default: {
        auto it = pickFile(folder);
        if (it == lists[folder].end()) break;
        // Rewriting an element, even with only its access time changed, puts it last in its
        // folder, so the model moves the entry to the end as well.
        const auto touched = *it;
        Touch(touched.second);
        lists[folder].erase(it);
        lists[folder].push_back(touched);
      }
    }
  }
  auto check = [&](TDIRManager& d) {
    for (const auto& [folder, l] : lists) {
      std::vector<std::int32_t> expected;
      for (const auto& [name, no] : l) {
        EXPECT_EQ(d.FindByName(folder + name), no) << platform::Utf16ToUtf8(folder + name);
        expected.push_back(no);
      }
      EXPECT_EQ(List(d, folder + u"*.*"), expected) << platform::Utf16ToUtf8(folder);
    }
  };
  check(*c.dir);
  Container again = Reopen();
  // A reopened directory lists in element order.
  for (auto& [folder, l] : lists) std::sort(l.begin(), l.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  check(*again.dir);
}

// Damage a writer never makes: a page count far beyond the file, and a page
// chain that comes back to a page it has passed. Both end in an error after
// reading no more pages than the file holds.
TEST_F(DirectoryTest, HostileCountsAndLoopingChainsStopWithinTheFile) {
  // Twenty-one elements fill three pages exactly, which gives the chain a second page that has
  // both a predecessor and a successor.
  for (int i = 0; i < 3 * kPerPage; ++i) Create(u"f" + platform::Utf8ToUtf16(std::to_string(i)));
  const std::int32_t first = c.dir->PageMap()[0];
  const std::int32_t second = c.dir->PageMap()[1];
  const std::int32_t pageCount = c.pfm->Header().DIRPageCount;
  ASSERT_EQ(pageCount, 3);
  const std::string path = dir.Path("c.sfs");
  c = {};
  const std::string intact = storage_test::ReadAll(path);
  // Returns a copy of the intact file with another directory page count. The checksum is computed
  // again after the change, so that the count itself is put to the test and not a checksum that no
  // longer fits.
  auto withHeader = [&](std::int32_t dirPageCount) {
    std::string bytes = intact;
    TSingleFileHeader h;
    std::memcpy(&h, bytes.data() + kPartitionHeaderSize, sizeof h);
    h.DIRPageCount = dirPageCount;
    h.CRC = HeaderChecksum(h);
    std::memcpy(bytes.data() + kPartitionHeaderSize, &h, sizeof h);
    return bytes;
  };
  // The count the fuzzer found in a 17-page file.
  storage_test::WriteAll(path, withHeader(16252922));
  try {
    // The impossible count is refused while the header is read, before any directory page is
    // followed.
    Reopen();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.");
  }
  // The second page leads back to the first; the count asks for all pages
  // the file holds.
  std::string looping = withHeader(static_cast<std::int32_t>(intact.size() / 4096));
  // Pages lie one after another behind the partition header, and the number of the next page is
  // the first four bytes of a page.
  const std::int64_t nextField = kPartitionHeaderSize + static_cast<std::int64_t>(second) * 4096;
  std::memcpy(looping.data() + nextField, &first, 4);
  storage_test::WriteAll(path, looping);
  try {
    Reopen();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "TDIRManager.Load - can not load page, pageNo = " + std::to_string(first));
  }
}

// ---------------------------------------------------------------------------
// A directory read on demand: as far as each lookup needs, in stored order.

std::unique_ptr<TDIRManager> OnDemand(Container& k) {
  return std::make_unique<TDIRManager>(*k.pfm, *k.fsm, TDIRManager::TLoad::OnDemand);
}

TEST_F(DirectoryTest, LookupsOnDemandAnswerAsTheIndexDoes) {
  ASSERT_TRUE(c.dir->ForceDirectories(u"www\\css"));
  ASSERT_GE(Create(u"index.html"), 0);
  for (int d = 0; d < 12; ++d) {
    const std::u16string folder = u"d" + platform::Utf8ToUtf16(std::to_string(d));
    ASSERT_TRUE(c.dir->CreateDir(folder));
    ASSERT_GE(Create(folder + u"\\index.html"), 0);
  }
  // With these the directory grows to 71 elements on eleven pages, so the paths below lead to
  // early, middle and late pages.
  for (int i = 0; i < 6 * kPerPage; ++i) ASSERT_GE(Create(u"www\\f" + platform::Utf8ToUtf16(std::to_string(i))), 0);
  ASSERT_GE(Create(u"www\\css\\\u00c4rger.txt"), 0);
  ASSERT_GE(Create(u"www\\Long name of many words, past the sixteen bytes of a head.txt"), 0);
  // A deleted slot taken again, a folder moved, a name in two folders.
  Delete(c.dir->FindByName(u"d3\\index.html"));
  ASSERT_TRUE(c.dir->RenameFile(u"d4\\index.html", u"d3\\INDEX.HTML"));
  ASSERT_TRUE(c.dir->RenameFile(u"d5", u"www\\d5"));
  // Takes slot 10, freed from d3 above. A file of www therefore sits on the second page, well
  // ahead of www\f0 at 27, and stored order no longer follows the order of creation.
  ASSERT_GE(Create(u"www\\f0x"), 0);
  Delete(c.dir->FindByName(u"www\\f7"));
  const std::u16string paths[] = {
      u"index.html",      u"\\INDEX.HTML",  u"d0\\index.html",    u"d3\\index.html",  u"d4\\index.html",
      u"d5\\index.html",  u"www\\d5\\Index.html", u"www\\d5",     u"d11/index.html",  u"www\\f0",
      u"www\\F41",        u"www\\f7",       u"www\\f0x",          u"f3",              u"www\\css\\\u00e4rger.TXT",
      u"www\\css\\..\\f12", u"..\\..\\www\\f5", u"www\\long NAME of many words, past the sixteen bytes of a head.txt",
      u"www\\long name of many words, past the sixteen bytes of a head.tx", u"nothing", u"www\\\\f1", u"",
      u"\\", u"www\\css\\"};
  Container again = Reopen();
  for (const std::u16string& path : paths) {
    const std::int32_t indexed = again.dir->FindByName(path);
    // A new manager for each path, so that no lookup profits from pages read by the one before it.
    EXPECT_EQ(OnDemand(again)->FindByName(path), indexed) << platform::Utf16ToUtf8(path);
  }
  // One manager through all the lookups goes over to the index on the way.
  const auto shared = OnDemand(again);
  for (int round = 0; round < 3; ++round)
    for (const std::u16string& path : paths)
      EXPECT_EQ(shared->FindByName(path), again.dir->FindByName(path)) << platform::Utf16ToUtf8(path);
  EXPECT_TRUE(shared->IsWhole());
  EXPECT_EQ(shared->DIR().ItemCount(), again.dir->DIR().ItemCount());
}

TEST_F(DirectoryTest, AnEarlyNameReadsOnlyTheFirstPagesAndAFileOpensThere) {
  for (int i = 0; i < 5 * kPerPage; ++i) ASSERT_EQ(Create(u"f" + platform::Utf8ToUtf16(std::to_string(i))), i);
  Container again = Reopen();
  const auto d = OnDemand(again);
  // Thirty-five elements lie on five pages. f2 and f3 are both on the first, so neither the lookup
  // nor the opening makes the directory whole.
  EXPECT_EQ(d->FindByName(u"F2"), 2);
  std::string key;
  EXPECT_EQ(d->FileOpen(u"f3", u"", key), 3);
  EXPECT_EQ(d->GetOpenFiles(3), 1);
  TDirectoryElement e;
  d->ReadItem(3, e);
  EXPECT_EQ(ElementName(e), "f3");
  EXPECT_FALSE(d->IsWhole());
  // A later element is read when asked for by number.
  d->ReadItem(4 * kPerPage, e);
  EXPECT_EQ(ElementName(e), "f" + std::to_string(4 * kPerPage));
  EXPECT_THROW(d->ReadItem(5 * kPerPage, e), Exception);
  EXPECT_TRUE(d->IsWhole());
  // The open count taken while only part of the directory was read must survive the reading of the
  // rest.
  EXPECT_EQ(d->GetOpenFiles(3), 1);
}

// Damage met by a lookup long after the open: the pages before it still
// serve, what needs the rest fails with the load's error every time, and
// the header keeps its counts, so nothing written can cut the directory.
TEST_F(DirectoryTest, ADamagedPageMetOnDemandFailsEveryCallThatNeedsItAndCutsNothing) {
  for (int i = 0; i < 4 * kPerPage; ++i) Create(u"f" + platform::Utf8ToUtf16(std::to_string(i)));
  const std::int32_t first = c.dir->PageMap()[0];
  const std::int32_t third = c.dir->PageMap()[2];
  const std::int32_t fourth = c.dir->PageMap()[3];
  // One way to damage the file. failingPage is the page the error names, which need not be the
  // damaged one: with the loop the third page is altered, but the first is reported when it comes
  // up again.
  struct Damage {
    const char* name;
    std::function<void(TPageFileManager&)> make;
    std::int32_t failingPage;
  };
  const Damage damages[] = {
      {"a checksum that does not fit",
       [&](TPageFileManager& pfm) {
         TFFPage page;
         pfm.AllocPageBuffer(page);
         // A failed assertion leaves only this lambda, not the test around it.
         ASSERT_TRUE(pfm.ReadPage(page, fourth, -1, u"", true));
         page.PageHeader.CRC ^= 1;
         page.pData.clear();
         ASSERT_TRUE(pfm.WritePage(page, fourth, 0, u""));
       },
       fourth},
      {"a chain that comes back to its first page",
       [&](TPageFileManager& pfm) {
         TFFPage page;
         pfm.AllocPageBuffer(page);
         ASSERT_TRUE(pfm.ReadPage(page, third, -1, u"", true));
         page.PageHeader.NextPageNo = first;
         page.pData.clear();
         ASSERT_TRUE(pfm.WritePage(page, third, 0, u""));
       },
       first},
  };
  const std::string path = dir.Path("c.sfs");
  c = {};
  const std::string intact = storage_test::ReadAll(path);
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Starts again from the intact bytes, so that the second damage is not laid on top of the
    // first.
    storage_test::WriteAll(path, intact);
    {
      // The writer lives only in this block, so its container is gone before the managers below
      // open the same file.
      Container writer = Reopen(sfs::fmOpenReadWrite);
      damage.make(*writer.pfm);
    }
    // Opened as the container object opens: nothing of the directory read.
    TPageFileManager pfm(dir.Path16("c.sfs"), sfs::fmOpenReadWrite, u"dirpw", u"", u"", false, 4096, 8, -1);
    TFreeSpaceManager fsm(pfm);
    const TSingleFileHeader before = pfm.Header();
    const auto d = std::make_unique<TDIRManager>(pfm, fsm, TDIRManager::TLoad::OnDemand);
    EXPECT_EQ(d->FindByName(u"f1"), 1);
    const std::string error = "TDIRManager.Load - can not load page, pageNo = " + std::to_string(damage.failingPage);
    // Element 21 is the first on the fourth page, which both kinds of damage put out of reach. The
    // second attempt shows that the failure is not forgotten and does not turn into a plain
    // not-found answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        d->FindByName(u"f" + platform::Utf8ToUtf16(std::to_string(3 * kPerPage)));
        ADD_FAILURE() << "no error";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), error);
      }
    }
    EXPECT_EQ(d->FindByName(u"f2"), 2);
    // Creating a folder and asking for the whole directory both need the unreadable rest, so they
    // throw, although f2 on the first page was found just before.
    EXPECT_THROW(d->CreateDir(u"new"), Exception);
    EXPECT_THROW(d->DIR(), Exception);
    // Compares the header byte by byte with the copy taken before the first lookup, so that a
    // change to any field would show, not only one to the directory counts.
    EXPECT_EQ(std::memcmp(&pfm.Header(), &before, sizeof before), 0);
  }
}

}  // namespace
}  // namespace sfs
