// Which data pages hold a file's content, in file order: a chain of map
// pages, each an array of page numbers, starting at the directory element's
// FirstMapPageNo. Recently read maps stay in memory; files grow and shrink
// by whole pages here, while the caller keeps FileSize.
#pragma once

#include <cstdint>
#include <memory>

#include "container/storage/directory_element.h"
#include "container/storage/engine_containers.h"
#include "container/storage/free_space.h"
#include "container/storage/page_file.h"

namespace sfs {

// A cached page list. Holders keep it alive when the cache lets go of it.
using TPageList = std::shared_ptr<TIntegerArray>;

inline constexpr std::int32_t kMaxCachedMaps = 100;

class TUserFilePageMapManager {
 public:
  TUserFilePageMapManager(TPageFileManager& pageFileManager, TFreeSpaceManager& freeSpaceManager);

  // Data pages for size bytes. Throws for a negative size or more pages
  // than a page number can count.
  std::int32_t GetCoverPageCount(std::int64_t size) const;
  // The file's map pages and data pages, from the cache or read. Throws for
  // a file without map and for a damaged map.
  void GetMaps(const TDirectoryElement& fileRec, TPageList& mapPages, TPageList& dataPages);
  // The data pages that cover [offset, offset + size], the end page
  // included; allocates up to that end when allowed, writing the pages it
  // adds as zeros unless the caller writes them whole itself.
  TStatus GetPages(TDirectoryElement& fileRec, std::int64_t offset, std::int64_t size, bool isAllocateAllowed,
                   TIntegerArray& pages, bool writeAppendedPages = true);
  // Makes the file own exactly the pages for newSize bytes.
  // Failures: errNoFreePages, or the page write's status.
  TStatus SetSize(TDirectoryElement& fileRec, std::int64_t newSize, bool bWriteAppendedPages);
  TStatus AppendPages(TDirectoryElement& fileRec, std::int32_t pageCount, bool bWriteAppendedPages);
  // Gives the file's last pageCount pages back; the status of the map write.
  TStatus DeletePagesFromEOF(TDirectoryElement& fileRec, std::int32_t pageCount);
  // Writes map pages first .. first + count - 1; the status of a write that fails.
  TStatus SaveMapPages(std::int32_t first, std::int32_t count, const TIntegerArray& dataPages,
                       const TIntegerArray& mapPages);

  std::int32_t CachedMapCount() const { return UFPMMaps.ItemCount(); }

 private:
  void ReadMaps(const TDirectoryElement& fileRec, TPageList& mapPages, TPageList& dataPages);
  void Forget(std::int32_t firstMapPageNo);

  TPageFileManager& PFMHandle;
  TFreeSpaceManager& FSMHandle;
  TSortedPtrArray<TPageList> UFPMMaps;
  TSortedPtrArray<TPageList> UFMaps;
  std::int32_t PagesPerMapPage;
};

}  // namespace sfs
