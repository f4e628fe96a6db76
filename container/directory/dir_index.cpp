/*
 * Keeps elements in stored order beside a parallel Cache of compact keys, and orders two arrays of
 * element numbers by those keys. AppendItem, AppendLoaded and UpdateItem refresh an element's
 * cached key before its number is placed, by binary search or by a bulk sort; deleted elements go
 * to DeletedSlots instead of the indexes. Path lookups go component by component through the name
 * index. FindFirst collects the matching element numbers in a slot of FoundItems, FindNext steps
 * through that list, and FindClose frees the slot for a later search.
 */
#include "container/directory/dir_index.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "container/text_compare.h"
#include "platform/text.h"

namespace sfs {

namespace {

// The attribute bits a search filters on. An element's other bits never keep it out of a result.
constexpr std::uint32_t kSearchableAttributes = 0x1E;

// File times count 100-nanosecond units, hence the division by 10000000. Local 2024-03-15 13:45:30
// gives date 44<<9 | 3<<5 | 15 = 0x586F and time 13<<11 | 45<<5 | 15 = 0x6DAF, together
// 0x586F6DAF. Seconds are halved to fit five bits, so odd ones round down. Years before 1980 have
// no DOS form and give 0.
std::int32_t DosDateTime(std::int64_t fileTime) {
  const std::time_t seconds = static_cast<std::time_t>((fileTime - kFileTimeUnixEpoch) / 10000000);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr || local.tm_year < 80) return 0;
  const std::uint32_t date = (static_cast<std::uint32_t>(local.tm_year - 80) << 9) |
                             (static_cast<std::uint32_t>(local.tm_mon + 1) << 5) | static_cast<std::uint32_t>(local.tm_mday);
  const std::uint32_t time = (static_cast<std::uint32_t>(local.tm_hour) << 11) |
                             (static_cast<std::uint32_t>(local.tm_min) << 5) | static_cast<std::uint32_t>(local.tm_sec / 2);
  return static_cast<std::int32_t>((date << 16) | time);
}

// A pattern without wildcards whose matches are exactly the names equal to
// it in the name index's order: ASCII, and none of the characters that the
// pattern match also pairs with a character 32 away ("[" with "{", "_" with
// DEL and the like), within the stored name length.
bool IsPlainName(std::u16string_view pattern) {
  // False is the cautious answer: FindFirst then scans the whole folder, which is slower but
  // handles any pattern.
  if (pattern.empty() || pattern.size() > static_cast<std::size_t>(kMaxNameLength)) return false;
  for (const char16_t c : pattern)
    if (c < 0x20 || c > 0x7E || std::u16string_view(u"*?[\\]^_{|}~").find(c) != std::u16string_view::npos) return false;
  return true;
}

}  // namespace

TDIRArray::TDIRArray(std::int32_t size, std::int32_t defaultAllocBy, std::int32_t defaultMaxAllocBy)
    : rule_(defaultAllocBy, defaultMaxAllocBy) {
  (void)size;
}

void TDIRArray::SetSize(std::int32_t newSize) {
  // Stamps may restart at 0 because no entry is left to compare with. Handles of searches still
  // open now lie beyond FoundItems, so FindNext answers dirNoMoreFiles for them.
  if (newSize == 0) {
    rule_.Resize(Items, 0);
    Cache.clear();
    NextStamp = 0;
    NameIndex.SetSize(0);
    ParentIndex.SetSize(0);
    DeletedSlots.clear();
    FoundItems.clear();
    return;
  }
  if (newSize < ItemCount())
    throw EStatus(TStatus(errMisuse, 0,
                          "TDIRArray.SetSize - newSize < itemCount error.  newSize = " + std::to_string(newSize) +
                              " itemCount = " + std::to_string(ItemCount())));
  rule_.Resize(Items, static_cast<std::size_t>(newSize));
  // Cache must stay as long as Items. Items grows first because Refresh reads the element it
  // caches.
  while (Cache.size() < Items.size()) {
    Cache.push_back({NextStamp++, {0, 0}, 0, 0, false});
    Refresh(static_cast<std::int32_t>(Cache.size()) - 1);
  }
}

void TDIRArray::AppendItem(const TDirectoryElement& value) {
  const std::int32_t position = ItemCount();
  rule_.Resize(Items, Items.size() + 1);
  Items.back() = value;
  // The cache entry must exist before Refresh writes to it. A live element gets a newer stamp in
  // InsertIntoIndexes; this one stays with a deleted element.
  Cache.push_back({NextStamp++, {0, 0}, 0, 0, false});
  Refresh(position);
  // The new position is the highest number in the set, so the end is the right insertion hint.
  if (value.IsDeleted == 0)
    InsertIntoIndexes(position);
  else
    DeletedSlots.insert(DeletedSlots.end(), position);
}

void TDIRArray::Reserve(std::int32_t count) {
  if (count <= 0) return;
  // Both parallel arrays are reserved, else Cache would still be moved while Items stays put. The
  // element count does not change.
  const std::size_t total = Items.size() + static_cast<std::size_t>(count);
  Items.reserve(total);
  Cache.reserve(total);
}

void TDIRArray::AppendLoaded(TDirectoryElements values) {
  if (!Items.empty()) throw EStatus(TStatus(errMisuse, 0, "TDIRArray.AppendLoaded - the array is not empty"));
  Items = std::move(values);
  // The storage came with the caller's vector and not through rule_, so the rule's count is raised
  // to cover at least these elements.
  rule_.AllocItemCount = std::max(rule_.AllocItemCount, Items.size());
  const auto n = static_cast<std::int32_t>(Items.size());
  Cache.resize(Items.size());
  // One pass over the elements, which lie far apart in memory; the sorts
  // below work on compact copies of what they compare.
  struct Entry {
    std::uint64_t head[2];
    std::string_view name;
    std::int32_t parent;
    std::int32_t element;
  };
  std::vector<Entry, TLargeArrayAllocator<Entry>> live;
  std::vector<std::pair<std::int32_t, std::int32_t>, TLargeArrayAllocator<std::pair<std::int32_t, std::int32_t>>>
      byParent;  // parent, element
  live.reserve(Items.size());
  byParent.reserve(Items.size());
  bool allPlain = true;
  // Live names are kept as views into Items, which therefore must not be moved until the sorts are
  // done.
  for (std::int32_t i = 0; i < n; ++i) {
    Cached& c = Cache[static_cast<std::size_t>(i)];
    c.stamp = NextStamp++;
    Refresh(i);
    if (Item(i).IsDeleted != 0) {
      DeletedSlots.insert(DeletedSlots.end(), i);
      continue;
    }
    // Only live names count here, since deleted ones are never sorted.
    allPlain = allPlain && c.plain;
    live.push_back({{c.head[0], c.head[1]}, ElementName(Item(i)), c.parent, i});
    byParent.emplace_back(c.parent, i);
  }
  // Stamps follow element numbers here, so element numbers break ties.
  std::sort(byParent.begin(), byParent.end());
  ParentIndex.SetSize(static_cast<std::int32_t>(byParent.size()));
  for (std::size_t k = 0; k < byParent.size(); ++k) ParentIndex[static_cast<std::int32_t>(k)] = byParent[k].second;
  const auto thenParentAndElement = [](const Entry& a, const Entry& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.element < b.element;
  };
  if (allPlain && !Q_CharTables().LocaleOrder) {
    // ASCII names order by their lower-case bytes: heads decide, and only
    // long names alike in their heads are compared in full.
    std::sort(live.begin(), live.end(), [&](const Entry& a, const Entry& b) {
      if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
      if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
      // Names of at most sixteen bytes with equal heads are equal without regard to case, as
      // "Readme.txt" and "README.TXT" are, so the comparison goes straight on to parent and
      // element.
      if (a.name.size() > kHeadBytes || b.name.size() > kHeadBytes) {
        const int byName = Q_AnsiCompareText(a.name, b.name);
        if (byName != 0) return byName < 0;
      }
      return thenParentAndElement(a, b);
    });
  } else {
    // One name beyond ASCII, or locale ordering, makes heads unreliable, so the whole list is
    // sorted with the full comparison that CompareToEntry also uses in that case.
    std::sort(live.begin(), live.end(), [&](const Entry& a, const Entry& b) {
      const int byName = Q_AnsiCompareText(a.name, b.name);
      return byName != 0 ? byName < 0 : thenParentAndElement(a, b);
    });
  }
  NameIndex.SetSize(static_cast<std::int32_t>(live.size()));
  for (std::size_t k = 0; k < live.size(); ++k) NameIndex[static_cast<std::int32_t>(k)] = live[k].element;
}

TDirectoryElement TDIRArray::ReadItem(std::int32_t position) const {
  // Item does no range check; callers with a number from outside the indexes come through here.
  if (position < 0 || position >= ItemCount())
    throw EStatus(TStatus(errDamagedStructure, 0, "TDIRArray.ReadItem - invalid itemNo = " + std::to_string(position)));
  return Item(position);
}

// Packs lower-case bytes from the top down, so comparing integers compares text: "Ab" gives
// head[0] = 0x6162000000000000 and "abc" the larger 0x6162630000000000. The key borrows name,
// which must outlive it. Bytes past the sixteenth do not enter head but still decide plain.
TDIRArray::Key TDIRArray::MakeKey(std::string_view name, std::int32_t parent, std::uint64_t stamp) {
  Key key{name, parent, stamp, {0, 0}, true};
  for (std::size_t k = 0; k < name.size(); ++k) {
    // As a signed char, a byte from 0x80 up would be negative and pass the ASCII test.
    auto c = static_cast<unsigned char>(name[k]);
    key.plain = key.plain && c < 0x80;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    // Names hold no zero byte: a short name's zero padding sorts first.
    if (k < kHeadBytes) key.head[k / 8] |= static_cast<std::uint64_t>(c) << (56 - 8 * (k % 8));
  }
  return key;
}

// Takes everything but the name from Cache, so it is right only if Refresh has run since the
// element's name or parent last changed. The name is a view into the element.
TDIRArray::Key TDIRArray::KeyOf(std::int32_t element) const {
  const Cached& c = Cache[static_cast<std::size_t>(element)];
  return {ElementName(Item(element)), c.parent, c.stamp, {c.head[0], c.head[1]}, c.plain};
}

// Must follow every change of an element's name or parent, before the next search of an index. The
// stamp is kept: giving a new one is the caller's step.
void TDIRArray::Refresh(std::int32_t element) {
  const TDirectoryElement& e = Item(element);
  Cached& c = Cache[static_cast<std::size_t>(element)];
  const Key key = MakeKey(ElementName(e), e.ParentID, c.stamp);
  c.head[0] = key.head[0];
  c.head[1] = key.head[1];
  c.parent = key.parent;
  c.size = static_cast<std::uint16_t>(key.name.size());
  c.plain = key.plain;
}

// Compares by name (if bByName), then parent, then stamp. Elements have distinct stamps, so 0
// means the element itself. A key with stamp 0 sorts no later than any entry with the same name
// and parent, which is how lookups land on the first of them.
int TDIRArray::CompareToEntry(const Key& key, std::int32_t element, bool bByName) const {
  const Cached& c = Cache[static_cast<std::size_t>(element)];
  if (bByName) {
    // Lower-case ASCII bytes order as the comparison of the locale-free mode.
    int order;
    if (key.plain && c.plain && !Q_CharTables().LocaleOrder) {
      if (key.head[0] != c.head[0])
        order = key.head[0] < c.head[0] ? -1 : 1;
      else if (key.head[1] != c.head[1])
        order = key.head[1] < c.head[1] ? -1 : 1;
      else if (key.name.size() <= kHeadBytes && c.size <= kHeadBytes)
        order = 0;
      else
        order = Q_AnsiCompareText(key.name, ElementName(Item(element)));
    } else {
      order = Q_AnsiCompareText(key.name, ElementName(Item(element)));
    }
    if (order != 0) return order;
  }
  if (key.parent != c.parent) return key.parent < c.parent ? -1 : 1;
  return key.stamp < c.stamp ? -1 : (key.stamp > c.stamp ? 1 : 0);
}

// Looks at the name alone or the parent alone, without the stamp, so several neighbouring entries
// may compare equal. This agrees with the index order, whose leading key is the same.
int TDIRArray::CompareKeys(const TDirectoryElement& value, std::int32_t indexPosition, bool bByName) const {
  if (bByName) return Q_AnsiCompareText(ElementName(value), ElementName(Item(NameIndex[indexPosition])));
  const std::int32_t other = Item(ParentIndex[indexPosition]).ParentID;
  return value.ParentID < other ? -1 : (value.ParentID > other ? 1 : 0);
}

// With parents 0, 0, 2, 2, 5 in the index, parent 2 gives 4 for bInsert and 2 without; parent 3
// gives 4 for bInsert and -1 without.
std::int32_t TDIRArray::FindPositionForInsert(const TDirectoryElement& value, bool bByName, bool bFirst,
                                              bool bInsert) const {
  (void)bFirst;  // the search below always meets the first equal entry
  const std::int32_t n = (bByName ? NameIndex : ParentIndex).ItemCount();
  if (n <= 0) return bInsert ? 0 : -1;
  std::int32_t low = 0;
  std::int32_t high = n;
  // bInsert: the first entry greater than value; else the first not smaller.
  while (low < high) {
    const std::int32_t mid = low + (high - low) / 2;
    const int cmp = CompareKeys(value, mid, bByName);
    if (cmp > 0 || (bInsert && cmp == 0))
      low = mid + 1;
    else
      high = mid;
  }
  if (bInsert) return low;
  return low < n && CompareKeys(value, low, bByName) == 0 ? low : -1;
}

// With skip set, the search runs over the index as if that entry had been taken out, and the
// result counts positions in that shortened index. This is needed when the entry's key has
// changed: it no longer stands in order and would mislead the binary search.
std::int32_t TDIRArray::LowerBound(const Key& key, bool bByName, std::int32_t skip) const {
  const TIntegerArray& index = bByName ? NameIndex : ParentIndex;
  std::int32_t low = 0;
  std::int32_t high = index.ItemCount() - (skip >= 0 ? 1 : 0);
  while (low < high) {
    const std::int32_t mid = low + (high - low) / 2;
    // Maps a position of the shortened index to the real one: with skip 2, position 1 stays 1 and
    // position 2 reads entry 3.
    const std::int32_t at = skip >= 0 && mid >= skip ? mid + 1 : mid;
    if (CompareToEntry(key, index[at], bByName) > 0)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// Works only while Cache still holds the key under which the element was filed, so UpdateItem
// calls it before overwriting anything. A different element at the found place means index and
// cache disagree, and gives -1.
std::int32_t TDIRArray::IndexEntryOf(std::int32_t element, bool bByName) const {
  const TIntegerArray& index = bByName ? NameIndex : ParentIndex;
  const std::int32_t p = LowerBound(KeyOf(element), bByName, -1);
  return p < index.ItemCount() && index[p] == element ? p : -1;
}

void TDIRArray::InsertIntoIndexes(std::int32_t position) {
  // The new stamp must be set before KeyOf reads it. Being the highest so far, it puts the element
  // behind its equals in both indexes.
  Cache[static_cast<std::size_t>(position)].stamp = NextStamp++;
  Refresh(position);
  const Key key = KeyOf(position);
  NameIndex.Insert(LowerBound(key, true, -1), position);
  ParentIndex.Insert(LowerBound(key, false, -1), position);
}

// Shifts just the entries between the old and the new place. In A B C D, moving entry 1 to 3 gives
// A C D B, and moving it to 0 gives B A C D. The element's cached key must already be the new one,
// and the other entries must be in order.
void TDIRArray::Reposition(std::int32_t entry, bool bByName) {
  TIntegerArray& index = bByName ? NameIndex : ParentIndex;
  const std::int32_t to = LowerBound(KeyOf(index[entry]), bByName, entry);
  std::int32_t* const first = &index[0];
  if (to > entry)
    std::rotate(first + entry, first + entry + 1, first + to + 1);
  else if (to < entry)
    std::rotate(first + to, first + entry, first + entry + 1);
}

void TDIRArray::UpdateItem(const TDirectoryElement& value, std::int32_t position) {
  if (position < 0 || position >= ItemCount())
    throw EStatus(
        TStatus(errDamagedStructure, 0, "TDIRArray.UpdateItem - invalid itemNo = " + std::to_string(position)));
  TDirectoryElement& slot = Items[static_cast<std::size_t>(position)];
  const bool wasLive = slot.IsDeleted == 0;
  const bool live = value.IsDeleted == 0;
  std::int32_t nameEntry = -1;
  std::int32_t parentEntry = -1;
  if (wasLive) {
    // Both entries are located before anything is changed, so a throw here leaves element, cache
    // and indexes as they were.
    nameEntry = IndexEntryOf(position, true);
    if (nameEntry < 0)
      throw EStatus(TStatus(errDamagedStructure, 0,
                            "TDIRArray.UpdateItem - old name position not found. Position = " +
                                std::to_string(position) + ", ItemCount = " + std::to_string(ItemCount()) +
                                ", FileName = \"" + std::string(ElementName(slot)) + "\""));
    parentEntry = IndexEntryOf(position, false);
    if (parentEntry < 0)
      throw EStatus(TStatus(
          errDamagedStructure, 0,
          "TDIRArray.UpdateItem - old parentID position not found. Position = " + std::to_string(position) +
              ", ItemCount = " + std::to_string(ItemCount()) + ", ParentID = " + std::to_string(slot.ParentID)));
  }
  if (wasLive && live) {
    // Behind its equals under the new keys, as if taken out and put back.
    slot = value;
    // The stamp and key must be renewed before Reposition searches with them. The entry numbers
    // found above still hold, since each call moves entries in its own index only.
    Cache[static_cast<std::size_t>(position)].stamp = NextStamp++;
    Refresh(position);
    Reposition(nameEntry, true);
    Reposition(parentEntry, false);
    return;
  }
  if (wasLive) {
    NameIndex.Delete(nameEntry);
    ParentIndex.Delete(parentEntry);
  }
  slot = value;
  Refresh(position);
  // An element coming back to life leaves DeletedSlots and is filed anew. One that was deleted
  // already is simply inserted again, which a set ignores.
  if (live) {
    DeletedSlots.erase(position);
    InsertIntoIndexes(position);
  } else {
    DeletedSlots.insert(position);
  }
}

std::int32_t TDIRArray::LookUpComponent(std::string_view name, std::int32_t current) const {
  // The first entry of the name in the folder, or where it would stand:
  // its neighbours tell whether the name exists elsewhere.
  const std::int32_t n = IndexElementsCount();
  // Take a name present in folders 1, 4 and 7. Folder 4 lands on its own entry; folder 5 lands on
  // that of folder 7, so the name exists elsewhere. Folder 9 lands past them all, and only the
  // entry before it shows that the name exists.
  const std::int32_t p = LowerBound(MakeKey(name, current, 0), true, -1);
  if (p < n) {
    const TDirectoryElement& e = Item(NameIndex[p]);
    if (Q_AnsiCompareText(name, ElementName(e)) == 0) return e.ParentID == current ? NameIndex[p] : dirNotInFolder;
  }
  if (p > 0 && Q_AnsiCompareText(name, ElementName(Item(NameIndex[p - 1]))) == 0) return dirNotInFolder;
  return dirNotFound;
}

std::int32_t TDIRArray::FindFileByName(std::u16string_view fileName, std::int32_t startDir) const {
  if (fileName.empty()) return dirNotFound;
  return FindFileByNameA(platform::EncodeAnsi(fileName), startDir);
}

// Hands ResolvePath the name index as its lookup. For "\docs\a.txt" the empty first component
// selects the root, then "docs" is looked up there and "a.txt" in the folder found; the first
// failing lookup ends the walk with its code.
std::int32_t TDIRArray::FindFileByNameA(std::string_view fileName, std::int32_t startDir) const {
  return ResolvePath(
      fileName, startDir, ItemCount(),
      [this](std::string_view name, std::int32_t folder) { return LookUpComponent(name, folder); },
      [this](std::int32_t element) { return Item(element).ParentID; });
}

std::u16string TDIRArray::GetFullFilePath(std::int32_t itemNo) const {
  if (itemNo < 0 || itemNo >= ItemCount()) return u"\\";
  // Names from the item up to the root. A damaged directory may hold a loop
  // of parents; no path is longer than the directory.
  std::vector<std::u16string> names;
  // The walk ends at a parent number outside the array; the step count stops longer loops, and the
  // check below stops an element that is its own parent.
  for (std::int32_t steps = 0; itemNo >= 0 && itemNo < ItemCount() && steps < ItemCount(); ++steps) {
    const TDirectoryElement& e = Item(itemNo);
    names.push_back(ElementNameText(e));
    if (e.ParentID == itemNo) break;
    itemNo = e.ParentID;
  }
  std::u16string result;
  // Names were gathered from the item upward, so they are joined in reverse.
  for (auto name = names.rbegin(); name != names.rend(); ++name) result.append(u"\\").append(*name);
  return result;
}

// Fills the record from the element as it is now and leaves FindHandle and ExcludeAttr alone,
// since FindNext still needs the handle.
void TDIRArray::PrepareSearchRecord(std::int32_t itemNo, TSearchRec& f) const {
  const TDirectoryElement& e = Item(itemNo);
  f.Attr = e.Attributes;
  f.Time = DosDateTime(e.LastModifiedTime);
  f.Size = e.FileSize;
  f.Name = ElementNameText(e);
  f.FindData.dwFileAttributes = e.Attributes;
  f.FindData.ftCreationTime = e.CreationTime;
  f.FindData.ftLastAccessTime = e.LastAccessTime;
  f.FindData.ftLastWriteTime = e.LastModifiedTime;
  // The size is made unsigned before it is split: 5368709120 bytes (0x140000000) give low
  // 0x40000000 and high 1.
  f.FindData.nFileSizeLow = static_cast<std::uint32_t>(static_cast<std::uint64_t>(e.FileSize) & 0xFFFFFFFFu);
  f.FindData.nFileSizeHigh = static_cast<std::uint32_t>(static_cast<std::uint64_t>(e.FileSize) >> 32);
  f.FindData.cFileName = f.Name;
}

std::int32_t TDIRArray::FindFirst(std::u16string_view path, std::uint32_t attr, TSearchRec& f,
                                  std::int32_t currentDir) {
  // The slot is taken before the path is resolved, so even a search that returns dirNotFound or
  // dirNoMoreFiles holds one, and FindClose is due after those results too.
  f.FindHandle = -1;
  std::size_t slot = 0;
  while (slot < FoundItems.size() && FoundItems[slot]) ++slot;
  if (slot == FoundItems.size()) FoundItems.emplace_back();
  FoundItems[slot] = std::make_unique<TIntegerArray>();
  TIntegerArray& found = *FoundItems[slot];
  f.FindHandle = static_cast<std::int32_t>(slot);
  // Keeps the filtered bits the caller did not ask for; an element with any of them is passed
  // over. With attr 0x10 this is 0x0E, so attributes 0x02 are skipped while 0x10 and 0x20 pass.
  f.ExcludeAttr = (attr & kSearchableAttributes) ^ kSearchableAttributes;

  std::u16string folderPath;
  std::u16string pattern;
  std::int32_t folder;
  if (ExtractPathAndPattern(path, folderPath, pattern)) {
    folder = FindFileByName(folderPath, currentDir);
  } else {
    pattern = std::u16string(path);
    // No folder was split off, so the whole path is the pattern, sought in the root if it begins
    // with a separator and otherwise in the current folder.
    folder = !path.empty() && (path[0] == u'\\' || path[0] == u'/') ? kRootDir : currentDir;
  }
  // Both failure codes of the lookup lie below kRootDir, and both are reported as dirNotFound.
  if (folder < kRootDir) return dirNotFound;

  if (IsPlainName(pattern)) {
    // Only entries of this name can match: the name index holds them
    // together, in the order of the folder's list.
    const std::string name = platform::EncodeAnsi(pattern);
    // Stamp 0 starts at the first entry of this name and folder; the loop ends where either
    // changes.
    for (std::int32_t p = LowerBound(MakeKey(name, folder, 0), true, -1); p < IndexElementsCount(); ++p) {
      const TDirectoryElement& e = Item(NameIndex[p]);
      if (e.ParentID != folder || Q_AnsiCompareText(name, ElementName(e)) != 0) break;
      if ((e.Attributes & f.ExcludeAttr) == 0 && IsStrMatchPattern(ElementNameText(e), pattern, true))
        found.Append(NameIndex[p]);
    }
  } else {
    // Only the parent matters in this probe, because the search by parent reads no other field.
    TDirectoryElement probe{};
    probe.ParentID = folder;
    for (std::int32_t p = FindPositionForInsert(probe, false, true, false);
         p >= 0 && p < IndexElementsCount() && Item(ParentIndex[p]).ParentID == folder; ++p) {
      const TDirectoryElement& e = Item(ParentIndex[p]);
      if ((e.Attributes & f.ExcludeAttr) == 0 && IsStrMatchPattern(ElementNameText(e), pattern, true))
        found.Append(ParentIndex[p]);
    }
  }
  if (found.ItemCount() == 0) return dirNoMoreFiles;
  // The list holds element numbers, not copies, so FindNext reports an element's state at the time
  // of the call.
  found.CurrentItem = 0;
  PrepareSearchRecord(found[0], f);
  return 0;
}

std::int32_t TDIRArray::FindNext(TSearchRec& f) {
  if (f.FindHandle < 0 || static_cast<std::size_t>(f.FindHandle) >= FoundItems.size()) return dirNoMoreFiles;
  TIntegerArray* found = FoundItems[static_cast<std::size_t>(f.FindHandle)].get();
  // A slot emptied by FindClose is told apart from a handle that is out of range, which gives
  // dirNoMoreFiles.
  if (found == nullptr) return dirSearchEmptySlot;
  // CurrentItem stays on the last match, so further calls keep returning dirNoMoreFiles.
  if (found->CurrentItem >= found->ItemCount() - 1) return dirNoMoreFiles;
  ++found->CurrentItem;
  PrepareSearchRecord((*found)[found->CurrentItem], f);
  return 0;
}

void TDIRArray::FindClose(TSearchRec& f) {
  // The slot is emptied but not removed, so the handles of other open searches keep their numbers.
  if (f.FindHandle >= 0 && static_cast<std::size_t>(f.FindHandle) < FoundItems.size())
    FoundItems[static_cast<std::size_t>(f.FindHandle)].reset();
}

}  // namespace sfs
