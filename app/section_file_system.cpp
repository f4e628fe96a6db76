/*
 * Maps one section of an open file into memory and serves it as a file system with a single
 * read-only file. The constructor checks the section against the file's size and maps it; Open
 * then hands out readers that hold a plain pointer into that mapping, and a read is a bounded copy
 * from it. Readers own nothing, so the file system must outlive them. Calls that would change the
 * file or its name fail with an error code, while syncs succeed because there is nothing to flush.
 */
#include "app/section_file_system.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace app {
namespace {

// Keeps no read position and changes nothing after construction, so several readers over one
// mapping do not disturb each other.
class SectionFile final : public sfs::TOSFile {
 public:
  SectionFile(const std::byte* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  bool FactsAtOpen(sfs::TFileFacts& facts) const override {
    facts = sfs::TFileFacts{static_cast<std::int64_t>(size_), S_IFREG | 0444, 0, 0};
    return true;
  }

  std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t size) override {
    if (offset < 0) return Fail(EINVAL);
    // At or past the end the answer is 0, end of file. This also keeps the subtraction below from
    // wrapping and an empty section's null pointer from being used. Offset 90 of 100 bytes with a
    // 4096-byte buffer copies 10.
    if (static_cast<std::uint64_t>(offset) >= size_) return 0;
    const std::size_t n = std::min(size, size_ - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes_ + offset, n);
    return static_cast<std::int64_t>(n);
  }

  std::int64_t WriteAt(std::int64_t, const iovec*, int) override { return Fail(EBADF); }
  std::int64_t Size() override { return static_cast<std::int64_t>(size_); }
  // Fail gives -1, so the comparison is false: errno is set and false returned in one expression.
  bool Truncate(std::int64_t) override { return Fail(EBADF) == 0; }
  // Returns the error number itself, in the manner of posix_fallocate, and leaves errno alone.
  int Allocate(std::int64_t, std::int64_t) override { return EBADF; }
  bool Sync() override { return true; }
  // Nobody can write the mapped bytes: a reader's lock always holds.
  bool Lock(bool exclusive) override { return !exclusive || Fail(EAGAIN) == 0; }
  bool LockRange(std::int64_t, std::int64_t, sfs::TLockKind kind) override {
    return kind != sfs::TLockKind::Exclusive || Fail(EBADF) == 0;
  }
  bool WriteLockedElsewhere(std::int64_t, std::int64_t) override { return false; }
  void ExpectRandomReads() override {}

 private:
  static int Fail(int error) {
    errno = error;
    return -1;
  }

  const std::byte* bytes_;
  std::size_t size_;
};

}  // namespace

SectionFileSystem::SectionFileSystem(int fd, const platform::ElfSection& section, std::string name)
    : name_(std::move(name)) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error(std::string("cannot look at the file: ") + std::strerror(errno));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  // Tested by subtraction because offset + size could wrap around. In a file of 1000 bytes, offset
  // 900 with size 200 fails, as 200 exceeds the 100 left.
  if (section.offset > fileSize || section.size > fileSize - section.offset) {
    throw std::runtime_error("the section runs past the end of the file (" + std::to_string(section.offset) + " + " +
                             std::to_string(section.size) + " bytes of " + std::to_string(fileSize) + ")");
  }
  size_ = static_cast<std::size_t>(section.size);
  // mmap refuses a length of 0, so an empty section stays unmapped: readers report end of file at
  // once and the destructor has nothing to release.
  if (size_ == 0) return;
  // A mapping starts on a page.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounded down to a page: with 4096-byte pages, offset 10000 maps from 8192 and the section
  // begins 1808 bytes in. mappingSize_ counts that lead, size_ does not.
  const std::uint64_t start = section.offset / page * page;
  mappingSize_ = static_cast<std::size_t>(section.offset - start) + size_;
  // Private and read-only: the bytes stay as they were mapped. The install
  // replaces the executable by a rename, never by rewriting it in place, so
  // the mapped file is never cut short under us (which would fault a read).
  void* mapping = ::mmap(nullptr, mappingSize_, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
  if (mapping == MAP_FAILED) {
    throw std::runtime_error(std::string("cannot map the section: ") + std::strerror(errno));
  }
  mapping_ = mapping;
  bytes_ = static_cast<const std::byte*>(mapping_) + (section.offset - start);
}

SectionFileSystem::~SectionFileSystem() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
}

std::unique_ptr<sfs::TOSFile> SectionFileSystem::Open(const std::string& path, OpenMode mode) {
  // The name is tested before the mode, so opening an unknown name for writing gives ENOENT, not
  // EROFS.
  if (path != name_) {
    errno = ENOENT;
    return nullptr;
  }
  if (mode != OpenMode::Read) {
    errno = EROFS;
    return nullptr;
  }
  return std::make_unique<SectionFile>(bytes_, size_);
}

bool SectionFileSystem::Rename(const std::string&, const std::string&) {
  errno = EROFS;
  return false;
}

bool SectionFileSystem::RenameNoReplace(const std::string&, const std::string&) {
  errno = EROFS;
  return false;
}

bool SectionFileSystem::Remove(const std::string&) {
  errno = EROFS;
  return false;
}

bool SectionFileSystem::SyncFolder(const std::string&) { return true; }

bool SectionFileSystem::List(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  const std::filesystem::path name(name_);
  // Compares path text without touching the disk: a name without a folder is listed under the
  // empty string, not under ".".
  if (name.parent_path() != folder) {
    errno = ENOENT;
    return false;
  }
  names.push_back(name.filename().string());
  return true;
}

bool SectionFileSystem::Look(const std::string& path, sfs::TFileFacts& facts) {
  if (path != name_) {
    errno = ENOENT;
    return false;
  }
  facts = sfs::TFileFacts{static_cast<std::int64_t>(size_), S_IFREG | 0444, 0, 0};
  return true;
}

}  // namespace app
