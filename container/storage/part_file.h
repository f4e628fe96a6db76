// The container's part files: one file, on disk (through a file system) or
// in memory, read and written at explicit offsets; the largest file a volume
// takes.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "container/errors.h"
#include "container/file_system.h"

namespace sfs {

// Origins of Seek.
inline constexpr int soFromBeginning = 0;
inline constexpr int soFromCurrent = 1;
inline constexpr int soFromEnd = 2;

// The most segments one scattered read takes.
inline constexpr std::int32_t kMaxReadSegments = 1024;

// One file: on disk or in memory. Besides the positioned Read and Write of a
// stream it offers ReadAt and WriteAt at explicit offsets, which neither use
// nor move the position.
class TSFSAbstractFile {
 public:
  TSFSAbstractFile(std::string fileName, bool readOnly, bool exclusive);
  virtual ~TSFSAbstractFile() = default;
  TSFSAbstractFile(const TSFSAbstractFile&) = delete;
  TSFSAbstractFile& operator=(const TSFSAbstractFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string name) { FFileName = std::move(name); }
  bool ReadOnly() const { return FReadOnly; }
  bool Exclusive() const { return FExclusive; }
  virtual void SetExclusive(bool value) { FExclusive = value; }
  virtual void SetReadOnly(bool value) { FReadOnly = value; }

  // False when the system refuses; with create a new file replaces an old one.
  // A failure says why: errContainerBusy when another holder's lock on the
  // file refuses this open, errFileSystem with the errno otherwise.
  virtual TStatus Open(bool create) = 0;
  virtual void Close() = 0;
  // False when the system could not make the writes durable.
  [[nodiscard]] virtual bool FlushBuffers() = 0;
  // Lets the writes so far go to the disk without waiting (a hint).
  virtual void StartWriteBack() {}
  // Counts done, -1 on failure.
  [[nodiscard]] virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  [[nodiscard]] virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  [[nodiscard]] virtual std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count) = 0;
  [[nodiscard]] virtual std::int32_t WriteAt(std::int64_t offset, const void* buffer, std::int32_t count) = 0;
  // Consecutive bytes from offset into the segments in turn (at most
  // kMaxReadSegments of them); the bytes read, -1 when nothing could be.
  [[nodiscard]] virtual std::int64_t ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count);
  // The segments in turn to consecutive bytes from offset; the bytes
  // written, -1 when nothing could be.
  [[nodiscard]] virtual std::int64_t WriteAtV(std::int64_t offset, const iovec* segments, std::int32_t count);
  // Origins soFromBeginning, soFromCurrent, soFromEnd; the new position.
  virtual std::int64_t Seek(std::int64_t offset, int origin) = 0;
  // Sets the end of the file; the position is left at newSize. Throws on refusal.
  virtual void SetSize(std::int64_t newSize) = 0;
  virtual std::int64_t GetSize();

  std::int64_t GetPosition() { return Seek(0, soFromCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, soFromBeginning); }
  void ReadBuffer(void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);
  // Count 0: the whole source from its start.
  std::int64_t CopyFrom(TSFSAbstractFile& source, std::int64_t count);

 protected:
  std::string FFileName;
  bool FReadOnly;
  bool FExclusive;
};

// A file on disk through a file system. Sharing becomes an advisory lock: a
// shared lock normally, an exclusive one when opened exclusive; a conflicting
// lock refuses the open.
class TSFSDiskFile final : public TSFSAbstractFile {
 public:
  TSFSDiskFile(std::string fileName, bool readOnly, bool exclusive, TFileSystem& fileSystem = PosixFileSystem());
  ~TSFSDiskFile() override;

  void SetExclusive(bool value) override;
  void SetReadOnly(bool value) override;
  TStatus Open(bool create) override;
  // Reads and writes through file, an open of this file made elsewhere
  // (whose locks it keeps), as Open would have opened it.
  TStatus Adopt(std::shared_ptr<TOSFile> file);
  // Adopts file and empties it, as Open(true) would.
  TStatus AdoptEmptied(std::shared_ptr<TOSFile> file);
  void Close() override;
  bool FlushBuffers() override;
  void StartWriteBack() override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  // Count 0 sets the end of the file at the position.
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count) override;
  std::int32_t WriteAt(std::int64_t offset, const void* buffer, std::int32_t count) override;
  std::int64_t ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count) override;
  // One system call for all segments.
  std::int64_t WriteAtV(std::int64_t offset, const iovec* segments, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  // Growth takes real disk space, so that a full disk shows here.
  void SetSize(std::int64_t newSize) override;
  std::int64_t GetSize() override;

  bool IsOpen() const { return file_ != nullptr; }

 private:
  void Reopen();

  static constexpr std::int64_t kStagingSize = 262144;
  static constexpr std::int64_t kStagingSkew = 4096;

  TFileSystem* fileSystem_;
  std::shared_ptr<TOSFile> file_;
  std::int64_t position_ = 0;
  std::unique_ptr<std::uint8_t[]> staging_;
};

// A file held in memory; it can only be created, not opened.
class TSFSMemoryFile final : public TSFSAbstractFile {
 public:
  TSFSMemoryFile(std::string fileName, bool readOnly, bool exclusive);

  // Throws unless create is set.
  TStatus Open(bool create) override;
  // The first size bytes of source become the whole content; false (the
  // content then undefined) when source gives fewer.
  bool ReadFrom(TSFSAbstractFile& source, std::int64_t size);
  void Close() override;
  bool FlushBuffers() override { return true; }
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count) override;
  std::int32_t WriteAt(std::int64_t offset, const void* buffer, std::int32_t count) override;
  std::int64_t ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  void SetSize(std::int64_t newSize) override;
  std::int64_t GetSize() override;

 private:
  std::unique_ptr<std::vector<std::uint8_t>> FStream;
  std::int64_t position_ = 0;
};

// The largest part size for the volume that holds path: by file-system type,
// 0 for types without a known limit (the caller then takes 2,147,483,647).
std::int64_t GetMaxFileSize(const std::string& path);

}  // namespace sfs
