// Shared helpers of the storage tests: a temporary folder per test and a
// container with its managers, made the way the container object makes them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "container/directory/directory.h"
#include "container/file_system.h"
#include "container/storage/file_page_map.h"
#include "container/storage/free_space.h"
#include "container/storage/page_file.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace storage_test {

namespace fs = std::filesystem;

using test_support::TempFolder;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes of a file in place.
inline void Patch(const std::string& path, std::int64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// UBSan tests vtable pointers through a pipe, which needs free descriptors:
// a test that throws while none are left cannot run under it.
#ifdef QUORVANE_SANITIZE
#define SKIP_WHEN_DESCRIPTORS_ARE_CHECKED() GTEST_SKIP() << "UBSan needs free descriptors"
#else
#define SKIP_WHEN_DESCRIPTORS_ARE_CHECKED() (void)0
#endif

// While it lives no file can be opened: the process has no free file
// descriptor, so creating a part file fails as on a full disk.
class NoFreeFileDescriptors {
 public:
  NoFreeFileDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~NoFreeFileDescriptors() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// The system's files, but no new file can be made while `full` is set, as on
// a full disk; unlike NoFreeFileDescriptors it leaves the sanitizers their
// descriptors.
class NoNewFiles final : public sfs::TFileSystem {
 public:
  bool full = false;

  std::unique_ptr<sfs::TOSFile> Open(const std::string& path, OpenMode mode) override {
    if (full && (mode == OpenMode::CreateNew || (mode == OpenMode::Create && !Exists(path)))) {
      errno = ENOSPC;
      return nullptr;
    }
    return sfs::PosixFileSystem().Open(path, mode);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return sfs::PosixFileSystem().Rename(from, to);
  }
  bool RenameNoReplace(const std::string& from, const std::string& to) override {
    return sfs::PosixFileSystem().RenameNoReplace(from, to);
  }
  bool Remove(const std::string& path) override { return sfs::PosixFileSystem().Remove(path); }
  bool Exists(const std::string& path) override { return sfs::PosixFileSystem().Exists(path); }
  bool Look(const std::string& path, sfs::TFileFacts& facts) override { return sfs::PosixFileSystem().Look(path, facts); }
  bool List(const std::string& folder, std::vector<std::string>& names) override {
    return sfs::PosixFileSystem().List(folder, names);
  }
  std::string Resolve(const std::string& path) override { return sfs::PosixFileSystem().Resolve(path); }
  bool SyncFolder(const std::string& path) override { return sfs::PosixFileSystem().SyncFolder(path); }
};

inline constexpr std::uint16_t kReadWrite = 2;
inline constexpr std::uint16_t kReadOnly = 0;

// A container's page, free-space, directory and file-map managers.
struct Container {
  std::unique_ptr<sfs::TPageFileManager> pfm;
  std::unique_ptr<sfs::TFreeSpaceManager> fsm;
  std::unique_ptr<sfs::TDIRManager> dir;
  std::unique_ptr<sfs::TUserFilePageMapManager> ufm;

  static Container Make(const std::u16string& path, std::uint16_t mode, const std::u16string& password = u"",
                        std::int32_t pageSize = 4096, std::int32_t extent = 8, std::int64_t partSize = -1,
                        bool inMemory = false) {
    Container c;
    c.pfm = std::make_unique<sfs::TPageFileManager>(path, mode, password, u"", u"", inMemory, pageSize, extent,
                                                    partSize);
    c.fsm = std::make_unique<sfs::TFreeSpaceManager>(*c.pfm);
    c.dir = std::make_unique<sfs::TDIRManager>(*c.pfm, *c.fsm);
    c.ufm = std::make_unique<sfs::TUserFilePageMapManager>(*c.pfm, *c.fsm);
    return c;
  }
  static Container Create(const std::u16string& path, const std::u16string& password = u"",
                          std::int32_t pageSize = 4096, std::int32_t extent = 8, std::int64_t partSize = -1) {
    return Make(path, sfs::fmCreate, password, pageSize, extent, partSize);
  }
};

}  // namespace storage_test
