/*
 * Fills and reads the fixed-size directory record: names go in as zero-padded ANSI bytes and come
 * back as UTF-16, and times are cut to even seconds.
 */
#include "container/storage/directory_element.h"

#include <cstring>
#include <ctime>

#include "platform/text.h"

namespace sfs {

void InitDirectoryElement(TDirectoryElement& element) { std::memset(&element, 0, sizeof element); }

void SetFileName(std::u16string_view name, TDirectoryElement& element) {
  std::string ansi = platform::EncodeAnsi(name);
  if (ansi.size() > static_cast<std::size_t>(kMaxNameLength)) ansi.resize(kMaxNameLength);
  // Clearing the whole field keeps the tail of a longer earlier name out of the record.
  std::memset(element.FileName, 0, sizeof element.FileName);
  std::memcpy(element.FileName, ansi.data(), ansi.size());
}

std::string_view ElementName(const TDirectoryElement& element) {
  return {element.FileName, ::strnlen(element.FileName, sizeof element.FileName)};
}

std::u16string ElementNameText(const TDirectoryElement& element) {
  return platform::Utf8ToUtf16(platform::DecodeAnsi(ElementName(element)));
}

std::int64_t CurrentFileTime() {
  // Local and UTC seconds differ by whole minutes: the DOS two-second step
  // is the same in both.
  std::time_t now = std::time(nullptr);
  now -= now % 2;
  // Widened before multiplying; Unix second 3 was cut to 2 and gives 20000000 units past
  // kFileTimeUnixEpoch.
  return static_cast<std::int64_t>(now) * 10000000 + kFileTimeUnixEpoch;
}

}  // namespace sfs
