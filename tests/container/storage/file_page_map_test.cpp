/*
 * Drives the manager that records, in a chain of map pages, which data pages belong to a stored
 * file. The fixture gives each test a fresh container and one directory record, whose first map
 * page and size are what GetMaps works from. Tests resize the file and then compare the page lists
 * with the page headers. Where the cache must not hide what is stored, they build a second manager
 * over the same page file. Damaged chains, a full cache and a failed growth have a test each.
 */
#include "container/storage/file_page_map.h"

#include <gtest/gtest.h>

#include <cstring>

#include "storage_fixture.h"

namespace sfs {
namespace {

using storage_test::Container;
using storage_test::TempFolder;

// 544-byte pages: 512 data bytes, 128 entries per map page.
constexpr std::int32_t kPage = 544;
constexpr std::int64_t D = 512;
// An entry takes four bytes, so 512 / 4 = 128, and one map page covers 128 * 512 = 65536 bytes of
// file.
constexpr std::int32_t kPerMap = 128;

class FilePageMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = Container::Create(dir.Path16("c.sfs"), u"", kPage, 8);
    // Here -1 means that the file has no map page; the zero left by the initialiser would name
    // page 0.
    rec.FirstMapPageNo = -1;
  }
  // Grows or shrinks the file as the streams do: pages first, then the size.
  void Resize(std::int64_t size) {
    // A failed ASSERT leaves only this helper, so FileSize then keeps its old value while the test
    // runs on.
    ASSERT_TRUE(c.ufm->SetSize(rec, size, true));
    rec.FileSize = size;
  }
  // Returns a copy of the list, so a result taken before a resize can be compared with one taken
  // after it.
  std::vector<std::int32_t> MapPages() {
    TPageList maps, data;
    c.ufm->GetMaps(rec, maps, data);
    return maps->Items();
  }
  std::vector<std::int32_t> DataPages() {
    TPageList maps, data;
    c.ufm->GetMaps(rec, maps, data);
    return data->Items();
  }
  // Reads with 0 as the third argument and no page buffer, as only the header is used.
  // DamagedMapsRaise edits the data, so it allocates a buffer and passes -1.
  TPageHeader HeaderOf(std::int32_t pageNo) {
    TFFPage page;
    EXPECT_TRUE(c.pfm->ReadPage(page, pageNo, 0, u"", false));
    return page.PageHeader;
  }

  TempFolder dir;
  Container c;
  TDirectoryElement rec{};
};

TEST_F(FilePageMapTest, CoverCounts) {
  EXPECT_EQ(c.ufm->GetCoverPageCount(0), 0);
  EXPECT_EQ(c.ufm->GetCoverPageCount(D), 1);
  EXPECT_EQ(c.ufm->GetCoverPageCount(D + 1), 2);
  EXPECT_THROW(c.ufm->GetCoverPageCount(-1), Exception);
  // 2^32 pages are more than a 32-bit page number can count.
  EXPECT_THROW(c.ufm->GetCoverPageCount(D * (1LL << 32)), Exception);
}

TEST_F(FilePageMapTest, GrowsAndShrinksAcrossMapPages) {
  Resize(kPerMap * D);
  ASSERT_EQ(MapPages().size(), 1u);
  EXPECT_EQ(DataPages().size(), static_cast<std::size_t>(kPerMap));
  // One byte more needs data page 129, which no longer fits in the first map page, so a second one
  // joins the chain.
  Resize(kPerMap * D + 1);
  const std::vector<std::int32_t> maps = MapPages();
  const std::vector<std::int32_t> data = DataPages();
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0], rec.FirstMapPageNo);
  EXPECT_EQ(HeaderOf(maps[0]).NextPageNo, maps[1]);
  EXPECT_EQ(HeaderOf(maps[1]).NextPageNo, -1);
  EXPECT_EQ(HeaderOf(maps[1]).PageType, ptFileMap);
  EXPECT_EQ(HeaderOf(data.back()).PageType, ptFileData);
  // A manager that reads the maps from disk sees the same lists.
  TUserFilePageMapManager fresh(*c.pfm, *c.fsm);
  TPageList freshMaps, freshData;
  fresh.GetMaps(rec, freshMaps, freshData);
  EXPECT_EQ(freshMaps->Items(), maps);
  EXPECT_EQ(freshData->Items(), data);
  // 100 entries fit in one map page again: the second is dropped, and the first must end the chain
  // with -1 or it would still point at a released page.
  Resize(100 * D);
  EXPECT_EQ(MapPages().size(), 1u);
  EXPECT_EQ(DataPages(), std::vector<std::int32_t>(data.begin(), data.begin() + 100));
  EXPECT_EQ(HeaderOf(maps[0]).NextPageNo, -1);
}

TEST_F(FilePageMapTest, ShrinkingToZeroReleasesEverything) {
  Resize(3 * D);
  const std::int64_t before = c.fsm->FreeExtentCount();
  Resize(0);
  EXPECT_EQ(rec.FirstMapPageNo, -1);
  // A list left in the cache would name pages that are free for other files by now.
  EXPECT_EQ(c.ufm->CachedMapCount(), 0);
  EXPECT_GE(c.fsm->FreeExtentCount(), before);
  TIntegerArray pages;
  // An empty range in a file without maps succeeds with no pages, whereas GetMaps raises for such
  // a record.
  ASSERT_TRUE(c.ufm->GetPages(rec, 0, 0, false, pages));
  EXPECT_EQ(pages.ItemCount(), 0);
}

TEST_F(FilePageMapTest, GetPagesIncludesTheEndPage) {
  Resize(2 * D);
  TIntegerArray pages;
  // The end offset counts as part of the range: 0 + 512 falls on page 1, so both pages come back.
  // Bytes 517 to 527 lie on page 1 alone, and that call replaces the earlier list.
  ASSERT_TRUE(c.ufm->GetPages(rec, 0, D, false, pages));
  EXPECT_EQ(pages.Items(), DataPages());
  ASSERT_TRUE(c.ufm->GetPages(rec, D + 5, 10, false, pages));
  EXPECT_EQ(pages.Items(), std::vector<std::int32_t>{DataPages()[1]});
  // Allocation on demand.
  ASSERT_TRUE(c.ufm->GetPages(rec, 2 * D, D, true, pages));
  // The range 1024 to 1536 needs three pages. Its end would fall on page 3, which does not exist,
  // so the list stops at page 2.
  EXPECT_EQ(DataPages().size(), 3u);
  EXPECT_EQ(pages.Items(), std::vector<std::int32_t>{DataPages()[2]});
}

TEST_F(FilePageMapTest, DamagedMapsRaise) {
  Resize(3 * D);
  const std::int32_t mapPage = rec.FirstMapPageNo;
  TFFPage page;
  c.pfm->AllocPageBuffer(page);
  ASSERT_TRUE(c.pfm->ReadPage(page, mapPage, -1, u"", false));
  const TFFPage original = page;
  struct Damage {
    const char* name;
    std::int32_t entry;
    std::int32_t next;
    std::int64_t fileSize;
    const char* message;
  };
  // 200 pages need two map pages, but the chain ends after one. 400 pages need four, and the chain
  // leads back to the first.
  const Damage cases[] = {
      {"zero entry", 0, -1, 3 * D, "Invalid file page No in map"},
      {"short chain", 5, -1, 200 * D, "Invalid page No in map chain"},
      {"chain back to itself", 5, mapPage, 400 * D, "Error on reading map page"},
  };
  for (const Damage& d : cases) {
    page = original;
    for (std::int32_t k = 0; k < kPerMap; ++k) std::memcpy(page.pData.data() + 4 * k, &d.entry, 4);
    page.PageHeader.NextPageNo = d.next;
    ASSERT_TRUE(c.pfm->WritePage(page, mapPage, -1, u""));
    // A new manager has an empty cache and must read the damaged page from the file.
    TUserFilePageMapManager fresh(*c.pfm, *c.fsm);
    TDirectoryElement damaged = rec;
    damaged.FileSize = d.fileSize;
    TPageList maps, data;
    try {
      fresh.GetMaps(damaged, maps, data);
      // ADD_FAILURE does not throw, so the loop goes on to the next kind of damage.
      ADD_FAILURE() << d.name;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << d.name << ": " << e.what();
    }
  }
  TDirectoryElement none{};
  none.FirstMapPageNo = -1;
  TPageList maps, data;
  EXPECT_THROW(c.ufm->GetMaps(none, maps, data), Exception);
}

TEST_F(FilePageMapTest, FlushingTheCacheKeepsListsInUse) {
  // Two files more than the cache holds, so that it fills up whichever of the calls below add to
  // it.
  std::vector<TDirectoryElement> files(kMaxCachedMaps + 2);
  TPageList heldMaps, heldData;
  std::vector<std::int32_t> expected;
  for (std::size_t i = 0; i < files.size(); ++i) {
    TDirectoryElement& f = files[i];
    f.FirstMapPageNo = -1;
    ASSERT_TRUE(c.ufm->SetSize(f, D, true));
    f.FileSize = D;
    if (i == 0) {
      c.ufm->GetMaps(f, heldMaps, heldData);
      expected = heldData->Items();
    }
  }
  // This lookup empties the full cache while the lists above are held.
  TPageList maps, data;
  c.ufm->GetMaps(files.back(), maps, data);
  EXPECT_LE(c.ufm->CachedMapCount(), 1);
  EXPECT_EQ(heldData->Items(), expected);
  c.ufm->GetMaps(files[0], maps, data);
  EXPECT_EQ(data->Items(), expected);
}

TEST_F(FilePageMapTest, FailedAllocationReportsAFullDisk) {
  SKIP_WHEN_DESCRIPTORS_ARE_CHECKED();
  // Parts of four pages: the file cannot grow once no part file can open.
  Container small = Container::Make(dir.Path16("small.sfs"), fmCreate, u"", kPage, 8, 4 * kPage + 280);
  TDirectoryElement f{};
  f.FirstMapPageNo = -1;
  {
    storage_test::NoFreeFileDescriptors full;
    EXPECT_EQ(small.ufm->SetSize(f, 40 * D, true).Code(), errNoFreePages);
  }
  // The failed call must not leave a map page in the record, as the retry starts from this same
  // record. The guard's scope has ended, so parts can be created again.
  EXPECT_EQ(f.FirstMapPageNo, -1);
  ASSERT_TRUE(small.ufm->SetSize(f, 40 * D, true));
  f.FileSize = 40 * D;
  TPageList maps, data;
  small.ufm->GetMaps(f, maps, data);
  EXPECT_EQ(data->ItemCount(), 40);
}

}  // namespace
}  // namespace sfs
