// Helpers shared by the maintenance tests, over the container object tests'.
#pragma once

#include "tests/container/object_fixture.h"

namespace maintenance_test {

using object_test::Get;
using object_test::Message;
using object_test::StatusOf;
using object_test::Open;
using object_test::RandomBytes;
using object_test::ReadAll;
using object_test::TempFolder;
using object_test::WriteAll;

// Writes a whole file, making its folder first.
inline bool Put(sfs::TSingleFileSystem& c, const std::u16string& name, const std::string& bytes,
                const std::u16string& password = u"") {
  const std::size_t slash = name.find_last_of(u"\\/");
  if (slash != std::u16string::npos && slash > 0 && !c.ForceDirectories(name.substr(0, slash))) return false;
  return object_test::Put(c, name, bytes, password);
}

}  // namespace maintenance_test
