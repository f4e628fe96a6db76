// One section of a file, mapped read-only, as the only file of a file system
// the container can open: the program's web application is read where the
// executable holds it, page by page as it is asked for, never copied whole.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "container/single_file_system.h"  // the file-system seam it takes
#include "platform/elf_section.h"

namespace app {

class SectionFileSystem final : public sfs::TFileSystem {
 public:
  // Maps `section` of the file open as `fd` (which may be closed after);
  // the one file is known by `name`. Throws std::runtime_error when the
  // section lies outside the file or cannot be mapped.
  SectionFileSystem(int fd, const platform::ElfSection& section, std::string name);
  ~SectionFileSystem() override;
  SectionFileSystem(const SectionFileSystem&) = delete;
  SectionFileSystem& operator=(const SectionFileSystem&) = delete;

  // The section's file for reading; null with ENOENT for any other name,
  // EROFS for any other mode.
  std::unique_ptr<sfs::TOSFile> Open(const std::string& path, OpenMode mode) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool RenameNoReplace(const std::string& from, const std::string& to) override;
  bool Remove(const std::string& path) override;
  bool Exists(const std::string& path) override { return path == name_; }
  bool SyncFolder(const std::string& path) override;
  // The one file; it has no other name.
  bool Look(const std::string& path, sfs::TFileFacts& facts) override;
  // The one file, in the folder its name has.
  bool List(const std::string& folder, std::vector<std::string>& names) override;
  std::string Resolve(const std::string& path) override { return path; }

 private:
  const std::string name_;
  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  const std::byte* bytes_ = nullptr;  // the section, inside the mapping
  std::size_t size_ = 0;
};

}  // namespace app
