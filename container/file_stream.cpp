/*
 * Reads and writes the files of a container as streams, in three layers. TSFSUserFileStream turns
 * calls on an engine handle into stream calls and failed results into exceptions.
 * TSFSAdvancedFileStream lies on top of it and keeps the data as a chain of compressed blocks,
 * with a list of block headers in memory that turns a position into a block; a plain file goes
 * straight through. TSFSFileStream owns such a stream, refuses changes in read mode, and rewrites
 * the whole file to change its password or compression level. LoadHeaders must have run on a
 * compressed file before its blocks are read or written.
 */
#include "container/file_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "container/checksum.h"
#include "container/crypto/codecs.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {

namespace {

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// A failure of a stream's file, thrown with its cause as the stream's own:
// what names the call and what it could not do.
void ThrowForFile(const TStatus& cause, const char* what, const std::u16string& fileName) {
  // Within keeps the cause's code and errno under the new text, and ThrowOnFailure picks the
  // class: a cause with errContainerBusy still arrives as EContainerBusy, so callers can go on
  // deciding by code.
  ThrowOnFailure(Within(cause, std::string("TSFSUserFileStream.") + what + " file " + QuotedFileName(fileName)));
}

// FileSeek takes the origin as a number. The return behind the switch serves a value outside the
// enumerators.
int OriginNumber(SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::Begin:
      return 0;
    case SeekOrigin::Current:
      return 1;
    case SeekOrigin::End:
      return 2;
  }
  return 0;
}

// PrepareBufferForWriting and LoadBlock must count with the same mode, or LoadBlock would refuse
// the blocks written here.
constexpr std::uint8_t kBlockCrcMode = 1;

// Quiets a stream's own progress for the length of a copy.
class QuietScope {
 public:
  // The destructor sets false again, so progress also comes back when the copy throws. It does not
  // restore a former value: the scope ends with false whatever was set before.
  explicit QuietScope(std::function<void(bool)> set) : set_(std::move(set)) { set_(true); }
  ~QuietScope() { set_(false); }
  // A copy would call set_(false) at its own end, while the first scope still runs.
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  std::function<void(bool)> set_;
};

}  // namespace

// --- whole-stream copies ------------------------------------------------------------

void TSFSStream::SaveToStream(TStream& target) {
  // The whole stream is copied, wherever it stands, so its position is kept and put back. The
  // target is written from its current position and ends there again, at the start of what it
  // received.
  const std::int64_t here = Position();
  const std::int64_t there = target.Position();
  const std::int64_t size = Seek(0, SeekOrigin::End);
  Seek(0, SeekOrigin::Begin);
  Progress(0);
  {
    QuietScope quiet([this](bool q) { SetQuiet(q); });
    // Every byte is read before it is written on: no need to clear the chunk.
    const std::int64_t chunkSize = std::clamp<std::int64_t>(size, 0, ChunkSize());
    const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(chunkSize));
    // An empty stream never enters the loop, so the division by size can not meet zero. With a
    // chunk of 4 bytes and a size of 10, the passes copy 4, 4 and 2 bytes and report 40, 80 and
    // 100 percent.
    for (std::int64_t done = 0; done < size;) {
      const std::int64_t n = std::min<std::int64_t>(chunkSize, size - done);
      ReadBuffer(chunk.get(), n);
      target.WriteBuffer(chunk.get(), n);
      done += n;
      Progress(static_cast<double>(done) / static_cast<double>(size) * 100);
    }
  }
  Seek(here, SeekOrigin::Begin);
  target.Seek(there, SeekOrigin::Begin);
  Progress(100);
}

// Replaces the content of this stream with the whole source, from the source's first byte on. Both
// positions are put back afterwards.
void TSFSStream::LoadFromStream(TStream& source) {
  const std::int64_t here = Position();
  const std::int64_t there = source.Position();
  const std::int64_t size = source.Seek(0, SeekOrigin::End);
  source.Seek(0, SeekOrigin::Begin);
  // Emptied first: a source shorter than the former content would otherwise leave the old tail
  // behind the new data.
  SetSize(0);
  Seek(0, SeekOrigin::Begin);
  Progress(0);
  {
    QuietScope quiet([this](bool q) { SetQuiet(q); });
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, ChunkSize())));
    // Read may give fewer bytes than the chunk holds, so only the n bytes received are written on.
    // A source that gives nothing more ends the loop, even before size is reached.
    for (std::int64_t done = 0, n; done < size && (n = source.Read(chunk.data(), static_cast<std::int64_t>(chunk.size()))) > 0;) {
      WriteBuffer(chunk.data(), n);
      done += n;
      Progress(static_cast<double>(done) / static_cast<double>(size) * 100);
    }
  }
  Seek(here, SeekOrigin::Begin);
  source.Seek(there, SeekOrigin::Begin);
  Progress(100);
}

void TSFSStream::SaveToFile(const std::u16string& fileName) {
  TFileStream file(Utf8(fileName), TFileStream::Mode::Create);
  SaveToStream(file);
}

// The file is opened before LoadFromStream cuts this stream to nothing; the order keeps the old
// content until there is a source to read.
void TSFSStream::LoadFromFile(const std::u16string& fileName) {
  TFileStream file(Utf8(fileName), TFileStream::Mode::OpenRead);
  LoadFromStream(file);
}

// --- TSFSUserFileStream ---------------------------------------------------------------

TSFSUserFileStream::TSFSUserFileStream(TEngine* singleFileSystem, const std::u16string& fileName,
                                       std::uint16_t mode, const std::u16string& password,
                                       const std::u16string& question, const std::u16string& answer)
    : FSFSHandle(singleFileSystem), FFileName(fileName) {
  if (FSFSHandle == nullptr)
    throw EStatus(TStatus(errMissingArgument, 0, "TSFSUserFileStream.Create - Single file system = nil!"));
  const TResult<std::int32_t> opened = FSFSHandle->FileOpen(fileName, mode, password, question, answer);
  if (!opened) ThrowForFile(opened.Status(), "Create - unable to open", fileName);
  // Set only after a successful open. A constructor that throws runs no destructor, so FileClose
  // is not called for a file that was not opened.
  FHandle = opened.Value();
}

// The close goes through the engine, which the stream does not own: the engine must outlive it.
TSFSUserFileStream::~TSFSUserFileStream() { FSFSHandle->FileClose(FHandle); }

// A page that fails throws with its cause: a short count alone would be
// taken for the end of the file.
std::int64_t TSFSUserFileStream::Read(void* buffer, std::int64_t count) {
  const TRead read = FSFSHandle->FileRead(FHandle, buffer, count);
  if (!read.Stopped) ThrowForFile(read.Stopped, "Read - can not read", FFileName);
  return read.Done;
}

// A count below the one asked for, without a failure, is passed on as it is; a caller that needs
// the whole transfer compares the two.
std::int64_t TSFSUserFileStream::Write(const void* buffer, std::int64_t count) {
  const TResult<std::int64_t> written = FSFSHandle->FileWrite(FHandle, buffer, count);
  if (!written) ThrowForFile(written.Status(), "Write - can not write", FFileName);
  return written.Value();
}

std::int64_t TSFSUserFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
  return FSFSHandle->FileSeek(FHandle, offset, OriginNumber(origin));
}

void TSFSUserFileStream::SetSize(std::int64_t newSize) {
  if (const TResult<std::int64_t> resized = FSFSHandle->FileSetSize(FHandle, newSize); !resized)
    ThrowForFile(resized.Status(), "SetSize - can not resize", FFileName);
}

// --- TSFSAdvancedFileStream -----------------------------------------------------------

TSFSAdvancedFileStream::TSFSAdvancedFileStream(TEngine* singleFileSystem, const std::u16string& fileName,
                                               std::uint16_t mode, const std::u16string& password,
                                               const std::u16string& question, const std::u16string& answer,
                                               TSFSCompressionLevel compressLevel)
    : FReadOnly(mode != fmCreate && (mode & 3) == 0), FFileName(fileName) {
  if (singleFileSystem == nullptr)
    throw EStatus(TStatus(errMissingArgument, 0, "TSFSAdvancedFileStream.Create - SingleFileSystem = nil."));
  // Here sfsNone asks for the container's default level. The choice holds for a new file only: for
  // an existing one LoadHeaders puts the level found in the file in its place.
  FCompressionLevel = compressLevel == sfsNone ? singleFileSystem->DefaultCompressionLevel() : compressLevel;
  // Creating empties an existing file: a level that cannot be written must
  // be refused first.
  if (mode == fmCreate && !IsCompressionLevelAvailable(FCompressionLevel))
    throw EStatus(TStatus(errArgumentOutOfRange, 0,
                          "TSFSAdvancedFileStream.Create - compression level " + std::to_string(FCompressionLevel) +
                              " is not available"));
  // Settled before LoadHeaders, which mends a broken chain in the file only when the stream may
  // write. A container opened for reading makes the stream read-only whatever its mode.
  FReadOnly = FReadOnly || singleFileSystem->ReadOnly();
  FFile = std::make_unique<TSFSUserFileStream>(singleFileSystem, fileName, mode, password, question, answer);
  FTrueSize = FFile->Size();
  FFile->SetPosition(0);
  // A new compressed file gets its stream header at once, since the signature is what LoadHeaders
  // later knows it by. A new plain file gets none and stays empty.
  if (mode == fmCreate && FCompressionLevel != sfsNone) {
    std::memcpy(FHeader.signature, kStreamSignature, sizeof kStreamSignature);
    FHeader.BlockSize = SFSInternalGetBlockSize(FCompressionLevel);
    FHeader.version = 2.0f;
    FHeader.compressionLevel = FCompressionLevel;
    if (FFile->Write(&FHeader, kStreamHeaderSize) != kStreamHeaderSize)
      throw EStatus(TStatus(
          errStreamShort, 0,
          "TSFSAdvancedFileStream.Create - error writing to data stream. May be data stream in read only mode."));
    FFile->SetSize(kStreamHeaderSize);
  }
  // A new plain file has no header to look for and keeps the size taken above. Every other file
  // goes through LoadHeaders, which also sets the block size for one just created.
  if (mode != fmCreate || FCompressionLevel != sfsNone) {
    FFile->SetPosition(0);
    FTrueSize = 0;
    LoadHeaders();
  }
  FCurrentHeader = 0;
  FCurrentPos = 0;
  FNoProgress = false;
  // For a plain file the position of FFile is the stream's own, so it has to start at 0.
  FFile->SetPosition(0);
}

// Rebuilds the block list and the true size by walking the chain from header to header; the block
// data is not read. The position of FFile is put back when it returns.
void TSFSAdvancedFileStream::LoadHeaders() {
  const std::int64_t position = FFile->Position();
  FPackedSize = 0;
  const std::int64_t fileSize = FFile->Seek(0, SeekOrigin::End);
  FFile->SetPosition(0);
  TSFSFileStreamHeader header{};
  // The content decides whether a file is compressed, not the caller's level: one too short for a
  // stream header, or without the signature, is taken as plain data. The size is tested first, so
  // a short file is not read at all.
  if (fileSize < kStreamHeaderSize || FFile->Read(&header, kStreamHeaderSize) != kStreamHeaderSize ||
      std::memcmp(header.signature, kStreamSignature, sizeof kStreamSignature) != 0) {
    FTrueSize = fileSize;
    FFile->SetPosition(position);
    FCompressionLevel = sfsNone;
    RecomputeRate();
    return;
  }
  FHeader = header;
  const std::int32_t blockSize = header.BlockSize;
  const std::int32_t customSize = header.CustomHeaderSize;
  const std::int32_t numBlocks = header.NumBlocks;
  // Positions are divided by the block size, so zero must not get through. The first block lies
  // behind the custom header, which therefore has to end within the file.
  if (blockSize <= 0 || customSize < 0 || numBlocks < 0 || kStreamHeaderSize + customSize > fileSize)
    throw EStatus(
        TStatus(errDamagedStructure, 0,
                "TSFSAdvancedFileStream.LoadHeaders - damaged stream header, file " + QuotedFileName(FFileName)));
  headers.SetSize(0);
  FCompressionLevel = static_cast<TSFSCompressionLevel>(header.compressionLevel);
  FTrueSize = 0;
  std::int64_t offset = kStreamHeaderSize + customSize;
  std::int32_t loaded = 0;
  for (; loaded < numBlocks; ++loaded) {
    // Also true when the last link points beyond the end, as the difference is then negative. The
    // walk stops and loaded tells how many headers were read.
    if (fileSize - offset < kBlockHeaderSize) break;
    TSFSHeader block;
    FFile->SetPosition(offset);
    FFile->ReadBuffer(&block, kBlockHeaderSize);
    // Every header lies behind the one before it: a chain that does not
    // move forward would never end.
    if (block.trueSize > static_cast<std::uint32_t>(blockSize) || block.nextHeaderNo < offset + kBlockHeaderSize)
      throw EStatus(
          TStatus(errDamagedStructure, 0,
                  "TSFSAdvancedFileStream.LoadHeaders - damaged block chain, file " + QuotedFileName(FFileName)));
    FTrueSize += block.trueSize;
    FPackedSize += block.packedSize;
    // The offset is kept beside the header because the header holds only the place of the next
    // block, not its own.
    headers.AppendItem(block, offset);
    // The link is an offset from the start of the file. A header at 1000 with 300 packed bytes
    // links to 1300 plus kBlockHeaderSize.
    offset = block.nextHeaderNo;
  }
  if (loaded < numBlocks) {
    // The chain ends early: the complete blocks count. Only a writable
    // stream mends the file; a reader keeps the mended chain in memory.
    FHeader.NumBlocks = loaded;
    if (!FReadOnly) {
      FFile->SetSize(offset);
      WriteStreamHeader();
    }
  }
  FFile->SetPosition(position);
  FBlockSize = blockSize;
  RecomputeRate();
}

// Callers set NumBlocks first. It leaves FFile just behind the header, so whoever goes on with a
// block must set the position again.
void TSFSAdvancedFileStream::WriteStreamHeader() {
  FFile->SetPosition(0);
  FFile->WriteBuffer(&FHeader, kStreamHeaderSize);
}

// Counts the packed bytes anew from the block list; the headers themselves are not part of the
// sum. It needs FTrueSize and the list to be up to date, so it comes last in each change.
void TSFSAdvancedFileStream::RecomputeRate() {
  FPackedSize = 0;
  for (std::int32_t i = 0; i < headers.ItemCount(); ++i) FPackedSize += headers.Item(i).packedSize;
  if (Plain()) {
    FPackedSize = FTrueSize;
    FCompressionRate = 0;
    // Stays in memory: no path of a plain file writes the stream header.
    FHeader.BlockSize = kStreamCopyChunk;
  } else if (FTrueSize > 0) {
    // 1000 bytes packed into 250 give 75. Data that grows gives a negative rate: 1100 packed bytes
    // for 1000 give -10.
    FCompressionRate = (1 - static_cast<double>(FPackedSize) / static_cast<double>(FTrueSize)) * 100;
  } else {
    FPackedSize = FTrueSize;
    FCompressionRate = 0;
  }
}

double TSFSAdvancedFileStream::CompressionRate() {
  RecomputeRate();
  return FCompressionRate;
}

// Leaves exactly trueSize bytes in plain, or throws. It moves the position of FFile but not
// FCurrentPos.
void TSFSAdvancedFileStream::LoadBlock(std::int32_t index, std::vector<std::uint8_t>& plain) {
  if (index < 0 || index >= headers.ItemCount())
    throw EStatus(TStatus(errDamagedStructure, 0,
                          "TSFSAdvancedFileStream.LoadBlock - damaged block chain, block " + std::to_string(index)));
  const TSFSHeader& block = headers.Item(index);
  const std::int64_t at = headers.Position(index) + kBlockHeaderSize;
  // Tested before the buffer is made, so a damaged header can not ask for gigabytes. The codec
  // takes the size as a signed 32-bit number, hence the first bound.
  if (block.packedSize > static_cast<std::uint32_t>(INT32_MAX) || at + block.packedSize > FFile->Size())
    throw EStatus(TStatus(
        errDamagedStructure, 0,
        "TSFSAdvancedFileStream.LoadBlock - block " + std::to_string(index) + " lies beyond the end of the file."));
  std::vector<std::uint8_t> packed(block.packedSize);
  FFile->SetPosition(at);
  FFile->ReadBuffer(packed.data(), block.packedSize);
  std::int32_t size = static_cast<std::int32_t>(block.trueSize);
  if (!SFSInternalDecompressBuffer(packed.data(), static_cast<std::int32_t>(block.packedSize), plain, size,
                                   FCompressionLevel))
    throw EStatus(TStatus(errCompression, 0, "TSFSAdvancedFileStream.LoadBlock - decompression error."));
  // The length is compared before the checksum, which runs over that many bytes of plain.
  if (size != static_cast<std::int32_t>(block.trueSize))
    throw EStatus(TStatus(errCompression, 0, "TSFSAdvancedFileStream.LoadBlock - decompression error, invalid size."));
  // The checksum covers the unpacked bytes, so it notices a wrong result of the codec as well as
  // damaged packed data.
  if (CountCRC(plain.data(), size, kBlockCrcMode) != block.Crc32)
    throw EStatus(TStatus(errCompression, 0, "TSFSAdvancedFileStream.LoadBlock - decompression crc error."));
  plain.resize(static_cast<std::size_t>(size));
}

// Fills in everything but nextHeaderNo, which depends on where the block will lie: the caller sets
// it when storing. Nothing is written to the file here.
void TSFSAdvancedFileStream::PrepareBufferForWriting(const std::uint8_t* buffer, std::int32_t size,
                                                     TSFSHeader& header, std::vector<std::uint8_t>& packed) const {
  header.trueSize = static_cast<std::uint32_t>(size);
  header.Crc32 = CountCRC(buffer, size, kBlockCrcMode);
  std::int32_t packedSize = 0;
  if (!SFSInternalCompressBuffer(buffer, size, packed, packedSize, FCompressionLevel))
    throw EStatus(TStatus(errCompression, 0,
                          "TSFSAdvancedFileStream.PrepareBufferForWriting - compression error in PrepareBuffer."));
  header.packedSize = static_cast<std::uint32_t>(packedSize);
  // Writers store the whole vector, so it must hold the packed bytes and no spare room behind
  // them.
  packed.resize(static_cast<std::size_t>(packedSize));
}

std::int64_t TSFSAdvancedFileStream::Read(void* buffer, std::int64_t count) {
  StepProgress(0);
  if (Plain()) return FFile->Read(buffer, count);
  if (FCurrentPos > FTrueSize) return 0;
  std::int64_t done = 0;
  if (FCurrentPos < FTrueSize) {
    const std::int64_t blockSize = FHeader.BlockSize;
    // This division rests on every block but the last holding exactly blockSize plain bytes,
    // however small it is packed.
    FCurrentHeader = static_cast<std::int32_t>(FCurrentPos / blockSize);
    FProgress = 0;
    FProgressMax = std::max(1, headers.ItemCount() - FCurrentHeader);
    std::vector<std::uint8_t> plain;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (FCurrentPos < FTrueSize && done < count) {
      StepProgress(FProgress);
      // Unpacked blocks are not kept between calls: many small reads within one block unpack it
      // each time.
      LoadBlock(FCurrentHeader, plain);
      const std::int64_t offset = FCurrentPos % blockSize;
      // With blocks of 1000 bytes, a read of 800 at position 2500 takes 500 from block 2 at offset
      // 500, then 300 from the start of block 3. The last bound stops it at the end of the data.
      const std::int64_t take = std::min({blockSize - offset, count - done, FTrueSize - FCurrentPos});
      // LoadHeaders accepts a block shorter than blockSize anywhere in the chain. Without this
      // test such a block in the middle would let the copy run past its bytes.
      if (offset + take > static_cast<std::int64_t>(plain.size()))
        throw EStatus(
            TStatus(errDamagedStructure, 0,
                    "TSFSAdvancedFileStream.Read - damaged block chain, block " + std::to_string(FCurrentHeader)));
      std::memcpy(out + done, plain.data() + offset, static_cast<std::size_t>(take));
      done += take;
      FCurrentPos += take;
      if (done < count) ++FCurrentHeader;
      FProgress += 100 / FProgressMax;
    }
  }
  StepProgress(100);
  return done;
}

std::int64_t TSFSAdvancedFileStream::Write(const void* buffer, std::int64_t count) {
  StepProgress(0);
  if (Plain()) return FFile->Write(buffer, count);
  if (count <= 0) return 0;
  // A write behind the end first fills the gap with zeros: at position 150 of a 100-byte stream,
  // SetSize adds 50. SetSize calls Write itself, but from the end, so this branch is not entered
  // again. It moves the position, hence the Seek back.
  if (FCurrentPos > FTrueSize) {
    const std::int64_t wanted = FCurrentPos;
    SetSize(wanted);
    if (Seek(wanted, SeekOrigin::Begin) != wanted) return 0;
  }
  const std::int64_t blockSize = FHeader.BlockSize;
  const auto first = static_cast<std::int32_t>(FCurrentPos / blockSize);
  // Counted from the last byte written, not the one behind it: 500 bytes at position 500 in blocks
  // of 1000 end in block 0. Without the -1, block 1 would be touched too.
  const auto last = static_cast<std::int32_t>((FCurrentPos + count - 1) / blockSize);
  const std::int32_t oldCount = headers.ItemCount();
  const std::int32_t newCount = std::max(oldCount, last + 1);
  const std::int64_t newTrueSize = std::max(FTrueSize, FCurrentPos + count);
  const auto* in = static_cast<const std::uint8_t*>(buffer);

  // Pack the blocks the write touches; nothing is stored before all are packed.
  struct Block {
    TSFSHeader header;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Block> blocks;
  bool moved = newCount > oldCount;
  for (std::int32_t i = first; i <= last; ++i) {
    std::vector<std::uint8_t> plain;
    // The old bytes are needed where the write covers only part of the block; a block behind the
    // former end starts as zeros.
    if (i < oldCount) LoadBlock(i, plain);
    plain.resize(static_cast<std::size_t>(blockSize), 0);
    const std::int64_t blockStart = i * blockSize;
    // The part of the write that falls into this block. With blocks of 1000, 1200 bytes at
    // position 500 give 500 to 1000 in block 0 and 1000 to 1700 in block 1.
    const std::int64_t from = std::max(FCurrentPos, blockStart);
    const std::int64_t to = std::min(FCurrentPos + count, blockStart + blockSize);
    std::memcpy(plain.data() + (from - blockStart), in + (from - FCurrentPos), static_cast<std::size_t>(to - from));
    std::int64_t trueSize = blockSize;
    // Only the last block may be short: a new size of 2500 with blocks of 1000 leaves 500 in it,
    // while 2000 leaves it full. A short block that is no longer last is packed at full length.
    if (i == newCount - 1 && newTrueSize % blockSize != 0) trueSize = newTrueSize % blockSize;
    Block b;
    PrepareBufferForWriting(plain.data(), static_cast<std::int32_t>(trueSize), b.header, b.bytes);
    if (i < oldCount && b.header.packedSize != headers.Item(i).packedSize) moved = true;
    blocks.push_back(std::move(b));
  }
  // Blocks behind the written ones move with the chain.
  for (std::int32_t i = last + 1; moved && i < oldCount; ++i) {
    Block b{headers.Item(i), std::vector<std::uint8_t>(headers.Item(i).packedSize)};
    FFile->SetPosition(headers.Position(i) + kBlockHeaderSize);
    FFile->ReadBuffer(b.bytes.data(), static_cast<std::int64_t>(b.bytes.size()));
    blocks.push_back(std::move(b));
  }
  // An existing block is stored where it lay, the first block of an empty stream behind the stream
  // and custom headers, and a new one where the last block's link points. Worked out before the
  // list is cut, as it reads entries of it.
  std::int64_t offset = first < oldCount ? headers.Position(first)
                        : first == 0     ? kStreamHeaderSize + FHeader.CustomHeaderSize
                                         : headers.Item(first - 1).nextHeaderNo;
  headers.SetSize(first);
  for (Block& b : blocks) {
    // Known only now: the offset depends on the packed sizes of the blocks stored before this one.
    b.header.nextHeaderNo = static_cast<std::uint32_t>(offset + kBlockHeaderSize + b.header.packedSize);
    FFile->SetPosition(offset);
    FFile->WriteBuffer(&b.header, kBlockHeaderSize);
    FFile->WriteBuffer(b.bytes.data(), static_cast<std::int64_t>(b.bytes.size()));
    headers.AppendItem(b.header, offset);
    offset = b.header.nextHeaderNo;
  }
  FHeader.NumBlocks = headers.ItemCount();
  WriteStreamHeader();
  FTrueSize = newTrueSize;
  FCurrentPos += count;
  RecomputeRate();
  StepProgress(100);
  return count;
}

// A position behind the end is accepted and changes nothing in the file: Read gives 0 bytes there
// and Write fills the gap. One before the start becomes 0.
std::int64_t TSFSAdvancedFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
  if (Plain()) return FFile->Seek(offset, origin);
  std::int64_t position = origin == SeekOrigin::Begin ? offset
                          : origin == SeekOrigin::Current ? FCurrentPos + offset
                                                          : FTrueSize + offset;
  if (position <= 0) {
    position = 0;
    FCurrentHeader = 0;
  }
  FCurrentPos = position;
  return FCurrentPos;
}

// Growing writes zeros through Write and leaves the position at the new end. Shrinking cuts the
// chain at a block and packs the remainder of that block again.
void TSFSAdvancedFileStream::SetSize(std::int64_t newSize) {
  if (Plain()) {
    FFile->SetSize(newSize);
    return;
  }
  if (newSize == FTrueSize) return;
  if (newSize > FTrueSize) {
    const std::int64_t extension = newSize - FTrueSize;
    Seek(0, SeekOrigin::End);
    // One block of zeros at most, written repeatedly, so a large extension needs no large buffer.
    const std::vector<std::uint8_t> filler(static_cast<std::size_t>(std::min<std::int64_t>(extension, FBlockSize)), 0);
    const bool wasQuiet = FNoProgress;
    FNoProgress = true;
    std::int64_t written = 0;
    while (written < extension) {
      const std::int64_t n = Write(filler.data(), std::min<std::int64_t>(extension - written, filler.size()));
      if (n <= 0) break;
      written += n;
    }
    FNoProgress = wasQuiet;
    if (written != extension)
      throw EStatus(TStatus(errStreamShort, 0,
                            "TSFSAdvancedFileStream.SetSize - error extending file. NewSize = " +
                                std::to_string(newSize) + ", extSize = " + std::to_string(extension)));
    return;
  }
  const std::int64_t blockSize = FHeader.BlockSize;
  // b is both the number of whole blocks kept and the index of the block the cut falls into. With
  // blocks of 1000, a new size of 2500 gives b = 2 and rest = 500; 2000 gives b = 2 and no rest.
  const auto b = static_cast<std::int32_t>(std::max<std::int64_t>(newSize, 0) / blockSize);
  const std::int64_t rest = std::max<std::int64_t>(newSize, 0) % blockSize;
  if (b >= headers.ItemCount() && !(b == headers.ItemCount() && rest == 0))
    throw EStatus(TStatus(errDamagedStructure, 0,
                          "TSFSAdvancedFileStream.SetSize - damaged block chain, block " + std::to_string(b)));
  TSFSHeader kept;
  std::vector<std::uint8_t> packed;
  // The shortened block is loaded and packed while the file is still whole: an error in either
  // throws before anything is changed.
  if (rest > 0) {
    std::vector<std::uint8_t> plain;
    LoadBlock(b, plain);
    PrepareBufferForWriting(plain.data(), static_cast<std::int32_t>(rest), kept, packed);
  }
  const std::int64_t cutAt = b < headers.ItemCount() ? headers.Position(b)
                             : b == 0               ? kStreamHeaderSize + FHeader.CustomHeaderSize
                                                    : headers.Item(b - 1).nextHeaderNo;
  headers.SetSize(b);
  // Counts the shortened block too, though it is stored only after the cut.
  FHeader.NumBlocks = rest > 0 ? b + 1 : b;
  WriteStreamHeader();
  FFile->SetSize(cutAt);
  if (rest > 0) {
    kept.nextHeaderNo = static_cast<std::uint32_t>(cutAt + kBlockHeaderSize + kept.packedSize);
    FFile->SetPosition(cutAt);
    FFile->WriteBuffer(&kept, kBlockHeaderSize);
    FFile->WriteBuffer(packed.data(), static_cast<std::int64_t>(packed.size()));
    headers.AppendItem(kept, cutAt);
  }
  FTrueSize = std::max<std::int64_t>(newSize, 0);
  // A position within the remaining data stays; one behind it moves to the new end.
  if (FCurrentPos > FTrueSize) Seek(0, SeekOrigin::End);
  RecomputeRate();
}

// --- TSFSFileStream -------------------------------------------------------------------

TSFSFileStream::TSFSFileStream(TEngine* singleFileSystem, const std::u16string& fileName,
                               std::uint16_t mode, const std::u16string& password, const std::u16string& question,
                               const std::u16string& answer, TSFSCompressionLevel compressLevel)
    : FSFSHandle(singleFileSystem),
      FMode(mode),
      FFileName(fileName),
      FPassword(password),
      bReadOnly((mode & 3) == 0 && mode != fmCreate) {
  // Question, answer and level matter only when the file is made. An existing file brings its
  // level in its stream header, so sfsNone is only a filler here.
  if (mode == fmCreate)
    cStream = std::make_unique<TSFSAdvancedFileStream>(singleFileSystem, fileName, mode, password, question, answer,
                                                       compressLevel);
  else
    cStream = std::make_unique<TSFSAdvancedFileStream>(singleFileSystem, fileName, mode, password, u"", u"", sfsNone);
}

// The way to the inner stream for every call. cStream is empty after a Rebuild that threw before
// it could reopen the file.
TSFSAdvancedFileStream& TSFSFileStream::Inner() {
  if (!cStream)
    throw EStatus(TStatus(errContainerNotOpen, 0,
                          "TSFSFileStream - the file " + QuotedFileName(FFileName) +
                              " is not open; its data is in the file named with \".bak\" added."));
  // Handed over at each call, so a handler changed in between, or an inner stream made anew by
  // Rebuild, needs no extra step.
  cStream->OnProgress = OnProgress;
  return *cStream;
}

// Looks at the mode this stream was opened with; method only names the call in the message.
void TSFSFileStream::CheckWritable(const char* method) const {
  if (bReadOnly)
    throw EStatus(
        TStatus(errContainerReadOnly, 0, std::string("TSFSFileStream.") + method + " - file is in read only mode."));
}

std::int64_t TSFSFileStream::Read(void* buffer, std::int64_t count) { return Inner().Read(buffer, count); }

std::int64_t TSFSFileStream::Write(const void* buffer, std::int64_t count) {
  CheckWritable("Write");
  return Inner().Write(buffer, count);
}

std::int64_t TSFSFileStream::Seek(std::int64_t offset, SeekOrigin origin) { return Inner().Seek(offset, origin); }

void TSFSFileStream::SetSize(std::int64_t newSize) {
  CheckWritable("SetSize");
  Inner().SetSize(newSize);
}

// This class keeps no position of its own, so the inner stream makes the copy and puts its own
// position back.
void TSFSFileStream::SaveToStream(TStream& target) { Inner().SaveToStream(target); }

void TSFSFileStream::LoadFromStream(TStream& source) {
  CheckWritable("LoadFromStream");
  Inner().LoadFromStream(source);
}

void TSFSFileStream::SaveToFile(const std::u16string& fileName) { Inner().SaveToFile(fileName); }

TSFSCompressionLevel TSFSFileStream::CompressionLevel() { return Inner().CompressionLevel(); }

void TSFSFileStream::Reopen() {
  // A stream made with fmCreate must not empty its file again.
  const std::uint16_t mode = FMode == fmCreate ? fmOpenReadWrite : FMode;
  // The new stream starts at position 0 with the password now in FPassword. If opening throws,
  // cStream keeps what it held, which is nothing after Rebuild's reset.
  cStream = std::make_unique<TSFSAdvancedFileStream>(FSFSHandle, FFileName, mode, FPassword, u"", u"", sfsNone);
}

// Renames the file to its ".bak" name, creates a new one under the old name, copies the data
// across and deletes the backup. A passwordHeader that is not null is put on the new file in place
// of the one its creation made.
void TSFSFileStream::Rebuild(const std::u16string& newPassword, const std::u16string& newQuestion,
                             const std::u16string& newAnswer, TSFSCompressionLevel level,
                             const TPasswordHeader* passwordHeader, const char* method) {
  TEngine& sfs = *FSFSHandle;
  const std::u16string backup = FFileName + u".bak";
  // Closes this stream's own handle, as the file is about to be renamed.
  cStream.reset();
  // Read while the name still means the old file; later it means the new one.
  const std::uint32_t attributes = sfs.FileGetAttr(FFileName);
  if (const TStatus renamed = sfs.RenameFile(FFileName, backup); !renamed) {
    // The file still has its old name, so the stream is opened again before the failure is thrown,
    // and stays usable.
    Reopen();
    ThrowOnFailure(Within(renamed, std::string("TSFSFileStream.") + method + " - can not rename file " +
                                       QuotedFileName(FFileName) + " to " + QuotedFileName(backup)));
  }
  {
    TSFSAdvancedFileStream old(FSFSHandle, backup, fmOpenRead, FPassword, u"", u"", sfsNone);
    { TSFSAdvancedFileStream created(FSFSHandle, FFileName, fmCreate, newPassword, newQuestion, newAnswer, level); }
    // Not earlier: the backup above opens with the former password, and target below with the new
    // one. SetCompressionLevel passes FPassword itself, which makes this a harmless assignment to
    // itself.
    FPassword = newPassword;
    if (passwordHeader != nullptr) ThrowOnFailure(sfs.SetPasswordHeader(FFileName, *passwordHeader));
    ThrowOnFailure(sfs.FileSetAttr(FFileName, attributes));
    TSFSAdvancedFileStream target(FSFSHandle, FFileName, fmOpenWrite, FPassword, u"", u"", sfsNone);
    // Goes through the unpacked bytes: old unpacks its blocks, and target packs them at the level
    // its creation stored in the header.
    target.LoadFromStream(old);
  }
  // The block above has closed both streams, so the backup is no longer held open here. Reopening
  // before the delete leaves a working stream even when the delete fails.
  Reopen();
  // The old content left under another name must not go unreported.
  if (const TStatus deleted = sfs.DeleteFile(backup); !deleted)
    ThrowOnFailure(
        Within(deleted, std::string("TSFSFileStream.") + method + " - can not delete file " + QuotedFileName(backup)));
}

void TSFSFileStream::ChangeEncryption(const std::u16string& newPassword, const std::u16string& newQuestion,
                                      const std::u16string& newAnswer) {
  if (FMode == 0) return;
  // The level is read while the inner stream still exists, as Rebuild drops it. No former password
  // header is passed on: the new password, question and answer replace it.
  Rebuild(newPassword, newQuestion, newAnswer, Inner().CompressionLevel(), nullptr, "ChangeEncryption");
}

void TSFSFileStream::SetCompressionLevel(TSFSCompressionLevel value) {
  const TSFSCompressionLevel current = Inner().CompressionLevel();
  if (value == current || FMode == 0) return;
  // Checked before the file is renamed: a codec that fails midway would
  // leave the data stranded in the ".bak" file.
  for (const TSFSCompressionLevel level : {value, current})
    if (!IsCompressionLevelAvailable(level))
      throw EStatus(TStatus(
          errArgumentOutOfRange, 0,
          "TSFSFileStream.SetCompressionLevel - compression level " + std::to_string(level) + " is not available"));
  // Fetched before the rename, under the present name. Rebuild gets an empty question and answer,
  // so the former header has to be carried over to the new file.
  TPasswordHeader header{};
  if (!FSFSHandle->GetPasswordHeader(FFileName, header))
    throw EStatus(TStatus(
        dirNotFound, 0,
        "TSFSFileStream.SetCompressionLevel - can not retreive password header. Probably file does not exists.File "
        "name = " +
            QuotedFileName(FFileName)));
  Rebuild(FPassword, u"", u"", value, &header, "SetCompressionLevel");
}

}  // namespace sfs
