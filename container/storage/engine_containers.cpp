/*
 * Growable arrays of integers and of headers paired with positions, plus wildcard matching and
 * path splitting for file masks. The arrays are sized through rule_, and adding an item first
 * grows the array, then fills the new slot. Insert appends when the item number is at or past the
 * end; otherwise item numbers are not checked and callers must pass valid ones. The two text
 * functions keep no state.
 */
#include "container/storage/engine_containers.h"

namespace sfs {

TIntegerArray::TIntegerArray(std::int32_t size, std::int32_t defaultAllocBy, std::int32_t defaultMaxAllocBy)
    : rule_(defaultAllocBy, defaultMaxAllocBy) {
  SetSize(size);
}

void TIntegerArray::SetSize(std::int32_t newSize) {
  // A negative size becomes zero; cast as it is, it would turn into a huge unsigned count.
  rule_.Resize(items_, static_cast<std::size_t>(std::max(newSize, 0)));
}

void TIntegerArray::Append(std::int32_t value) {
  SetSize(ItemCount() + 1);
  items_.back() = value;
}

void TIntegerArray::Insert(std::int32_t itemNo, std::int32_t value) {
  if (itemNo >= ItemCount()) {
    Append(value);
    return;
  }
  SetSize(ItemCount() + 1);
  // With {1,2,3} and itemNo 1 this makes {1,2,2,3}, and value then overwrites index 1.
  std::move_backward(items_.begin() + itemNo, items_.end() - 1, items_.end());
  items_[static_cast<std::size_t>(itemNo)] = value;
}

void TIntegerArray::Delete(std::int32_t itemNo) {
  items_.erase(items_.begin() + itemNo);
  SetSize(ItemCount());
}

void TIntegerArray::MoveTo(std::int32_t itemNo, std::int32_t newItemNo) {
  if (newItemNo == itemNo - 1 || newItemNo == itemNo + 1) {
    std::swap(items_[static_cast<std::size_t>(itemNo)], items_[static_cast<std::size_t>(newItemNo)]);
  } else if (newItemNo > itemNo + 1) {
    std::rotate(items_.begin() + itemNo, items_.begin() + itemNo + 1, items_.begin() + newItemNo);
  } else if (newItemNo < itemNo - 1) {
    // The items between shift up by one: {a,b,c,d} moved from 3 to 0 gives {d,a,b,c}.
    std::rotate(items_.begin() + newItemNo, items_.begin() + itemNo, items_.begin() + itemNo + 1);
  }
}

void TIntegerArray::CopyTo(TIntegerArray& ar, std::int32_t itemNo, std::int32_t count) const {
  ar.SetSize(count);
  std::copy_n(items_.begin() + itemNo, count, ar.items_.begin());
}

void TIntegerArray::Sort(bool ascending) {
  if (ascending)
    std::sort(items_.begin(), items_.end());
  else
    std::sort(items_.begin(), items_.end(), std::greater<>());
}

void TSFSHeadersArray::SetSize(std::int32_t newSize) {
  rule_.Resize(items_, static_cast<std::size_t>(std::max(newSize, 0)));
}

void TSFSHeadersArray::AppendItem(const TSFSHeader& value, std::int64_t pos) {
  SetSize(ItemCount() + 1);
  items_.back() = {value, pos};
}

// Binary search for the last item at or before pos, so items must have been appended in ascending
// position. With positions 0, 100 and 200, pos 150 gives 1; a pos before the first item, or an
// empty array, gives 0.
std::int32_t TSFSHeadersArray::FindPosition(std::int64_t pos) const {
  const auto after = std::upper_bound(items_.begin(), items_.end(), pos,
                                      [](std::int64_t p, const auto& item) { return p < item.second; });
  return after == items_.begin() ? 0 : static_cast<std::int32_t>(after - items_.begin() - 1);
}

namespace {

bool SameChar(char16_t c, char16_t t, bool ignoreCase) {
  if (c == t) return true;
  const int diff = c > t ? c - t : t - c;
  // The two cases of an ASCII letter are 32 apart: 'A' & 'a' is 65 and passes, while '@' & '`' is
  // 64 and does not.
  return ignoreCase && diff == 32 && (c & t) > 64;
}

}  // namespace

bool IsStrMatchPattern(std::u16string_view str, std::u16string_view pattern, bool ignoreCase) {
  if (pattern == u"*.*") return true;
  const std::size_t n = str.size();
  const std::size_t m = pattern.size();
  // match[i][j]: str from i matches pattern from j. Filled from the ends so
  // that "*" never costs more than one pass over the text.
  std::vector<std::uint8_t> match((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint8_t& { return match[i * (m + 1) + j]; };
  for (std::size_t j = m + 1; j-- > 0;) {
    // anyFrom: some k in [i, n) with match[k][j + 1], for the "*" rule.
    bool anyFrom = false;
    for (std::size_t i = n + 1; i-- > 0;) {
      bool result;
      if (pattern.substr(j) == u"*") {
        result = true;
      } else if (i == n) {
        result = j == m;
      } else if (j == m) {
        result = false;
      } else if (pattern[j] == u'*') {
        // For "*b" on "ab", column 1 is true at i = 1, so the star holds there and, carried by
        // anyFrom, at i = 0.
        anyFrom = anyFrom || at(i, j + 1);
        result = anyFrom;
      } else if (pattern[j] == u'?' || SameChar(pattern[j], str[i], ignoreCase)) {
        result = at(i + 1, j + 1);
      } else {
        result = false;
      }
      at(i, j) = result;
    }
  }
  return at(0, 0) != 0;
}

bool ExtractPathAndPattern(std::u16string_view source, std::u16string& path, std::u16string& pattern) {
  if (source.empty()) return false;
  // The last character is kept out of the search so that a trailing separator does not split:
  // "\a\b\" gives path "\a" and pattern "b".
  const std::u16string_view head = source.substr(0, source.size() - 1);
  const std::size_t sep = head.find_last_of(u"\\/");
  if (sep == std::u16string_view::npos) return false;
  path = sep == 0 ? std::u16string(u"\\") : std::u16string(source.substr(0, sep));
  std::u16string_view rest = source.substr(sep + 1);
  if (!rest.empty() && (rest.back() == u'\\' || rest.back() == u'/')) rest.remove_suffix(1);
  pattern = std::u16string(rest);
  return true;
}

}  // namespace sfs
