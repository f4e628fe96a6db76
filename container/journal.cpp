/*
 * Keeps the old content of container pages in a side file so that an unfinished change can be
 * undone. Begin writes a checksummed header with the original size, Save appends one checksummed
 * record per call, and Commit deletes the file, which is what makes the change final. RollBack
 * works from the file alone, without a journal object: it copies the whole records back, restores
 * the size and then deletes the journal. Save must therefore come before its page is overwritten
 * in the container.
 */
#include "container/journal.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <vector>

#include "container/checksum.h"

namespace sfs {

namespace {

constexpr char kJournalSignature[] = "SFSJRNL1";

#pragma pack(push, 1)
// Packed, so the layout on disk has no gaps: 8 + 8 + 4 + 4 = 24 bytes, with the checksum over the
// first 20. Changing a field makes existing journals unreadable.
struct JournalHeader {
  char Signature[8];
  std::int64_t OriginalSize;
  std::int32_t PageSize;
  std::uint32_t CRC;  // of the fields before it
};
struct RecordHeader {
  std::int32_t PageNo;
  std::int32_t Size;
  std::uint32_t CRC;  // of PageNo, Size and the bytes
};
#pragma pack(pop)

std::uint32_t RecordChecksum(const RecordHeader& header, const std::uint8_t* bytes) {
  // Size must not be negative here: the cast would turn it into a huge allocation. RollBack checks
  // it before calling.
  std::vector<std::uint8_t> all(sizeof header.PageNo + sizeof header.Size + static_cast<std::size_t>(header.Size));
  // The 8 bytes are PageNo and Size, which sit in front of CRC in the packed header.
  std::memcpy(all.data(), &header, 8);
  std::memcpy(all.data() + 8, bytes, static_cast<std::size_t>(header.Size));
  return CountCRC(all.data(), static_cast<std::int64_t>(all.size()), 0);
}

}  // namespace

std::string JournalPath(const std::string& containerPath) { return containerPath + "-journal"; }

TRollbackJournal::~TRollbackJournal() {
  // Closes the file but leaves it on disk, so a change that was neither committed nor rolled back
  // can still be undone through RollBack.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// All bytes at offset, or false; refused when the write gate is closed.
bool WriteAll(int fd, std::int64_t offset, const iovec* pieces, int count, std::int64_t want) {
  if (!WritePermitted()) return false;
  ssize_t n;
  do n = ::pwritev(fd, pieces, count, offset);
  while (n < 0 && errno == EINTR);
  // A short write, as on a full disk, counts as failure; the rest is not tried again.
  return n == want;
}

}  // namespace

void TRollbackJournal::Begin(const std::string& containerPath, std::int64_t originalSize, std::int32_t pageSize) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = JournalPath(containerPath);
  if (!WritePermitted()) throw Exception("TRollbackJournal.Begin - can not create " + path_);
  // O_TRUNC empties a journal that already has this name, so its records are gone from here on.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Exception("TRollbackJournal.Begin - can not create " + path_);
  JournalHeader header{};
  std::memcpy(header.Signature, kJournalSignature, 8);
  header.OriginalSize = originalSize;
  header.PageSize = pageSize;
  header.CRC = CountCRC(&header, offsetof(JournalHeader, CRC), 0);
  const iovec piece{&header, sizeof header};
  if (!WriteAll(fd, 0, &piece, 1, sizeof header)) {
    ::close(fd);
    // A journal that could not get its header is removed again, and fd_ stays -1, so a later
    // Commit does nothing.
    if (WritePermitted()) ::unlink(path_.c_str());
    throw Exception("TRollbackJournal.Begin - can not write " + path_);
  }
  fd_ = fd;
  end_ = sizeof header;
  originalSize_ = originalSize;
  saved_.clear();
}

void TRollbackJournal::Save(std::int32_t pageNo, const std::uint8_t* bytes, std::int32_t size) {
  RecordHeader header{pageNo, size, 0};
  header.CRC = RecordChecksum(header, bytes);
  const iovec pieces[2] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(bytes), static_cast<std::size_t>(size)}};
  const std::int64_t want = static_cast<std::int64_t>(sizeof header) + size;
  // end_ moves only after a complete write. A failed record is thus overwritten by the next one
  // and its page is not listed in saved_.
  if (!WriteAll(fd_, end_, pieces, 2, want)) throw Exception("TRollbackJournal.Save - can not write " + path_);
  end_ += want;
  saved_.insert(pageNo);
}

void TRollbackJournal::Commit() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  saved_.clear();
  // Refused only when a test stops the writes: the change then stays open,
  // as after a crash.
  if (WritePermitted()) ::unlink(path_.c_str());
}

bool TRollbackJournal::RollBack(const std::string& journalPath, TSFSHugeFile& file) {
  std::error_code ec;
  if (!std::filesystem::exists(journalPath, ec)) return false;
  TSFSDiskFile journal(journalPath, true, false);
  if (!journal.Open(false)) throw Exception("TRollbackJournal.RollBack - can not open " + journalPath);
  JournalHeader header{};
  // A journal without a whole header was made before any page changed.
  const bool started = journal.ReadAt(0, &header, sizeof header) == static_cast<std::int32_t>(sizeof header) &&
                       std::memcmp(header.Signature, kJournalSignature, 8) == 0 &&
                       header.CRC == CountCRC(&header, offsetof(JournalHeader, CRC), 0) && header.OriginalSize >= 0 &&
                       header.PageSize > 0;
  if (started) {
    std::vector<std::uint8_t> bytes;
    // Records follow each other without an index. With pages of 4096 bytes the first starts at 24
    // and the second at 24 + 12 + 4096 = 4132. The first record that is short, out of range or has
    // a wrong checksum ends the replay.
    for (std::int64_t at = sizeof header;;) {
      RecordHeader record{};
      if (journal.ReadAt(at, &record, sizeof record) != static_cast<std::int32_t>(sizeof record) || record.PageNo < 0 ||
          record.Size <= 0 || record.Size > header.PageSize)
        break;
      bytes.resize(static_cast<std::size_t>(record.Size));
      // A record cut short was being written when the change stopped: its
      // page was not touched yet.
      if (journal.ReadAt(at + static_cast<std::int64_t>(sizeof record), bytes.data(), record.Size) != record.Size ||
          RecordChecksum(record, bytes.data()) != record.CRC)
        break;
      // Widened to 64 bits before multiplying, because the product can pass the 32-bit range in a
      // large container.
      file.Seek(static_cast<std::int64_t>(record.PageNo) * header.PageSize, soFromBeginning);
      file.WriteBuffer(bytes.data(), record.Size);
      at += static_cast<std::int64_t>(sizeof record) + record.Size;
    }
    // Cuts off pages the change had appended, and comes after the replay so that the final size is
    // the original one.
    file.SetSize(header.OriginalSize);
    // Must come before the journal is deleted. If the process stops in between, the next RollBack
    // writes the same bytes to the same places again, which does no harm.
    file.FlushBuffers();
  }
  journal.Close();
  if (!WritePermitted() || ::unlink(journalPath.c_str()) != 0)
    throw Exception("TRollbackJournal.RollBack - can not remove " + journalPath);
  return true;
}

}  // namespace sfs
