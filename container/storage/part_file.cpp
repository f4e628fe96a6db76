/*
 * Stores a container part either as a locked disk file or as a byte vector in memory, behind one
 * interface. Read and Write hand position_ to ReadAt and WriteAt and then advance it by the bytes
 * moved, so the range checks and retry loops live in the offset calls. On disk, Open and both mode
 * setters end in Adopt, which installs file_ only once the lock is held. A null file_ or FStream
 * means closed, and transfers then return -1. The base class builds its all-or-throw calls and
 * CopyFrom on these virtual methods, while GetMaxFileSize stands apart and only asks the system
 * about a volume.
 */
#include "container/storage/part_file.h"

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

#include "platform/trace.h"

namespace sfs {

namespace {

constexpr std::int32_t kAbstractCopyChunk = 61440;
// A memory part is filled in the steps a chain's copy takes.
constexpr std::int32_t kMemoryFillChunk = 524288;

// Moves a file's position as a stream's Seek does: -1, and the position
// unchanged, for a target before the start.
std::int64_t SeekPosition(std::int64_t& position, std::int64_t size, std::int64_t offset, int origin) {
  // An unknown origin is no error: the position stays and is returned.
  if (origin < soFromBeginning || origin > soFromEnd) return position;
  const std::int64_t base = origin == soFromCurrent ? position : (origin == soFromEnd ? size : 0);
  // Tested before the addition, since signed overflow is undefined. Only a positive offset needs
  // it.
  if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) return -1;
  // With size 100, offset -30 from the end gives 70, while -130 would give -30 and is refused. A
  // target past the end is accepted, because only the start is a bound.
  if (base + offset < 0) return -1;
  position = base + offset;
  return position;
}

}  // namespace

TSFSAbstractFile::TSFSAbstractFile(std::string fileName, bool readOnly, bool exclusive)
    : FFileName(std::move(fileName)), FReadOnly(readOnly), FExclusive(exclusive) {}

// Fallback for a class without a size of its own: it seeks to the end and back, so the position is
// the same afterwards. Both classes below override it, and their Seek calls the override.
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
    // Bytes already moved outweigh a later failure: with segments of 100 and 50, a failure on the
    // second returns 100, not -1. The caller sees the error only as a short count.
    if (moved < 0) return done > 0 ? done : -1;
    done += moved;
    // Going on after a short transfer would leave a hole, since the next segment would start at an
    // offset the short one never reached.
    if (moved < size) break;
  }
  return done;
}

}  // namespace

// The memory file writes through this version; the disk file replaces it with a single gathered
// call.
std::int64_t TSFSAbstractFile::WriteAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  return EachSegment(offset, segments, count,
                     [this](std::int64_t at, void* bytes, std::int32_t size) { return WriteAt(at, bytes, size); });
}

std::int64_t TSFSAbstractFile::ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  return EachSegment(offset, segments, count,
                     [this](std::int64_t at, void* bytes, std::int32_t size) { return ReadAt(at, bytes, size); });
}

void TSFSAbstractFile::ReadBuffer(void* buffer, std::int32_t count) {
  // All or nothing for the caller, but a throw may come after part of the buffer was filled and
  // the position moved.
  if (count != 0 && Read(buffer, count) != count)
    throw EStatus(TStatus(errStreamShort, 0, "TSFSAbstractFile.ReadBuffer - Stream read error"));
}

void TSFSAbstractFile::WriteBuffer(const void* buffer, std::int32_t count) {
  // The test for 0 matters: on a disk file, Write with count 0 cuts the file at the position.
  if (count != 0 && Write(buffer, count) != count)
    throw EStatus(TStatus(errStreamShort, errno, "TSFSAbstractFile.WriteBuffer - Stream write error"));
}

// Copies from the source's current position to this file's current position and moves both. Only
// count 0 rewinds the source. A source that ends early throws from ReadBuffer, with the earlier
// chunks already written here.
std::int64_t TSFSAbstractFile::CopyFrom(TSFSAbstractFile& source, std::int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(count, kAbstractCopyChunk)));
  for (std::int64_t left = count; left > 0;) {
    // A count of 150000 goes in steps of 61440, 61440 and 27120.
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(left, kAbstractCopyChunk));
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

// ---------------------------------------------------------------------------

TSFSDiskFile::TSFSDiskFile(std::string fileName, bool readOnly, bool exclusive, TFileSystem& fileSystem)
    : TSFSAbstractFile(std::move(fileName), readOnly, exclusive), fileSystem_(&fileSystem) {}

TSFSDiskFile::~TSFSDiskFile() { Close(); }

// Create wins over FReadOnly when the mode is chosen, so a read-only object can still make its
// file. The current file is closed first, so a failed open leaves the object closed.
TStatus TSFSDiskFile::Open(bool create) {
  Close();
  using Mode = TFileSystem::OpenMode;
  std::shared_ptr<TOSFile> file =
      fileSystem_->Open(FFileName, create ? Mode::Create : FReadOnly ? Mode::Read : Mode::ReadWrite);
  if (!file) return TStatus(errFileSystem, errno, "can not open " + FFileName + " (" + std::strerror(errno) + ")");
  // Truncation waits for the lock.
  return create ? AdoptEmptied(std::move(file)) : Adopt(std::move(file));
}

// The lock comes before file_ is set, so a refused file is never reachable through this object.
// The position restarts at 0, which is why Reopen has to save it.
TStatus TSFSDiskFile::Adopt(std::shared_ptr<TOSFile> file) {
  Close();
  if (!file) return TStatus(errMisuse, 0, "no open of " + FFileName + " to adopt");
  // Sharing: others may not hold the file exclusively, nor may we when they
  // hold it at all.
  if (!file->Lock(FExclusive)) {
    // Kept at once, as building the message may change errno.
    const int error = errno;
    return TStatus(errContainerBusy, error, "File " + FFileName + " is held by another open: " + std::strerror(error));
  }
  // A container is read page by page, anywhere.
  file->ExpectRandomReads();
  file_ = std::move(file);
  position_ = 0;
  return {};
}

// Emptying comes after the lock, so a file another open holds keeps its content when this one is
// refused.
TStatus TSFSDiskFile::AdoptEmptied(std::shared_ptr<TOSFile> file) {
  if (TStatus adopted = Adopt(std::move(file)); !adopted) return adopted;
  if (file_->Truncate(0)) return {};
  const int error = errno;
  // A file that could not be emptied is not left open with its old content.
  file_.reset();
  return TStatus(errFileSystem, error, "can not empty " + FFileName + " (" + std::strerror(error) + ")");
}

void TSFSDiskFile::Close() {
  // What must be durable was synced by its own flush; this only hurries the rest.
  if (file_ && !FReadOnly && !file_->Sync())
    platform::Trace("File " + FFileName + " was not synced at its close: " + std::strerror(errno));
  file_.reset();
}

// Nothing was written through a read-only open: nothing to wait for.
bool TSFSDiskFile::FlushBuffers() { return !file_ || FReadOnly || file_->Sync(); }

void TSFSDiskFile::StartWriteBack() {
  if (file_) file_->StartWriteBack();
}

// Repeats short reads until count is met, so a smaller result means the end of the file or an
// error after some bytes. At the end of the file the result is 0.
std::int32_t TSFSDiskFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count) {
  if (!file_ || offset < 0 || count < 0) return -1;
  std::int32_t done = 0;
  while (done < count) {
    const std::int64_t n = file_->ReadAt(offset + done, static_cast<char*>(buffer) + done, static_cast<std::size_t>(count - done));
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

// Gathers the next segments into one read of at most kStagingSize bytes, then spreads the chunk
// over them. The pair segment and used marks where the next byte goes, so a segment may straddle
// two chunks.
std::int64_t TSFSDiskFile::ReadAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  if (!file_ || offset < 0 || count < 0) return -1;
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
    // Only empty segments are left.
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
      // An empty segment also passes here, with n being 0, so it cannot stall the loop.
      if (used == segments[segment].iov_len) {
        ++segment;
        used = 0;
      }
    }
    done += got;
    // ReadAt has already retried, so fewer bytes than wanted means there is nothing more to fetch
    // now.
    if (got < want) break;
  }
  return done;
}

std::int64_t TSFSDiskFile::WriteAtV(std::int64_t offset, const iovec* segments, std::int32_t count) {
  if (!file_ || offset < 0 || count < 0) return -1;
  std::int64_t total = 0;
  for (std::int32_t i = 0; i < count; ++i) total += static_cast<std::int64_t>(segments[i].iov_len);
  const std::int64_t n = file_->WriteAt(offset, segments, count);
  if (n < 0) return -1;
  if (n == total || n == 0) return n;
  // The rest of a short write (a disk that filled up meanwhile) piece by piece.
  std::int64_t skipped = 0;
  // With three segments of 100 and n = 150, the first is skipped, the second resumes at its byte
  // 50 and the third is written whole, which brings done to 300.
  std::int64_t done = n;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto len = static_cast<std::int64_t>(segments[i].iov_len);
    if (skipped + len <= n) {
      skipped += len;
      continue;
    }
    // Non-zero only for the segment the short write stopped in; later ones start at their first
    // byte.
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
  if (!file_ || offset < 0 || count < 0) return -1;
  std::int32_t done = 0;
  while (done < count) {
    const iovec piece{const_cast<char*>(static_cast<const char*>(buffer)) + done, static_cast<std::size_t>(count - done)};
    const std::int64_t n = file_->WriteAt(offset + done, &piece, 1);
    // A write of 0 bytes ends the loop as a failure does, otherwise a disk that takes nothing
    // would keep it spinning.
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
  // The cut leaves the position where it is, now the end of the file.
  if (count == 0) return file_ && file_->Truncate(position_) ? 0 : -1;
  const std::int32_t n = WriteAt(position_, buffer, count);
  if (n > 0) position_ += n;
  return n;
}

std::int64_t TSFSDiskFile::GetSize() { return file_ ? file_->Size() : -1; }

std::int64_t TSFSDiskFile::Seek(std::int64_t offset, int origin) {
  return !file_ ? -1 : SeekPosition(position_, GetSize(), offset, origin);
}

// Growth and shrinking take different calls but both yield an errno value in error, 0 for success.
// The position moves only on success.
void TSFSDiskFile::SetSize(std::int64_t newSize) {
  if (!file_) throw EStatus(TStatus(errMisuse, 0, "File is not open: " + FFileName));
  if (newSize < 0) throw EStatus(TStatus(errArgumentOutOfRange, 0, "The size of " + FFileName + " cannot change"));
  const std::int64_t oldSize = GetSize();
  // A sparse end would only meet a full disk later, in the middle of a write.
  const int error = newSize > oldSize ? file_->Allocate(oldSize, newSize - oldSize)
                                      : (file_->Truncate(newSize) ? 0 : errno);
  if (error != 0) {
    // A failed growth may have added part of the space, so the old length is restored. The error
    // was saved beforehand, so this call cannot change what is reported.
    if (newSize > oldSize) (void)file_->Truncate(oldSize);
    // No space, an exceeded quota and a file too large for the volume all reach the caller as
    // EDiskFull.
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) throw EDiskFull(FFileName + ": " + std::strerror(error), error);
    throw EStatus(TStatus(errFileSystem, error, std::strerror(error)));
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

// Opens the file under the new flags even if it was closed before. If that is refused, it throws
// with the file closed and the new flag kept.
void TSFSDiskFile::Reopen() {
  const std::int64_t position = position_;
  Close();
  // A file that no longer opens under the new mode must not pass for open.
  ThrowOnFailure(Open(false));
  position_ = position;
}

// ---------------------------------------------------------------------------

TSFSMemoryFile::TSFSMemoryFile(std::string fileName, bool readOnly, bool exclusive)
    : TSFSAbstractFile(std::move(fileName), readOnly, exclusive) {}

// A second call drops the former content, as the vector is replaced.
TStatus TSFSMemoryFile::Open(bool create) {
  if (!create)
    throw EStatus(TStatus(errMisuse, 0, "TSFSMemoryFile.Open - File cannot be open, only creation is available."));
  FStream = std::make_unique<std::vector<std::uint8_t>>();
  position_ = 0;
  return {};
}

void TSFSMemoryFile::Close() {
  FStream.reset();
  position_ = 0;
}

// At or past the end the result is 0. With 100 bytes held, 20 wanted at offset 90 give 10.
std::int32_t TSFSMemoryFile::ReadAt(std::int64_t offset, void* buffer, std::int32_t count) {
  if (!FStream || offset < 0 || count < 0) return -1;
  const auto size = static_cast<std::int64_t>(FStream->size());
  if (offset >= size) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - offset));
  std::memcpy(buffer, FStream->data() + offset, static_cast<std::size_t>(n));
  return n;
}

// The file must have been created first. The source is read by offset, so its position plays no
// part.
bool TSFSMemoryFile::ReadFrom(TSFSAbstractFile& source, std::int64_t size) {
  if (!FStream || size < 0) return false;
  try {
    FStream->resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Straight into place, in the steps a part's reads take.
  for (std::int64_t at = 0; at < size;) {
    // A size of 1200000 is filled in steps of 524288, 524288 and 151424.
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(kMemoryFillChunk, size - at));
    const std::int32_t n = source.ReadAt(at, FStream->data() + at, want);
    // A result of 0 means the source ended before size bytes, which counts as failure.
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
    // Writing past the end fills the gap with zeros: 4 bytes at offset 20 of a 10-byte file make
    // it 24 long, with bytes 10 to 19 zero.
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
  if (!FStream || newSize < 0)
    throw EStatus(TStatus(errArgumentOutOfRange, 0, "TSFSMemoryFile.SetSize - invalid size"));
  // Growth appends zeros, shrinking drops the tail.
  FStream->resize(static_cast<std::size_t>(newSize));
  position_ = std::min(position_, newSize);
}

std::int64_t GetMaxFileSize(const std::string& path) {
  struct statfs st {};
  std::string probe = path;
  // A part that does not exist yet is judged by its nearest ancestor that answers: "data/new/part"
  // tries "data/new", then "data", then the current folder. The walk ends with 0 at the root or at
  // an empty path, where the parent no longer changes.
  while (::statfs(probe.empty() ? "." : probe.c_str(), &st) != 0) {
    const std::string parent = std::filesystem::path(probe).parent_path().string();
    if (parent == probe || probe.empty()) return 0;
    probe = parent;
  }
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x4d44:  // FAT
      return 4294967295LL;
    case 0x9660:  // CD file system
      return 0;
    case 0x15013346:  // UDF
      // The limit is the space free at this moment, so it varies between calls: 1000 free blocks
      // of 2048 bytes give 2048000.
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
      // One below the largest 64-bit signed value, so a size one past this limit can still be
      // represented.
      return 0x7FFFFFFFFFFFFFFELL;
    default:
      return 0;
  }
}

}  // namespace sfs
