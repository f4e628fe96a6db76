/*
 * Maps two interfaces onto Linux system calls: a file system object that opens, renames, lists and
 * removes by name, and a file object that works on one open descriptor. Open is the way in: it
 * lets only regular files through and hands the descriptor, with the stat taken at that moment, to
 * a file object that closes it when destroyed. Failures travel as a return value plus errno, so
 * several methods keep errno from being overwritten by cleanup calls. The file system object has
 * no fields, which is why one static instance can serve the whole process.
 */
#include "container/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/trace.h"

namespace sfs {

namespace {

// A note longer than a path can be is not one of ours.
constexpr std::size_t kLargestNote = 4096;

TFileFacts FactsOf(const struct stat& st) {
  return {st.st_size,
          st.st_mode,
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_nlink)};
}

class PosixFile final : public TOSFile {
 public:
  // Takes over fd and closes it in the destructor. The facts are a snapshot from the open, so
  // later writes do not show in FactsAtOpen; Size asks the system again.
  PosixFile(int fd, const struct stat& opened) : fd_(fd), opened_(FactsOf(opened)) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t size) override {
    ssize_t n;
    // A signal that arrives before any byte is read gives EINTR, which is no real failure, so the
    // call is repeated. A short count is passed on as it is.
    do n = ::pread(fd_, buffer, size, offset);
    while (n < 0 && errno == EINTR);
    return n;
  }

  std::int64_t WriteAt(std::int64_t offset, const iovec* pieces, int count) override {
    ssize_t n;
    do n = ::pwritev(fd_, pieces, count, offset);
    while (n < 0 && errno == EINTR);
    return n;
  }

  std::int64_t Size() override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  }

  bool Truncate(std::int64_t size) override { return ::ftruncate(fd_, size) == 0; }

  // posix_fallocate returns the error number itself and does not set errno, so the result is
  // handed through instead of being compared with zero.
  int Allocate(std::int64_t offset, std::int64_t length) override { return ::posix_fallocate(fd_, offset, length); }

  // fdatasync writes the data and the metadata needed to read it back, such as a new size, but may
  // leave out the file times.
  bool Sync() override { return ::fdatasync(fd_) == 0; }

  bool Lock(bool exclusive) override { return ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0; }

  bool LockRange(std::int64_t offset, std::int64_t length, TLockKind kind) override {
    // Zeroed because the F_OFD commands refuse a lock whose l_pid is not 0. A length of 0 would
    // mean everything from offset on, however far the file grows.
    struct flock range {};
    range.l_type = kind == TLockKind::Unlocked ? F_UNLCK : kind == TLockKind::Shared ? F_RDLCK : F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = length;
    if (::fcntl(fd_, F_OFD_SETLK, &range) == 0) return true;
    // A conflict may be reported as EACCES or EAGAIN; callers get to test for one number only.
    if (errno == EACCES) errno = EAGAIN;
    return false;
  }

  bool WriteLockedElsewhere(std::int64_t offset, std::int64_t length) override {
    struct flock range {};
    // Asks whether a read lock would fit: other read locks do not hinder it, so only a write lock
    // can be reported. With no conflict the kernel sets l_type to F_UNLCK.
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = offset;
    range.l_len = length;
    return ::fcntl(fd_, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
  }

  void ExpectRandomReads() override { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM); }

  // Pages under way already are not waited for.
  void StartWriteBack() override { ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

  bool FactsAtOpen(TFileFacts& facts) const override {
    facts = opened_;
    return true;
  }

  bool SetNote(const char* name, const std::string& value) override {
    return ::fsetxattr(fd_, name, value.data(), value.size(), 0) == 0;
  }

  std::optional<std::string> Note(const char* name) const override {
    std::string value(kLargestNote, '\0');
    // A value of 4096 bytes still fits; a longer one fails with ERANGE and so reads as no note.
    const ssize_t n = ::fgetxattr(fd_, name, value.data(), value.size());
    if (n < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(n));
    return value;
  }

 private:
  int fd_;
  TFileFacts opened_;
};

class PosixFileSystem final : public TFileSystem {
 public:
  std::unique_ptr<TOSFile> Open(const std::string& path, OpenMode mode) override {
    const int flags = mode == OpenMode::Read        ? O_RDONLY
                      : mode == OpenMode::ReadWrite ? O_RDWR
                      : mode == OpenMode::Create    ? O_RDWR | O_CREAT
                                                    : O_RDWR | O_CREAT | O_EXCL;
    // Not blocking on a FIFO or a device: only regular files are taken.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Once the file is known to be regular, F_SETFL with 0 clears O_NONBLOCK again; the access
    // mode is not changed by it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
      // Taken before the close, which could replace errno.
      const int error = errno == 0 ? EINVAL : errno;
      ::close(fd);
      errno = error;
      return nullptr;
    }
    return std::make_unique<PosixFile>(fd, st);
  }

  bool Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }

  bool RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only these two errors mean that the flag or the call is not supported. Others, EEXIST among
    // them, are the answer.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a second name, taken only when free.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    // Until this unlink both names lead to the same file, so the content is never without a name.
    return ::unlink(from.c_str()) == 0;
  }

  bool Remove(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  bool Exists(const std::string& path) override {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }

  bool Look(const std::string& path, TFileFacts& facts) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    facts = FactsOf(st);
    return true;
  }

  bool List(const std::string& folder, std::vector<std::string>& names) override {
    names.clear();
    DIR* const dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return false;
    // readdir gives null both at the end and on failure; only errno tells them apart, so it has to
    // start at 0.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
  }

  std::string Resolve(const std::string& path) override {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    return ec || resolved.empty() ? path : resolved.string();
  }

  bool SyncFolder(const std::string& path) override {
    // "data/box" gives "data"; a bare "box" gives an empty parent, which stands for the working
    // folder.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
  }
};

}  // namespace

TFileSystem& PosixFileSystem() {
  // The function hides the class of the same name, so the word class is needed to reach the type.
  // The object is built on the first call.
  static class PosixFileSystem system;
  return system;
}

void RemoveLeftover(TFileSystem& fileSystem, const std::string& path) {
  const int error = errno;
  // A file that is already gone is what the caller wanted, so ENOENT is not traced.
  if (!fileSystem.Remove(path) && errno != ENOENT)
    platform::Trace("Leftover " + path + " can not be removed: " + std::strerror(errno));
  errno = error;
}

}  // namespace sfs
