// The directory of a container in memory: every element in stored order,
// with two sorted indexes over the live ones (by name without regard to
// case, and by parent folder). Resolves paths, lists folders for wildcard
// searches and builds an element's full path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "container/directory_element.h"
#include "container/engine_containers.h"

namespace sfs {

// Lookup results besides element numbers and kRootDir.
inline constexpr std::int32_t dirNotFound = -2;     // bad path, or a name that exists nowhere
inline constexpr std::int32_t dirNotInFolder = -3;  // the name exists, not in that folder
inline constexpr std::int32_t dirSearchEmptySlot = -4;
inline constexpr std::int32_t dirNoMoreFiles = -5;

// The system's find data of a search result.
struct TWin32FindData {
  std::uint32_t dwFileAttributes = 0;
  std::int64_t ftCreationTime = 0;
  std::int64_t ftLastAccessTime = 0;
  std::int64_t ftLastWriteTime = 0;
  std::uint32_t nFileSizeHigh = 0;
  std::uint32_t nFileSizeLow = 0;
  std::u16string cFileName;
};

struct TSearchRec {
  std::int32_t Time = 0;  // DOS date (high 16 bits) and time (low 16 bits), local
  std::int64_t Size = 0;
  std::uint32_t Attr = 0;
  std::u16string Name;
  std::uint32_t ExcludeAttr = 0;
  std::int32_t FindHandle = -1;
  TWin32FindData FindData;
};

class TDIRArray {
 public:
  TDIRArray(std::int32_t size, std::int32_t defaultAllocBy, std::int32_t defaultMaxAllocBy);

  // 0 clears elements, indexes and open searches; below ItemCount throws.
  void SetSize(std::int32_t newSize);
  void AppendItem(const TDirectoryElement& value);
  // Replaces an element and keeps the indexes in step. Throws for an
  // invalid position or an index that has lost the old element.
  void UpdateItem(const TDirectoryElement& value, std::int32_t position);
  TDirectoryElement ReadItem(std::int32_t position) const;
  const TDirectoryElement& Item(std::int32_t position) const { return Items[static_cast<std::size_t>(position)]; }

  // In NameIndex (byName) or ParentIndex, by value's name or parent. With
  // bInsert: where the key goes, after the equal keys already there. Without:
  // an equal entry or -1; with bFirst the first equal one.
  std::int32_t FindPositionForInsert(const TDirectoryElement& value, bool bByName, bool bFirst, bool bInsert) const;

  // Path resolution from startDir: an element number, kRootDir, dirNotFound
  // or dirNotInFolder. Components are separated by "\" or "/"; ".." goes up
  // (and stays at the root).
  std::int32_t FindFileByName(std::u16string_view fileName, std::int32_t startDir) const;
  std::int32_t FindFileByNameA(std::string_view fileName, std::int32_t startDir) const;
  // "\" for the root or an invalid number, else "\" + names from the root.
  std::u16string GetFullFilePath(std::int32_t itemNo) const;

  // 0 and f filled from the first match; dirNotFound for a missing folder,
  // dirNoMoreFiles for no match. The search keeps its slot until FindClose.
  std::int32_t FindFirst(std::u16string_view path, std::uint32_t attr, TSearchRec& f, std::int32_t currentDir);
  std::int32_t FindNext(TSearchRec& f);
  void FindClose(TSearchRec& f);
  void PrepareSearchRecord(std::int32_t itemNo, TSearchRec& f) const;

  std::int32_t ItemCount() const { return static_cast<std::int32_t>(Items.size()); }
  std::int32_t IndexElementsCount() const { return NameIndex.ItemCount(); }
  const TIntegerArray& Names() const { return NameIndex; }
  const TIntegerArray& Parents() const { return ParentIndex; }

 private:
  int CompareKeys(const TDirectoryElement& value, std::int32_t indexPosition, bool bByName) const;
  // The position in an index that holds element number position.
  std::int32_t IndexEntryOf(const TDirectoryElement& value, std::int32_t position, bool bByName) const;
  void InsertIntoIndexes(const TDirectoryElement& value, std::int32_t position);
  std::int32_t LookUpComponent(std::string_view name, std::int32_t current) const;

  std::vector<TDirectoryElement> Items;
  TAllocRule rule_;
  TIntegerArray NameIndex;
  TIntegerArray ParentIndex;
  std::vector<std::unique_ptr<TIntegerArray>> FoundItems;
};

}  // namespace sfs
