/*
 * Turns a directory record's FirstMapPageNo into the ordered list of a file's data pages, and
 * changes that list as the file grows or shrinks. Reading follows the chain of map pages and
 * caches two shared lists, map pages and data pages, under the first map page's number. Growing
 * and shrinking edit these shared lists in place, then rewrite the map pages that changed.
 * FileSize is read here but not updated, so the record must come in with the old size and the
 * caller sets the new one.
 */
#include "container/storage/file_page_map.h"

#include <cstring>
#include <limits>
#include <set>

#include "platform/trace.h"

namespace sfs {

namespace {

std::string N(std::int64_t value) { return std::to_string(value); }

std::int32_t CeilDiv(std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>((a + b - 1) / b); }

}  // namespace

TUserFilePageMapManager::TUserFilePageMapManager(TPageFileManager& pageFileManager,
                                                 TFreeSpaceManager& freeSpaceManager)
    : PFMHandle(pageFileManager),
      FSMHandle(freeSpaceManager),
      PagesPerMapPage(pageFileManager.GetPageDataSize() / 4) {}

// An empty file needs no page, and a started page counts as a whole one: with 1000 data bytes per
// page, 2500 bytes give 2 + 1 = 3.
std::int32_t TUserFilePageMapManager::GetCoverPageCount(std::int64_t size) const {
  const std::int64_t d = PFMHandle.GetPageDataSize();
  const std::int64_t count = size < 0 ? -1 : size / d + (size % d > 0 ? 1 : 0);
  if (count < 0 || count > std::numeric_limits<std::int32_t>::max())
    throw EStatus(TStatus(errArgumentOutOfRange, 0,
                          "TUserFilePageMapManager.GetCoverPageCount - invalid file size = " + N(size)));
  return static_cast<std::int32_t>(count);
}

// Drops both lists of one file, since GetMaps can only use them as a pair. A number that is not
// cached is no error.
void TUserFilePageMapManager::Forget(std::int32_t firstMapPageNo) {
  if (const std::int32_t p = UFPMMaps.FindPosition(firstMapPageNo); p >= 0) UFPMMaps.DeleteByPosition(p);
  if (const std::int32_t p = UFMaps.FindPosition(firstMapPageNo); p >= 0) UFMaps.DeleteByPosition(p);
}

// Builds fresh lists and caches them once they are complete, so a damaged map throws and leaves
// the cache as it was. FileSize alone tells how many entries are valid; no count is read from the
// map pages.
void TUserFilePageMapManager::ReadMaps(const TDirectoryElement& fileRec, TPageList& mapPages, TPageList& dataPages) {
  const std::int32_t first = fileRec.FirstMapPageNo;
  const std::int32_t filePages = GetCoverPageCount(fileRec.FileSize);
  const std::int32_t mapCount = CeilDiv(filePages, PagesPerMapPage);
  const bool tracing = platform::TraceEnabled();
  if (tracing)
    platform::Trace("GetMaps START: FirstMapPageNo=" + N(first) + " FileSize=" + N(fileRec.FileSize) +
                    " FilePageCount=" + N(filePages) + " MapEntryCount=" + N(filePages) +
                    " PagesPerMapPage=" + N(PagesPerMapPage) + " MapPageCount=" + N(mapCount));
  auto maps = std::make_shared<TIntegerArray>();
  auto data = std::make_shared<TIntegerArray>();
  if (mapCount == 0) {
    // A file of size 0 can still own a map page. Listing it keeps the rule GetMaps checks, that
    // the first item is FirstMapPageNo.
    maps->Append(first);
    if (tracing) platform::Trace("GetMaps EMPTY FILE: FirstMapPageNo=" + N(first) + " MapPageNo=" + N(first));
  } else {
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    std::set<std::int32_t> visited;
    std::int32_t current = first;
    for (std::int32_t i = 0; i < mapCount; ++i) {
      const std::int32_t entryNo = data->ItemCount();
      if (current == -1)
        throw EStatus(
            TStatus(errDamagedStructure, 0,
                    "TUserFilePageMapManager.GetMaps - Invalid map page chain. MapPageNo=None before reading. "
                    "FirstMapPageNo=" +
                        N(first) + " i=" + N(i) + " MapEntryNo=" + N(entryNo) + " MapEntryCount=" + N(filePages)));
      if (tracing)
        platform::Trace("GetMaps BEFORE ReadPage: i=" + N(i) + " MapPageNo=" + N(current) + " MapEntryNo=" +
                        N(entryNo) + " MapEntryCount=" + N(filePages));
      // A chain that comes back to a page it has passed would never end.
      const std::string what =
          "TUserFilePageMapManager.GetMaps - Error on reading map page. MapPageNo=" + N(current) + " i=" + N(i);
      if (current < 1 || !visited.insert(current).second) throw EStatus(TStatus(errDamagedStructure, 0, what));
      if (TStatus read = PFMHandle.ReadPage(page, current, -1, u"", false); !read) throw EStatus(Within(read, what));
      if (tracing)
        platform::Trace("GetMaps AFTER ReadPage: i=" + N(i) + " MapPageNo=" + N(current) + " PageType=" +
                        N(page.PageHeader.PageType) + " EncType=" + N(page.PageHeader.EncType) +
                        " NextPageNo=" + N(page.PageHeader.NextPageNo));
      maps->Append(current);
      // Stops at the file's page count, because the slots behind it in the last map page are no
      // entries: SaveMapPages leaves zeros there, which would fail the check below.
      for (std::int32_t j = 0; j < PagesPerMapPage && data->ItemCount() < filePages; ++j) {
        std::int32_t value;
        std::memcpy(&value, page.pData.data() + static_cast<std::size_t>(j) * 4, 4);
        const std::int32_t entry = data->ItemCount();
        if (tracing)
          platform::Trace("GetMaps MAP ITEM: FirstMapPageNo=" + N(first) + " MapPageNo=" + N(current) + " i=" +
                          N(i) + " j=" + N(j) + " FilePageNo=" + N(entry) + " MapEntryNo=" + N(entry) +
                          " Value=" + N(value));
        if (value < 1)
          throw EStatus(
              TStatus(errDamagedStructure, 0,
                      "TUserFilePageMapManager.GetMaps - Invalid file page No in map. FirstMapPageNo=" + N(first) +
                          " FileSize=" + N(fileRec.FileSize) + " FilePageCount=" + N(filePages) +
                          " MapEntryCount=" + N(filePages) + " MapPageNo=" + N(current) + " i=" + N(i) + " j=" + N(j) +
                          " FilePageNo=" + N(entry) + " MapEntryNo=" + N(entry) + " Value=" + N(value)));
        data->Append(value);
      }
      current = page.PageHeader.NextPageNo;
      if (current == -1 && data->ItemCount() < filePages)
        throw EStatus(TStatus(errDamagedStructure, 0,
                              "TUserFilePageMapManager.GetMaps - Invalid page No in map chain. FirstMapPageNo=" +
                                  N(first) + " FileSize=" + N(fileRec.FileSize) + " FilePageCount=" + N(filePages) +
                                  " MapEntryCount=" + N(filePages) + " MapEntryNo=" + N(data->ItemCount())));
    }
  }
  if (tracing)
    platform::Trace("GetMaps END: FirstMapPageNo=" + N(first) + " UFPMMapCount=" + N(maps->ItemCount()) +
                    " UFMapCount=" + N(data->ItemCount()) + " FilePageCount=" + N(filePages) +
                    " MapEntryCount=" + N(filePages));
  if (filePages > 0 && data->ItemCount() != filePages)
    throw EStatus(TStatus(errDamagedStructure, 0,
                          "TUserFilePageMapManager.GetMaps - UFMap.ItemCount <> FilePageCount. FirstMapPageNo=" +
                              N(first) + " FileSize=" + N(fileRec.FileSize) + " FilePageCount=" + N(filePages) +
                              " UFMap.ItemCount=" + N(data->ItemCount())));
  // One of the two caches may still hold a list under this key, and Insert would put a second item
  // with the same key beside it.
  Forget(first);
  UFPMMaps.Insert(first, maps);
  UFMaps.Insert(first, data);
  mapPages = std::move(maps);
  dataPages = std::move(data);
}

// A cached map is not compared with FileSize: after AppendPages the lists may run ahead of it.
// What is handed out is the cached list itself, so a change to it shows in later calls.
void TUserFilePageMapManager::GetMaps(const TDirectoryElement& fileRec, TPageList& mapPages, TPageList& dataPages) {
  if (fileRec.FirstMapPageNo == -1)
    throw EStatus(TStatus(errArgumentOutOfRange, 0,
                          "TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo"));
  // Lists in use elsewhere stay alive through their holders.
  if (UFPMMaps.ItemCount() > kMaxCachedMaps) UFPMMaps.SetSize(0);
  if (UFMaps.ItemCount() > kMaxCachedMaps) UFMaps.SetSize(0);
  const TPageList* maps = UFPMMaps.Find(fileRec.FirstMapPageNo);
  const TPageList* data = UFMaps.Find(fileRec.FirstMapPageNo);
  if (maps == nullptr || data == nullptr) {
    ReadMaps(fileRec, mapPages, dataPages);
  } else {
    mapPages = *maps;
    dataPages = *data;
  }
  if (mapPages->ItemCount() == 0 || (*mapPages)[0] != fileRec.FirstMapPageNo)
    throw EStatus(
        TStatus(errDamagedStructure, 0, "TUserFilePageMapManager.GetMaps - UFPMMap.Items[0] <> FirstMapPageNo"));
}

TStatus TUserFilePageMapManager::GetPages(TDirectoryElement& fileRec, std::int64_t offset, std::int64_t size,
                                          bool isAllocateAllowed, TIntegerArray& pages, bool writeAppendedPages) {
  const std::int64_t end = offset + size;
  TStatus result;
  if (fileRec.FirstMapPageNo == -1 && isAllocateAllowed) result = SetSize(fileRec, end, writeAppendedPages);
  TPageList maps;
  TPageList data;
  if (result && fileRec.FirstMapPageNo != -1) GetMaps(fileRec, maps, data);
  if (result && end > fileRec.FileSize && isAllocateAllowed) result = SetSize(fileRec, end, writeAppendedPages);
  if (!result) return result;
  pages.SetSize(0);
  if (fileRec.FirstMapPageNo == -1) return result;
  GetMaps(fileRec, maps, data);
  const std::int64_t d = PFMHandle.GetPageDataSize();
  // Both ends count as pages: with 1000 bytes per page, offset 1500 and size 500 give end 2000 and
  // so pages 1 and 2, page 2 only when the file owns it. Where allocation is not allowed, a range
  // past the end gives a shorter list.
  for (std::int64_t p = offset / d; p <= end / d && p < data->ItemCount(); ++p)
    pages.Append((*data)[static_cast<std::int32_t>(p)]);
  return {};
}

// Compares pages needed with pages owned, so a change inside the last page moves nothing: at 1000
// bytes per page, going from 2500 to 2100 bytes keeps 3 pages, and going to 900 releases 2. A map
// that is not cached is read by fileRec.FileSize, which must therefore still be the old size.
TStatus TUserFilePageMapManager::SetSize(TDirectoryElement& fileRec, std::int64_t newSize,
                                         bool bWriteAppendedPages) {
  if (fileRec.FirstMapPageNo == -1) {
    if (newSize == 0) return {};
    return AppendPages(fileRec, GetCoverPageCount(newSize), bWriteAppendedPages);
  }
  TPageList maps;
  TPageList data;
  GetMaps(fileRec, maps, data);
  if (newSize == fileRec.FileSize) return {};
  const std::int32_t cover = GetCoverPageCount(newSize);
  if (newSize < fileRec.FileSize) {
    if (data->ItemCount() - cover >= 1) return DeletePagesFromEOF(fileRec, data->ItemCount() - cover);
    return {};
  }
  if (cover - data->ItemCount() >= 1) return AppendPages(fileRec, cover - data->ItemCount(), bWriteAppendedPages);
  return {};
}

// Takes the map pages first, then the data pages, and writes the map only when it has both, so
// running out of data pages leaves the stored map untouched.
TStatus TUserFilePageMapManager::AppendPages(TDirectoryElement& fileRec, std::int32_t pageCount,
                                             bool bWriteAppendedPages) {
  if (pageCount <= 0)
    throw EStatus(TStatus(errArgumentOutOfRange, 0, "TUserFilePageMapManager.AppendPages - PageCount <= 0."));
  TPageList maps;
  TPageList data;
  std::int32_t firstToWrite;
  TIntegerArray newMapPages;
  const bool newFile = fileRec.FirstMapPageNo == -1;
  if (newFile) {
    if (TStatus got = FSMHandle.GetPages(CeilDiv(pageCount, PagesPerMapPage), 1, false, newMapPages); !got)
      return got;
    fileRec.FirstMapPageNo = newMapPages[0];
    maps = std::make_shared<TIntegerArray>(newMapPages);
    data = std::make_shared<TIntegerArray>();
    Forget(fileRec.FirstMapPageNo);
    UFPMMaps.Insert(fileRec.FirstMapPageNo, maps);
    UFMaps.Insert(fileRec.FirstMapPageNo, data);
    firstToWrite = 0;
  } else {
    GetMaps(fileRec, maps, data);
    // Counts only the map pages still lacking: with 1000 entries per page, 950 pages plus 100 need
    // 2 map pages, so a file with one takes 1 more.
    const std::int32_t extra =
        CeilDiv(static_cast<std::int64_t>(data->ItemCount()) + pageCount, PagesPerMapPage) - maps->ItemCount();
    // The old last map page is written again even when it is full, since its NextPageNo must lead
    // to the first added map page; the ones before it do not change.
    firstToWrite = maps->ItemCount() - 1;
    if (extra > 0) {
      if (TStatus got = FSMHandle.GetPages(extra, maps->Last() + 1, false, newMapPages); !got) return got;
      for (std::int32_t i = 0; i < newMapPages.ItemCount(); ++i) maps->Append(newMapPages[i]);
    }
  }
  TIntegerArray newDataPages;
  // A file that would own more pages than one extent has asks for whole extents; up to then it
  // shares mixed ones. With 8 pages per extent, 5 + 3 stays mixed and 5 + 4 goes uniform.
  const bool uniform = PFMHandle.Header().ExtentPageCount < data->ItemCount() + pageCount;
  const std::int32_t start = data->ItemCount() > 0 ? data->Last() + 1 : 1;
  if (TStatus got = FSMHandle.GetPages(pageCount, start, uniform, newDataPages); !got) {
    // Give back the map pages taken for these data pages.
    maps->SetSize(maps->ItemCount() - newMapPages.ItemCount());
    FSMHandle.FreePages(newMapPages);
    // Otherwise the record would go on naming a map page that was just given back.
    if (newFile) {
      Forget(fileRec.FirstMapPageNo);
      fileRec.FirstMapPageNo = -1;
    }
    return got;
  }
  const std::int32_t firstNewData = data->ItemCount();
  for (std::int32_t i = 0; i < newDataPages.ItemCount(); ++i) data->Append(newDataPages[i]);
  if (const TStatus saved = SaveMapPages(firstToWrite, maps->ItemCount() - firstToWrite, *data, *maps); !saved)
    return saved;
  if (bWriteAppendedPages) {
    TFFPage page;
    PFMHandle.AllocPageBuffer(page);
    page.PageHeader = {-1, 0, ptFileData, 0, 0, 0, {}};
    for (std::int32_t i = firstNewData; i < data->ItemCount(); ++i) {
      std::fill(page.pData.begin(), page.pData.end(), 0);
      if (const TStatus written = PFMHandle.WritePage(page, (*data)[i], -1, u""); !written) {
        return written;
      }
    }
  }
  return {};
}

// Builds the map pages anew from the two lists, so both must already have their final length. The
// link comes from the next item of mapPages, and the last item gets -1 as the end of the chain.
TStatus TUserFilePageMapManager::SaveMapPages(std::int32_t first, std::int32_t count,
                                              const TIntegerArray& dataPages, const TIntegerArray& mapPages) {
  TFFPage page;
  PFMHandle.AllocPageBuffer(page);
  page.PageHeader = {-1, 0, ptFileMap, 0, 0, 0, {}};
  for (std::int32_t k = first; k < first + count; ++k) {
    // The buffer comes as zeros; a page written before left its bytes.
    if (k > first) std::fill(page.pData.begin(), page.pData.end(), 0);
    page.PageHeader.NextPageNo = k + 1 < mapPages.ItemCount() ? mapPages[k + 1] : -1;
    const std::int64_t from = static_cast<std::int64_t>(k) * PagesPerMapPage;
    const std::int64_t to = std::min<std::int64_t>(from + PagesPerMapPage, dataPages.ItemCount());
    for (std::int64_t e = from; e < to; ++e)
      std::memcpy(page.pData.data() + (e - from) * 4, &dataPages.Items()[static_cast<std::size_t>(e)], 4);
    if (const TStatus written = PFMHandle.WritePage(page, mapPages[k], -1, u""); !written) {
      return written;
    }
  }
  return {};
}

// Cuts the tail off both lists. With 1000 entries per map page, a file of 2300 pages that loses
// 400 keeps 1900 data pages and 2 map pages, and releases the third map page along with the 400.
TStatus TUserFilePageMapManager::DeletePagesFromEOF(TDirectoryElement& fileRec, std::int32_t pageCount) {
  if (fileRec.FirstMapPageNo == -1)
    throw EStatus(TStatus(errDamagedStructure, 0, "TUserFilePageMapManager.DeletePagesFromEOF - File map not exists."));
  TPageList maps;
  TPageList data;
  GetMaps(fileRec, maps, data);
  const std::int32_t cut = std::min(pageCount, data->ItemCount());
  const std::int32_t keepData = data->ItemCount() - cut;
  const std::int32_t keepMaps = CeilDiv(keepData, PagesPerMapPage);
  TIntegerArray released;
  for (std::int32_t i = keepMaps; i < maps->ItemCount(); ++i) released.Append((*maps)[i]);
  for (std::int32_t i = keepData; i < data->ItemCount(); ++i) released.Append((*data)[i]);
  // The lists are cut before SaveMapPages runs, because it takes the end of the chain and the
  // number of entries from their lengths.
  maps->SetSize(keepMaps);
  data->SetSize(keepData);
  FSMHandle.FreePages(released);
  // Of the kept map pages only the last changes: its link becomes -1 and its dropped entries
  // become zeros.
  if (keepMaps != 0) return SaveMapPages(keepMaps - 1, 1, *data, *maps);
  // No data page left means no map page either, and the cache must not answer for a number another
  // file may get.
  Forget(fileRec.FirstMapPageNo);
  fileRec.FirstMapPageNo = -1;
  return {};
}

}  // namespace sfs
