// Streams over one file inside a container. Three layers:
//  - TSFSUserFileStream: a raw stream over one open container handle;
//  - TSFSAdvancedFileStream: reads an optional block structure (a 233-byte
//    stream header, then a chain of blocks, each a 16-byte block header and
//    its stored bytes); a file without the header passes straight through;
//  - TSFSFileStream: the public stream, with a read-only guard, the file's
//    password, and rewriting of the file under a new password.
// Only the level sfsNone has a working codec: files written with it are
// plain, and block-structured files of other levels fail at the codec.
//
// A stream holds its container handle from construction to destruction; the
// container object must outlive it. Each stream opens on a container object
// (TSingleFileSystem) or, inside the library, on its engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "container/storage/engine_containers.h"
#include "container/engine.h"
#include "container/stream.h"

namespace sfs {

class TSingleFileSystem;

inline constexpr std::int32_t kStreamCopyChunk = 1048576;
inline constexpr std::uint8_t kStreamSignature[8] = {0x41, 0x41, 0x43, 0x53, 0x08, 0x00, 0x00, 0x00};

#pragma pack(push, 1)
struct TSFSFileStreamHeader {
  std::uint8_t signature[8];
  std::int32_t BlockSize;  // plain bytes per block
  std::uint32_t Crc32;
  std::int32_t NumBlocks;
  float version;
  std::uint8_t compressionLevel;
  std::uint8_t CrcMode;
  std::uint8_t EncMethod;
  std::int32_t CustomHeaderSize;  // caller-defined bytes after the header
  std::uint8_t reserved[2];
  std::uint8_t controlBlock[200];
};
#pragma pack(pop)
static_assert(sizeof(TSFSFileStreamHeader) == 233);
inline constexpr std::int64_t kStreamHeaderSize = sizeof(TSFSFileStreamHeader);
inline constexpr std::int64_t kBlockHeaderSize = sizeof(TSFSHeader);

// What the three streams share: a size setter and whole-stream copies that
// report progress 0, after each chunk, and 100.
class TSFSStream : public TStream {
 public:
  virtual void SetSize(std::int64_t newSize) = 0;
  // Writes the whole stream at target's position; both positions are put
  // back afterwards.
  virtual void SaveToStream(TStream& target);
  // Replaces the content with source's from its start.
  virtual void LoadFromStream(TStream& source);
  virtual void SaveToFile(const std::u16string& fileName);
  virtual void LoadFromFile(const std::u16string& fileName);

  TSFSNoCancelProgressEvent OnProgress;

 protected:
  virtual std::int64_t ChunkSize() { return kStreamCopyChunk; }
  // Keeps Read and Write from reporting progress during a copy.
  virtual void SetQuiet(bool /*quiet*/) {}
  void Progress(double percentDone) {
    if (OnProgress) OnProgress(this, percentDone);
  }
};

class TSFSUserFileStream final : public TSFSStream {
 public:
  // Opens the file through the container's FileOpen; throws when it fails.
  TSFSUserFileStream(TSingleFileSystem* singleFileSystem, const std::u16string& fileName, std::uint16_t mode,
                     const std::u16string& password, const std::u16string& question, const std::u16string& answer);
  TSFSUserFileStream(TEngine* singleFileSystem, const std::u16string& fileName, std::uint16_t mode,
                     const std::u16string& password, const std::u16string& question, const std::u16string& answer);
  ~TSFSUserFileStream() override;
  TSFSUserFileStream(const TSFSUserFileStream&) = delete;
  TSFSUserFileStream& operator=(const TSFSUserFileStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  void SetSize(std::int64_t newSize) override;

  std::int32_t Handle() const { return FHandle; }
  TEngine& SFSHandle() const { return *FSFSHandle; }
  const std::u16string& FileName() const { return FFileName; }
  bool Encrypted() const { return FSFSHandle->IsFileEncrypted(FFileName); }

 private:
  TEngine* FSFSHandle;
  std::u16string FFileName;
  std::int32_t FHandle;
};

class TSFSAdvancedFileStream final : public TSFSStream {
 public:
  // compressLevel sfsNone takes the container's default level. With mode
  // fmCreate and a level other than sfsNone the new file gets a stream
  // header; a level without a working codec is refused before the file is
  // touched.
  TSFSAdvancedFileStream(TSingleFileSystem* singleFileSystem, const std::u16string& fileName, std::uint16_t mode,
                         const std::u16string& password, const std::u16string& question,
                         const std::u16string& answer, TSFSCompressionLevel compressLevel);
  TSFSAdvancedFileStream(TEngine* singleFileSystem, const std::u16string& fileName, std::uint16_t mode,
                         const std::u16string& password, const std::u16string& question,
                         const std::u16string& answer, TSFSCompressionLevel compressLevel);

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  void SetSize(std::int64_t newSize) override;

  double CompressionRate();
  TSFSCompressionLevel CompressionLevel() const { return FCompressionLevel; }
  // Bytes stored in the container, headers included.
  std::int64_t PackedSize() { return FFile->Size(); }
  std::int32_t Handle() const { return FFile->Handle(); }
  TEngine& SFSHandle() const { return FFile->SFSHandle(); }
  const std::u16string& FileName() const { return FFileName; }
  bool Encrypted() const { return FFile->Encrypted(); }
  std::int32_t BlockCount() const { return headers.ItemCount(); }

 protected:
  std::int64_t ChunkSize() override { return FBlockSize; }
  void SetQuiet(bool quiet) override { FNoProgress = quiet; }

 private:
  bool Plain() const { return FCompressionLevel == sfsNone; }
  void LoadHeaders();
  void LoadBlock(std::int32_t index, std::vector<std::uint8_t>& plain);
  void PrepareBufferForWriting(const std::uint8_t* buffer, std::int32_t size, TSFSHeader& header,
                               std::vector<std::uint8_t>& packed) const;
  void WriteStreamHeader();
  void RecomputeRate();
  void StepProgress(double percentDone) {
    if (!FNoProgress) Progress(percentDone);
  }

  std::int32_t FBlockSize = kStreamCopyChunk;
  double FProgress = 0;
  double FProgressMax = 0;
  TSFSHeadersArray headers;
  std::int64_t FTrueSize = 0;
  std::int64_t FPackedSize = 0;
  std::int32_t FCurrentHeader = 0;
  std::int64_t FCurrentPos = 0;
  TSFSCompressionLevel FCompressionLevel = sfsNone;
  double FCompressionRate = 0;
  bool FNoProgress = false;
  bool FReadOnly;
  std::u16string FFileName;
  std::unique_ptr<TSFSUserFileStream> FFile;
  TSFSFileStreamHeader FHeader{};
};

class TSFSFileStream final : public TSFSStream {
 public:
  // A file of the container object's.
  TSFSFileStream(TSingleFileSystem* singleFileSystem, const std::u16string& fileName, std::uint16_t mode,
                 const std::u16string& password, const std::u16string& question, const std::u16string& answer,
                 TSFSCompressionLevel compressLevel);
  TSFSFileStream(TEngine* singleFileSystem, const std::u16string& fileName, std::uint16_t mode,
                 const std::u16string& password, const std::u16string& question, const std::u16string& answer,
                 TSFSCompressionLevel compressLevel);

  std::int64_t Read(void* buffer, std::int64_t count) override;
  // Write, SetSize, LoadFromStream and LoadFromFile throw on a stream opened
  // for reading.
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
  void SetSize(std::int64_t newSize) override;
  void SaveToStream(TStream& target) override;
  void LoadFromStream(TStream& source) override;
  void SaveToFile(const std::u16string& fileName) override;

  // Rewrites the file under a new password of its own. Nothing happens on a
  // stream opened for reading. When it fails midway the data stays in the
  // file named name + ".bak" and the stream has no file: every later call
  // throws.
  void ChangeEncryption(const std::u16string& newPassword, const std::u16string& newQuestion,
                        const std::u16string& newAnswer);
  TSFSCompressionLevel CompressionLevel();
  // Throws, touching nothing, for a level whose codec does not work.
  void SetCompressionLevel(TSFSCompressionLevel value);
  double CompressionRate() { return Inner().CompressionRate(); }
  std::int64_t PackedSize() { return Inner().PackedSize(); }
  const std::u16string& FileName() const { return FFileName; }
  bool Encrypted() const { return FSFSHandle->IsFileEncrypted(FFileName); }
  const std::u16string& Password() const { return FPassword; }
  TEngine& SFSHandle() const { return *FSFSHandle; }
  std::int32_t Handle() { return Inner().Handle(); }

 private:
  TSFSAdvancedFileStream& Inner();
  void CheckWritable(const char* method) const;
  // Writes the file anew through a ".bak" copy.
  void Rebuild(const std::u16string& newPassword, const std::u16string& newQuestion,
               const std::u16string& newAnswer, TSFSCompressionLevel level, const TPasswordHeader* passwordHeader,
               const char* method);
  void Reopen();

  TEngine* FSFSHandle;
  std::unique_ptr<TSFSAdvancedFileStream> cStream;
  std::uint16_t FMode;
  std::u16string FFileName;
  std::u16string FPassword;
  bool bReadOnly;
};

}  // namespace sfs
