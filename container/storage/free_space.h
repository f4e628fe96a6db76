// Which pages of a container are free. Pages are grouped in extents of
// ExtentPageCount pages; three bitmaps, each kept in pages of its own, say
// which pages are free (PFS), which extents are wholly free (GAM) and which
// are mixed extents handed out page by page (SGAM). The container grows by
// whole extents when the free pages do not suffice.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "container/storage/engine_containers.h"
#include "container/storage/page_file.h"

namespace sfs {

bool GetBit(const std::vector<std::uint8_t>& bitmap, std::int64_t n);
void SetBit(std::vector<std::uint8_t>& bitmap, std::int64_t n, bool value);

// The k-th page of a map that starts at firstPageNo and comes back every
// stride pages, when it and the span - 1 pages read with it (a GAM page's
// SGAM page) all have page numbers; none past the last page number.
std::optional<std::int32_t> MapPageNo(std::int32_t firstPageNo, std::int64_t k, std::int64_t stride,
                                      std::int32_t span);

class TFreeSpaceManager {
 public:
  // Loads and counts the maps. Throws when the header's counts cannot cover
  // the container or a bitmap page cannot be read.
  explicit TFreeSpaceManager(TPageFileManager& pageFileManager);

  // Fills pages with pageCount newly allocated absolute page numbers, taken
  // first from startPageNo's extent. bUniform asks for wholly free extents.
  // The file's failure to grow (errNoFreePages with its errno) when it
  // could not; nothing is then allocated.
  TStatus GetPages(std::int32_t pageCount, std::int32_t startPageNo, bool bUniform, TIntegerArray& pages);
  void FreePages(TIntegerArray& pages);
  // Bytes of page data in wholly free extents.
  std::int64_t GetFreePageCount() const;

  std::int32_t GetPFSPageNo(std::int32_t extent) const { return extent / FPFSExtentsPerPage; }
  std::int32_t GetGAMPageNo(std::int32_t extent) const { return extent / FGAMExtentsPerPage; }

  void LoadPFS();
  void LoadGAM();
  void SavePFS(const TIntegerArray& dirty);
  void SaveGAM(const TIntegerArray& dirty);
  // Bulk calls: between DeferPageWrites and WriteDeferredPages the map
  // pages the allocations change are written once, at the end, instead of
  // at each allocation. A call that throws has its change undone, so
  // AbandonDeferredPages only lets them go. Nested calls pair up.
  void DeferPageWrites() { ++FDeferDepth; }
  void WriteDeferredPages();
  void AbandonDeferredPages();

  const std::vector<std::uint8_t>& PFS() const { return PFSBits; }
  const std::vector<std::uint8_t>& GAM() const { return GAMBits; }
  const std::vector<std::uint8_t>& SGAM() const { return SGAMBits; }
  const TIntegerArray& PFSPageMap() const { return PFSPages; }
  const TIntegerArray& GAMPageMap() const { return GAMPages; }
  std::int32_t FreeExtentCount() const { return FFreeExtentCount; }
  std::int32_t MixedExtentCount() const { return FMixedExtentCount; }
  std::int32_t ExtentCount() const { return FExtentCount; }
  std::int32_t PFSPageSize() const { return FPFSPageSize; }
  std::int32_t PFSExtentsPerPage() const { return FPFSExtentsPerPage; }
  std::int32_t GAMPageSize() const { return FGAMPageSize; }
  std::int32_t GAMExtentsPerPage() const { return FGAMExtentsPerPage; }

 private:
  // What GetPages needs to undo a request that cannot be met: the maps'
  // sizes, counts and cursors, and each map byte's former value in the
  // order the request changed them.
  struct Undo {
    std::vector<std::uint8_t>* bitmap;
    std::size_t byte;
    std::uint8_t value;
  };
  struct Snapshot {
    std::size_t pfsSize, gamSize, sgamSize;
    TIntegerArray pfsPages, gamPages;
    std::int32_t freeExtents, mixedExtents, extents, pfsPageCount, gamPageCount, uniformCursor, mixedCursor;
  };
  Snapshot Save();
  void Restore(Snapshot&& snapshot);
  // SetBit that remembers the byte it changes while a request runs.
  void SetMapBit(std::vector<std::uint8_t>& bitmap, std::int64_t n, bool value);
  // An extent that may have become a candidate again.
  void Reconsider(std::int32_t extent);
  void AdvanceCursors();

  void TakeFromExtent(std::int32_t x, std::int32_t pageCount, bool bUniform, TIntegerArray& pages,
                      TIntegerArray& dirtyPFS, TIntegerArray& dirtyGAM);
  std::int32_t AddExtents(std::int32_t missing, bool bUniform, TIntegerArray& dirtyPFS, TIntegerArray& dirtyGAM);
  void MarkDirty(TIntegerArray& dirty, std::int32_t index) const;
  std::int32_t HDR() const { return PFMHandle.Header().HDRPageCount; }

  TPageFileManager& PFMHandle;
  std::vector<std::uint8_t> PFSBits;
  std::vector<std::uint8_t> GAMBits;
  std::vector<std::uint8_t> SGAMBits;
  TIntegerArray PFSPages;
  TIntegerArray GAMPages;
  std::int32_t FPageSize;
  std::int32_t FPFSPageSize;
  std::int32_t FPFSExtentsPerPage;
  std::int32_t FGAMPageSize;
  std::int32_t FGAMExtentsPerPage;
  std::int32_t FExtentPageCount;
  std::int32_t FFreeExtentCount = 0;
  std::int32_t FMixedExtentCount = 0;
  std::int32_t FExtentCount;
  std::int32_t FPageCount;
  // No extent below the first cursor is wholly free; none below the second
  // is wholly free or mixed. Searches for free extents start there.
  std::int32_t FUniformCursor = 0;
  std::int32_t FMixedCursor = 0;
  std::vector<Undo> FUndo;
  bool FRecording = false;
  std::int32_t FDeferDepth = 0;
  // Indices of the PFS and GAM pages changed while writes are deferred.
  std::set<std::int32_t> FDeferredPFS;
  std::set<std::int32_t> FDeferredGAM;
};

}  // namespace sfs
