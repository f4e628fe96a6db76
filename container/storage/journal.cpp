#include "container/storage/journal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "container/checksum.h"

namespace sfs {

namespace {

constexpr char kJournalSignature[] = "SFSJRNL2";

#pragma pack(push, 1)
struct JournalHeader {
  char Signature[8];
  std::int64_t OriginalSize;
  std::int32_t PageSize;
  std::uint32_t Salt;  // this change's: records of an earlier one do not match
  std::uint32_t CRC;   // of the fields before it
  std::uint32_t Reserved;
};
struct RecordHeader {
  std::int32_t PageNo;
  std::int32_t Size;
  std::uint32_t CRC;  // of the salt, PageNo, Size and the bytes
};
#pragma pack(pop)
static_assert(sizeof(JournalHeader) == 32);

std::uint32_t HeaderChecksum(const JournalHeader& header) {
  return ~CRC32(0xFFFFFFFFu, &header, offsetof(JournalHeader, CRC));
}

std::uint32_t RecordChecksum(std::uint32_t salt, const RecordHeader& header, const std::uint8_t* bytes) {
  std::uint32_t crc = CRC32(0xFFFFFFFFu, &salt, sizeof salt);
  crc = CRC32(crc, &header, offsetof(RecordHeader, CRC));
  return ~CRC32(crc, bytes, header.Size);
}

// All bytes at offset, or false.
bool WriteAll(TOSFile& file, std::int64_t offset, const iovec* pieces, int count, std::int64_t want) {
  return file.WriteAt(offset, pieces, count) == want;
}

bool ReadAll(TOSFile& file, std::int64_t offset, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t n = file.ReadAt(offset + static_cast<std::int64_t>(done), static_cast<char*>(buffer) + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string JournalPath(const std::string& containerPath) { return containerPath + "-journal"; }

TRollbackJournal::~TRollbackJournal() { Close(); }

void TRollbackJournal::Begin(const std::string& containerPath, std::int64_t originalSize, std::int32_t pageSize) {
  const std::string path = JournalPath(containerPath);
  if (file_ && path != path_) Close();
  path_ = path;
  if (!file_) {
    file_ = fileSystem_->Open(path_, TFileSystem::OpenMode::Create);
    if (!file_ || !file_->Truncate(0)) {
      file_.reset();
      throw Exception("TRollbackJournal.Begin - can not create " + path_);
    }
    nameDurable_ = false;
    salt_ = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<std::uint32_t>(::getpid());
  }
  ++salt_;
  JournalHeader header{};
  std::memcpy(header.Signature, kJournalSignature, 8);
  header.OriginalSize = originalSize;
  header.PageSize = pageSize;
  header.Salt = salt_;
  header.CRC = HeaderChecksum(header);
  const iovec piece{&header, sizeof header};
  if (!WriteAll(*file_, 0, &piece, 1, sizeof header)) throw Exception("TRollbackJournal.Begin - can not write " + path_);
  active_ = true;
  durable_ = false;
  end_ = sizeof header;
  originalSize_ = originalSize;
  saved_.clear();
}

void TRollbackJournal::Save(std::int32_t pageNo, const std::uint8_t* bytes, std::int32_t size) {
  RecordHeader header{pageNo, size, 0};
  header.CRC = RecordChecksum(salt_, header, bytes);
  const iovec pieces[2] = {{&header, sizeof header}, {const_cast<std::uint8_t*>(bytes), static_cast<std::size_t>(size)}};
  const std::int64_t want = static_cast<std::int64_t>(sizeof header) + size;
  durable_ = false;
  if (!WriteAll(*file_, end_, pieces, 2, want)) throw Exception("TRollbackJournal.Save - can not write " + path_);
  end_ += want;
  saved_.insert(pageNo);
}

void TRollbackJournal::MakeDurable() {
  if (durable_ || !file_) return;
  if (!file_->Sync()) throw Exception("TRollbackJournal - can not sync " + path_);
  // The journal must be found after a power cut, not only its bytes.
  if (!nameDurable_) {
    if (!fileSystem_->SyncFolder(path_)) throw Exception("TRollbackJournal - can not sync the folder of " + path_);
    nameDurable_ = true;
  }
  durable_ = true;
}

void TRollbackJournal::Commit() {
  if (!active_) return;
  active_ = false;
  saved_.clear();
  // A header of zeros ends the change; the file stays for the next one.
  // Refused by a failing disk, the change stays open, as after a crash.
  const JournalHeader cleared{};
  const iovec piece{const_cast<JournalHeader*>(&cleared), sizeof cleared};
  if (WriteAll(*file_, 0, &piece, 1, sizeof cleared)) file_->Sync();
  durable_ = true;
}

void TRollbackJournal::Close() {
  if (!file_) return;
  Commit();
  file_.reset();
  // Its header is cleared already, so its removal need not be synced.
  fileSystem_->Remove(path_);
}

namespace {

// Writes the records of the change the journal's header names back into
// file and gives it its former size; false when the header names none.
bool PutBack(TOSFile& journal, TSFSHugeFile& file) {
  JournalHeader header{};
  // A journal without a whole header was ended, or made before any page
  // changed.
  const bool started = ReadAll(journal, 0, &header, sizeof header) &&
                       std::memcmp(header.Signature, kJournalSignature, 8) == 0 && header.CRC == HeaderChecksum(header) &&
                       header.OriginalSize >= 0 && header.PageSize > 0;
  if (!started) return false;
  std::vector<std::uint8_t> bytes;
  for (std::int64_t at = sizeof header;;) {
    RecordHeader record{};
    if (!ReadAll(journal, at, &record, sizeof record) || record.PageNo < 0 || record.Size <= 0 ||
        record.Size > header.PageSize)
      break;
    bytes.resize(static_cast<std::size_t>(record.Size));
    // A record cut short was being written when the change stopped: its
    // page was not touched yet.
    if (!ReadAll(journal, at + static_cast<std::int64_t>(sizeof record), bytes.data(), bytes.size()) ||
        RecordChecksum(header.Salt, record, bytes.data()) != record.CRC)
      break;
    file.Seek(static_cast<std::int64_t>(record.PageNo) * header.PageSize, soFromBeginning);
    file.WriteBuffer(bytes.data(), record.Size);
    at += static_cast<std::int64_t>(sizeof record) + record.Size;
  }
  file.SetSize(header.OriginalSize);
  // The pages put back must be on the disk before the journal ends.
  if (!file.FlushBuffers()) throw Exception("TRollbackJournal - can not sync " + file.FileName());
  return true;
}

}  // namespace

void TRollbackJournal::Undo(TSFSHugeFile& file) {
  if (!active_) return;
  PutBack(*file_, file);
  Commit();
}

bool TRollbackJournal::RollBack(TFileSystem& fileSystem, const std::string& journalPath, TSFSHugeFile& file) {
  if (!fileSystem.Exists(journalPath)) return false;
  const auto journal = fileSystem.Open(journalPath, TFileSystem::OpenMode::Read);
  if (!journal) throw Exception("TRollbackJournal.RollBack - can not open " + journalPath);
  PutBack(*journal, file);
  if (!fileSystem.Remove(journalPath))
    throw Exception("TRollbackJournal.RollBack - can not remove " + journalPath);
  return true;
}

}  // namespace sfs
