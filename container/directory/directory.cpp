/*
 * Turns the container's chain of directory pages into a table of 512-byte elements and answers
 * lookups by name or number from it. ReadMorePages appends elements to FPartial as lookups ask for
 * them; FinishRead then moves them into the indexed FDIR, and from there FWhole steers Count,
 * Element and FindByName to the index. Changes first call Whole, then pass through WriteItem or
 * AddItem to SavePage, which rewrites one page from FDIR or, inside a deferral, only notes its
 * header. DIRPageMap ties a page's position in the chain to its page number, and FUnsavedPages
 * remembers pages whose bytes in memory may not be stored.
 */
#include "container/directory/directory.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "container/text_compare.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {

namespace {

constexpr std::int32_t kHexTraceBytes = 64;

std::string N(std::int64_t value) { return std::to_string(value); }

// Matches a lone separator only; a longer path that starts at the root does not count.
bool IsRootText(const std::u16string& name) { return name == u"\\" || name == u"/"; }

// The empty test has to come first, since back() on an empty string is undefined.
bool EndsWithSeparator(const std::u16string& text) {
  return !text.empty() && (text.back() == u'\\' || text.back() == u'/');
}

void TraceElement(std::int32_t i, const TDirectoryElement& e) {
  platform::Trace("TDIRManager.Load APPEND DIR[" + N(i) + "] HEX=" + TraceHex(&e, kHexTraceBytes));
  platform::Trace("TDIRManager.Load APPEND DIR[" + N(i) + "] FirstMapPageNo=" + N(e.FirstMapPageNo) +
                  " FileSize=" + N(e.FileSize) + " ParentID=" + N(e.ParentID) + " Attributes=" + N(e.Attributes) +
                  " IsFolder=" + N(e.IsFolder) + " IsDeleted=" + N(e.IsDeleted) + " EncMethod=" + N(e.EncMethod) +
                  " FileName=[" + std::string(ElementName(e)) + "] FileNameHEX=" + TraceHex(e.FileName, kHexTraceBytes) +
                  " HEX=" + TraceHex(&e, kHexTraceBytes));
}

// Whether a stored name equals a name looked up, as the index compares
// them: an ASCII name outside the locale order meets its first unequal
// character within the stored name's ASCII head, without a conversion.
class TNameMatch {
 public:
  explicit TNameMatch(std::string_view name)
      : name_(name),
        plain_(!Q_CharTables().LocaleOrder &&
               std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {}

  // Gives the answer of Q_AnsiCompareText, but mostly without calling it. Looking up "abc" against
  // a stored "ABD" passes a/A and b/B, then stops with false at c/D. A non-ASCII byte on either
  // side hands the decision to the full comparison.
  bool operator()(const TDirectoryElement& e) const {
    if (!plain_) return Q_AnsiCompareText(name_, ElementName(e)) == 0;
    for (std::size_t i = 0; i < sizeof e.FileName; ++i) {
      const auto c = static_cast<unsigned char>(e.FileName[i]);
      // The stored name ends here, so they are equal only if the looked-up name is used up too:
      // stored "AB" does not match "abc".
      if (c == 0) return i == name_.size();
      if (c >= 0x80) return Q_AnsiCompareText(name_, ElementName(e)) == 0;
      // The length test guards the access to name_[i]: when the looked-up name has ended first,
      // the stored one is longer and differs.
      if (i == name_.size() || Lower(c) != Lower(static_cast<unsigned char>(name_[i]))) return false;
    }
    // Reached when the name fills the whole field with no terminating zero.
    return Q_AnsiCompareText(name_, ElementName(e)) == 0;
  }

 private:
  // Folds A to Z only, so 'A' (65) becomes 'a' (97); the caller has already sent bytes from 0x80
  // up elsewhere.
  static unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

  // A view, not a copy: the text passed to the constructor must outlive the matcher.
  std::string_view name_;
  bool plain_;
};

}  // namespace

// The page sizes build on one another in the order the members are declared, so that order must
// stay. With 4064 bytes of page data, 4064 / 512 gives 7 elements per page and FDIRPageSize is
// 3584; the other 480 bytes hold no element.
TDIRManager::TDIRManager(TPageFileManager& pageFileManager, TFreeSpaceManager& freeSpaceManager, TLoad load)
    : PFMHandle(pageFileManager),
      FSMHandle(freeSpaceManager),
      FDIRElementsPerPage(pageFileManager.GetPageDataSize() / kDirectoryElementSize),
      FDIRPageSize(FDIRElementsPerPage * kDirectoryElementSize),
      FDIR(0, FDIRElementsPerPage, 10 * FDIRElementsPerPage) {
  if (load == TLoad::Whole)
    Load();
  else
    StartPartialRead();
}

// Resets the tables and sets the limits that ReadMorePages keeps to, without reading a page or
// changing the header. Calling it drops what was read and the open-file counts.
void TDIRManager::StartPartialRead() const {
  const TSingleFileHeader& h = PFMHandle.Header();
  FWhole = false;
  FPartial = TPartialRead{};
  FDIR.SetSize(0);
  DIRPageMap.SetSize(0);
  FOpenedFiles.SetSize(0);
  // Room for every element the pages can hold, bounded by the file whatever
  // the header claims: elements read later never move. The last page may lie
  // in the file in part: a directory page's unused tail is never written.
  const std::int64_t pageSize = std::max<std::int64_t>(h.PageSize, 1);
  // Rounds up so that a partial last page counts: 10000 bytes in pages of 4096 make 3 pages, not
  // 2.
  const std::int64_t filePages = (PFMHandle.File().GetSize() + pageSize - 1) / pageSize;
  const std::int64_t pages = std::clamp<std::int64_t>(h.DIRPageCount, 0, filePages);
  FPartial.PagesLeft = static_cast<std::int32_t>(pages);
  // Limits the header's element count to what its pages can hold: with 2 pages of 7 elements, a
  // count of 20 becomes 14.
  FPartial.Slots = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(h.DIRElementsCount, 0, pages * FDIRElementsPerPage));
  FPartial.Elements.reserve(static_cast<std::size_t>(FPartial.Slots));
  // The counts need a place for each slot now, because FileOpenItem can raise one before the
  // directory is whole.
  FOpenedFiles.SetSize(FPartial.Slots);
  FPartial.NextPage = h.DIRFirstPageNo;
  FPartial.Visited.assign(static_cast<std::size_t>(std::max<std::int64_t>(filePages, 0)), false);
}

std::int32_t TDIRManager::PagesToAsk() const {
  // Directory pages are taken an extent at a time: a chain runs through
  // neighbouring pages to the end of an extent at least, and through whole
  // extents further while the last read found it going on.
  const TSingleFileHeader& h = PFMHandle.Header();
  const std::int32_t extent = std::max(h.ExtentPageCount, 1);
  // With extents of 8 pages, 1 header page and NextPage 4, (4 - 1) % 8 is 3, so 5 pages (4 to 8)
  // remain up to the extent's end. Extents are counted from the first page after the header pages,
  // hence the subtraction.
  const std::int32_t toExtentEnd = extent - (FPartial.NextPage - h.HDRPageCount) % extent;
  return std::min({toExtentEnd + FPartial.ExtraPages, FPartial.PagesLeft, kMaxRunPages});
}

// Reads one run of neighbouring pages and appends their elements. A true result means that at
// least one element was added, which lets LookUpUnindexed use its index again without another size
// test.
bool TDIRManager::ReadMorePages() const {
  TPartialRead& r = FPartial;
  // A failure kept from an earlier run is thrown again on each further call, so the chain is not
  // resumed behind a page that failed.
  if (!r.Failure) throw EStatus(Within(r.Failure, "TDIRManager.Load - can not load page, pageNo = " + N(r.FailedPage)));
  if (r.PagesLeft <= 0 || static_cast<std::int32_t>(r.Elements.size()) >= r.Slots) return false;
  const std::int32_t first = r.NextPage;
  // Starts out as a failure: if the test below turns the page away, nothing is read and this
  // status is what gets reported.
  TPagesRead read{0, TStatus(errDamagedStructure, 0, "the directory's chain leaves the file or loops")};
  // A chain that comes back to a page it has passed would never end.
  if (first >= PFMHandle.Header().HDRPageCount && static_cast<std::size_t>(first) < r.Visited.size() &&
      !r.Visited[static_cast<std::size_t>(first)]) {
    const std::int32_t ask = PagesToAsk();
    const auto pageSize = static_cast<std::size_t>(PFMHandle.Header().PageSize);
    r.Buffer.resize(static_cast<std::size_t>(ask) * pageSize);
    read = PFMHandle.ReadChainRun(first, FDIRPageSize, r.Buffer);
    for (std::int32_t k = 0; k < read.Delivered; ++k) {
      const auto pageNo = static_cast<std::size_t>(first + k);
      // The first page was tested before the read, but the later ones of the run were not.
      // Stopping at k keeps the pages before it and reports the rest as damage.
      if (pageNo >= r.Visited.size() || r.Visited[pageNo]) {
        read = {k, TStatus(errDamagedStructure, 0, "the directory's chain leaves the file or loops")};
        break;
      }
      r.Visited[pageNo] = true;
      const std::uint8_t* const page = r.Buffer.data() + static_cast<std::size_t>(k) * pageSize;
      // A page begins with the number of the page that follows it. After the loop, NextPage is
      // therefore the link of the last page taken.
      std::memcpy(&r.NextPage, page, sizeof r.NextPage);
      DIRPageMap.Append(first + k);
      --r.PagesLeft;
      // The last page may have more places than there are elements left: with 15 slots, 14 read
      // and 7 per page, only 1 is taken. This also keeps the vector within its reserved room, so
      // references handed out by Element stay good while reading goes on.
      const std::size_t room = static_cast<std::size_t>(r.Slots) - r.Elements.size();
      const std::size_t take = std::min(room, static_cast<std::size_t>(FDIRElementsPerPage));
      const auto* elements = reinterpret_cast<const TDirectoryElement*>(page + kPageHeaderSize);
      r.Elements.insert(r.Elements.end(), elements, elements + take);
    }
    // The chain goes on in place only if the full run came back and its last link names the very
    // next page.
    const bool goesOn = read.Delivered == ask && r.NextPage == first + ask;
    // Look-ahead grows while the chain stays contiguous: with extents of 8 pages it goes 0, 8, 16,
    // 32, 64 and stays at 64. One break in the run sets it back to 0.
    r.ExtraPages = goesOn ? std::min(std::max(2 * r.ExtraPages, PFMHandle.Header().ExtentPageCount), kMaxRunPages) : 0;
  }
  if (!read.Status) {
    // The page the chain goes on to could not be read: that fails the call
    // that needs it, not one served by the pages before it.
    r.Failure = read.Status;
    // With pages delivered, the failing one is where the last link pointed; with none, it is the
    // page the run started at.
    r.FailedPage = read.Delivered > 0 ? r.NextPage : first;
    if (read.Delivered == 0)
      throw EStatus(Within(r.Failure, "TDIRManager.Load - can not load page, pageNo = " + N(r.FailedPage)));
  }
  return read.Delivered > 0;
}

// Reads the chain to its end and indexes it. A failed page does not stop the indexing: what came
// before it is kept and the header's counts are cut to match, and only then is the failure thrown.
void TDIRManager::Load() {
  TSingleFileHeader& h = PFMHandle.Header();
  if (platform::TraceEnabled())
    platform::Trace("TDIRManager.Load:  DIRPageCount=" + N(h.DIRPageCount) + " DIRElementsCount=" +
                    N(h.DIRElementsCount) + " FDIRElementsPerPage=" + N(FDIRElementsPerPage) +
                    " DIRElementSize=512 SizeOf(TDirectoryElement)=512 FDIRPageSize=" + N(FDIRPageSize) +
                    " EncMethod=" + N(h.EncMethod));
  StartPartialRead();
  FUnsavedPages.clear();
  TStatus failed;
  try {
    while (ReadMorePages()) {
    }
  } catch (const EStatus& e) {
    failed = e.Status();
    // The pages read so far stay: the count is cut to them.
    h.DIRPageCount = DIRPageMap.ItemCount();
    h.DIRElementsCount = std::min(h.DIRElementsCount, h.DIRPageCount * FDIRElementsPerPage);
  }
  // Has to be copied before FinishRead, which resets FPartial and the page number with it.
  const std::int32_t failedPage = FPartial.FailedPage;
  FinishRead();
  if (!failed) throw EStatus(Within(failed, "TDIRManager.Load - can not load page, pageNo = " + N(failedPage)));
}

// Hands the elements over to FDIR and ends on-demand reading. FWhole is set last, so it is true
// only once the index is filled.
void TDIRManager::FinishRead() const {
  TSingleFileHeader& h = PFMHandle.Header();
  TDirectoryElements elements = std::move(FPartial.Elements);
  FPartial = TPartialRead{};
  // More elements than slots is damage: only the slots read count.
  h.DIRElementsCount = std::min(h.DIRElementsCount, static_cast<std::int32_t>(elements.size()));
  if (platform::TraceEnabled())
    for (std::size_t i = 0; i < elements.size(); ++i) TraceElement(static_cast<std::int32_t>(i), elements[i]);
  FDIR.SetSize(0);
  FDIR.AppendLoaded(std::move(elements));
  FOpenedFiles.SetSize(FDIR.ItemCount());
  FWhole = true;
}

// A failed read throws out of the loop before FinishRead, so FWhole stays false and the elements
// read so far go on serving lookups.
const TDIRArray& TDIRManager::Whole() const {
  if (!FWhole) {
    while (ReadMorePages()) {
    }
    FinishRead();
  }
  return FDIR;
}

std::int32_t TDIRManager::Count() const {
  return FWhole ? FDIR.ItemCount() : FPartial.Slots;
}

// Reads runs until the element is in memory. The reference points into the manager's own storage,
// so callers that mean to change the element take a copy first.
const TDirectoryElement& TDIRManager::Element(std::int32_t itemNo) const {
  if (FWhole) return FDIR.Item(itemNo);
  while (static_cast<std::size_t>(itemNo) >= FPartial.Elements.size())
    if (!ReadMorePages()) return Whole().Item(itemNo);
  return FPartial.Elements[static_cast<std::size_t>(itemNo)];
}

// Walks the elements in slot order, reading more pages only when those in memory are used up. A
// live element of that name in another folder turns the answer from dirNotFound into
// dirNotInFolder.
std::int32_t TDIRManager::LookUpUnindexed(std::string_view name, std::int32_t folder) const {
  const TNameMatch matches(name);
  bool elsewhere = false;
  std::int64_t compared = 0;
  std::int32_t found = dirNotFound;
  for (std::size_t i = 0;; ++i) {
    if (i == FPartial.Elements.size() && !ReadMorePages()) break;
    ++compared;
    const TDirectoryElement& e = FPartial.Elements[i];
    if (e.IsDeleted != 0 || !matches(e)) continue;
    // The first in stored order, as the index's order has it at load.
    if (e.ParentID == folder) {
      found = static_cast<std::int32_t>(i);
      break;
    }
    elsewhere = true;
  }
  FPartial.Compared += compared;
  if (found >= 0) return found;
  return elsewhere ? dirNotInFolder : dirNotFound;
}

// ResolvePath takes the path apart and calls back for each name and each parent, so only the pages
// those calls touch are read.
std::int32_t TDIRManager::FindUnindexed(std::string_view path) const {
  return ResolvePath(
      path, CurrentDir, Count(),
      [this](std::string_view name, std::int32_t folder) { return LookUpUnindexed(name, folder); },
      [this](std::int32_t element) { return Element(element).ParentID; });
}

void TDIRManager::TraceLookup(const std::u16string& fileName) const {
  platform::Trace("TDIRManager.FindByName FileName=[" + platform::Utf16ToUtf8(fileName) + "]");
  // The listing needs the index, so with tracing on a lookup reads the whole directory and
  // FindByName then answers from FDIR.
  Whole();
  platform::Trace("---- SFS DIR ITEMS START ----");
  platform::Trace("ItemCount=" + N(FDIR.ItemCount()) + " IndexElementsCount=" + N(FDIR.IndexElementsCount()) +
                  " CurrentDir=" + N(CurrentDir));
  for (std::int32_t i = 0; i < FDIR.ItemCount(); ++i) {
    const TDirectoryElement& e = FDIR.Item(i);
    platform::Trace("ITEM i=" + N(i) + " ParentID=" + N(e.ParentID) + " IsFolder=" + N(e.IsFolder) +
                    " IsDeleted=" + N(e.IsDeleted) + " FileName=[" + std::string(ElementName(e)) + "]");
  }
  platform::Trace("---- SFS DIR ITEMS END ----");
}

// Takes the stored-order search while few comparisons have been made, and the index after that.
// The root counts as found with -1, so callers test against kRootDir when the root will do and
// against 0 when they need an element.
std::int32_t TDIRManager::FindByName(const std::u16string& fileName) const {
  const bool tracing = platform::TraceEnabled();
  if (tracing) TraceLookup(fileName);
  // Searches in stored order cost as much together as indexing it all once.
  if (!FWhole && FPartial.Compared >= Count()) Whole();
  const std::int32_t result =
      FWhole ? FDIR.FindFileByName(fileName, CurrentDir) : FindUnindexed(platform::EncodeAnsi(fileName));
  if (tracing) platform::Trace("TDIRManager.FindByName Result=" + N(result));
  return result;
}

void TDIRManager::ReadItem(std::int32_t itemNo, TDirectoryElement& item) const {
  // Numbers outside the directory go to the index's ReadItem, which decides what they yield.
  item = itemNo >= 0 && itemNo < Count() ? Element(itemNo) : Whole().ReadItem(itemNo);
}

// Rebuilds the page from FDIR, so FDIR must hold the change before this is called. The caller
// supplies the header, because the link to the next page lives there and would otherwise be lost.
void TDIRManager::SavePage(std::int32_t pageIndex, TFFPage& page, const char* method) {
  if (FDeferDepth > 0) {
    // Noting a page again replaces its header, so a page changed many times is still written once.
    FDeferredPages[pageIndex] = page.PageHeader;
    return;
  }
  // The zero fill covers the places behind the last element on a partly filled page.
  page.pData.assign(static_cast<std::size_t>(FDIRPageSize), 0);
  // With 7 elements per page, page index 2 holds elements 14 to 20.
  const std::int32_t first = pageIndex * FDIRElementsPerPage;
  for (std::int32_t s = 0; s < FDIRElementsPerPage && first + s < FDIR.ItemCount(); ++s)
    std::memcpy(page.pData.data() + static_cast<std::size_t>(s) * kDirectoryElementSize, &FDIR.Item(first + s),
                kDirectoryElementSize);
  const std::int32_t pageNo = DIRPageMap[pageIndex];
  // Marked before the write and unmarked only after it succeeds: a write that throws leaves the
  // mark, and WriteItem then writes the page again even if the element's bytes are equal.
  FUnsavedPages.insert(pageIndex);
  if (TStatus written = PFMHandle.WritePage(page, pageNo, FDIRPageSize, u""); !written)
    throw EStatus(Within(written, std::string("TDIRManager.") + method + " - can not save page, pageNo = " + N(pageNo)));
  FUnsavedPages.erase(pageIndex);
}

// Updates memory first, then stores the page the element lies on.
void TDIRManager::WriteItem(std::int32_t itemNo, const TDirectoryElement& item) {
  Whole();
  // Must be compared before UpdateItem, after which the two would be equal in any case.
  const bool unchanged = itemNo >= 0 && itemNo < FDIR.ItemCount() &&
                         std::memcmp(&FDIR.Item(itemNo), &item, sizeof item) == 0;
  FDIR.UpdateItem(item, itemNo);
  // The slot may go to a new element, which must not inherit open handles.
  if (item.IsDeleted != 0) FOpenedFiles[itemNo] = 0;
  const std::int32_t pageIndex = itemNo / FDIRElementsPerPage;
  // The stored page holds these bytes already (an open within the two
  // seconds of a time stamp, for one).
  if (unchanged && !FUnsavedPages.contains(pageIndex)) return;
  TFFPage page;
  if (TStatus read = LoadPageHeader(pageIndex, page); !read)
    throw EStatus(Within(read, "TDIRManager.WriteItem - can not load  page, pageNo = " +
                                   N(pageIndex < DIRPageMap.ItemCount() ? DIRPageMap[pageIndex] : -1)));
  SavePage(pageIndex, page, "WriteItem");
}

// A deferred header wins over the stored one because AddItem may have changed its link in memory
// only.
TStatus TDIRManager::LoadPageHeader(std::int32_t pageIndex, TFFPage& page) {
  if (const auto deferred = FDeferredPages.find(pageIndex); deferred != FDeferredPages.end()) {
    page.PageHeader = deferred->second;
    return {};
  }
  if (pageIndex >= DIRPageMap.ItemCount())
    return TStatus(errDamagedStructure, 0, "directory page " + N(pageIndex) + " is past the directory's pages");
  return PFMHandle.ReadPage(page, DIRPageMap[pageIndex], 0, u"", false);
}

void TDIRManager::WriteDeferredPages() {
  // Only the outermost call goes on, and a call with no deferral open does nothing. The depth is 0
  // by the time SavePage runs, so that the pages are written and not deferred again.
  if (FDeferDepth == 0 || --FDeferDepth > 0) return;
  const std::map<std::int32_t, TPageHeader> pages = std::move(FDeferredPages);
  FDeferredPages.clear();
  for (const auto& [pageIndex, header] : pages) {
    // Until it is written, a page's bytes in memory are not stored.
    FUnsavedPages.insert(pageIndex);
  }
  for (const auto& [pageIndex, header] : pages) {
    TFFPage page;
    page.PageHeader = header;
    SavePage(pageIndex, page, "WriteDeferredPages");
  }
}

void TDIRManager::AbandonDeferredPages() {
  if (FDeferDepth == 0 || --FDeferDepth > 0) return;
  // FDIR may still hold the changes that were never written, so these pages must not pass for
  // stored when WriteItem looks for unchanged bytes.
  for (const auto& [pageIndex, header] : FDeferredPages) FUnsavedPages.insert(pageIndex);
  FDeferredPages.clear();
}

TStatus TDIRManager::AddItem(const TDirectoryElement& item) {
  Whole();
  // Taking over a deleted slot leaves the counts and the chain as they are, so only that element's
  // page is written.
  if (const std::int32_t slot = FDIR.FirstDeletedSlot(); slot >= 0) {
    WriteItem(slot, item);
    return {};
  }
  TSingleFileHeader& h = PFMHandle.Header();
  TFFPage page;
  page.PageHeader = {-1, 0, ptDirectory, h.EncMethod, 0, 0, {}};
  // The pages are full, for example 2 pages of 7 with 14 elements, so the next element needs a
  // page of its own.
  if (static_cast<std::int64_t>(h.DIRPageCount) * FDIRElementsPerPage == h.DIRElementsCount) {
    TIntegerArray pages;
    const std::int32_t near = DIRPageMap.ItemCount() > 0 ? DIRPageMap.Last() : h.HDRPageCount;
    // Returning here leaves the chain, the page map and the counts untouched.
    if (TStatus got = FSMHandle.GetPages(1, near, h.DIRPageCount > UNIFORM_MIN_PAGE_COUNT, pages); !got) return got;
    if (pages.ItemCount() != 1) return TStatus(errNoFreePages, 0, "TDIRManager.AddItem - no page for the directory");
    const std::int32_t newPage = pages[0];
    if (DIRPageMap.ItemCount() > 0) {
      const std::int32_t last = DIRPageMap.Last();
      // While the last page waits to be written, the new link goes into its noted header; written
      // to the file alone, it would be overwritten when the deferral ends.
      if (const auto deferred = FDeferredPages.find(DIRPageMap.ItemCount() - 1); deferred != FDeferredPages.end()) {
        deferred->second.NextPageNo = newPage;
      } else {
        TFFPage lastPage;
        if (TStatus read = PFMHandle.ReadPage(lastPage, last, 0, u"", false); !read)
          throw EStatus(Within(read, "TDIRManager.AddItem - can not load last page, pageNo = " + N(last)));
        lastPage.PageHeader.NextPageNo = newPage;
        if (TStatus written = PFMHandle.WritePage(lastPage, last, 0, u""); !written)
          throw EStatus(Within(written, "TDIRManager.AddItem - can not save last page, pageNo = " + N(last)));
      }
      page.PageHeader.NextPageNo = newPage;
    } else {
      h.DIRFirstPageNo = newPage;
    }
    // The page map and DIRPageCount grow together, because a page index is a position in this map.
    DIRPageMap.Append(newPage);
    ++h.DIRPageCount;
  }
  ++h.DIRElementsCount;
  FDIR.AppendItem(item);
  FOpenedFiles.Append(0);
  const std::int32_t itemNo = FDIR.ItemCount() - 1;
  const std::int32_t pageIndex = itemNo / FDIRElementsPerPage;
  // The first element of a page, such as number 14 with 7 per page, uses the header built above.
  // Number 15 shares its page with 14, so that page's present header is fetched to keep its link.
  if (TStatus read = itemNo % FDIRElementsPerPage != 0 ? LoadPageHeader(pageIndex, page) : TStatus(); !read)
    throw EStatus(Within(read, "TDIRManager.AddItem - can not load  page, pageNo = " + N(DIRPageMap[pageIndex])));
  SavePage(pageIndex, page, "AddItem");
  // Comes after SavePage: outside a deferral, a page write that fails throws before this call can
  // store the raised counts.
  PFMHandle.SaveSFHeader();
  return {};
}

// Without a folder part in the path, the element goes into the current folder. The element is
// filled in even when the result is false, so only the result tells whether ParentID can be used.
bool TDIRManager::NewElement(const std::u16string& path, TDirectoryElement& element) const {
  Whole();
  InitDirectoryElement(element);
  std::u16string folder;
  std::u16string name;
  std::int32_t parent = CurrentDir;
  if (ExtractPathAndPattern(path, folder, name))
    parent = FDIR.FindFileByName(folder, CurrentDir);
  else
    name = path;
  SetFileName(name, element);
  element.ParentID = parent;
  element.FirstMapPageNo = -1;
  element.CreationTime = CurrentFileTime();
  element.LastModifiedTime = element.CreationTime;
  element.LastAccessTime = element.CreationTime;
  // The root is a valid parent although it has no element; the not-found codes lie below it.
  return parent >= kRootDir;
}

TStatus TDIRManager::FileCreate(const std::u16string& fileName, const std::u16string& password,
                                const std::u16string& question, const std::u16string& answer, std::int32_t& itemNo) {
  itemNo = -1;
  if (fileName.empty() || IsRootText(fileName)) return dirNotFound;
  TDirectoryElement e;
  if (!NewElement(fileName, e)) return dirNotFound;
  if (!password.empty()) {
    // A value other than 0 marks an element with a password header of its own; the password calls
    // further down test for it.
    e.EncMethod = 1;
    CreatePasswordHeader(e.PasswordHeader, password, question, answer);
  }
  // Worked out before AddItem, which uses up the deleted slot. With none deleted and 5 elements,
  // the new one gets number 5.
  const std::int32_t deleted = FDIR.FirstDeletedSlot();
  const std::int32_t slot = deleted >= 0 ? deleted : FDIR.ItemCount();
  const TStatus added = AddItem(e);
  if (added) itemNo = slot;
  return added;
}

std::int32_t TDIRManager::FileOpen(const std::u16string& fileName, const std::u16string& password, std::string& key,
                                  bool stampAccess) {
  return FileOpenItem(FindByName(fileName), password, key, stampAccess);
}

std::int32_t TDIRManager::FileOpenItem(std::int32_t no, const std::u16string& password, std::string& key,
                                      bool stampAccess) {
  // Turns missing names, the root and folders alike into -1, and leaves key as it was.
  if (no < 0 || no >= Count() || Element(no).IsFolder != 0) return -1;
  key.clear();
  TDirectoryElement e = Element(no);
  if (e.EncMethod != 0) CheckPassword(e.PasswordHeader, platform::EncodeAnsi(password), key);
  // The stamp goes through WriteItem, which needs the whole directory. An open without it reads
  // only as far as the element.
  if (stampAccess && !PFMHandle.ReadOnly()) {
    e.LastAccessTime = CurrentFileTime();
    WriteItem(no, e);
  }
  // Counted only once it stands: a stamp refused (another process reading)
  // leaves the file free to go.
  ++FOpenedFiles[no];
  return no;
}

void TDIRManager::FileClose(std::int32_t itemNo) {
  // A close too many or a number out of range is ignored, so the count does not fall below 0.
  if (itemNo >= 0 && itemNo < FOpenedFiles.ItemCount() && FOpenedFiles[itemNo] > 0) --FOpenedFiles[itemNo];
}

void TDIRManager::TakeSessionOf(const TDIRManager& former) {
  Whole();
  // Slots are matched by number, so only the range both managers have is copied: with 10 and 12
  // elements, the first 10.
  const std::int32_t both = std::min(FOpenedFiles.ItemCount(), former.FOpenedFiles.ItemCount());
  for (std::int32_t i = 0; i < both; ++i) FOpenedFiles[i] = former.FOpenedFiles[i];
  const std::int32_t folder = former.CurrentDir;
  const bool stays = folder >= 0 && folder < FDIR.ItemCount() && FDIR.Item(folder).IsFolder != 0 &&
                     FDIR.Item(folder).IsDeleted == 0;
  // The root has no element to check and is accepted by itself. If the former folder is gone, this
  // manager keeps its own current folder.
  if (folder == kRootDir || stays) {
    CurrentDir = folder;
    CurrentPath = FDIR.GetFullFilePath(folder);
  }
}

std::int32_t TDIRManager::GetOpenFiles(std::int32_t itemNo) const {
  return itemNo >= 0 && itemNo < FOpenedFiles.ItemCount() ? FOpenedFiles[itemNo] : -1;
}

TStatus TDIRManager::RenameFile(const std::u16string& oldName, const std::u16string& newName) {
  Whole();
  // A name that is already found is refused, unless old and new text compare as equal, as when
  // only the case of letters changes.
  if (FindByName(newName) >= kRootDir &&
      Q_AnsiCompareText(platform::EncodeAnsi(oldName), platform::EncodeAnsi(newName)) != 0)
    return errNameRefused;
  const std::int32_t no = FindByName(oldName);
  if (no < 0) return dirNotFound;
  if (FOpenedFiles[no] >= 1) return errNameRefused;
  std::u16string folder;
  std::u16string name = newName;
  std::int32_t parent = CurrentDir;
  if (ExtractPathAndPattern(newName, folder, name)) {
    parent = FDIR.FindFileByName(folder, CurrentDir);
    if (parent < kRootDir) {
      if (const TStatus made = ForceDirectories(folder); !made) return made;
      // Looked up again because the folder has only now been made. The number in no still holds,
      // since AddItem fills deleted slots or appends and does not move elements.
      parent = FDIR.FindFileByName(folder, CurrentDir);
      if (parent < kRootDir) return dirNotFound;
    }
  }
  // A folder moved into itself or below itself would leave the tree.
  for (std::int32_t up = parent, steps = 0; up >= 0 && steps <= FDIR.ItemCount(); up = FDIR.Item(up).ParentID, ++steps)
    if (up == no) return errNameRefused;
  TDirectoryElement e = FDIR.Item(no);
  e.ParentID = parent;
  e.IsDeleted = 0;
  SetFileName(name, e);
  e.LastModifiedTime = CurrentFileTime();
  e.LastAccessTime = e.LastModifiedTime;
  WriteItem(no, e);
  return {};
}

TStatus TDIRManager::CreateDir(const std::u16string& dir) {
  if (dir.empty() || IsRootText(dir)) return dirNotFound;
  if (DirectoryExists(dir)) return errNameRefused;
  TDirectoryElement e;
  if (!NewElement(dir, e)) return dirNotFound;
  e.Attributes = faDirectory;
  e.IsFolder = 1;
  return AddItem(e);
}

// Works from the outside in: for a\b\c with nothing there yet, the calls nest down to a, then a,
// a\b and a\b\c are made in turn.
TStatus TDIRManager::ForceDirectories(const std::u16string& dir) {
  if (dir.empty()) return dirNotFound;
  std::u16string folder;
  std::u16string name;
  std::u16string full = dir;
  if (ExtractPathAndPattern(dir, folder, name) && !folder.empty()) {
    if (!DirectoryExists(folder))
      if (const TStatus made = ForceDirectories(folder); !made) return made;
    // Joins the parts with one separator, whether or not the folder part kept its own.
    full = EndsWithSeparator(folder) ? folder + name : folder + u"\\" + name;
  }
  return DirectoryExists(full) ? TStatus() : CreateDir(full);
}

bool TDIRManager::DirectoryExists(const std::u16string& name) {
  if (IsRootText(name) || name == u".") return true;
  TSearchRec f;
  // The attribute is tested as well, so a hit that is not a folder does not count.
  const bool found = FindFirst(name, faDirectory, f) == 0 && (f.Attr & faDirectory) != 0;
  FindClose(f);
  return found;
}

// Refuses the root, plain files and folders in which the search finds something. The element is
// only marked deleted and keeps its slot, which AddItem may fill later.
bool TDIRManager::RemoveDir(const std::u16string& dir) {
  Whole();
  const std::int32_t no = FindByName(dir);
  if (no < 0) return false;
  TSearchRec f;
  const bool hasChild = FindFirst(EndsWithSeparator(dir) ? dir + u"*.*" : dir + u"\\*.*", 511, f) == 0;
  FindClose(f);
  TDirectoryElement e = FDIR.Item(no);
  if (hasChild || e.IsFolder == 0) return false;
  e.IsDeleted = 1;
  e.LastModifiedTime = CurrentFileTime();
  e.LastAccessTime = e.LastModifiedTime;
  WriteItem(no, e);
  return true;
}

bool TDIRManager::SetCurrentDir(const std::u16string& dir) {
  Whole();
  if (dir.empty()) return false;
  const std::int32_t no = FindByName(dir);
  // Lets the root through, as its number equals kRootDir.
  if (no < kRootDir) return false;
  CurrentDir = no;
  CurrentPath = FDIR.GetFullFilePath(no);
  return true;
}

std::int32_t TDIRManager::FindFirst(const std::u16string& path, std::uint32_t attr, TSearchRec& f) {
  Whole();
  // A leading separator makes the search start at the root, whatever the current folder is.
  const bool fromRoot = !path.empty() && (path[0] == u'\\' || path[0] == u'/');
  return FDIR.FindFirst(path, attr, f, fromRoot ? kRootDir : CurrentDir);
}

// Gives nullptr for the root as well as for missing names, since the root has no element. The
// pointer leads into the manager's own elements, so callers use it at once and do not keep it.
const TDirectoryElement* TDIRManager::Find(const std::u16string& fileName) const {
  const std::int32_t no = FindByName(fileName);
  return no >= 0 ? &Element(no) : nullptr;
}

bool TDIRManager::IsPasswordValid(const std::u16string& fileName, const std::u16string& password) const {
  return IsItemPasswordValid(FindByName(fileName), password);
}

bool TDIRManager::IsItemPasswordValid(std::int32_t itemNo, const std::u16string& password) const {
  if (itemNo < 0 || itemNo >= Count()) return false;
  const TDirectoryElement* e = &Element(itemNo);
  std::string key;
  // An element without a password accepts whatever is given; key only receives CheckPassword's
  // output and is dropped.
  return e->EncMethod == 0 || CheckPassword(e->PasswordHeader, platform::EncodeAnsi(password), key);
}

bool TDIRManager::RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                                 std::u16string& password) const {
  const TDirectoryElement* e = Find(fileName);
  if (e == nullptr) return false;
  // Without a password the result is true and the password argument is left as the caller passed
  // it.
  return e->EncMethod == 0 || CheckAnswer(e->PasswordHeader, answer, password);
}

std::u16string TDIRManager::GetControlQuestion(const std::u16string& fileName) const {
  const TDirectoryElement* e = Find(fileName);
  // An empty result stands for a missing element as well as for one without a password.
  return e != nullptr && e->EncMethod != 0 ? DecryptQuestion(e->PasswordHeader) : std::u16string();
}

bool TDIRManager::GetPasswordHeader(const std::u16string& fileName, TPasswordHeader& header) const {
  const TDirectoryElement* e = Find(fileName);
  if (e == nullptr) return false;
  header = e->PasswordHeader;
  return true;
}

bool TDIRManager::SetPasswordHeader(const std::u16string& fileName, const TPasswordHeader& header) {
  Whole();
  const std::int32_t no = FindByName(fileName);
  if (no < 0) return false;
  // Edits a copy, so that WriteItem can still see the difference from the element in FDIR and
  // store the page.
  TDirectoryElement e = FDIR.Item(no);
  e.PasswordHeader = header;
  WriteItem(no, e);
  return true;
}

bool TDIRManager::IsFileEncrypted(const std::u16string& fileName) const {
  const TDirectoryElement* e = Find(fileName);
  return e != nullptr && e->EncMethod != 0;
}

}  // namespace sfs
