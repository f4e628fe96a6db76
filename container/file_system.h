// Everything the container asks of the operating system's files, as one
// narrow interface handed to it by whoever opens a container: POSIX by
// default; tests wrap it to fail a call, cut a write short or drop what was
// written since the last sync (a power cut).
//
// Failures return false or -1 and leave errno set, as the system calls do.
// A file object is used by one thread at a time; the file system object may
// be shared.
#pragma once

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sfs {

// How a range of a file is held against other opens of it.
enum class TLockKind { Unlocked, Shared, Exclusive };

// What one look at a file tells.
struct TFileFacts {
  std::int64_t Size = 0;
  std::uint32_t Mode = 0;  // type and permission bits
  std::int64_t ModifiedSeconds = 0;
  std::int64_t ModifiedNanoseconds = 0;
  // Which file it is, whatever its name, and how many names it has.
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint64_t Links = 1;
};

inline bool SameFile(const TFileFacts& a, const TFileFacts& b) { return a.Device == b.Device && a.Inode == b.Inode; }

// One open file.
class TOSFile {
 public:
  virtual ~TOSFile() = default;
  // The file as the look taken when it was opened saw it; false when none
  // was taken.
  virtual bool FactsAtOpen(TFileFacts& /*facts*/) const { return false; }
  // Up to size bytes from offset: the bytes read (0 at the end), -1 on failure.
  [[nodiscard]] virtual std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t size) = 0;
  // The pieces in turn to consecutive bytes from offset in one call: the
  // bytes written, which may be fewer (a disk that fills up), -1 on failure.
  [[nodiscard]] virtual std::int64_t WriteAt(std::int64_t offset, const iovec* pieces, int count) = 0;
  // The file's size in bytes, -1 on failure.
  [[nodiscard]] virtual std::int64_t Size() = 0;
  // Cuts or extends the file to size (an extension reads as zeros).
  [[nodiscard]] virtual bool Truncate(std::int64_t size) = 0;
  // Takes real disk space for the bytes from offset on: 0, or the error
  // number (ENOSPC when the disk is full).
  [[nodiscard]] virtual int Allocate(std::int64_t offset, std::int64_t length) = 0;
  // Returns when everything written to the file is on the disk.
  [[nodiscard]] virtual bool Sync() = 0;
  // An advisory lock over the whole file, not waiting: false when another
  // holder conflicts.
  [[nodiscard]] virtual bool Lock(bool exclusive) = 0;
  // An advisory lock on the bytes [offset, offset + length), which need not
  // exist. It belongs to this open file, not to the process: two opens of one
  // file conflict even in one process, and closing the file lets go. Not
  // waiting: false with errno EAGAIN when another open's lock conflicts.
  // Unlocked lets go; Exclusive needs the file open for writing.
  [[nodiscard]] virtual bool LockRange(std::int64_t offset, std::int64_t length, TLockKind kind) = 0;
  // Whether another open holds a write lock on a byte of the range, looked
  // at without taking one; false also when it can not be told.
  virtual bool WriteLockedElsewhere(std::int64_t offset, std::int64_t length) = 0;
  // A hint: reads will come anywhere, not in order.
  virtual void ExpectRandomReads() {}
  // A hint: what was written so far may go to the disk now, without waiting
  // for it, so that a later Sync has less left to wait for. Durable only
  // after Sync.
  virtual void StartWriteBack() {}
  // A short note kept with the file itself, which every name of it sees:
  // false (nullopt) where the file system keeps none.
  [[nodiscard]] virtual bool SetNote(const char* /*name*/, const std::string& /*value*/) {
    errno = ENOTSUP;
    return false;
  }
  virtual std::optional<std::string> Note(const char* /*name*/) const { return std::nullopt; }
};

class TFileSystem {
 public:
  enum class OpenMode {
    Read,       // an existing file, for reading
    ReadWrite,  // an existing file
    Create,     // made when missing, kept as it is otherwise
    CreateNew,  // made new: null with errno EEXIST when any file has the name
  };

  virtual ~TFileSystem() = default;
  // A regular file, or null with errno set.
  [[nodiscard]] virtual std::unique_ptr<TOSFile> Open(const std::string& path, OpenMode mode) = 0;
  // Replaces `to` by `from` in one step.
  [[nodiscard]] virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Gives `from` the name `to` unless something has that name already: then
  // false with errno EEXIST, and nothing is replaced.
  [[nodiscard]] virtual bool RenameNoReplace(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual bool Remove(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // The file a name leads to now, symbolic links followed; false with
  // errno when there is none.
  [[nodiscard]] virtual bool Look(const std::string& path, TFileFacts& facts) = 0;
  // The names in folder ("" for the working folder), without "." and "..",
  // in no order; false with errno when it can not be read.
  [[nodiscard]] virtual bool List(const std::string& folder, std::vector<std::string>& names) = 0;
  // The name with its symbolic links, "." and ".." resolved, as far as the
  // folders exist; the name as given when it can not be.
  virtual std::string Resolve(const std::string& path) = 0;
  // Makes the names made, renamed or removed in the folder that holds path
  // durable.
  [[nodiscard]] virtual bool SyncFolder(const std::string& path) = 0;
};

// The system's own files; one object for the process, without state.
TFileSystem& PosixFileSystem();

// Removes a file the container made and needs no more (a copy, a part, a
// marker) when it can. A failure is traced, not reported: what stays is a
// leftover that nothing links to, which its marker, the next open or the
// user removes. errno stays as it was.
void RemoveLeftover(TFileSystem& fileSystem, const std::string& path);

}  // namespace sfs
