// The lowest layer of the container: one flat, byte-addressed logical file
// over a chain of part files of bounded size, on disk or in memory, whose
// first part may carry foreign bytes in front (a container appended to an
// executable).
//
// Every part begins with a 280-byte partition header naming the next part.
// Part 0 is the stub (if any), its partition header, then data; part k >= 1
// is a partition header, then data. The logical file is the concatenation
// of the data areas.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "container/errors.h"
#include "container/stream.h"

namespace sfs {

inline constexpr char HFSignature[] = "AAMVHFSS";
inline constexpr char SingleFileSystemSignature[] = "AASFSSGN";
inline constexpr std::int64_t kPartitionHeaderSize = 280;
inline constexpr std::int64_t kMinPartitionSize = 380;
inline constexpr std::int32_t kNextFileNameSize = 261;

#pragma pack(push, 1)
struct alignas(8) TSFSHugeFilePartitionHeader {
  char Signature[8];
  std::int64_t PartitionSize;
  char NextFileName[kNextFileNameSize];
  std::uint8_t Padding[3];
};
#pragma pack(pop)
static_assert(sizeof(TSFSHugeFilePartitionHeader) == kPartitionHeaderSize);

// Origins of Seek.
inline constexpr int soFromBeginning = 0;
inline constexpr int soFromCurrent = 1;
inline constexpr int soFromEnd = 2;

// The most segments one scattered read takes.
inline constexpr std::int32_t kMaxReadSegments = 1024;

// Asked before every change a disk file takes (a write, a new size, a new or
// removed file); false refuses the change as a failing disk would. Only tests
// set it, to stop a program's writes at a chosen point as a crash does.
using TWriteGate = std::function<bool()>;
void SetWriteGate(TWriteGate gate);
bool WritePermitted();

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
  virtual bool Open(bool create) = 0;
  virtual void Close() = 0;
  virtual void FlushBuffers() = 0;
  // Counts done, -1 on failure.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  virtual std::int32_t ReadAt(std::int64_t offset, void* buffer, std::int32_t count) = 0;
  virtual std::int32_t WriteAt(std::int64_t offset, const void* buffer, std::int32_t count) = 0;
  // Consecutive bytes from offset into the segments in turn (at most
  // kMaxReadSegments of them); the bytes read, -1 when nothing could be.
  virtual std::int64_t ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count);
  // The segments in turn to consecutive bytes from offset; the bytes
  // written, -1 when nothing could be.
  virtual std::int64_t WriteAtV(std::int64_t offset, const iovec* segments, std::int32_t count);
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

// A file on disk through POSIX calls. Sharing becomes an advisory lock: a
// shared lock normally, an exclusive one when opened exclusive; a conflicting
// lock refuses the open.
class TSFSDiskFile final : public TSFSAbstractFile {
 public:
  TSFSDiskFile(std::string fileName, bool readOnly, bool exclusive);
  ~TSFSDiskFile() override;

  void SetExclusive(bool value) override;
  void SetReadOnly(bool value) override;
  bool Open(bool create) override;
  void Close() override;
  void FlushBuffers() override;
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

  bool IsOpen() const { return FHandle >= 0; }

 private:
  void Reopen();

  static constexpr std::int64_t kStagingSize = 262144;
  static constexpr std::int64_t kStagingSkew = 4096;

  int FHandle = -1;
  std::int64_t position_ = 0;
  std::unique_ptr<std::uint8_t[]> staging_;
};

// A file held in memory; it can only be created, not opened.
class TSFSMemoryFile final : public TSFSAbstractFile {
 public:
  TSFSMemoryFile(std::string fileName, bool readOnly, bool exclusive);

  // Throws unless create is set.
  bool Open(bool create) override;
  // The first size bytes of source become the whole content; false (the
  // content then undefined) when source gives fewer.
  bool ReadFrom(TSFSAbstractFile& source, std::int64_t size);
  void Close() override;
  void FlushBuffers() override {}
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

// The logical file over a chain of parts.
class TSFSHugeFile {
 public:
  // partitionSize -1 takes the part size from GetMaxFileSize(fileName).
  // Throws when the data capacity of a part would be below 100 bytes.
  TSFSHugeFile(std::string fileName, bool readOnly, bool exclusive, bool inMemory, std::int64_t partitionSize = -1);
  ~TSFSHugeFile();
  TSFSHugeFile(const TSFSHugeFile&) = delete;
  TSFSHugeFile& operator=(const TSFSHugeFile&) = delete;

  // With create an existing chain of the name is replaced. Without it the
  // chain is opened from part 0; ignoreErrors keeps the parts found before a
  // missing or broken one. An in-memory file keeps its bytes across Close.
  bool Open(bool create, bool ignoreErrors);
  void Close();

  std::int32_t Read(void* buffer, std::int32_t count);
  // Read into the segments in turn, as one read of their total size: the
  // bytes read, which stop at the end of the file.
  std::int64_t ReadV(const iovec* segments, std::size_t count);
  void ReadBuffer(void* buffer, std::int32_t count);
  std::int32_t Write(const void* buffer, std::int32_t count);
  // The segments in turn, as one write of their total size (one system call
  // per part touched): the bytes written.
  std::int64_t WriteV(const iovec* segments, std::size_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);
  std::int64_t Seek(std::int64_t offset, int origin);
  std::int64_t GetPosition() const { return FPosition; }
  void SetPosition(std::int64_t position) { Seek(position, soFromBeginning); }
  std::int64_t GetSize() const { return FSize; }
  void SetSize(std::int64_t newSize);
  void FlushBuffers();

  // Replaces every part by one of the other kind (to disk: writes each part
  // to its file; to memory: reads each part).
  void SetInMemory(bool value);
  // Kept for parts made later.
  void SetReadOnly(bool value) { FReadOnly = value; }
  void SetExclusive(bool value) { FExclusive = value; }

  std::int64_t CopyFrom(TSFSHugeFile& source, std::int64_t count);
  // A single-part container file without stub: partition header, then the
  // logical content. Written after a copy of an executable it gives an
  // appended container.
  void SaveToStream(TStream& stream);
  void LoadFromStream(TStream& stream);
  bool CopyFile(const std::string& newName);
  bool RenameFile(const std::string& newName);
  bool DeleteFile();

  void GetFileNoAndOffset(std::int64_t position, std::int32_t& fileNo, std::int64_t& offset) const;
  void InitPartHeader(TSFSHugeFilePartitionHeader& header) const;
  // Finds where the container starts inside part 0: the first offset that
  // holds a partition header followed by a container header whose checksum
  // is right. 0 when there is none.
  void CalculateStubSize(TSFSAbstractFile& file);

  const std::string& FileName() const { return FFileName; }
  bool InMemory() const { return FInMemory; }
  bool IsOpen() const { return IsFileOpen; }
  std::int64_t StubSize() const { return FStubSize; }
  std::int64_t PartitionSize() const { return FPartitionSize; }
  std::int32_t PartCount() const { return static_cast<std::int32_t>(PartFiles.size()); }
  TSFSAbstractFile& Part(std::int32_t index) { return *PartFiles[static_cast<std::size_t>(index)]; }

 private:
  bool InternalOpen(const std::string& fileName, bool create, bool ignoreErrors);
  bool OpenFilesChain(const std::string& fileName);
  bool AppendPartFile();
  void DeleteLastPartFile();
  std::unique_ptr<TSFSAbstractFile> NewPart(const std::string& name, bool inMemory) const;
  std::unique_ptr<TSFSAbstractFile> OpenPartForReading(const std::string& path) const;
  std::string NextPartName() const;
  std::int64_t HeaderOffset(std::size_t part) const { return part == 0 ? FStubSize : 0; }
  // Bytes of data part n can hold from its data offset o on.
  std::int64_t Room(std::int32_t n, std::int64_t o) const;
  std::int64_t PhysicalOffset(std::int32_t n, std::int64_t o) const;
  bool WriteNextName(TSFSAbstractFile& part, std::int64_t headerOffset, const std::string& nextName);
  void SetPartitionSize(std::int64_t size);

  std::string FFileName;
  bool FExclusive;
  bool FReadOnly;
  bool FInMemory;
  std::int64_t FPosition = 0;
  std::int64_t FSize = 0;
  std::int64_t FPartitionSize = 0;
  std::int64_t FPartitionDataSize = 0;
  std::vector<std::unique_ptr<TSFSAbstractFile>> PartFiles;
  bool IsFileOpen = false;
  std::int64_t FStubSize = 0;
};

// The largest part size for the volume that holds path: by file-system type,
// 0 for types without a known limit (the caller then takes 2,147,483,647).
std::int64_t GetMaxFileSize(const std::string& path);

// The part name stored in a partition header, when it is a plain file name:
// false for a field without a zero byte, a name with "/" or "\", and the
// names "." and "..".
// An empty name (end of chain) is valid.
bool ReadNextFileName(const TSFSHugeFilePartitionHeader& header, std::string& name);

}  // namespace sfs
