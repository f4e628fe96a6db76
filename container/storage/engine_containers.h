// Small growable arrays and two text helpers shared by the storage layers:
// page lists, page-map caches, the handle table, block headers, wildcard
// matching and splitting a path into folder and pattern.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/errors.h"

namespace sfs {

// Capacity rule shared by the arrays: growing doubles the step up to the
// maximum; shrinking cuts the capacity only when the surplus exceeds its own
// step. The rule keeps the arrays' capacity as a count; the storage behind it
// grows geometrically, so that filling an array one item at a time copies
// each item a bounded number of times however small the step.
class TAllocRule {
 public:
  TAllocRule(std::int32_t allocBy, std::int32_t maxAllocBy)
      : AllocBy(std::max(allocBy, 1)), deAllocBy(std::max(allocBy, 1)), MaxAllocBy(std::max(maxAllocBy, 1)) {}

  template <class V>
  void Resize(V& items, std::size_t newSize) {
    if (newSize == 0) {
      V().swap(items);
      AllocItemCount = 0;
      return;
    }
    if (newSize > AllocItemCount) {
      AllocBy = std::min(AllocBy * 2, MaxAllocBy);
      AllocItemCount = std::max(newSize, AllocItemCount + static_cast<std::size_t>(AllocBy));
    } else if (newSize < items.size() && AllocItemCount - newSize > static_cast<std::size_t>(deAllocBy)) {
      deAllocBy = std::min(deAllocBy * 2, MaxAllocBy);
      AllocItemCount = newSize;
      items.resize(newSize);
      if (items.capacity() / 2 > newSize) items.shrink_to_fit();
      return;
    }
    if (newSize > items.capacity()) items.reserve(std::max(newSize, items.capacity() * 2));
    items.resize(newSize);
  }

  std::int32_t AllocBy;
  std::int32_t deAllocBy;
  std::int32_t MaxAllocBy;
  std::size_t AllocItemCount = 0;
};

// Storage for large arrays, in huge pages where the system offers them: a big
// container's directory is tens of megabytes, and faulting it in 4 KiB at a
// time costs more than reading it from the file.
template <class T>
struct TLargeArrayAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = 2u << 20;

  TLargeArrayAllocator() = default;
  template <class U>
  TLargeArrayAllocator(const TLargeArrayAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T) - kHugePage) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it the pages are small
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePage)
      ::operator delete(p, std::align_val_t(alignof(T)));
    else
      std::free(p);
  }
  friend bool operator==(const TLargeArrayAllocator&, const TLargeArrayAllocator&) { return true; }
};

// A list of 32-bit integers: page lists, page maps, open counts, search results.
class TIntegerArray {
 public:
  explicit TIntegerArray(std::int32_t size = 0, std::int32_t defaultAllocBy = 16, std::int32_t defaultMaxAllocBy = 4096);

  void SetSize(std::int32_t newSize);
  void Append(std::int32_t value);
  // An itemNo at or beyond the last item appends.
  void Insert(std::int32_t itemNo, std::int32_t value);
  void Delete(std::int32_t itemNo);
  // Takes the item out of itemNo and puts it before the item that stood at
  // newItemNo (neighbours swap).
  void MoveTo(std::int32_t itemNo, std::int32_t newItemNo);
  // ar becomes the count items from itemNo on.
  void CopyTo(TIntegerArray& ar, std::int32_t itemNo, std::int32_t count) const;
  void Sort(bool ascending);

  std::int32_t ItemCount() const { return static_cast<std::int32_t>(items_.size()); }
  std::int32_t& operator[](std::int32_t i) { return items_[static_cast<std::size_t>(i)]; }
  std::int32_t operator[](std::int32_t i) const { return items_[static_cast<std::size_t>(i)]; }
  std::int32_t Last() const { return items_.back(); }
  const std::vector<std::int32_t>& Items() const { return items_; }

  // A cursor for callers that walk the list.
  std::int32_t CurrentItem = 0;

 private:
  std::vector<std::int32_t> items_;
  TAllocRule rule_;
};

// Integer keys kept ascending, each with a value: the page-map caches and the
// open-handle table. Values are held by value; holders of shared pointers
// keep what they hold alive when the array lets go of it.
template <class V>
class TSortedPtrArray {
 public:
  explicit TSortedPtrArray(std::int32_t size = 0, std::int32_t defaultAllocBy = 16,
                           std::int32_t defaultMaxAllocBy = 4096)
      : rule_(defaultAllocBy, defaultMaxAllocBy) {
    (void)size;
  }

  std::int32_t ItemCount() const { return static_cast<std::int32_t>(keys_.size()); }
  std::int32_t KeyItem(std::int32_t position) const { return keys_[static_cast<std::size_t>(position)]; }
  V& ValueItem(std::int32_t position) { return values_[static_cast<std::size_t>(position)]; }

  void SetSize(std::int32_t newSize) {
    const auto n = static_cast<std::size_t>(std::max(newSize, 0));
    rule_.Resize(keys_, n);
    values_.resize(n);
    if (n == 0) std::vector<V>().swap(values_);
  }

  // Where key is, or where it goes to keep the keys ascending.
  std::int32_t FindPositionForInsert(std::int32_t key) const {
    return static_cast<std::int32_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
  }
  std::int32_t FindPosition(std::int32_t key) const {
    const std::int32_t p = FindPositionForInsert(key);
    return p < ItemCount() && KeyItem(p) == key ? p : -1;
  }
  // The value stored under key, or nullptr.
  V* Find(std::int32_t key) {
    const std::int32_t p = FindPosition(key);
    return p < 0 ? nullptr : &values_[static_cast<std::size_t>(p)];
  }

  void Insert(std::int32_t key, V value) { InsertByPosition(FindPositionForInsert(key), key, std::move(value)); }
  void InsertByPosition(std::int32_t position, std::int32_t key, V value) {
    keys_.insert(keys_.begin() + position, key);
    values_.insert(values_.begin() + position, std::move(value));
  }
  void DeleteByPosition(std::int32_t position) {
    keys_.erase(keys_.begin() + position);
    values_.erase(values_.begin() + position);
  }
  // Throws when the key is not there, also for a one-item array.
  void Delete(std::int32_t key) {
    if (keys_.empty()) throw EStatus(TStatus(errDamagedStructure, 0, "TSortedPtrArray.Delete - no elements in array!"));
    const std::int32_t p = FindPosition(key);
    if (p < 0)
      throw EStatus(TStatus(errDamagedStructure, 0,
                            "TSortedPtrArray.Delete - element not found, key = " + std::to_string(key) +
                                ", itemCount = " + std::to_string(ItemCount()) + "!"));
    DeleteByPosition(p);
  }

  // 0, 1, 2, ... in order of calls.
  std::int32_t GetNextKeyValue() { return ++uniqueKeyValue_; }

 private:
  std::int32_t uniqueKeyValue_ = -1;
  TAllocRule rule_;
  std::vector<std::int32_t> keys_;
  std::vector<V> values_;
};

// The 16-byte header in front of each block of a block stream.
struct TSFSHeader {
  std::uint32_t packedSize = 0;
  std::uint32_t trueSize = 0;
  std::uint32_t Crc32 = 0;
  std::uint32_t nextHeaderNo = 0;
};
static_assert(sizeof(TSFSHeader) == 16);

// Block headers of a block stream with their positions, ascending.
class TSFSHeadersArray {
 public:
  TSFSHeadersArray() : rule_(100, 10000) {}
  void SetSize(std::int32_t newSize);
  void AppendItem(const TSFSHeader& value, std::int64_t pos);
  // Index of the last item whose position is <= pos; 0 before the first item
  // or for an empty array.
  std::int32_t FindPosition(std::int64_t pos) const;

  std::int32_t ItemCount() const { return static_cast<std::int32_t>(items_.size()); }
  const TSFSHeader& Item(std::int32_t i) const { return items_[static_cast<std::size_t>(i)].first; }
  std::int64_t Position(std::int32_t i) const { return items_[static_cast<std::size_t>(i)].second; }

 private:
  TAllocRule rule_;
  std::vector<std::pair<TSFSHeader, std::int64_t>> items_;
};

// Wildcards "*" and "?"; "*.*" matches anything. With ignoreCase, two code
// units also match when they differ by exactly 32 and (c and t) > 64.
bool IsStrMatchPattern(std::u16string_view str, std::u16string_view pattern, bool ignoreCase);

// Splits at the last "\" or "/" that is not the very last character. Path is
// "\" for a separator in front; a separator at the end of the pattern is
// dropped. False for an empty source or one without such a separator.
bool ExtractPathAndPattern(std::u16string_view source, std::u16string& path, std::u16string& pattern);

}  // namespace sfs
