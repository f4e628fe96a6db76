// The name registry shared by the cipher and hash classes: lines of
// name "=" description, each carrying its class.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/crypto/protection.h"

namespace sfs {

bool EqualsIgnoreCase16(std::u16string_view a, std::u16string_view b);
std::u16string_view Trim16(std::u16string_view text);

template <typename Class>
class ClassRegistry {
 public:
  using Line = std::pair<std::u16string, const Class*>;

  // The class pointer is the identity: registering a class again replaces its line in place, so a
  // class has at most one line. The pointer is stored but not owned, so the class object must
  // outlive its entry.
  bool Register(const Class* cls, std::u16string_view name, std::u16string_view description) {
    if (cls == nullptr) return false;
    std::u16string n(Trim16(name));
    if (n.empty()) {
      std::u16string_view c = cls->ClassName;
      // A blank name is derived from the class name. The leading T goes first, so THash_MD4
      // reaches GetShortClassName as Hash_MD4.
      if (!c.empty() && c.front() == u'T') c.remove_prefix(1);
      n = GetShortClassName(c);
    }
    std::u16string line = n + u"=" + std::u16string(description);
    auto it = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.second == cls; });
    if (it != lines_.end())
      it->first = std::move(line);
    else
      lines_.emplace_back(std::move(line), cls);
    return true;
  }

  bool Unregister(const Class* cls) {
    return std::erase_if(lines_, [&](const Line& l) { return l.second == cls; }) > 0;
  }

  const std::vector<Line>& Lines() const { return lines_; }

  // Class names are tried over the whole list before registered names, so a registered name cannot
  // hide another class's own name. Among equal names the earliest line wins.
  const Class* Find(std::u16string_view name) const {
    const std::u16string key = GetShortClassName(name);
    for (const Line& l : lines_)
      if (EqualsIgnoreCase16(GetShortClassName(l.second->ClassName), key)) return l.second;
    for (const Line& l : lines_)
      if (EqualsIgnoreCase16(NamePart(l.first), key)) return l.second;
    return nullptr;
  }

  std::u16string NameOf(const Class* cls) const {
    if (cls == nullptr) return {};
    for (const Line& l : lines_)
      if (l.second == cls) return std::u16string(NamePart(l.first));
    return GetShortClassName(cls->ClassName);
  }

 private:
  // Cuts at the first '=', so a description may contain more of them. Without one, the whole line
  // is the name.
  static std::u16string_view NamePart(std::u16string_view line) { return line.substr(0, line.find(u'=')); }
  std::vector<Line> lines_;
};

}  // namespace sfs
