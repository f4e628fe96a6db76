// The directory of a container in memory: every element in stored order,
// with two sorted indexes over the live ones (by name without regard to
// case, and by parent folder). Resolves paths, lists folders for wildcard
// searches and builds an element's full path.
//
// Every live element carries a stamp, the order in which it last entered
// the indexes. Equal keys stand in stamp order, so an element written again
// moves behind its equals; keys made whole by the stamp let an element's
// entry be found by binary search. The name index is ordered by name, then
// parent, so one name in many folders is found in one search.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "container/api_records.h"  // TSearchRec
#include "container/errors.h"
#include "container/storage/directory_element.h"
#include "container/storage/engine_containers.h"

namespace sfs {

using TDirectoryElements = std::vector<TDirectoryElement, TLargeArrayAllocator<TDirectoryElement>>;

// Path resolution from startDir among count elements, with or without an
// index: lookUp(name, folder) gives the element of a name in a folder,
// dirNotFound or dirNotInFolder; parentOf(element) gives its folder. The
// result is an element number, kRootDir, dirNotFound or dirNotInFolder.
// Components are separated by "\" or "/" and cut to the stored length;
// ".." goes up (and stays at the root).
template <class LookUp, class ParentOf>
std::int32_t ResolvePath(std::string_view fileName, std::int32_t startDir, std::int32_t count, LookUp&& lookUp,
                         ParentOf&& parentOf) {
  const auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  if (fileName.empty() || startDir < kRootDir || startDir >= count) return dirNotFound;
  if (fileName == "\\" || fileName == "/") return kRootDir;
  std::int32_t current = startDir;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = pos;
    while (end < fileName.size() && !isSeparator(fileName[end])) ++end;
    std::string_view component = fileName.substr(pos, end - pos);
    if (component.empty()) {
      if (pos != 0) return dirNotFound;
      current = kRootDir;
    } else if (component == "..") {
      // The root has no parent: ".." there stays at the root.
      if (current != kRootDir) {
        current = parentOf(current);
        if (current < kRootDir || current >= count) return dirNotInFolder;
      }
    } else {
      if (component.size() > static_cast<std::size_t>(kMaxNameLength)) component = component.substr(0, kMaxNameLength);
      current = lookUp(component, current);
      if (current < kRootDir) return current;
    }
    if (end >= fileName.size()) break;
    pos = end + 1;
    if (pos == fileName.size()) break;
  }
  return current;
}

class TDIRArray {
 public:
  TDIRArray(std::int32_t size, std::int32_t defaultAllocBy, std::int32_t defaultMaxAllocBy);

  // 0 clears elements, indexes and open searches; below ItemCount throws.
  void SetSize(std::int32_t newSize);
  void AppendItem(const TDirectoryElement& value);
  // Room for count more elements: a bulk call that adds many moves the
  // array once instead of on each doubling.
  void Reserve(std::int32_t count);
  // The elements of a directory just read, into an empty array; the indexes
  // are sorted once rather than grown element by element.
  void AppendLoaded(TDirectoryElements values);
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
  // The lowest deleted slot, or -1.
  std::int32_t FirstDeletedSlot() const { return DeletedSlots.empty() ? -1 : *DeletedSlots.begin(); }

 private:
  // An index's whole key: name (by name only), parent, stamp. head holds
  // the first sixteen bytes of the name in lower case, most significant
  // first; plain says the name is ASCII, so that heads order names as the
  // full comparison does, and names of up to sixteen bytes are their heads.
  static constexpr std::size_t kHeadBytes = 16;
  struct Key {
    std::string_view name;
    std::int32_t parent;
    std::uint64_t stamp;
    std::uint64_t head[2];
    bool plain;
  };
  // What the searches read of each element, kept together and small so
  // that a search touches the elements themselves only to break a tie.
  struct Cached {
    std::uint64_t stamp;
    std::uint64_t head[2];
    std::int32_t parent;
    std::uint16_t size;
    bool plain;
  };
  static Key MakeKey(std::string_view name, std::int32_t parent, std::uint64_t stamp);
  Key KeyOf(std::int32_t element) const;
  // Refreshes what the cache holds of an element's name and parent.
  void Refresh(std::int32_t element);
  // key against the element's whole key: negative, 0 or positive.
  int CompareToEntry(const Key& key, std::int32_t element, bool bByName) const;
  int CompareKeys(const TDirectoryElement& value, std::int32_t indexPosition, bool bByName) const;
  // The first entry whose whole key is not below key, skipping entry skip.
  std::int32_t LowerBound(const Key& key, bool bByName, std::int32_t skip) const;
  // The position in an index that holds element, from its current key.
  std::int32_t IndexEntryOf(std::int32_t element, bool bByName) const;
  void InsertIntoIndexes(std::int32_t position);
  // Moves an index entry whose element's key has changed to its place.
  void Reposition(std::int32_t entry, bool bByName);
  std::int32_t LookUpComponent(std::string_view name, std::int32_t current) const;

  TDirectoryElements Items;
  std::vector<Cached, TLargeArrayAllocator<Cached>> Cache;
  std::uint64_t NextStamp = 0;
  TAllocRule rule_;
  TIntegerArray NameIndex;
  TIntegerArray ParentIndex;
  std::set<std::int32_t> DeletedSlots;
  std::vector<std::unique_ptr<TIntegerArray>> FoundItems;
};

}  // namespace sfs
