// The lowest layer of the container above the part files: one flat,
// byte-addressed logical file over a chain of part files of bounded size, on
// disk or in memory, whose first part may carry foreign bytes in front (a
// container appended to an executable).
//
// Every part begins with a 280-byte partition header naming the next part.
// Part 0 is the stub (if any), its partition header, then data; part k >= 1
// is a partition header, then data. The logical file is the concatenation
// of the data areas.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "container/storage/part_file.h"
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

// The logical file over a chain of parts.
class TSFSHugeFile {
 public:
  // partitionSize -1 takes the part size from GetMaxFileSize(fileName).
  // Throws when the data capacity of a part would be below 100 bytes.
  TSFSHugeFile(std::string fileName, bool readOnly, bool exclusive, bool inMemory, std::int64_t partitionSize = -1,
               TFileSystem& fileSystem = PosixFileSystem());
  ~TSFSHugeFile();
  TSFSHugeFile(const TSFSHugeFile&) = delete;
  TSFSHugeFile& operator=(const TSFSHugeFile&) = delete;

  // With create an existing chain of the name is replaced. Without it the
  // chain is opened from part 0; ignoreErrors keeps the parts found before a
  // missing or broken one. An in-memory file keeps its bytes across Close.
  // firstPart, when given, is an open of the first part to read and write
  // through (the one its locks are held on) instead of opening it by name.
  // A failure says why, as a part's Open does; errNotWholeContainer for a
  // chain that breaks.
  TStatus Open(bool create, bool ignoreErrors, std::shared_ptr<TOSFile> firstPart = nullptr);
  void Close();

  [[nodiscard]] std::int32_t Read(void* buffer, std::int32_t count);
  // Read into the segments in turn, as one read of their total size: the
  // bytes read, which stop at the end of the file.
  [[nodiscard]] std::int64_t ReadV(const iovec* segments, std::size_t count);
  void ReadBuffer(void* buffer, std::int32_t count);
  [[nodiscard]] std::int32_t Write(const void* buffer, std::int32_t count);
  // The segments in turn, as one write of their total size (one system call
  // per part touched): the bytes written.
  [[nodiscard]] std::int64_t WriteV(const iovec* segments, std::size_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);
  std::int64_t Seek(std::int64_t offset, int origin);
  std::int64_t GetPosition() const { return FPosition; }
  void SetPosition(std::int64_t position) { Seek(position, soFromBeginning); }
  std::int64_t GetSize() const { return FSize; }
  void SetSize(std::int64_t newSize);
  // False when a part's writes could not be made durable.
  [[nodiscard]] bool FlushBuffers();
  // Lets every part's writes so far go to the disk without waiting (a hint).
  void StartWriteBack();

  // Replaces every part by one of the other kind (to disk: writes each part
  // to its file; to memory: reads each part).
  void SetInMemory(bool value);
  // Kept for parts made later.
  void SetReadOnly(bool value) { FReadOnly = value; }
  void SetExclusive(bool value) { FExclusive = value; }

  [[nodiscard]] std::int64_t CopyFrom(TSFSHugeFile& source, std::int64_t count);
  // A single-part container file without stub: partition header, then the
  // logical content. Written after a copy of an executable it gives an
  // appended container.
  void SaveToStream(TStream& stream);
  void LoadFromStream(TStream& stream);
  // The chain's part files, part 0 first.
  std::vector<std::string> PartNames() const;
  // Points the partition header at headerOffset of a closed part file at the
  // next part nextName ("" ends the chain), synced.
  [[nodiscard]] static bool RelinkPart(TFileSystem& fileSystem, const std::string& path, std::int64_t headerOffset,
                         const std::string& nextName);
  [[nodiscard]] bool CopyFile(const std::string& newName);
  [[nodiscard]] bool RenameFile(const std::string& newName);
  // Removes every part; with keepFirstPart the first stays, so that the
  // locks held on it keep holding while it is made again in place.
  [[nodiscard]] bool DeleteFile(bool keepFirstPart = false);

  void GetFileNoAndOffset(std::int64_t position, std::int32_t& fileNo, std::int64_t& offset) const;
  void InitPartHeader(TSFSHugeFilePartitionHeader& header) const;
  // Finds where the container starts inside part 0: the first offset that
  // holds a partition header followed by a container header whose checksum
  // is right. 0 when there is none.
  void CalculateStubSize(TSFSAbstractFile& file);

  const std::string& FileName() const { return FFileName; }
  TFileSystem& FileSystem() const { return *fileSystem_; }
  bool InMemory() const { return FInMemory; }
  bool IsOpen() const { return IsFileOpen; }
  std::int64_t StubSize() const { return FStubSize; }
  std::int64_t PartitionSize() const { return FPartitionSize; }
  std::int32_t PartCount() const { return static_cast<std::int32_t>(PartFiles.size()); }
  TSFSAbstractFile& Part(std::int32_t index) { return *PartFiles[static_cast<std::size_t>(index)]; }

 private:
  TStatus InternalOpen(const std::string& fileName, bool create, bool ignoreErrors, std::shared_ptr<TOSFile> firstPart);
  TStatus OpenFilesChain(const std::string& fileName, std::shared_ptr<TOSFile> firstPart);
  // firstPart, when given, is the open of the first part to empty and take.
  [[nodiscard]] bool AppendPartFile(std::shared_ptr<TOSFile> firstPart = nullptr);
  // The chain cut before its last part, then the part removed; a failure,
  // the part kept, when the cut is not on the disk.
  [[nodiscard]] TStatus DeleteLastPartFile();
  std::unique_ptr<TSFSAbstractFile> NewPart(const std::string& name, bool inMemory) const;
  // Null when the part does not open, failure then saying why.
  std::unique_ptr<TSFSAbstractFile> OpenPartForReading(const std::string& path, std::shared_ptr<TOSFile> opened,
                                                       TStatus& failure) const;
  std::string NextPartName() const;
  std::int64_t HeaderOffset(std::size_t part) const { return part == 0 ? FStubSize : 0; }
  // Bytes of data part n can hold from its data offset o on.
  std::int64_t Room(std::int32_t n, std::int64_t o) const;
  std::int64_t PhysicalOffset(std::int32_t n, std::int64_t o) const;
  [[nodiscard]] bool WriteNextName(TSFSAbstractFile& part, std::int64_t headerOffset, const std::string& nextName);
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
  TFileSystem* fileSystem_;
};

// The part name stored in a partition header, when it is a plain file name:
// false for a field without a zero byte, a name with "/" or "\", and the
// names "." and "..".
// An empty name (end of chain) is valid.
bool ReadNextFileName(const TSFSHugeFilePartitionHeader& header, std::string& name);

}  // namespace sfs
