// The byte streams the library codes and hashes: an abstract stream with
// memory and file implementations, in the class library's shape (Read and
// Write return the count done, Seek returns the new position).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "container/file_system.h"

namespace sfs {

enum class SeekOrigin { Begin, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;

  std::int64_t Position() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(std::int64_t position) { Seek(position, SeekOrigin::Begin); }
  std::int64_t Size();
  // Reads or writes exactly count bytes, else throws sfs::Exception.
  void ReadBuffer(void* buffer, std::int64_t count);
  void WriteBuffer(const void* buffer, std::int64_t count);
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : data_(std::move(bytes)) {}
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  const std::string& Bytes() const { return data_; }
  void Clear();

 private:
  std::string data_;
  std::int64_t position_ = 0;
};

// A file opened for the stream's lifetime, through a file system. Opening
// failures throw sfs::Exception naming the file.
class TFileStream : public TStream {
 public:
  enum class Mode { OpenRead, OpenReadWrite, Create };
  TFileStream(const std::string& path, Mode mode, TFileSystem& fileSystem = PosixFileSystem());
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  // False when what was written could not be made durable.
  bool Sync();
  // The file as it was when the stream opened it; false when unknown.
  bool FactsAtOpen(TFileFacts& facts) const { return file_->FactsAtOpen(facts); }

 private:
  std::unique_ptr<TOSFile> file_;
  std::int64_t position_ = 0;
  // A stream for reading ends where the file ended when it was opened: its
  // end needs no look at the file (-1: look).
  std::int64_t endAtOpen_ = -1;
};

// Copies count bytes from source's position to target's, in chunks of at
// most 1 MiB (fewer when source ends first).
void CopyChunks(TStream& source, TStream& target, std::int64_t count);

// Codes `size` bytes of `source` (size < 0: the whole stream from position
// 0; no dest: the source itself) through one 4096-byte buffer, writing each
// chunk back to `dest` when `write` is set. Source and destination keep
// their own positions, so a stream may be coded onto itself. Reports
// progress (0, total), (done, total) per chunk and (0, 0) at the end, also
// when `code` throws.
void CodeInChunks(TStream* source, TStream* dest, std::int64_t size, bool write, const void* sender,
                  const std::function<void(std::uint8_t* chunk, std::int64_t n)>& code);

}  // namespace sfs
