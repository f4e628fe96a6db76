// Helpers shared by the maintenance tests, over the container object tests'.
#pragma once

#include <cstdlib>
#include <optional>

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

// Points the temporary folder, where private copies go, into a test's folder.
class TemporaryFolderIn {
 public:
  explicit TemporaryFolderIn(const std::string& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderIn() { old_ ? ::setenv("TMPDIR", old_->c_str(), 1) : ::unsetenv("TMPDIR"); }
  TemporaryFolderIn(const TemporaryFolderIn&) = delete;
  TemporaryFolderIn& operator=(const TemporaryFolderIn&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace maintenance_test
