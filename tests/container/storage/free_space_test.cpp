/*
 * Checks how pages are handed out and taken back in extents of eight, and how the three bitmaps
 * PFS, GAM and SGAM follow. Space joins a page file manager with the free space manager built on
 * it, and its Get and Free turn page lists into plain vectors. The expected page numbers depend on
 * the order of the calls, since each test starts from a new container whose first request also
 * creates the map pages. Later tests cover a file that shrinks, a growth that fails, and header
 * counts or page numbers that are out of range.
 */
#include "container/storage/free_space.h"

#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace sfs {
namespace {

using storage_test::TempFolder;

constexpr std::int32_t kPage = 1024;
// Page 0 lies outside the extents, so extent n holds pages 1 + 8n to 8 + 8n. Page 12 is in extent
// (12 - 1) / 8 = 1.
constexpr std::int32_t kExtent = 8;

struct Space {
  // The space manager is built on *pfm; held on the heap, that object keeps its address when a
  // Space is moved.
  std::unique_ptr<TPageFileManager> pfm;
  std::unique_ptr<TFreeSpaceManager> fsm;

  static Space Create(const std::u16string& path, std::int64_t partSize = -1) {
    Space s;
    s.pfm = std::make_unique<TPageFileManager>(path, fmCreate, u"", u"", u"", false, kPage, kExtent, partSize);
    s.fsm = std::make_unique<TFreeSpaceManager>(*s.pfm);
    return s;
  }
  static Space Open(const std::u16string& path) {
    Space s;
    s.pfm = std::make_unique<TPageFileManager>(path, storage_test::kReadWrite, u"", u"", u"", false, kPage, kExtent, -1);
    s.fsm = std::make_unique<TFreeSpaceManager>(*s.pfm);
    return s;
  }
  std::vector<std::int32_t> Get(std::int32_t count, std::int32_t start = 1, bool uniform = false) {
    TIntegerArray pages;
    EXPECT_TRUE(fsm->GetPages(count, start, uniform, pages));
    return pages.Items();
  }
  void Free(const std::vector<std::int32_t>& list) {
    TIntegerArray pages;
    for (std::int32_t p : list) pages.Append(p);
    fsm->FreePages(pages);
  }
};

// Both ends are included.
std::vector<std::int32_t> Range(std::int32_t from, std::int32_t to) {
  std::vector<std::int32_t> out;
  for (std::int32_t p = from; p <= to; ++p) out.push_back(p);
  return out;
}

TEST(TFreeSpaceManager, FirstRequestMakesTheBitmapPages) {
  TempFolder dir;
  Space s = Space::Create(dir.Path16("c.sfs"));
  // Extent 0 spans pages 1 to 8, and its first three are not handed out, so the first free page is
  // 4.
  EXPECT_EQ(s.Get(3), (std::vector<std::int32_t>{4, 5, 6}));
  const TSingleFileHeader& h = s.pfm->Header();
  EXPECT_EQ(h.PFSPageCount, 1);
  EXPECT_EQ(h.GAMPageCount, 1);
  EXPECT_EQ(h.TOTALPageCount, 1 + kExtent);
  EXPECT_EQ(s.fsm->PFSPageMap().Items(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(s.fsm->GAMPageMap().Items(), (std::vector<std::int32_t>{2}));
  EXPECT_EQ(s.fsm->MixedExtentCount(), 1);
  // A set SGAM bit marks a mixed extent that still has free pages; a set GAM bit marks an extent
  // that is wholly free. Extent 0 is the first kind, and an extent with no free page has both bits
  // clear.
  EXPECT_TRUE(GetBit(s.fsm->SGAM(), 0));
  EXPECT_FALSE(GetBit(s.fsm->GAM(), 0));
  // The maps are on disk: a reopened container sees the same state.
  s = {};
  Space again = Space::Open(dir.Path16("c.sfs"));
  EXPECT_EQ(again.fsm->MixedExtentCount(), 1);
  EXPECT_EQ(again.Get(2), (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(again.fsm->MixedExtentCount(), 0);  // extent 0 is full now
}

TEST(TFreeSpaceManager, UniformAndMixedRequestsOfAWholeExtent) {
  TempFolder dir;
  for (bool uniform : {true, false}) {
    Space s = Space::Create(dir.Path16(uniform ? "u.sfs" : "m.sfs"));
    s.Get(5);  // fills extent 0
    // Five pages filled extent 0, so eight more take the whole of extent 1. The result is the same
    // with either flag, because a full extent no longer counts as mixed.
    EXPECT_EQ(s.Get(8, 1, uniform), Range(9, 16));
    EXPECT_FALSE(GetBit(s.fsm->GAM(), 1));
    EXPECT_FALSE(GetBit(s.fsm->SGAM(), 1));
    EXPECT_EQ(s.fsm->MixedExtentCount(), 0);
    EXPECT_EQ(s.fsm->FreeExtentCount(), 0);
  }
}

TEST(TFreeSpaceManager, ReleasedPagesComeBack) {
  TempFolder dir;
  Space s = Space::Create(dir.Path16("c.sfs"));
  s.Get(5);
  s.Get(8, 1, true);  // extent 1, uniform and full
  s.Get(3);           // extent 2, mixed: pages 17..19
  // With extent 3 in use above it, extent 2 is not the tail of the file when its pages are
  // released below, so it is reused and not cut off.
  s.Get(8, 1, true);  // extent 3: pages 25..32
  // A freed page of a full uniform extent is found through the start page.
  s.Free({12});
  // Seven pages of extent 1 are still in use, so it does not become wholly free.
  EXPECT_FALSE(GetBit(s.fsm->GAM(), 1));
  EXPECT_EQ(s.Get(1, 12), (std::vector<std::int32_t>{12}));
  // Releasing every page of a mixed extent makes it wholly free.
  const std::int32_t freeBefore = s.fsm->FreeExtentCount();
  s.Free({17, 18, 19});
  EXPECT_TRUE(GetBit(s.fsm->GAM(), 2));
  EXPECT_FALSE(GetBit(s.fsm->SGAM(), 2));
  EXPECT_EQ(s.fsm->FreeExtentCount(), freeBefore + 1);
  EXPECT_EQ(s.Get(8, 1, true), Range(17, 24));
}

TEST(TFreeSpaceManager, ReleasingTheHighestPagesShortensTheFile) {
  TempFolder dir;
  Space s = Space::Create(dir.Path16("c.sfs"));
  s.Get(5);
  s.Get(8, 1, true);
  const std::int64_t full = s.pfm->File().GetSize();
  // Pages 0 to 16 make 17. Freeing 13 to 16 leaves pages 0 to 12 in the file.
  EXPECT_EQ(full, 17 * kPage);
  s.Free(Range(13, 16));
  EXPECT_EQ(s.pfm->File().GetSize(), 13 * kPage);
  // The page count still covers whole extents, 1 + 2 * 8, though the file itself is shorter.
  EXPECT_EQ(s.pfm->Header().TOTALPageCount, 17);
  const auto again = s.Get(1, 13);
  EXPECT_EQ(again, (std::vector<std::int32_t>{13}));
  TFFPage page;
  s.pfm->AllocPageBuffer(page);
  page.PageHeader.PageType = ptFileData;
  ASSERT_TRUE(s.pfm->WritePage(page, 13, -1, u""));
  // Handing out page 13 did not lengthen the file to the full extent; writing the page brings it
  // to 14 pages.
  EXPECT_EQ(s.pfm->File().GetSize(), 14 * kPage);
}

TEST(TFreeSpaceManager, FailedGrowthHandsOutNothing) {
  SKIP_WHEN_DESCRIPTORS_ARE_CHECKED();
  TempFolder dir;
  // Parts of five pages: growing soon needs a new part file.
  Space s = Space::Create(dir.Path16("c.sfs"), 5 * kPage + 280);
  s.Get(5);
  // These are copies; references would follow the manager's own bitmaps and compare equal whatever
  // happened.
  const std::vector<std::uint8_t> pfs = s.fsm->PFS();
  const std::vector<std::uint8_t> gam = s.fsm->GAM();
  const std::vector<std::uint8_t> sgam = s.fsm->SGAM();
  const std::int32_t total = s.pfm->Header().TOTALPageCount;
  TIntegerArray pages;
  {
    storage_test::NoFreeFileDescriptors full;
    EXPECT_FALSE(s.fsm->GetPages(8, 1, true, pages));
  }
  EXPECT_EQ(pages.ItemCount(), 0);
  EXPECT_EQ(s.fsm->PFS(), pfs);
  EXPECT_EQ(s.fsm->GAM(), gam);
  EXPECT_EQ(s.fsm->SGAM(), sgam);
  EXPECT_EQ(s.fsm->ExtentCount(), 1);
  EXPECT_EQ(s.pfm->Header().TOTALPageCount, total);
  // The failed request used up nothing, so the retry gets the pages it would have got at first.
  EXPECT_EQ(s.Get(8, 1, true), Range(9, 16));
}

TEST(TFreeSpaceManager, RefusesMapsThatCannotCoverTheContainer) {
  TempFolder dir;
  TPageFileManager pfm(dir.Path16("c.sfs"), fmCreate, u"", u"", u"", false, kPage, kExtent, -1);
  // One bit per page: 8 * 992 data bytes / 8 pages = 992 extents. The count set below describes
  // 993, one more than a single PFS page can cover.
  const std::int32_t extentsPerPfsPage = 8 * (kPage - 32) / kExtent;
  pfm.Header().PFSPageCount = 1;
  pfm.Header().GAMPageCount = 1;
  // Only the header in memory is changed; the constructor must refuse before it looks for the
  // maps.
  pfm.Header().TOTALPageCount = 1 + (extentsPerPfsPage + 1) * kExtent;
  try {
    TFreeSpaceManager fsm(pfm);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!");
  }
}

// A map page and the pages read with it must all have page numbers: the
// last one may be the last page number, none may be past it.
TEST(MapPageNo, TakesTheLastPageNumberAndNothingPastIt) {
  constexpr std::int64_t kMax = INT32_MAX;
  struct Case {
    const char* what;
    std::int32_t first;
    // In the last case 2^31 - 1 is multiplied by itself, which needs 64 bits.
    std::int64_t k;
    std::int64_t stride;
    std::int32_t span;
    std::optional<std::int32_t> pageNo;
  };
  const Case cases[] = {
      {"the first page", 1, 0, 8, 1, 1},
      {"a single page on the last page number", 1, 1, kMax - 1, 1, INT32_MAX},
      {"a single page past it", 1, 1, kMax, 1, std::nullopt},
      {"a pair ending on the last page number", 2, 1, kMax - 3, 2, INT32_MAX - 1},
      {"a pair whose second page is past it", 2, 1, kMax - 2, 2, std::nullopt},
      {"a page far past it", 2, INT32_MAX, kMax, 2, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MapPageNo(c.first, c.k, c.stride, c.span), c.pageNo) << c.what;
}

}  // namespace
}  // namespace sfs
