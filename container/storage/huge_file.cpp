#include "container/storage/huge_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "container/checksum.h"
#include "platform/text.h"

namespace sfs {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kAbstractCopyChunk = 61440;
constexpr std::int32_t kHugeCopyChunk = 524288;
constexpr std::int64_t kScanChunk = 65535;
constexpr std::int64_t kContainerHeaderSize = 256;
constexpr std::int64_t kDefaultPartitionSize = 2147483647;

TWriteGate& WriteGate() {
  static TWriteGate gate;
  return gate;
}

// Removes a file unless the write gate refuses.
void RemovePartFile(const std::string& name) {
  if (WritePermitted()) ::unlink(name.c_str());
}

std::string FolderOf(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : (fs::path(folder) / name).string();
}

bool HasSignature(const char* bytes, const char* signature) { return std::memcmp(bytes, signature, 8) == 0; }

// A partition header read straight from a file, without taking its lock.
bool ReadHeaderFromFile(const std::string& path, std::int64_t offset, TSFSHugeFilePartitionHeader& header) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const ssize_t n = ::pread(fd, &header, sizeof header, offset);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof header) && HasSignature(header.Signature, HFSignature);
}

// The next part's name with every occurrence of the old chain name replaced
// by the new one, ignoring case.
std::string ReplaceIgnoreCase(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  const std::string lowerText = platform::AsciiLower(text);
  const std::string lowerFrom = platform::AsciiLower(from);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = lowerText.find(lowerFrom, at)) != std::string::npos; at = hit + from.size())
    out += text.substr(at, hit - at) + to;
  return out + text.substr(at);
}

// Moves a file's position as a stream's Seek does: -1, and the position
// unchanged, for a target before the start.
std::int64_t SeekPosition(std::int64_t& position, std::int64_t size, std::int64_t offset, int origin) {
  if (origin < soFromBeginning || origin > soFromEnd) return position;
  const std::int64_t base = origin == soFromCurrent ? position : (origin == soFromEnd ? size : 0);
  if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) return -1;
  if (base + offset < 0) return -1;
  position = base + offset;
  return position;
}

bool SetNextName(TSFSHugeFilePartitionHeader& header, const std::string& name) {
  const std::string ansi = platform::EncodeAnsi(platform::Utf8ToUtf16(name));
  if (ansi.size() >= static_cast<std::size_t>(kNextFileNameSize)) return false;
  std::memset(header.NextFileName, 0, sizeof header.NextFileName);
  std::memcpy(header.NextFileName, ansi.data(), ansi.size());
  return true;
}

}  // namespace

void SetWriteGate(TWriteGate gate) { WriteGate() = std::move(gate); }

bool WritePermitted() { return !WriteGate() || WriteGate()(); }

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

// ---------------------------------------------------------------------------

TSFSAbstractFile::TSFSAbstractFile(std::string fileName, bool readOnly, bool exclusive)
    : FFileName(std::move(fileName)), FReadOnly(readOnly), FExclusive(exclusive) {}

std::int64_t TSFSAbstractFile::GetSize() {
  const std::int64_t position = GetPosition();
  const std::int64_t size = Seek(0, soFromEnd);
  Seek(position, soFromBeginning);
  return size;
}

namespace {

// One positioned transfer per segment, in turn, until one falls short.
template <typename Transfer>
std::int64_t EachSegment(std::int64_t offset, const iovec* segments, std::int32_t count, Transfer transfer) {
  std::int64_t done = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto size = static_cast<std::int32_t>(segments[i].iov_len);
    const std::int32_t moved = transfer(offset + done, segments[i].iov_base, size);
    if (moved < 0) return done > 0 ? done : -1;
    done += moved;
    if (moved < size) break;
  }
  return done;
}

}  // namespace

std::int64_t TSFSAbstractFile::WriteAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  return EachSegment(offset, segments, count,
                     [this](std::int64_t at, void* bytes, std::int32_t size) { return WriteAt(at, bytes, size); });
}

std::int64_t TSFSAbstractFile::ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  return EachSegment(offset, segments, count,
                     [this](std::int64_t at, void* bytes, std::int32_t size) { return ReadAt(at, bytes, size); });
}

void TSFSAbstractFile::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw Exception("TSFSAbstractFile.ReadBuffer - Stream read error");
}

void TSFSAbstractFile::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw Exception("TSFSAbstractFile.WriteBuffer - Stream write error");
}

std::int64_t TSFSAbstractFile::CopyFrom(TSFSAbstractFile& source, std::int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(count, kAbstractCopyChunk)));
  for (std::int64_t left = count; left > 0;) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(left, kAbstractCopyChunk));
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

// ---------------------------------------------------------------------------

TSFSDiskFile::TSFSDiskFile(std::string fileName, bool readOnly, bool exclusive)
    : TSFSAbstractFile(std::move(fileName), readOnly, exclusive) {}

TSFSDiskFile::~TSFSDiskFile() { Close(); }

bool TSFSDiskFile::Open(bool create) {
  Close();
  if (create && !WritePermitted()) return false;
  int flags = (FReadOnly && !create ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  const int fd = ::open(FFileName.c_str(), flags, 0644);
  if (fd < 0) return false;
  struct stat st {};
  // Sharing: others may not hold the file exclusively, nor may we when they
  // hold it at all. Truncation waits for the lock.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, (FExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 ||
      (create && ::ftruncate(fd, 0) != 0) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return false;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  FHandle = fd;
  position_ = 0;
  return true;
}

void TSFSDiskFile::Close() {
  if (FHandle >= 0) {
    if (!FReadOnly) ::fsync(FHandle);
    ::close(FHandle);
  }
  FHandle = -1;
}

void TSFSDiskFile::FlushBuffers() {
  if (FHandle >= 0) ::fsync(FHandle);
}

std::int32_t TSFSDiskFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count) {
  if (FHandle < 0 || offset < 0 || count < 0) return -1;
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(FHandle, static_cast<char*>(buffer) + done, static_cast<std::size_t>(count - done),
                              offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int64_t TSFSDiskFile::ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  if (FHandle < 0 || offset < 0 || count < 0) return -1;
  if (count == 1) return ReadAt(offset, segments[0].iov_base, static_cast<std::int32_t>(segments[0].iov_len));
  // The kernel copies small scattered pieces at odd offsets slowly: the bytes
  // come in aligned chunks and are spread out here.
  if (!staging_) staging_ = std::make_unique_for_overwrite<std::uint8_t[]>(kStagingSize + kStagingSkew);
  std::int32_t segment = 0;
  std::size_t used = 0;
  std::int64_t done = 0;
  while (segment < count) {
    std::int64_t want = 0;
    for (std::int32_t s = segment; s < count && want < kStagingSize; ++s)
      want += static_cast<std::int64_t>(segments[s].iov_len) - (s == segment ? static_cast<std::int64_t>(used) : 0);
    want = std::min<std::int64_t>(want, kStagingSize);
    if (want == 0) break;
    // Placed as the file's bytes lie in the system's cache pages, so that
    // the kernel's copy runs aligned.
    std::uint8_t* const chunk = staging_.get() + (offset + done) % kStagingSkew;
    const std::int32_t got = ReadAt(offset + done, chunk, static_cast<std::int32_t>(want));
    if (got < 0) return done > 0 ? done : -1;
    for (std::int64_t spread = 0; spread < got;) {
      const std::size_t n = std::min<std::size_t>(segments[segment].iov_len - used, static_cast<std::size_t>(got - spread));
      std::memcpy(static_cast<char*>(segments[segment].iov_base) + used, chunk + spread, n);
      spread += static_cast<std::int64_t>(n);
      used += n;
      if (used == segments[segment].iov_len) {
        ++segment;
        used = 0;
      }
    }
    done += got;
    if (got < want) break;
  }
  return done;
}

std::int64_t TSFSDiskFile::WriteAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  if (FHandle < 0 || offset < 0 || count < 0 || !WritePermitted()) return -1;
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < count; ++i) total += static_cast<std::int64_t>(segments[i].iov_len);
  const ssize_t n = [&] {
    ssize_t r;
    do r = ::pwritev(FHandle, segments, count, offset);
    while (r < 0 && errno == EINTR);
    return r;
  }();
  if (n < 0) return -1;
  if (n == total || n == 0) return n;
  // The rest of a short write (a disk that filled up meanwhile) piece by piece.
  std::int64_t skipped = 0;
  std::int64_t done = n;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto len = static_cast<std::int64_t>(segments[i].iov_len);
    if (skipped + len <= n) {
      skipped += len;
      continue;
    }
    const std::int64_t from = std::max<std::int64_t>(n - skipped, 0);
    const std::int32_t wrote = WriteAt(offset + skipped + from, static_cast<const char*>(segments[i].iov_base) + from,
                                       static_cast<std::int32_t>(len - from));
    if (wrote <= 0) break;
    done += wrote;
    skipped += len;
    if (wrote < len - from) break;
  }
  return done;
}

std::int32_t TSFSDiskFile::WriteAt(std::int64_t offset, const void* buffer, std::int32_t count) {
  if (FHandle < 0 || offset < 0 || count < 0 || !WritePermitted()) return -1;
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(FHandle, static_cast<const char*>(buffer) + done,
                               static_cast<std::size_t>(count - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : -1;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int32_t TSFSDiskFile::Read(void* buffer, std::int32_t count) {
  const std::int32_t n = ReadAt(position_, buffer, count);
  if (n > 0) position_ += n;
  return n;
}

std::int32_t TSFSDiskFile::Write(const void* buffer, std::int32_t count) {
  if (count == 0) return FHandle >= 0 && WritePermitted() && ::ftruncate(FHandle, position_) == 0 ? 0 : -1;
  const std::int32_t n = WriteAt(position_, buffer, count);
  if (n > 0) position_ += n;
  return n;
}

std::int64_t TSFSDiskFile::GetSize() {
  struct stat st {};
  return FHandle >= 0 && ::fstat(FHandle, &st) == 0 ? st.st_size : -1;
}

std::int64_t TSFSDiskFile::Seek(std::int64_t offset, int origin) {
  return FHandle < 0 ? -1 : SeekPosition(position_, GetSize(), offset, origin);
}

void TSFSDiskFile::SetSize(std::int64_t newSize) {
  if (FHandle < 0) throw Exception("File is not open: " + FFileName);
  if (newSize < 0 || !WritePermitted()) throw Exception("The size of " + FFileName + " cannot change");
  const std::int64_t oldSize = GetSize();
  // A sparse end would only meet a full disk later, in the middle of a write.
  const int error = newSize > oldSize ? ::posix_fallocate(FHandle, oldSize, newSize - oldSize)
                                      : (::ftruncate(FHandle, newSize) == 0 ? 0 : errno);
  if (error != 0) {
    if (newSize > oldSize) (void)::ftruncate(FHandle, oldSize);
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) throw EDiskFull(FFileName + ": " + std::strerror(error));
    throw Exception(std::strerror(error));
  }
  position_ = newSize;
}

void TSFSDiskFile::SetExclusive(bool value) {
  if (value == FExclusive) return;
  FExclusive = value;
  Reopen();
}

void TSFSDiskFile::SetReadOnly(bool value) {
  if (value == FReadOnly) return;
  FReadOnly = value;
  Reopen();
}

void TSFSDiskFile::Reopen() {
  const std::int64_t position = position_;
  Close();
  Open(false);
  position_ = position;
}

// ---------------------------------------------------------------------------

TSFSMemoryFile::TSFSMemoryFile(std::string fileName, bool readOnly, bool exclusive)
    : TSFSAbstractFile(std::move(fileName), readOnly, exclusive) {}

bool TSFSMemoryFile::Open(bool create) {
  if (!create) throw Exception("TSFSMemoryFile.Open - File cannot be open, only creation is available.");
  FStream = std::make_unique<std::vector<std::uint8_t>>();
  position_ = 0;
  return true;
}

void TSFSMemoryFile::Close() {
  FStream.reset();
  position_ = 0;
}

std::int32_t TSFSMemoryFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count) {
  if (!FStream || offset < 0 || count < 0) return -1;
  const auto size = static_cast<std::int64_t>(FStream->size());
  if (offset >= size) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - offset));
  std::memcpy(buffer, FStream->data() + offset, static_cast<std::size_t>(n));
  return n;
}

bool TSFSMemoryFile::ReadFrom(TSFSAbstractFile& source, std::int64_t size) {
  if (!FStream || size < 0) return false;
  try {
    FStream->resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Straight into place, in the steps a part's reads take.
  for (std::int64_t at = 0; at < size;) {
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(kHugeCopyChunk, size - at));
    const std::int32_t n = source.ReadAt(at, FStream->data() + at, want);
    if (n <= 0) return false;
    at += n;
  }
  position_ = 0;
  return true;
}

std::int64_t TSFSMemoryFile::ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  if (!FStream || offset < 0 || count < 0) return -1;
  const auto size = static_cast<std::int64_t>(FStream->size());
  std::int64_t done = 0;
  for (std::int32_t i = 0; i < count && offset + done < size; ++i) {
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(segments[i].iov_len), size - offset - done);
    std::memcpy(segments[i].iov_base, FStream->data() + offset + done, static_cast<std::size_t>(n));
    done += n;
  }
  return done;
}

std::int32_t TSFSMemoryFile::WriteAt(std::int64_t offset, const void* buffer, std::int32_t count) {
  if (!FStream || offset < 0 || count < 0) return -1;
  const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(count);
  try {
    if (end > FStream->size()) FStream->resize(end);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (count > 0) std::memcpy(FStream->data() + offset, buffer, static_cast<std::size_t>(count));
  return count;
}

std::int32_t TSFSMemoryFile::Read(void* buffer, std::int32_t count) {
  const std::int32_t n = ReadAt(position_, buffer, count);
  if (n > 0) position_ += n;
  return n;
}

std::int32_t TSFSMemoryFile::Write(const void* buffer, std::int32_t count) {
  const std::int32_t n = WriteAt(position_, buffer, count);
  if (n > 0) position_ += n;
  return n;
}

std::int64_t TSFSMemoryFile::GetSize() { return FStream ? static_cast<std::int64_t>(FStream->size()) : -1; }

std::int64_t TSFSMemoryFile::Seek(std::int64_t offset, int origin) {
  return FStream ? SeekPosition(position_, GetSize(), offset, origin) : -1;
}

void TSFSMemoryFile::SetSize(std::int64_t newSize) {
  if (!FStream || newSize < 0) throw Exception("TSFSMemoryFile.SetSize - invalid size");
  FStream->resize(static_cast<std::size_t>(newSize));
  position_ = std::min(position_, newSize);
}

// ---------------------------------------------------------------------------

TSFSHugeFile::TSFSHugeFile(std::string fileName, bool readOnly, bool exclusive, bool inMemory,
                           std::int64_t partitionSize)
    : FFileName(std::move(fileName)), FExclusive(exclusive), FReadOnly(readOnly), FInMemory(inMemory) {
  if (partitionSize == -1) {
    partitionSize = GetMaxFileSize(FFileName);
    if (partitionSize <= 0) partitionSize = kDefaultPartitionSize;
  }
  if (partitionSize - kPartitionHeaderSize < 100)
    throw Exception("File part size is too small. Minimal part size is " + std::to_string(kMinPartitionSize));
  SetPartitionSize(partitionSize);
}

TSFSHugeFile::~TSFSHugeFile() {
  FInMemory = false;
  Close();
}

void TSFSHugeFile::SetPartitionSize(std::int64_t size) {
  FPartitionSize = size;
  FPartitionDataSize = size - kPartitionHeaderSize;
}

bool TSFSHugeFile::Open(bool create, bool ignoreErrors) { return InternalOpen(FFileName, create, ignoreErrors); }

void TSFSHugeFile::Close() {
  if (!FInMemory) {
    PartFiles.clear();
    FSize = 0;
  }
  FPosition = 0;
  IsFileOpen = false;
}

bool TSFSHugeFile::InternalOpen(const std::string& fileName, bool create, bool ignoreErrors) {
  if (IsFileOpen) throw Exception("TSFSHugeFile.InternalOpen - File is already open.");
  bool result;
  if (FInMemory && !PartFiles.empty() && !create) {
    result = true;
  } else {
    if (!PartFiles.empty()) throw Exception("TSFSHugeFile.InternalOpen - File was not closed.");
    if (create) {
      DeleteFile();
      FStubSize = 0;
      result = AppendPartFile();
      FSize = 0;
    } else {
      const bool chained = OpenFilesChain(fileName);
      result = (chained || ignoreErrors) && !PartFiles.empty();
      if (result) {
        FSize = -FStubSize;
        for (const auto& part : PartFiles) FSize += part->GetSize() - kPartitionHeaderSize;
        FSize = std::max<std::int64_t>(FSize, 0);
      }
    }
  }
  FPosition = 0;
  IsFileOpen = result;
  return result;
}

std::unique_ptr<TSFSAbstractFile> TSFSHugeFile::NewPart(const std::string& name, bool inMemory) const {
  if (inMemory) return std::make_unique<TSFSMemoryFile>(name, FReadOnly, FExclusive);
  return std::make_unique<TSFSDiskFile>(name, FReadOnly, FExclusive);
}

std::unique_ptr<TSFSAbstractFile> TSFSHugeFile::OpenPartForReading(const std::string& path) const {
  auto disk = std::make_unique<TSFSDiskFile>(path, FReadOnly, FExclusive);
  if (!disk->Open(false)) return nullptr;
  if (!FInMemory) return disk;
  auto memory = std::make_unique<TSFSMemoryFile>(path, FReadOnly, FExclusive);
  memory->Open(true);
  if (!memory->ReadFrom(*disk, disk->GetSize())) return nullptr;
  return memory;
}

bool TSFSHugeFile::OpenFilesChain(const std::string& fileName) {
  const std::string folder = FolderOf(fileName);
  std::string name = NameOf(fileName);
  std::set<std::string> seen;
  for (;;) {
    seen.insert(name);
    auto part = OpenPartForReading(Join(folder, name));
    if (!part) return false;
    const bool first = PartFiles.empty();
    if (first) CalculateStubSize(*part);
    TSFSHugeFilePartitionHeader header{};
    const std::int64_t at = first ? FStubSize : 0;
    if (part->ReadAt(at, &header, sizeof header) != static_cast<std::int32_t>(sizeof header) ||
        !HasSignature(header.Signature, HFSignature))
      return false;
    if (first) {
      if (header.PartitionSize < kMinPartitionSize) return false;
      SetPartitionSize(header.PartitionSize);
    }
    std::string next;
    const bool plainName = ReadNextFileName(header, next);
    const std::int64_t partSize = part->GetSize();
    PartFiles.push_back(std::move(part));
    // A name that leaves the folder, or a loop, breaks the chain here.
    if (!plainName || seen.count(next) != 0) return false;
    if (next.empty()) return true;
    if (partSize < FPartitionSize) return false;
    name = next;
  }
}

std::string TSFSHugeFile::NextPartName() const {
  for (auto i = static_cast<std::size_t>(PartCount());; ++i) {
    const std::string candidate = FFileName + std::to_string(i);
    const bool taken = std::any_of(PartFiles.begin(), PartFiles.end(),
                                   [&](const auto& part) { return part->FileName() == candidate; });
    std::error_code ec;
    if (!taken && !fs::exists(candidate, ec)) return candidate;
  }
}

bool TSFSHugeFile::AppendPartFile() {
  const bool first = PartFiles.empty();
  const std::string name = first ? FFileName : NextPartName();
  auto part = NewPart(name, FInMemory);
  if (!part->Open(true)) return false;
  auto discard = [&] {
    part->Close();
    if (!FInMemory) RemovePartFile(name);
    return false;
  };
  TSFSHugeFilePartitionHeader header;
  InitPartHeader(header);
  const std::int64_t at = first ? FStubSize : 0;
  if (part->WriteAt(at, &header, sizeof header) != static_cast<std::int32_t>(sizeof header)) return discard();
  part->SetPosition(at + kPartitionHeaderSize);
  if (!first) {
    TSFSAbstractFile& previous = *PartFiles.back();
    const std::int64_t previousAt = HeaderOffset(PartFiles.size() - 1);
    TSFSHugeFilePartitionHeader link;
    InitPartHeader(link);
    if (!SetNextName(link, NameOf(name)) ||
        previous.WriteAt(previousAt, &link, sizeof link) != static_cast<std::int32_t>(sizeof link))
      return discard();
  }
  PartFiles.push_back(std::move(part));
  return true;
}

void TSFSHugeFile::DeleteLastPartFile() {
  if (PartFiles.size() <= 1) throw Exception("TSFSHugeFile.DeleteLastPartFile - No parts to delete.");
  const std::string name = PartFiles.back()->FileName();
  PartFiles.pop_back();
  if (!FInMemory) RemovePartFile(name);
  TSFSHugeFilePartitionHeader header;
  InitPartHeader(header);
  PartFiles.back()->WriteAt(HeaderOffset(PartFiles.size() - 1), &header, sizeof header);
}

void TSFSHugeFile::InitPartHeader(TSFSHugeFilePartitionHeader& header) const {
  // Padding too: a header never carries leftover memory.
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.Signature, HFSignature, 8);
  header.PartitionSize = FPartitionSize;
}

void TSFSHugeFile::GetFileNoAndOffset(std::int64_t position, std::int32_t& fileNo, std::int64_t& offset) const {
  const std::int64_t p = position + FStubSize;
  const std::int64_t n = p / FPartitionDataSize;
  fileNo = static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
  offset = p - n * FPartitionDataSize;
  if (n == 0) offset -= FStubSize;
}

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

std::int64_t TSFSHugeFile::PhysicalOffset(std::int32_t n, std::int64_t o) const {
  return (n == 0 ? FStubSize : 0) + kPartitionHeaderSize + o;
}

std::int32_t TSFSHugeFile::Read(void* buffer, std::int32_t count) {
  const iovec whole{buffer, static_cast<std::size_t>(std::max(count, 0))};
  return static_cast<std::int32_t>(ReadV(&whole, 1));
}

std::int64_t TSFSHugeFile::ReadV(const iovec* segments, std::size_t count) {
  if (FPosition > FSize) throw Exception("TSFSHugeFile.Read - Stream read error.");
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
    const std::int64_t chunk = std::min<std::int64_t>(Room(n, o), wanted - done);
    if (n >= PartCount() || chunk <= 0) break;
    std::int64_t take = 0;
    const std::int32_t pieces = cursor.Take(chunk, batch, take);
    const std::int64_t got = Part(n).ReadAtV(PhysicalOffset(n, o), batch, pieces);
    if (got <= 0) break;
    done += got;
    FPosition += got;
    if (got < take) break;
  }
  return done;
}

void TSFSHugeFile::ReadBuffer(void* buffer, std::int32_t count) {
  if (Read(buffer, count) < count) throw Exception("TSFSHugeFile.ReadBuffer - Stream read error");
}

std::int32_t TSFSHugeFile::Write(const void* buffer, std::int32_t count) {
  const iovec whole{const_cast<void*>(buffer), static_cast<std::size_t>(std::max(count, 0))};
  return static_cast<std::int32_t>(WriteV(&whole, 1));
}

std::int64_t TSFSHugeFile::WriteV(const iovec* segments, std::size_t count) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += static_cast<std::int64_t>(segments[i].iov_len);
  if (total <= 0 || FPosition < 0) return 0;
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
    if (n > PartCount() || (n == PartCount() && !AppendPartFile())) break;
    const std::int64_t chunk = std::min<std::int64_t>(Room(n, o), total - done);
    if (chunk <= 0) break;
    std::int64_t take = 0;
    const std::int32_t pieces = cursor.Take(chunk, batch, take);
    const std::int64_t wrote = Part(n).WriteAtV(PhysicalOffset(n, o), batch, pieces);
    if (wrote <= 0) break;
    done += wrote;
    FPosition += wrote;
    FSize = std::max(FSize, FPosition);
    if (wrote < take) break;
  }
  return done;
}

void TSFSHugeFile::WriteBuffer(const void* buffer, std::int32_t count) {
  if (Write(buffer, count) < count) throw Exception("TSFSHugeFile.WriteBuffer - Stream write error");
}

std::int64_t TSFSHugeFile::Seek(std::int64_t offset, int origin) {
  switch (origin) {
    case soFromBeginning:
      if (offset < 0) throw Exception("TSFSHugeFile.Seek - Offset < 0 from file beginning.");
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

void TSFSHugeFile::SetSize(std::int64_t newSize) {
  if (newSize < 0) throw Exception("TSFSHugeFile.SetSize - size < 0.");
  if (PartFiles.empty()) throw Exception("TSFSHugeFile.SetSize - File is not open.");
  std::int32_t n;
  std::int64_t o;
  GetFileNoAndOffset(newSize, n, o);
  if (newSize > FSize || n >= PartCount()) {
    while (PartCount() - 1 < n) {
      PartFiles.back()->SetSize(FPartitionSize);
      if (!AppendPartFile()) throw Exception("TSFSHugeFile.SetSize - can not append part file " + FFileName);
    }
  } else {
    while (PartCount() - 1 > n) DeleteLastPartFile();
  }
  Part(n).SetSize(PhysicalOffset(n, o));
  FSize = newSize;
  FPosition = newSize;
}

void TSFSHugeFile::FlushBuffers() {
  for (const auto& part : PartFiles) part->FlushBuffers();
}

void TSFSHugeFile::SetInMemory(bool value) {
  if (value == FInMemory) return;
  for (auto& part : PartFiles) {
    auto replacement = NewPart(part->FileName(), value);
    if (!replacement->Open(true)) throw Exception("TSFSHugeFile.SetInMemory - can not create " + part->FileName());
    const std::int64_t position = part->GetPosition();
    part->SetPosition(0);
    replacement->CopyFrom(*part, part->GetSize());
    replacement->SetPosition(position);
    part = std::move(replacement);
  }
  FInMemory = value;
}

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

void TSFSHugeFile::LoadFromStream(TStream& stream) {
  const std::int64_t position = FPosition;
  const std::int64_t streamPosition = stream.Position();
  stream.SetPosition(0);
  TSFSHugeFilePartitionHeader header{};
  if (stream.Read(&header, sizeof header) != static_cast<std::int64_t>(sizeof header) ||
      !HasSignature(header.Signature, HFSignature))
    throw Exception("TSFSHugeFile.LoadFromStream - header corrupted or this is not SFS file.");
  SetSize(0);
  SetPosition(0);
  std::vector<std::uint8_t> chunk(kHugeCopyChunk);
  for (std::int64_t n; (n = stream.Read(chunk.data(), kHugeCopyChunk)) > 0;)
    WriteBuffer(chunk.data(), static_cast<std::int32_t>(n));
  SetPosition(std::min(position, FSize));
  stream.SetPosition(streamPosition);
}

bool TSFSHugeFile::WriteNextName(TSFSAbstractFile& part, std::int64_t headerOffset, const std::string& nextName) {
  TSFSHugeFilePartitionHeader header{};
  if (part.ReadAt(headerOffset, &header, sizeof header) != static_cast<std::int32_t>(sizeof header) ||
      !SetNextName(header, nextName))
    return false;
  return part.WriteAt(headerOffset, &header, sizeof header) == static_cast<std::int32_t>(sizeof header);
}

bool TSFSHugeFile::CopyFile(const std::string& newName) {
  if (FInMemory) {
    if (PartFiles.size() != 1) throw Exception("TSFSHugeFile.CopyFile - Cannot copy memory SFS file.");
    const std::int64_t position = FPosition;
    TSFSHugeFile copy(newName, false, true, false, -1);
    if (!copy.Open(true, false)) return false;
    copy.CopyFrom(*this, 0);
    copy.Close();
    SetPosition(position);
    return true;
  }
  std::error_code ec;
  if (!fs::copy_file(FFileName, newName, fs::copy_options::overwrite_existing, ec)) return false;
  const std::string oldFolder = FolderOf(FFileName);
  const std::string newFolder = FolderOf(newName);
  std::string copyPath = newName;
  std::int64_t headerOffset = FStubSize;
  std::set<std::string> seen;
  for (;;) {
    TSFSDiskFile copy(copyPath, false, false);
    TSFSHugeFilePartitionHeader header{};
    std::string oldNext;
    if (!copy.Open(false) ||
        copy.ReadAt(headerOffset, &header, sizeof header) != static_cast<std::int32_t>(sizeof header) ||
        !ReadNextFileName(header, oldNext))
      return false;
    if (oldNext.empty()) return true;
    if (!seen.insert(oldNext).second) return false;
    const std::string newNext = ReplaceIgnoreCase(oldNext, NameOf(FFileName), NameOf(newName));
    if (!fs::copy_file(Join(oldFolder, oldNext), Join(newFolder, newNext), fs::copy_options::overwrite_existing, ec) ||
        !WriteNextName(copy, headerOffset, newNext))
      return false;
    copyPath = Join(newFolder, newNext);
    headerOffset = 0;
  }
}

bool TSFSHugeFile::RenameFile(const std::string& newName) {
  const std::string folder = FolderOf(FFileName);
  const std::string newPath = Join(folder, NameOf(newName));
  const std::string oldChainName = NameOf(FFileName);
  if (FInMemory) {
    if (PartFiles.empty()) throw Exception("TSFSHugeFile.RenameFile - No memory files exist.");
    PartFiles[0]->SetFileName(newPath);
  } else {
    if (::rename(FFileName.c_str(), newPath.c_str()) != 0) return false;
    if (!PartFiles.empty()) PartFiles[0]->SetFileName(newPath);
  }
  FFileName = newPath;
  std::string currentPath = newPath;
  std::set<std::string> seen;
  for (std::size_t k = 0;; ++k) {
    // The part's open object when there is one, else the file itself.
    std::unique_ptr<TSFSDiskFile> opened;
    TSFSAbstractFile* part = k < PartFiles.size() ? PartFiles[k].get() : nullptr;
    if (part == nullptr) {
      opened = std::make_unique<TSFSDiskFile>(currentPath, false, false);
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
      if (::rename(oldNextPath.c_str(), newNextPath.c_str()) != 0) return false;
      if (k + 1 < PartFiles.size()) PartFiles[k + 1]->SetFileName(newNextPath);
    }
    if (!WriteNextName(*part, headerOffset, newNext)) {
      if (!FInMemory) ::rename(newNextPath.c_str(), oldNextPath.c_str());
      if (k + 1 < PartFiles.size()) PartFiles[k + 1]->SetFileName(oldNextPath);
      return false;
    }
    currentPath = newNextPath;
  }
}

bool TSFSHugeFile::DeleteFile() {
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
    if (!ReadHeaderFromFile(path, headerOffset, header)) return false;
    const bool plainName = ReadNextFileName(header, next);
    if (::unlink(path.c_str()) != 0) return false;
    if (!plainName || !seen.insert(next).second) return false;
    if (next.empty()) return true;
    path = Join(folder, next);
    headerOffset = 0;
  }
}

void TSFSHugeFile::CalculateStubSize(TSFSAbstractFile& file) {
  FStubSize = 0;
  const std::int64_t size = file.GetSize();
  constexpr std::int64_t kNeeded = kPartitionHeaderSize + kContainerHeaderSize;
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

std::int64_t GetMaxFileSize(const std::string& path) {
  struct statfs st {};
  std::string probe = path;
  while (::statfs(probe.empty() ? "." : probe.c_str(), &st) != 0) {
    const std::string parent = FolderOf(probe);
    if (parent == probe || probe.empty()) return 0;
    probe = parent;
  }
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x4d44:  // FAT
      return 4294967295LL;
    case 0x9660:  // CD file system
      return 0;
    case 0x15013346:  // UDF
      return static_cast<std::int64_t>(st.f_bavail) * st.f_bsize;
    case 0xEF53:       // ext2, ext3, ext4
    case 0x58465342:   // XFS
    case 0x9123683E:   // Btrfs
    case 0x01021994:   // tmpfs
    case 0x794c7630:   // overlay
    case 0x2fc12fc1:   // ZFS
    case 0xF2F52010:   // F2FS
    case 0x6969:       // NFS
    case 0x5346544e:   // NTFS
    case 0x7366746e:   // NTFS (ntfs3)
    case 0x2011BAB0:   // exFAT
      return 0x7FFFFFFFFFFFFFFELL;
    default:
      return 0;
  }
}

}  // namespace sfs
