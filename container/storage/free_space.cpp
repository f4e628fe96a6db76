/*
 * Hands out and takes back the container's pages, tracked in three bitmaps. A set bit in PFSBits
 * is a free page, in GAMBits a wholly free extent, in SGAMBits a mixed extent open for single
 * pages. The constructor loads them from map pages spread through the container; GetPages clears
 * page bits, growing the container when they run out, and FreePages sets them again and cuts off a
 * released tail. SaveGAM and SavePFS write the changed map pages, or just note them while
 * FDeferDepth is above 0. GetPages logs the map bytes it changes, so a failed request can be
 * undone.
 */
#include "container/storage/free_space.h"

#include <set>
#include <utility>

namespace sfs {

namespace {

constexpr std::int32_t kFirstPFSPage = 1;
constexpr std::int32_t kFirstGAMPage = 2;

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bitmap, std::int32_t page, std::int32_t size) {
  const auto from = bitmap.begin() + static_cast<std::ptrdiff_t>(page) * size;
  return {from, from + size};
}

}  // namespace

// Bit n is bit n % 8 of byte n / 8, lowest first: n = 13 is mask 0x20 in byte 1. A number outside
// the bitmap reads as 0, so a page or extent the maps do not cover counts as not free.
bool GetBit(const std::vector<std::uint8_t>& bitmap, std::int64_t n) {
  if (n < 0 || n / 8 >= static_cast<std::int64_t>(bitmap.size())) return false;
  return (bitmap[static_cast<std::size_t>(n / 8)] & (1u << (n % 8))) != 0;
}

void SetBit(std::vector<std::uint8_t>& bitmap, std::int64_t n, bool value) {
  if (n < 0 || n / 8 >= static_cast<std::int64_t>(bitmap.size())) return;
  auto& byte = bitmap[static_cast<std::size_t>(n / 8)];
  const auto bit = static_cast<std::uint8_t>(1u << (n % 8));
  byte = value ? static_cast<std::uint8_t>(byte | bit) : static_cast<std::uint8_t>(byte & ~bit);
}

// Map page k lies stride pages behind map page k - 1. The sum is made in 64 bits, and the last of
// the span pages must still fit a page number; LoadGAM asks for 2 because the SGAM page follows
// its GAM page.
std::optional<std::int32_t> MapPageNo(std::int32_t firstPageNo, std::int64_t k, std::int64_t stride,
                                      std::int32_t span) {
  const std::int64_t pageNo = firstPageNo + k * stride;
  if (pageNo < 0 || pageNo + span - 1 > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(pageNo);
}

TFreeSpaceManager::TFreeSpaceManager(TPageFileManager& pageFileManager) : PFMHandle(pageFileManager) {
  const TSingleFileHeader& h = PFMHandle.Header();
  FPageSize = PFMHandle.GetPageDataSize();
  FExtentPageCount = h.ExtentPageCount;
  FPageCount = h.TOTALPageCount - h.HDRPageCount;
  FExtentCount = FPageCount / FExtentPageCount;
  const std::int64_t bits = 8LL * FPageSize;
  // The bits are rounded down to whole extents. With 1001 data bytes and 16 pages per extent, 8008
  // bits become 8000, which is 1000 bytes and 500 extents per map page.
  FPFSPageSize = static_cast<std::int32_t>((bits - bits % FExtentPageCount) / 8);
  FPFSExtentsPerPage = 8 * FPFSPageSize / FExtentPageCount;
  if (FPFSExtentsPerPage <= 0)
    throw EStatus(TStatus(errArgumentOutOfRange, 0,
                          "TFreeSpaceManager.Create - extent page count is too large for the page size."));
  // Rounded once more, to whole groups of FPFSExtentsPerPage: in the same example 8008 becomes
  // 8000, so one GAM page spans the extents of 16 PFS pages. AddExtents adds a PFS page whenever
  // it adds a GAM page.
  FGAMPageSize = static_cast<std::int32_t>((bits - bits % FPFSExtentsPerPage) / 8);
  FGAMExtentsPerPage = 8 * FGAMPageSize;
  if (static_cast<std::int64_t>(h.PFSPageCount) * FPFSExtentsPerPage < FExtentCount)
    throw EStatus(
        TStatus(errDamagedStructure, 0, "TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!"));
  if (static_cast<std::int64_t>(h.GAMPageCount) * FGAMExtentsPerPage < FExtentCount)
    throw EStatus(
        TStatus(errDamagedStructure, 0, "TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!"));
  LoadPFS();
  LoadGAM();
  for (std::int32_t x = 0; x < FExtentCount; ++x) {
    if (GetBit(GAMBits, x)) ++FFreeExtentCount;
    if (GetBit(SGAMBits, x)) ++FMixedExtentCount;
  }
}

void TFreeSpaceManager::LoadPFS() {
  PFSBits.clear();
  PFSPages.SetSize(0);
  TFFPage page;
  PFMHandle.AllocPageBuffer(page);
  // The stride is the number of pages one map page describes: at 500 extents of 16 pages, the map
  // pages are 1, 8001, 16001 and so on.
  const std::int64_t stride = static_cast<std::int64_t>(FPFSExtentsPerPage) * FExtentPageCount;
  for (std::int32_t k = 0; k < PFMHandle.Header().PFSPageCount; ++k) {
    const std::optional<std::int32_t> pageNo = MapPageNo(kFirstPFSPage, k, stride, 1);
    const std::string what =
        "TFreeSpaceManager.LoadPFS - can not load page, pageNo = " + std::to_string(kFirstPFSPage + k * stride);
    if (!pageNo) throw EStatus(TStatus(errDamagedStructure, 0, what));
    if (TStatus read = PFMHandle.ReadPage(page, *pageNo, FPFSPageSize, u"", false); !read)
      throw EStatus(Within(read, what));
    PFSPages.Append(*pageNo);
    PFSBits.insert(PFSBits.end(), page.pData.begin(), page.pData.begin() + FPFSPageSize);
  }
}

void TFreeSpaceManager::LoadGAM() {
  FUniformCursor = FMixedCursor = 0;
  GAMBits.clear();
  SGAMBits.clear();
  GAMPages.SetSize(0);
  TFFPage page;
  PFMHandle.AllocPageBuffer(page);
  const std::int64_t stride = static_cast<std::int64_t>(FGAMExtentsPerPage) * FExtentPageCount;
  for (std::int32_t k = 0; k < PFMHandle.Header().GAMPageCount; ++k) {
    const std::optional<std::int32_t> pageNo = MapPageNo(kFirstGAMPage, k, stride, 2);
    const std::string what =
        "TFreeSpaceManager.LoadGAM - can not load page, pageNo = " + std::to_string(kFirstGAMPage + k * stride);
    if (!pageNo) throw EStatus(TStatus(errDamagedStructure, 0, what));
    if (TStatus read = PFMHandle.ReadPage(page, *pageNo, FGAMPageSize, u"", false); !read)
      throw EStatus(Within(read, what));
    GAMBits.insert(GAMBits.end(), page.pData.begin(), page.pData.begin() + FGAMPageSize);
    if (TStatus read = PFMHandle.ReadPage(page, *pageNo + 1, FGAMPageSize, u"", false); !read)
      throw EStatus(Within(read, "TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = " + std::to_string(*pageNo)));
    SGAMBits.insert(SGAMBits.end(), page.pData.begin(), page.pData.begin() + FGAMPageSize);
    GAMPages.Append(*pageNo);
  }
}

// While a deferral is open only the index is noted, so a map page changed many times is written
// once, with the bits it has by then. Otherwise the flagged pages are written now, and a failed
// write throws, which makes GetPages restore its bitmaps.
void TFreeSpaceManager::SavePFS(const TIntegerArray& dirty) {
  if (dirty.ItemCount() != PFSPages.ItemCount())
    throw EStatus(
        TStatus(errDamagedStructure, 0, "TFreeSpaceManager.SavePFS - pages.ItemCount <> PFSPageMap.ItemCount!"));
  if (FDeferDepth > 0) {
    for (std::int32_t k = 0; k < dirty.ItemCount(); ++k)
      if (dirty[k] == 1) FDeferredPFS.insert(k);
    return;
  }
  TFFPage page;
  page.PageHeader = {-1, 0, ptPFS, 0, 0, 0, {}};
  for (std::int32_t k = 0; k < dirty.ItemCount(); ++k) {
    if (dirty[k] != 1) continue;
    page.pData = Slice(PFSBits, k, FPFSPageSize);
    if (TStatus written = PFMHandle.WritePage(page, PFSPages[k], FPFSPageSize, u""); !written)
      throw EStatus(Within(written, "TFreeSpaceManager.SavePFS - can not save page, pageNo = " + std::to_string(PFSPages[k])));
  }
}

void TFreeSpaceManager::SaveGAM(const TIntegerArray& dirty) {
  if (dirty.ItemCount() != GAMPages.ItemCount())
    throw EStatus(
        TStatus(errDamagedStructure, 0, "TFreeSpaceManager.SaveGAM - pages.ItemCount <> GAMPageMap.ItemCount!"));
  if (FDeferDepth > 0) {
    for (std::int32_t k = 0; k < dirty.ItemCount(); ++k)
      if (dirty[k] == 1) FDeferredGAM.insert(k);
    return;
  }
  TFFPage page;
  for (std::int32_t k = 0; k < dirty.ItemCount(); ++k) {
    if (dirty[k] != 1) continue;
    page.PageHeader = {-1, 0, ptGAM, 0, 0, 0, {}};
    page.pData = Slice(GAMBits, k, FGAMPageSize);
    if (TStatus written = PFMHandle.WritePage(page, GAMPages[k], FGAMPageSize, u""); !written)
      throw EStatus(Within(written, "TFreeSpaceManager.SaveGAM - can not save page, pageNo = " + std::to_string(GAMPages[k])));
    page.PageHeader = {-1, 0, ptSGAM, 0, 0, 0, {}};
    page.pData = Slice(SGAMBits, k, FGAMPageSize);
    if (TStatus written = PFMHandle.WritePage(page, GAMPages[k] + 1, FGAMPageSize, u""); !written)
      throw EStatus(
          Within(written, "TFreeSpaceManager.SaveGAM - can not save SGAM page, pageNo = " + std::to_string(GAMPages[k])));
  }
}

// Closes one level of deferral and writes at the outermost. The counter is 0 before the saves
// below, otherwise they would only note the pages again; the sets are emptied first, so the next
// deferral starts fresh.
void TFreeSpaceManager::WriteDeferredPages() {
  if (FDeferDepth == 0 || --FDeferDepth > 0) return;
  // An index past the maps' pages (a request undone) is passed over.
  TIntegerArray dirtyPFS(PFSPages.ItemCount());
  TIntegerArray dirtyGAM(GAMPages.ItemCount());
  for (const std::int32_t k : std::exchange(FDeferredPFS, {})) MarkDirty(dirtyPFS, k);
  for (const std::int32_t k : std::exchange(FDeferredGAM, {})) MarkDirty(dirtyGAM, k);
  SaveGAM(dirtyGAM);
  SavePFS(dirtyPFS);
}

// Only the list of pages to write is dropped; the bitmaps in memory keep their changes. An inner
// level drops nothing, so the outer level decides.
void TFreeSpaceManager::AbandonDeferredPages() {
  if (FDeferDepth == 0 || --FDeferDepth > 0) return;
  FDeferredPFS.clear();
  FDeferredGAM.clear();
}

// The result is in data bytes and counts wholly free extents alone: 3 of them with 8 pages of 1000
// bytes give 24000. Free pages in mixed extents are left out.
std::int64_t TFreeSpaceManager::GetFreePageCount() const {
  return static_cast<std::int64_t>(FFreeExtentCount) * FExtentPageCount * FPageSize;
}

void TFreeSpaceManager::MarkDirty(TIntegerArray& dirty, std::int32_t index) const {
  if (index >= 0 && index < dirty.ItemCount()) dirty[index] = 1;
}

void TFreeSpaceManager::TakeFromExtent(std::int32_t x, std::int32_t pageCount, bool bUniform, TIntegerArray& pages,
                                       TIntegerArray& dirtyPFS, TIntegerArray& dirtyGAM) {
  const std::int64_t first = static_cast<std::int64_t>(x) * FExtentPageCount;
  const std::int64_t last = first + FExtentPageCount - 1;
  for (std::int64_t r = first; r <= last && pages.ItemCount() < pageCount; ++r) {
    if (!GetBit(PFSBits, r)) continue;
    MarkDirty(dirtyPFS, GetPFSPageNo(x));
    SetMapBit(PFSBits, r, false);
    pages.Append(static_cast<std::int32_t>(r + HDR()));
    // Taking the first page ends the extent's time as wholly free. A uniform request clears both
    // bits, which hides the remaining pages from later scans; a mixed one sets the SGAM bit, which
    // leaves them open to other requests.
    if (r == first) {
      if (FFreeExtentCount > 0 && GetBit(GAMBits, x) && !GetBit(SGAMBits, x)) --FFreeExtentCount;
      SetMapBit(GAMBits, x, false);
      if (bUniform) {
        SetMapBit(SGAMBits, x, false);
      } else {
        SetMapBit(SGAMBits, x, true);
        Reconsider(x);
        ++FMixedExtentCount;
      }
      MarkDirty(dirtyGAM, GetGAMPageNo(x));
    }
    if (r == last) {
      if (GetBit(SGAMBits, x)) --FMixedExtentCount;
      SetMapBit(GAMBits, x, false);
      SetMapBit(SGAMBits, x, false);
      MarkDirty(dirtyGAM, GetGAMPageNo(x));
    }
  }
}

std::int32_t TFreeSpaceManager::AddExtents(std::int32_t missing, bool bUniform, TIntegerArray& dirtyPFS,
                                           TIntegerArray& dirtyGAM) {
  TSingleFileHeader& h = PFMHandle.Header();
  const std::int32_t E = FExtentPageCount;
  const std::int32_t c = FExtentCount;
  std::int64_t gained = 0;
  std::int32_t k = 0;
  while (gained < missing) {
    const std::int32_t x = c + k;
    // Extent x is the first one the map pages do not cover when its number equals their capacity:
    // 2 pages of 500 extents make that extent 1000. The new map page then goes into extent x
    // itself.
    const bool newPFS = static_cast<std::int64_t>(x) == static_cast<std::int64_t>(FPFSExtentsPerPage) * h.PFSPageCount;
    const bool newGAM = static_cast<std::int64_t>(x) == static_cast<std::int64_t>(FGAMExtentsPerPage) * h.GAMPageCount;
    if (!newPFS && !newGAM) {
      gained += E;
      ++FFreeExtentCount;
      ++k;
      continue;
    }
    const std::int64_t r = static_cast<std::int64_t>(x) * E;
    ++h.PFSPageCount;
    PFSBits.resize(PFSBits.size() + static_cast<std::size_t>(FPFSPageSize), 0xFF);
    PFSPages.Append(PFSPages.ItemCount() == 0 ? kFirstPFSPage : PFSPages.Last() + FPFSExtentsPerPage * E);
    dirtyPFS.Append(1);
    SetMapBit(PFSBits, r, false);
    std::int32_t systemPages = 1;
    if (newGAM) {
      ++h.GAMPageCount;
      GAMBits.resize(GAMBits.size() + static_cast<std::size_t>(FGAMPageSize), 0xFF);
      SGAMBits.resize(SGAMBits.size() + static_cast<std::size_t>(FGAMPageSize), 0);
      GAMPages.Append(GAMPages.ItemCount() == 0 ? kFirstGAMPage : GAMPages.Last() + FGAMExtentsPerPage * E);
      dirtyGAM.Append(1);
      SetMapBit(PFSBits, r + 1, false);
      SetMapBit(PFSBits, r + 2, false);
      systemPages += 2;
    }
    // The map pages take 1 or 3 pages from extent x on. Three pages at 8 per extent occupy 1
    // extent and leave 5 pages for mixed use; at 2 per extent they occupy 2 extents and leave 1.
    const std::int32_t rest = systemPages % E;
    const std::int32_t occupied = systemPages / E + (rest > 0 ? 1 : 0);
    for (std::int32_t i = 0; i < occupied; ++i) {
      SetMapBit(GAMBits, x + i, false);
      SetMapBit(SGAMBits, x + i, false);
    }
    if (rest > 0) {
      SetMapBit(SGAMBits, x + occupied - 1, true);
      Reconsider(x + occupied - 1);
      ++FMixedExtentCount;
      if (!bUniform) gained += E - rest;
    }
    k += occupied;
  }
  FExtentCount = c + k;
  return k;
}

TFreeSpaceManager::Snapshot TFreeSpaceManager::Save() {
  const TSingleFileHeader& h = PFMHandle.Header();
  FUndo.clear();
  FRecording = true;
  return {PFSBits.size(),   GAMBits.size(),   SGAMBits.size(),  PFSPages,       GAMPages,
          FFreeExtentCount, FMixedExtentCount, FExtentCount,    h.PFSPageCount, h.GAMPageCount,
          FUniformCursor,   FMixedCursor};
}

void TFreeSpaceManager::Restore(Snapshot&& s) {
  // Undone newest first, since a byte logged more than once must end with its oldest value, and
  // before the resizing, since the log can name bytes in map pages that AddExtents added.
  for (auto undo = FUndo.rbegin(); undo != FUndo.rend(); ++undo) (*undo->bitmap)[undo->byte] = undo->value;
  FUndo.clear();
  FRecording = false;
  PFSBits.resize(s.pfsSize);
  GAMBits.resize(s.gamSize);
  SGAMBits.resize(s.sgamSize);
  PFSPages = std::move(s.pfsPages);
  GAMPages = std::move(s.gamPages);
  FFreeExtentCount = s.freeExtents;
  FMixedExtentCount = s.mixedExtents;
  FExtentCount = s.extents;
  PFMHandle.Header().PFSPageCount = s.pfsPageCount;
  PFMHandle.Header().GAMPageCount = s.gamPageCount;
  FUniformCursor = s.uniformCursor;
  FMixedCursor = s.mixedCursor;
}

// Logs the whole byte before the change. It is kept as bitmap and index, because the bytes may
// move in memory when AddExtents enlarges the bitmap.
void TFreeSpaceManager::SetMapBit(std::vector<std::uint8_t>& bitmap, std::int64_t n, bool value) {
  if (FRecording && n >= 0 && n / 8 < static_cast<std::int64_t>(bitmap.size())) {
    const auto byte = static_cast<std::size_t>(n / 8);
    FUndo.push_back({&bitmap, byte, bitmap[byte]});
  }
  SetBit(bitmap, n, value);
}

// Scans start at a cursor, so an extent in front of it that has pages to offer again must pull the
// cursors back.
void TFreeSpaceManager::Reconsider(std::int32_t extent) {
  FUniformCursor = std::min(FUniformCursor, extent);
  FMixedCursor = std::min(FMixedCursor, extent);
}

void TFreeSpaceManager::AdvanceCursors() {
  while (FUniformCursor < FExtentCount && !GetBit(GAMBits, FUniformCursor)) ++FUniformCursor;
  while (FMixedCursor < FExtentCount && !GetBit(GAMBits, FMixedCursor) && !GetBit(SGAMBits, FMixedCursor))
    ++FMixedCursor;
}

// Tries the extent of startPageNo, then scans from the cursor, then grows the container. Success
// leaves pageCount items in pages, not necessarily ascending; a failure leaves it empty.
TStatus TFreeSpaceManager::GetPages(std::int32_t pageCount, std::int32_t startPageNo, bool bUniform,
                                 TIntegerArray& pages) {
  pages.SetSize(0);
  TIntegerArray dirtyPFS(PFSPages.ItemCount());
  TIntegerArray dirtyGAM(GAMPages.ItemCount());
  // A request that cannot be met hands out nothing: the maps go back to
  // what they were.
  Snapshot before = Save();
  try {
    std::int32_t j = (startPageNo - HDR()) / FExtentPageCount;
    // The hinted extent is tried whatever its GAM and SGAM bits say. This is how a file goes on
    // filling a uniform extent it has begun, which the scan below passes over.
    if (startPageNo >= HDR() && j < FExtentCount) TakeFromExtent(j, pageCount, bUniform, pages, dirtyPFS, dirtyGAM);
    auto scan = [&](std::int32_t& from) {
      for (; from < FExtentCount && pages.ItemCount() < pageCount; ++from)
        if (GetBit(GAMBits, from) || (GetBit(SGAMBits, from) && !bUniform))
          TakeFromExtent(from, pageCount, bUniform, pages, dirtyPFS, dirtyGAM);
    };
    j = bUniform ? FUniformCursor : FMixedCursor;
    if ((bUniform && FFreeExtentCount > 0) || (!bUniform && (FMixedExtentCount > 0 || FFreeExtentCount > 0))) scan(j);
    TStatus grown;
    if (pages.ItemCount() < pageCount) {
      const std::int32_t added = AddExtents(pageCount - pages.ItemCount(), bUniform, dirtyPFS, dirtyGAM);
      if (added == 0)
        throw EStatus(
            TStatus(errDamagedStructure, 0, "TFreeSpaceManager.GetPages - AddExtents does not append any extents."));
      grown = PFMHandle.AppendPages(FExtentPageCount * added);
      if (grown) {
        scan(j);
        if (pages.ItemCount() < pageCount)
          throw EStatus(
              TStatus(errDamagedStructure, 0, "TFreeSpaceManager.GetPages - AddExtents appends too small pages."));
      }
    }
    // FreePages cuts the file but does not lower FExtentCount, so a page taken can lie behind the
    // file's end: page 120 with 100 pages in the file appends 21. The hint may have given a higher
    // page than the scan, hence the search for the highest.
    if (grown && pages.ItemCount() > 0) {
      const std::int32_t highest = *std::max_element(pages.Items().begin(), pages.Items().end());
      const std::int32_t total = PFMHandle.Header().TOTALPageCount;
      if (highest > total - 1) grown = PFMHandle.AppendPages(highest - total + 1);
    }
    if (!grown) {
      Restore(std::move(before));
      pages.SetSize(0);
      return grown;
    }
    SaveGAM(dirtyGAM);
    SavePFS(dirtyPFS);
    FRecording = false;
    FUndo.clear();
    AdvanceCursors();
  } catch (...) {
    Restore(std::move(before));
    pages.SetSize(0);
    throw;
  }
  return {};
}

// The caller's list comes back sorted downwards. Page numbers outside the container leave the
// bitmaps alone, and the file is cut only after the maps are saved.
void TFreeSpaceManager::FreePages(TIntegerArray& pages) {
  const TSingleFileHeader& h = PFMHandle.Header();
  const std::int32_t hdr = h.HDRPageCount;
  std::int32_t highest = 0;
  for (std::int64_t r = static_cast<std::int64_t>(h.TOTALPageCount) - hdr - 1; r >= 0; --r) {
    if (!GetBit(PFSBits, r)) {
      highest = static_cast<std::int32_t>(r + hdr);
      break;
    }
  }
  std::int32_t cut = highest;
  pages.Sort(false);
  TIntegerArray dirtyPFS(PFSPages.ItemCount());
  TIntegerArray dirtyGAM(GAMPages.ItemCount());
  std::set<std::int32_t> extents;
  for (std::int32_t i = 0; i < pages.ItemCount(); ++i) {
    const std::int32_t p = pages[i];
    // Going downwards, cut steps over a run of released pages at the end: with 50 as the highest
    // page in use, releasing 50, 49 and 47 moves it to 49, then 48, where it stays.
    if (p >= cut) cut = p - 1;
    if (p >= hdr && p < h.TOTALPageCount) {
      SetBit(PFSBits, p - hdr, true);
      const std::int32_t x = (p - hdr) / FExtentPageCount;
      extents.insert(x);
      MarkDirty(dirtyPFS, GetPFSPageNo(x));
    }
  }
  for (const std::int32_t x : extents) {
    const std::int64_t first = static_cast<std::int64_t>(x) * FExtentPageCount;
    bool allFree = true;
    for (std::int64_t r = first; r < first + FExtentPageCount && allFree; ++r) allFree = GetBit(PFSBits, r);
    // An extent with a page still in use keeps its bits, so its released pages show in PFSBits
    // alone. One that is already free must not be counted twice.
    if (!allFree || GetBit(GAMBits, x)) continue;
    if (GetBit(SGAMBits, x)) --FMixedExtentCount;
    SetBit(GAMBits, x, true);
    SetBit(SGAMBits, x, false);
    Reconsider(x);
    MarkDirty(dirtyGAM, GetGAMPageNo(x));
    ++FFreeExtentCount;
  }
  SaveGAM(dirtyGAM);
  SavePFS(dirtyPFS);
  // The container header's page stays whatever was released.
  cut = std::max(cut, hdr - 1);
  if (cut < highest) PFMHandle.SetFileSize(static_cast<std::int64_t>(cut + 1) * h.PageSize);
}

}  // namespace sfs
