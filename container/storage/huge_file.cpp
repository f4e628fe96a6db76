/*
 * Presents a chain of part files as one seekable stream of bytes. A part's header holds the part
 * size and the name of the next part, and an empty name ends the chain; in the first part a stub
 * of foreign bytes may come before the header. Opening follows the links and fills PartFiles in
 * data order, after which reads and writes turn FPosition into a part number and an offset and
 * cross part borders on their own. Growing puts a part in place before a link names it, and
 * shrinking cuts the link before the part goes. FInMemory decides whether parts live on disk or in
 * memory.
 */
#include "container/storage/huge_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "container/checksum.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kHugeCopyChunk = 524288;
// Step of the search for the stub's end. Each read takes a few bytes more than this, see
// CalculateStubSize.
constexpr std::int64_t kScanChunk = 65535;
constexpr std::int64_t kContainerHeaderSize = 256;
// Part size in bytes when the file system's own limit for the path comes back as zero or less.
constexpr std::int64_t kDefaultPartitionSize = 2147483647;

std::string FolderOf(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : (fs::path(folder) / name).string();
}

// Both sides are raw 8-byte fields, compared without looking for a terminating zero, so bytes must
// point to at least 8 readable bytes.
bool HasSignature(const char* bytes, const char* signature) { return std::memcmp(bytes, signature, 8) == 0; }

// A partition header read straight from a file, without taking its lock.
bool ReadHeaderFromFile(TFileSystem& fileSystem, const std::string& path, std::int64_t offset,
                        TSFSHugeFilePartitionHeader& header) {
  // A file too short to hold a whole header counts as having none, so header may be partly filled
  // when this returns false.
  const auto file = fileSystem.Open(path, TFileSystem::OpenMode::Read);
  return file && file->ReadAt(offset, &header, sizeof header) == static_cast<std::int64_t>(sizeof header) &&
         HasSignature(header.Signature, HFSignature);
}

// The next part's name with every occurrence of the old chain name replaced
// by the new one, ignoring case.
std::string ReplaceIgnoreCase(const std::string& text, const std::string& from, const std::string& to) {
  // An empty search text matches at every position without moving on, and the loop below would not
  // end.
  if (from.empty()) return text;
  // Matches are looked up in the lowered copy but cut from the original text, so both must have
  // the same length. With from "data.sfs" and to "new.sfs", "Data.SFS1" becomes "new.sfs1": the
  // part number behind the chain name survives.
  const std::string lowerText = platform::AsciiLower(text);
  const std::string lowerFrom = platform::AsciiLower(from);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = lowerText.find(lowerFrom, at)) != std::string::npos; at = hit + from.size())
    out += text.substr(at, hit - at) + to;
  return out + text.substr(at);
}

// A byte-for-byte copy through the file system, replacing any file at `to`.
bool CopyDiskFile(TFileSystem& fileSystem, const std::string& from, const std::string& to) {
  // Emptied first, a copy onto its source would lose it.
  std::error_code ec;
  // A target that does not exist yet gives false here, the error going to ec, and the copy goes
  // ahead.
  if (std::filesystem::equivalent(from, to, ec)) {
    errno = EINVAL;
    return false;
  }
  const auto source = fileSystem.Open(from, TFileSystem::OpenMode::Read);
  if (!source) return false;
  auto target = fileSystem.Open(to, TFileSystem::OpenMode::Create);
  if (!target) return false;
  // A copy reported made is on the disk, under its name; one that failed
  // leaves nothing half written.
  const auto copied = [&] {
    if (!target->Truncate(0)) return false;
    std::vector<char> chunk(kHugeCopyChunk);
    for (std::int64_t at = 0;;) {
      const std::int64_t got = source->ReadAt(at, chunk.data(), chunk.size());
      if (got < 0) return false;
      // The end of the source is the one way to success, and it counts only when both the data and
      // the folder entry have been synced.
      if (got == 0) return target->Sync() && fileSystem.SyncFolder(to);
      const iovec piece{chunk.data(), static_cast<std::size_t>(got)};
      if (target->WriteAt(at, &piece, 1) != got) return false;
      at += got;
    }
  };
  if (copied()) return true;
  // The target is closed before its file is removed.
  target.reset();
  RemoveLeftover(fileSystem, to);
  return false;
}

// Puts a part name into the header's fixed field as ANSI text. The length is checked before the
// field is touched, so a name that does not fit leaves the header as it was; it must be shorter
// than kNextFileNameSize to leave room for the terminating zero.
bool SetNextName(TSFSHugeFilePartitionHeader& header, const std::string& name) {
  const std::string ansi = platform::EncodeAnsi(platform::Utf8ToUtf16(name));
  if (ansi.size() >= static_cast<std::size_t>(kNextFileNameSize)) return false;
  // Clearing the whole field supplies the terminating zero and leaves no tail of a longer name
  // behind a shorter one.
  std::memset(header.NextFileName, 0, sizeof header.NextFileName);
  std::memcpy(header.NextFileName, ansi.data(), ansi.size());
  return true;
}

}  // namespace

// Returns false, with name untouched, when the field has no terminating zero or the name would
// leave the folder. An empty name is a valid result: callers take it as the end of the chain.
bool ReadNextFileName(const TSFSHugeFilePartitionHeader& header, std::string& name) {
  const void* end = std::memchr(header.NextFileName, 0, sizeof header.NextFileName);
  if (end == nullptr) return false;
  const std::string_view raw(header.NextFileName, static_cast<const char*>(end) - header.NextFileName);
  // Only what leaves the folder is refused; dots and colons inside a name
  // are the chain's own names.
  if (raw.find_first_of("/\\") != std::string_view::npos || raw == "." || raw == "..") return false;
  name = platform::DecodeAnsi(raw);
  return true;
}


// Sets up the object without opening anything. The part size given here counts for chains created
// by it; opening an existing chain replaces it with the size in the first part's header. A value
// of -1 asks the file system for its largest file size.
TSFSHugeFile::TSFSHugeFile(std::string fileName, bool readOnly, bool exclusive, bool inMemory,
                           std::int64_t partitionSize, TFileSystem& fileSystem)
    : FFileName(std::move(fileName)), FExclusive(exclusive), FReadOnly(readOnly), FInMemory(inMemory),
      fileSystem_(&fileSystem) {
  if (partitionSize == -1) {
    partitionSize = GetMaxFileSize(FFileName);
    if (partitionSize <= 0) partitionSize = kDefaultPartitionSize;
  }
  // What remains of a part after its header must hold at least 100 bytes. GetFileNoAndOffset
  // divides by that remainder, so it must not be zero or negative.
  if (partitionSize - kPartitionHeaderSize < 100)
    throw EStatus(TStatus(errArgumentOutOfRange, 0,
                          "File part size is too small. Minimal part size is " + std::to_string(kMinPartitionSize)));
  SetPartitionSize(partitionSize);
}

TSFSHugeFile::~TSFSHugeFile() {
  // Close keeps memory parts for a later reopening; with the flag cleared it drops them too.
  FInMemory = false;
  Close();
}

// The two sizes change together: all offset arithmetic uses the data size, while files on disk are
// cut at the full size.
void TSFSHugeFile::SetPartitionSize(std::int64_t size) {
  FPartitionSize = size;
  FPartitionDataSize = size - kPartitionHeaderSize;
}

TStatus TSFSHugeFile::Open(bool create, bool ignoreErrors, std::shared_ptr<TOSFile> firstPart) {
  return InternalOpen(FFileName, create, ignoreErrors, std::move(firstPart));
}

// Disk parts are let go, but memory parts and their FSize stay, as they are the sole copy of the
// data. InternalOpen then finds PartFiles filled and takes them up again without reading anything.
void TSFSHugeFile::Close() {
  if (!FInMemory) {
    PartFiles.clear();
    FSize = 0;
  }
  FPosition = 0;
  IsFileOpen = false;
}

// Opens or creates the chain. When it fails, parts opened up to then remain in PartFiles and
// IsFileOpen stays false, so a disk file needs Close before the next try, or the check for
// leftover parts throws.
TStatus TSFSHugeFile::InternalOpen(const std::string& fileName, bool create, bool ignoreErrors,
                                   std::shared_ptr<TOSFile> firstPart) {
  if (IsFileOpen) throw EStatus(TStatus(errMisuse, 0, "TSFSHugeFile.InternalOpen - File is already open."));
  // A TStatus converts to true on success, and a default one is a success.
  TStatus result;
  if (!FInMemory || PartFiles.empty() || create) {
    if (!PartFiles.empty()) throw EStatus(TStatus(errMisuse, 0, "TSFSHugeFile.InternalOpen - File was not closed."));
    if (create) {
      // The first part is emptied in place when it is opened below. A part
      // of an older chain that stays is linked from nothing, and new parts
      // take free names: nothing to report.
      (void)DeleteFile(true);
      FStubSize = 0;
      if (!AppendPartFile(std::move(firstPart)))
        result = TStatus(errFileSystem, errno, "TSFSHugeFile.Open - can not create " + FFileName);
      FSize = 0;
    } else {
      // With ignoreErrors a broken chain still opens with the parts that were read before the
      // break, provided there is at least one.
      const TStatus chained = OpenFilesChain(fileName, std::move(firstPart));
      // A part that is busy is never taken for a chain that ends there.
      if (!chained && (!ignoreErrors || chained.Code() == errContainerBusy))
        result = chained;
      else if (PartFiles.empty())
        result = chained ? TStatus(errNotWholeContainer, 0, "TSFSHugeFile.Open - no part of " + FFileName) : chained;
      if (result) {
        // The stub lies in the first part but is no data, so it is taken off once. With a stub of
        // 300 bytes, a first part holding 1000 bytes behind a header's worth and a second holding
        // 200, the size is -300 + 1000 + 200 = 900. The clamp covers parts shorter than their
        // header.
        FSize = -FStubSize;
        for (const auto& part : PartFiles) FSize += part->GetSize() - kPartitionHeaderSize;
        FSize = std::max<std::int64_t>(FSize, 0);
      }
    }
  }
  FPosition = 0;
  IsFileOpen = static_cast<bool>(result);
  return result;
}

std::unique_ptr<TSFSAbstractFile> TSFSHugeFile::NewPart(const std::string& name, bool inMemory) const {
  if (inMemory) return std::make_unique<TSFSMemoryFile>(name, FReadOnly, FExclusive);
  return std::make_unique<TSFSDiskFile>(name, FReadOnly, FExclusive, *fileSystem_);
}

// Opens one existing part, using the already open file when one is passed. Despite its name,
// failure converts to true when all went well; a null result comes with the reason in it. For a
// memory file the disk part serves just as the source and is closed on return.
std::unique_ptr<TSFSAbstractFile> TSFSHugeFile::OpenPartForReading(const std::string& path,
                                                                   std::shared_ptr<TOSFile> opened,
                                                                   TStatus& failure) const {
  auto disk = std::make_unique<TSFSDiskFile>(path, FReadOnly, FExclusive, *fileSystem_);
  failure = opened ? disk->Adopt(std::move(opened)) : disk->Open(false);
  if (!failure) return nullptr;
  if (!FInMemory) return disk;
  auto memory = std::make_unique<TSFSMemoryFile>(path, FReadOnly, FExclusive);
  failure = memory->Open(true);
  if (failure && !memory->ReadFrom(*disk, disk->GetSize()))
    failure = TStatus(errNotWholeContainer, 0, "TSFSHugeFile.Open - can not read the whole of " + path);
  return failure ? std::move(memory) : nullptr;
}

// Follows the links from the first part and appends each part to PartFiles. It ends in success at
// an empty next name, and otherwise returns why the chain stops, leaving the parts found so far
// for the caller to keep or drop.
TStatus TSFSHugeFile::OpenFilesChain(const std::string& fileName, std::shared_ptr<TOSFile> firstPart) {
  const std::string folder = FolderOf(fileName);
  std::string name = NameOf(fileName);
  std::set<std::string> seen;
  const TStatus broken(errNotWholeContainer, 0, "TSFSHugeFile.Open - the chain of parts of " + fileName + " breaks");
  for (;;) {
    seen.insert(name);
    TStatus opened;
    // The move leaves firstPart null, so the parts after the first are opened by name.
    auto part = OpenPartForReading(Join(folder, name), std::move(firstPart), opened);
    if (!part) return opened;
    const bool first = PartFiles.empty();
    // The stub must be measured before the header is read, since it tells where the first header
    // lies. Later parts have their header at offset 0.
    if (first) CalculateStubSize(*part);
    TSFSHugeFilePartitionHeader header{};
    const std::int64_t at = first ? FStubSize : 0;
    if (part->ReadAt(at, &header, sizeof header) != static_cast<std::int32_t>(sizeof header) ||
        !HasSignature(header.Signature, HFSignature))
      return broken;
    if (first) {
      if (header.PartitionSize < kMinPartitionSize) return broken;
      // The first part's header sets the part size for the whole chain, as positions are mapped
      // with one size. The sizes in later headers are not looked at.
      SetPartitionSize(header.PartitionSize);
    }
    std::string next;
    const bool plainName = ReadNextFileName(header, next);
    const std::int64_t partSize = part->GetSize();
    // The part joins before its link is judged, so an open that ignores errors keeps the data of a
    // part whose link is bad.
    PartFiles.push_back(std::move(part));
    // A name that leaves the folder, or a loop, breaks the chain here.
    if (!plainName || seen.count(next) != 0) return broken;
    if (next.empty()) return {};
    // A part with a successor must be full. In a short one the positions behind its end would
    // still map to it, and the data of the next part would sit at the wrong place.
    if (partSize < FPartitionSize) return broken;
    name = next;
  }
}

// With two parts in the chain "data.sfs" the first candidate is "data.sfs2"; if that is taken,
// "data.sfs3" follows. The names in PartFiles are compared as well as the disk, because a memory
// part need not have a file there.
std::string TSFSHugeFile::NextPartName() const {
  for (auto i = static_cast<std::size_t>(PartCount());; ++i) {
    const std::string candidate = FFileName + std::to_string(i);
    const bool taken = std::any_of(PartFiles.begin(), PartFiles.end(),
                                   [&](const auto& part) { return part->FileName() == candidate; });
    std::error_code ec;
    if (!taken && !fileSystem_->Exists(candidate)) return candidate;
  }
}

// Adds an empty part at the end of the chain and links it from the part before. With no parts yet
// it creates the first one, behind the stub if FStubSize is set. On false PartFiles is unchanged
// and the new part has been discarded; FSize is left to the caller in both cases.
bool TSFSHugeFile::AppendPartFile(std::shared_ptr<TOSFile> firstPart) {
  const bool first = PartFiles.empty();
  const std::string name = first ? FFileName : NextPartName();
  std::unique_ptr<TSFSAbstractFile> part;
  if (first && firstPart && !FInMemory) {
    auto disk = std::make_unique<TSFSDiskFile>(name, FReadOnly, FExclusive, *fileSystem_);
    if (!disk->AdoptEmptied(std::move(firstPart))) return false;
    part = std::move(disk);
  } else {
    part = NewPart(name, FInMemory);
    if (!part->Open(true)) return false;
  }
  // Returns false so that each failing step can close the part, remove its file and report in one
  // statement.
  auto discard = [&] {
    part->Close();
    if (!FInMemory) RemoveLeftover(*fileSystem_, name);
    return false;
  };
  TSFSHugeFilePartitionHeader header;
  InitPartHeader(header);
  const std::int64_t at = first ? FStubSize : 0;
  if (part->WriteAt(at, &header, sizeof header) != static_cast<std::int32_t>(sizeof header)) return discard();
  part->SetPosition(at + kPartitionHeaderSize);
  if (!first) {
    // The link to a part is written only once the part, its name and the
    // full size of the part before are on the disk: a power cut never leaves
    // a chain pointing at nothing or through a short part.
    TSFSAbstractFile& previous = *PartFiles.back();
    if (!FInMemory && (!part->FlushBuffers() || !fileSystem_->SyncFolder(name) || !previous.FlushBuffers()))
      return discard();
    const std::int64_t previousAt = HeaderOffset(PartFiles.size() - 1);
    TSFSHugeFilePartitionHeader link;
    // The header is built anew instead of read back: the previous part was the last one, so its
    // next name was empty and nothing in it needs keeping.
    InitPartHeader(link);
    if (!SetNextName(link, NameOf(name)) ||
        previous.WriteAt(previousAt, &link, sizeof link) != static_cast<std::int32_t>(sizeof link))
      return discard();
  }
  PartFiles.push_back(std::move(part));
  return true;
}

// Drops the last part and makes the one before it the end of the chain. The first part cannot be
// dropped this way. FSize and FPosition are not adjusted here; SetSize does that once the right
// number of parts is left.
TStatus TSFSHugeFile::DeleteLastPartFile() {
  if (PartFiles.size() <= 1)
    throw EStatus(TStatus(errMisuse, 0, "TSFSHugeFile.DeleteLastPartFile - No parts to delete."));
  const std::string name = PartFiles.back()->FileName();
  // Popping destroys the part object before its file is removed, which is why the name is copied
  // first.
  PartFiles.pop_back();
  // The chain ends before the part goes (synced), for the same reason.
  // A part the chain may still name stays on the disk.
  TSFSHugeFilePartitionHeader header;
  // A fresh header has an empty next name, and that is what ends the chain.
  InitPartHeader(header);
  TSFSAbstractFile& last = *PartFiles.back();
  if (last.WriteAt(HeaderOffset(PartFiles.size() - 1), &header, sizeof header) != static_cast<std::int32_t>(sizeof header) ||
      (!FInMemory && !last.FlushBuffers()))
    return TStatus(errFileSystem, errno, "TSFSHugeFile.DeleteLastPartFile - the chain can not be cut before " + name);
  if (!FInMemory) RemoveLeftover(*fileSystem_, name);
  return {};
}

void TSFSHugeFile::InitPartHeader(TSFSHugeFilePartitionHeader& header) const {
  // Padding too: a header never carries leftover memory.
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.Signature, HFSignature, 8);
  header.PartitionSize = FPartitionSize;
}

// Maps a stream position to a part and an offset in its data. The stub uses up room in part 0, so
// it is added before dividing and taken off again there. With 1000 data bytes per part and a stub
// of 300, position 650 gives p = 950, part 0, offset 650; position 700 gives p = 1000, part 1,
// offset 0. Callers turn negative positions away first.
void TSFSHugeFile::GetFileNoAndOffset(std::int64_t position, std::int32_t& fileNo, std::int64_t& offset) const {
  const std::int64_t p = position + FStubSize;
  const std::int64_t n = p / FPartitionDataSize;
  // A position far out of range gives a very large part number instead of one that wraps around to
  // a small or negative value, so the comparisons with PartCount still hold.
  fileNo = static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
  offset = p - n * FPartitionDataSize;
  if (n == 0) offset -= FStubSize;
}

// Bytes from offset o to the end of the part when full. With 1000 data bytes and a stub of 300,
// offset 650 in part 0 leaves 1000 - 300 - 650 = 50.
std::int64_t TSFSHugeFile::Room(std::int32_t n, std::int64_t o) const {
  return n == 0 ? FPartitionDataSize - FStubSize - o : FPartitionDataSize - o;
}

namespace {

// Walks a caller's segments, handing out the next pieces of them as one batch
// for a single scattered call.
struct SegmentCursor {
  const iovec* segments;
  std::size_t count;
  std::size_t segment = 0;
  std::size_t used = 0;  // bytes of segments[segment] already taken

  // Fills batch with up to `chunk` bytes (and kMaxReadSegments pieces); sets
  // `take` to the bytes handed out and returns the pieces.
  std::int32_t Take(std::int64_t chunk, iovec* batch, std::int64_t& take) {
    // Segments of 10 and 20 bytes with a chunk of 16 give pieces of 10 and 6 and leave used at 6,
    // so the next call goes on at byte 6 of the second segment. An empty segment takes up a piece
    // and is stepped over.
    std::int32_t pieces = 0;
    take = 0;
    while (take < chunk && pieces < kMaxReadSegments && segment < count) {
      const auto len = static_cast<std::int64_t>(
          std::min<std::size_t>(segments[segment].iov_len - used, static_cast<std::size_t>(chunk - take)));
      batch[pieces++] = iovec{static_cast<char*>(segments[segment].iov_base) + used, static_cast<std::size_t>(len)};
      take += len;
      used += static_cast<std::size_t>(len);
      if (used == segments[segment].iov_len) {
        ++segment;
        used = 0;
      }
    }
    return pieces;
  }
};

}  // namespace

// Offset in the part's file. Applied to the end of the data it is also the length the file should
// have, which is how SetSize uses it.
std::int64_t TSFSHugeFile::PhysicalOffset(std::int32_t n, std::int64_t o) const {
  return (n == 0 ? FStubSize : 0) + kPartitionHeaderSize + o;
}

std::int32_t TSFSHugeFile::Read(void* buffer, std::int32_t count) {
  const iovec whole{buffer, static_cast<std::size_t>(std::max(count, 0))};
  return static_cast<std::int32_t>(ReadV(&whole, 1));
}

// Reads from FPosition into the segments in order and moves FPosition by what was read. The
// request is cut at the end of the data, so a short count there is normal; a position beyond the
// end throws, and a negative one reads nothing.
std::int64_t TSFSHugeFile::ReadV(const iovec* segments, std::size_t count) {
  if (FPosition > FSize) throw EStatus(TStatus(errDamagedStructure, 0, "TSFSHugeFile.Read - Stream read error."));
  if (FPosition < 0) return 0;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += static_cast<std::int64_t>(segments[i].iov_len);
  const std::int64_t wanted = std::min(total, FSize - FPosition);
  iovec batch[kMaxReadSegments];
  SegmentCursor cursor{segments, count};
  std::int64_t done = 0;
  // One scattered read per part touched (and per kMaxReadSegments pieces);
  // each at its own offset, whatever part it lies in.
  while (done < wanted) {
    std::int32_t n;
    std::int64_t o;
    GetFileNoAndOffset(FPosition, n, o);
    // With 1000 data bytes per part and a stub of 300, reading 200 bytes at position 650 takes 50
    // from part 0 and, in the next round, 150 from the start of part 1.
    const std::int64_t chunk = std::min<std::int64_t>(Room(n, o), wanted - done);
    if (n >= PartCount() || chunk <= 0) break;
    std::int64_t take = 0;
    const std::int32_t pieces = cursor.Take(chunk, batch, take);
    const std::int64_t got = Part(n).ReadAtV(PhysicalOffset(n, o), batch, pieces);
    if (got <= 0) break;
    done += got;
    FPosition += got;
    // The cursor has already passed all of take. Going on after a short read would put the
    // following bytes behind a gap in the caller's memory.
    if (got < take) break;
  }
  return done;
}

// For callers that need all of count. When it throws, FPosition has still moved by the bytes that
// were read.
void TSFSHugeFile::ReadBuffer(void* buffer, std::int32_t count) {
  if (Read(buffer, count) < count)
    throw EStatus(TStatus(errStreamShort, 0, "TSFSHugeFile.ReadBuffer - Stream read error"));
}

std::int32_t TSFSHugeFile::Write(const void* buffer, std::int32_t count) {
  const iovec whole{const_cast<void*>(buffer), static_cast<std::size_t>(std::max(count, 0))};
  return static_cast<std::int32_t>(WriteV(&whole, 1));
}

// Writes the segments in order from FPosition, adding parts as the data reaches them, and returns
// the bytes written. A count below the total means a part could not be added or written; FPosition
// and FSize then cover just what went in.
std::int64_t TSFSHugeFile::WriteV(const iovec* segments, std::size_t count) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += static_cast<std::int64_t>(segments[i].iov_len);
  if (total <= 0 || FPosition < 0) return 0;
  // A write beyond the end first grows the file up to the position, so that the parts in between
  // exist. SetSize throws if that fails.
  if (FPosition > FSize) {
    const std::int64_t position = FPosition;
    SetPosition(0);
    SetSize(position);
    SetPosition(position);
    if (FPosition != position) return 0;
  }
  iovec batch[kMaxReadSegments];
  SegmentCursor cursor{segments, count};
  std::int64_t done = 0;
  while (done < total) {
    std::int32_t n;
    std::int64_t o;
    GetFileNoAndOffset(FPosition, n, o);
    // A position at the very end of a full last part already maps to the next part, which is added
    // at this point. A number beyond that would leave a gap in the chain.
    if (n > PartCount() || (n == PartCount() && !AppendPartFile())) break;
    const std::int64_t chunk = std::min<std::int64_t>(Room(n, o), total - done);
    if (chunk <= 0) break;
    std::int64_t take = 0;
    const std::int32_t pieces = cursor.Take(chunk, batch, take);
    const std::int64_t wrote = Part(n).WriteAtV(PhysicalOffset(n, o), batch, pieces);
    if (wrote <= 0) break;
    done += wrote;
    FPosition += wrote;
    // Overwriting data inside the file leaves its size alone.
    FSize = std::max(FSize, FPosition);
    if (wrote < take) break;
  }
  return done;
}

void TSFSHugeFile::WriteBuffer(const void* buffer, std::int32_t count) {
  if (Write(buffer, count) < count)
    throw EStatus(TStatus(errStreamShort, errno, "TSFSHugeFile.WriteBuffer - Stream write error"));
}

// Only an offset from the beginning is checked. The other origins may lead below zero, where reads
// and writes do nothing, or past the end, where a read throws and a write grows the file. An
// unknown origin returns the current position unchanged.
std::int64_t TSFSHugeFile::Seek(std::int64_t offset, int origin) {
  switch (origin) {
    case soFromBeginning:
      if (offset < 0)
        throw EStatus(TStatus(errArgumentOutOfRange, 0, "TSFSHugeFile.Seek - Offset < 0 from file beginning."));
      FPosition = offset;
      break;
    case soFromCurrent:
      FPosition += offset;
      break;
    case soFromEnd:
      FPosition = FSize + offset;
      break;
    default:
      break;
  }
  return FPosition;
}

// Grows or shrinks the chain to exactly newSize bytes and leaves FPosition at the new end, so
// callers that need another position must set it afterwards.
void TSFSHugeFile::SetSize(std::int64_t newSize) {
  if (newSize < 0) throw EStatus(TStatus(errArgumentOutOfRange, 0, "TSFSHugeFile.SetSize - size < 0."));
  if (PartFiles.empty()) throw EStatus(TStatus(errMisuse, 0, "TSFSHugeFile.SetSize - File is not open."));
  std::int32_t n;
  std::int64_t o;
  GetFileNoAndOffset(newSize, n, o);
  // The second test covers a size that ends on a part border without growing: with 1000 data bytes
  // per part and no stub, size 1000 maps to part 1, offset 0, so an empty part 1 is added if
  // missing.
  if (newSize > FSize || n >= PartCount()) {
    while (PartCount() - 1 < n) {
      // A part must have its full length before another follows it; OpenFilesChain takes a short
      // part with a successor for a broken chain.
      PartFiles.back()->SetSize(FPartitionSize);
      if (!AppendPartFile())
        throw EStatus(TStatus(errFileSystem, errno, "TSFSHugeFile.SetSize - can not append part file " + FFileName));
    }
  } else {
    while (PartCount() - 1 > n) ThrowOnFailure(DeleteLastPartFile());
  }
  Part(n).SetSize(PhysicalOffset(n, o));
  FSize = newSize;
  FPosition = newSize;
}

bool TSFSHugeFile::FlushBuffers() {
  bool flushed = true;
  // The flush stands before the && so that the remaining parts are flushed even after one has
  // failed.
  for (const auto& part : PartFiles) flushed = part->FlushBuffers() && flushed;
  return flushed;
}

void TSFSHugeFile::StartWriteBack() {
  for (const auto& part : PartFiles) part->StartWriteBack();
}

// Moves the parts between disk and memory one at a time, keeping each part's name and position.
// Going to memory leaves the files on disk where they are; going to disk creates a file for each
// part.
void TSFSHugeFile::SetInMemory(bool value) {
  if (value == FInMemory) return;
  for (auto& part : PartFiles) {
    auto replacement = NewPart(part->FileName(), value);
    if (!replacement->Open(true))
      throw EStatus(TStatus(errFileSystem, errno, "TSFSHugeFile.SetInMemory - can not create " + part->FileName()));
    const std::int64_t position = part->GetPosition();
    part->SetPosition(0);
    replacement->CopyFrom(*part, part->GetSize());
    replacement->SetPosition(position);
    part = std::move(replacement);
  }
  FInMemory = value;
}

// Replaces this file's contents. A positive count copies from the source's current position, so
// 100 bytes at position 50 end at 150; zero or less copies the whole source. The source's position
// is put back, and the own one too unless the new size is smaller. The result may fall short of
// what was asked if the source does, so callers compare it.
std::int64_t TSFSHugeFile::CopyFrom(TSFSHugeFile& source, std::int64_t count) {
  const std::int64_t sourcePosition = source.GetPosition();
  const std::int64_t ownPosition = FPosition;
  std::int64_t end;
  if (count > 0) {
    end = sourcePosition + count;
  } else {
    source.SetPosition(0);
    end = source.GetSize();
  }
  SetSize(0);
  SetPosition(0);
  std::vector<std::uint8_t> chunk(kHugeCopyChunk);
  std::int64_t copied = 0;
  while (source.GetPosition() < end) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kHugeCopyChunk, end - source.GetPosition()));
    const std::int32_t got = source.Read(chunk.data(), n);
    if (got <= 0) break;
    WriteBuffer(chunk.data(), got);
    copied += got;
  }
  source.SetPosition(sourcePosition);
  SetPosition(std::min(ownPosition, FSize));
  return copied;
}

// Writes the whole chain as one part at the stream's current position, without the stub and with
// no next name, and then sets the stream back to where the header begins.
void TSFSHugeFile::SaveToStream(TStream& stream) {
  const std::int64_t position = FPosition;
  const std::int64_t streamPosition = stream.Position();
  TSFSHugeFilePartitionHeader header;
  InitPartHeader(header);
  // A single part must reach all the data it carries.
  header.PartitionSize = std::max(FPartitionSize, FSize + kPartitionHeaderSize);
  stream.WriteBuffer(&header, sizeof header);
  std::vector<std::uint8_t> chunk(kHugeCopyChunk);
  SetPosition(0);
  while (FPosition < FSize) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kHugeCopyChunk, FSize - FPosition));
    ReadBuffer(chunk.data(), n);
    stream.WriteBuffer(chunk.data(), n);
  }
  SetPosition(position);
  stream.SetPosition(streamPosition);
}

// Replaces the contents with those of a stream made of a single part whose header is at position
// 0, so there can be no stub before it. The header is checked before anything is discarded. Its
// part size is not taken over: the data is split again by this file's own size.
void TSFSHugeFile::LoadFromStream(TStream& stream) {
  const std::int64_t position = FPosition;
  const std::int64_t streamPosition = stream.Position();
  stream.SetPosition(0);
  TSFSHugeFilePartitionHeader header{};
  if (stream.Read(&header, sizeof header) != static_cast<std::int64_t>(sizeof header) ||
      !HasSignature(header.Signature, HFSignature))
    throw EStatus(
        TStatus(errDamagedStructure, 0, "TSFSHugeFile.LoadFromStream - header corrupted or this is not SFS file."));
  SetSize(0);
  SetPosition(0);
  std::vector<std::uint8_t> chunk(kHugeCopyChunk);
  for (std::int64_t n; (n = stream.Read(chunk.data(), kHugeCopyChunk)) > 0;)
    WriteBuffer(chunk.data(), static_cast<std::int32_t>(n));
  SetPosition(std::min(position, FSize));
  stream.SetPosition(streamPosition);
}

// Changes the link alone: the header is read first so that its part size and other fields are
// written back as they were.
bool TSFSHugeFile::WriteNextName(TSFSAbstractFile& part, std::int64_t headerOffset, const std::string& nextName) {
  TSFSHugeFilePartitionHeader header{};
  if (part.ReadAt(headerOffset, &header, sizeof header) != static_cast<std::int32_t>(sizeof header) ||
      !SetNextName(header, nextName))
    return false;
  return part.WriteAt(headerOffset, &header, sizeof header) == static_cast<std::int32_t>(sizeof header);
}

std::vector<std::string> TSFSHugeFile::PartNames() const {
  std::vector<std::string> names;
  for (const auto& part : PartFiles) names.push_back(part->FileName());
  return names;
}

// Relinks a part by its path, without a TSFSHugeFile object. A link that already has the wanted
// name counts as success with no write, so the call can be repeated.
bool TSFSHugeFile::RelinkPart(TFileSystem& fileSystem, const std::string& path, std::int64_t headerOffset,
                              const std::string& nextName) {
  TSFSDiskFile part(path, false, false, fileSystem);
  TSFSHugeFilePartitionHeader header{};
  if (!part.Open(false) || part.ReadAt(headerOffset, &header, sizeof header) != static_cast<std::int32_t>(sizeof header))
    return false;
  std::string current;
  if (ReadNextFileName(header, current) && current == nextName) return true;
  return SetNextName(header, nextName) &&
         part.WriteAt(headerOffset, &header, sizeof header) == static_cast<std::int32_t>(sizeof header) &&
         part.FlushBuffers();
}

// Copies the chain under a new name, possibly into another folder. Disk parts are followed by the
// links in the copies rather than through PartFiles. A failure partway returns false and leaves
// the parts copied before it.
bool TSFSHugeFile::CopyFile(const std::string& newName) {
  if (FInMemory) {
    // A memory file is written out as a new chain with the default part size; the copy has no
    // stub, as CopyFrom transfers data alone.
    if (PartFiles.size() != 1)
      throw EStatus(TStatus(errMisuse, 0, "TSFSHugeFile.CopyFile - Cannot copy memory SFS file."));
    const std::int64_t position = FPosition;
    TSFSHugeFile copy(newName, false, true, false, -1, *fileSystem_);
    if (!copy.Open(true, false)) return false;
    const bool whole = copy.CopyFrom(*this, 0) == GetSize() && copy.FlushBuffers();
    copy.Close();
    SetPosition(position);
    return whole;
  }
  if (!CopyDiskFile(*fileSystem_, FFileName, newName)) return false;
  const std::string oldFolder = FolderOf(FFileName);
  const std::string newFolder = FolderOf(newName);
  std::string copyPath = newName;
  // The first copy includes the stub, so its header sits at the same offset as in the original.
  std::int64_t headerOffset = FStubSize;
  std::set<std::string> seen;
  for (;;) {
    TSFSDiskFile copy(copyPath, false, false, *fileSystem_);
    TSFSHugeFilePartitionHeader header{};
    std::string oldNext;
    if (!copy.Open(false) ||
        copy.ReadAt(headerOffset, &header, sizeof header) != static_cast<std::int32_t>(sizeof header) ||
        !ReadNextFileName(header, oldNext))
      return false;
    if (oldNext.empty()) return true;
    // A name met twice means the links form a loop, and following them would not end.
    if (!seen.insert(oldNext).second) return false;
    const std::string newNext = ReplaceIgnoreCase(oldNext, NameOf(FFileName), NameOf(newName));
    // The next part is copied before the link is rewritten, so the new link names a file that is
    // there. Until then the copy still carries the old name.
    if (!CopyDiskFile(*fileSystem_, Join(oldFolder, oldNext), Join(newFolder, newNext)) ||
        !WriteNextName(copy, headerOffset, newNext))
      return false;
    copyPath = Join(newFolder, newNext);
    headerOffset = 0;
  }
}

// Renames the parts within their folder; a folder in newName is ignored. Renaming "data.sfs" to
// "new.sfs" turns "data.sfs1" into "new.sfs1", while a part whose name does not contain the old
// one keeps it.
bool TSFSHugeFile::RenameFile(const std::string& newName) {
  const std::string folder = FolderOf(FFileName);
  const std::string newPath = Join(folder, NameOf(newName));
  const std::string oldChainName = NameOf(FFileName);
  if (FInMemory) {
    if (PartFiles.empty()) throw EStatus(TStatus(errMisuse, 0, "TSFSHugeFile.RenameFile - No memory files exist."));
    PartFiles[0]->SetFileName(newPath);
  } else {
    if (!fileSystem_->Rename(FFileName, newPath)) return false;
    if (!PartFiles.empty()) PartFiles[0]->SetFileName(newPath);
  }
  // Set as soon as the first part has moved, so that the object names an existing file even if a
  // later part fails and false is returned.
  FFileName = newPath;
  std::string currentPath = newPath;
  std::set<std::string> seen;
  for (std::size_t k = 0;; ++k) {
    // The part's open object when there is one, else the file itself.
    std::unique_ptr<TSFSDiskFile> opened;
    TSFSAbstractFile* part = k < PartFiles.size() ? PartFiles[k].get() : nullptr;
    if (part == nullptr) {
      opened = std::make_unique<TSFSDiskFile>(currentPath, false, false, *fileSystem_);
      if (!opened->Open(false)) return false;
      part = opened.get();
    }
    const std::int64_t headerOffset = k == 0 ? FStubSize : 0;
    TSFSHugeFilePartitionHeader header{};
    std::string oldNext;
    if (part->ReadAt(headerOffset, &header, sizeof header) != static_cast<std::int32_t>(sizeof header) ||
        !ReadNextFileName(header, oldNext))
      return false;
    if (oldNext.empty()) return true;
    if (!seen.insert(oldNext).second) return false;
    const std::string newNext = ReplaceIgnoreCase(oldNext, oldChainName, NameOf(newPath));
    const std::string oldNextPath = Join(folder, oldNext);
    const std::string newNextPath = Join(folder, newNext);
    if (FInMemory) {
      if (k + 1 < PartFiles.size()) PartFiles[k + 1]->SetFileName(newNextPath);
    } else {
      if (!fileSystem_->Rename(oldNextPath, newNextPath)) return false;
      if (k + 1 < PartFiles.size()) PartFiles[k + 1]->SetFileName(newNextPath);
    }
    // The link follows the rename of the part it names. If it cannot be written, that one rename
    // is taken back so that the old link still leads to the part; parts handled in earlier rounds
    // keep their new names.
    if (!WriteNextName(*part, headerOffset, newNext)) {
      // Failing that, the chain names a part that has another name now.
      if (!FInMemory && !fileSystem_->Rename(newNextPath, oldNextPath))
        platform::Trace("Part " + newNextPath + " can not take its name " + oldNextPath + " back");
      if (k + 1 < PartFiles.size()) PartFiles[k + 1]->SetFileName(oldNextPath);
      return false;
    }
    currentPath = newNextPath;
  }
}

// Removes the chain's files from the first part on, or from the second with keepFirstPart. Returns
// false at the first header that cannot be read, file that cannot be removed, bad name or loop,
// and what comes after stays on disk.
bool TSFSHugeFile::DeleteFile(bool keepFirstPart) {
  if (FInMemory) {
    PartFiles.clear();
    FSize = 0;
    return true;
  }
  const std::string folder = FolderOf(FFileName);
  std::string path = FFileName;
  std::int64_t headerOffset = FStubSize;
  std::set<std::string> seen;
  for (;;) {
    TSFSHugeFilePartitionHeader header{};
    std::string next;
    // The header must be read before its file is removed, as it holds the one link to the next
    // part.
    if (!ReadHeaderFromFile(*fileSystem_, path, headerOffset, header)) return false;
    const bool plainName = ReadNextFileName(header, next);
    // Each round adds a name to seen, so it is empty just for the first part.
    const bool kept = keepFirstPart && seen.empty();
    if (!kept && !fileSystem_->Remove(path)) return false;
    if (!plainName || !seen.insert(next).second) return false;
    if (next.empty()) return true;
    path = Join(folder, next);
    headerOffset = 0;
  }
}

// Finds where the first part's header begins, trying each place where the signature occurs until a
// container header with a right checksum follows. FStubSize stays 0 if none does, and
// OpenFilesChain then checks for a header at offset 0.
void TSFSHugeFile::CalculateStubSize(TSFSAbstractFile& file) {
  FStubSize = 0;
  const std::int64_t size = file.GetSize();
  constexpr std::int64_t kNeeded = kPartitionHeaderSize + kContainerHeaderSize;
  // One byte less than the signature. A signature at offset 65530 ends at 65537, beyond the step
  // of 65535 but within the 65542 bytes read; one at 65535 is the start of the next chunk.
  constexpr std::int64_t kOverlap = 7;
  std::vector<char> chunk(static_cast<std::size_t>(kScanChunk + kOverlap));
  std::vector<char> candidate(static_cast<std::size_t>(kNeeded));
  for (std::int64_t start = 0; start < size; start += kScanChunk) {
    // Each chunk also takes the first bytes of the next, so a signature is
    // found at any offset.
    const std::int32_t got = file.ReadAt(start, chunk.data(), static_cast<std::int32_t>(chunk.size()));
    if (got <= 0) break;
    const std::string_view view(chunk.data(), static_cast<std::size_t>(got));
    for (std::size_t hit = view.find(HFSignature, 0, 8); hit != std::string_view::npos && hit < kScanChunk;
         hit = view.find(HFSignature, hit + 1, 8)) {
      const std::int64_t c = start + static_cast<std::int64_t>(hit);
      // Both headers must fit in what is left of the file. They are read again from the file
      // because they may reach past the end of the chunk.
      if (size - c < kNeeded ||
          file.ReadAt(c, candidate.data(), static_cast<std::int32_t>(kNeeded)) != static_cast<std::int32_t>(kNeeded))
        continue;
      const char* containerHeader = candidate.data() + kPartitionHeaderSize;
      std::uint32_t storedCrc;
      std::memcpy(&storedCrc, containerHeader + 8, 4);
      // The container header's checksum tells a real container from the
      // same bytes met by chance (inside the program's own code).
      if (HasSignature(containerHeader, SingleFileSystemSignature) &&
          CountCRC(containerHeader + 12, kContainerHeaderSize - 12, 0) == storedCrc) {
        FStubSize = c;
        file.SetPosition(0);
        return;
      }
    }
  }
  file.SetPosition(0);
}

}  // namespace sfs
