#include "container/storage/journal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "container/checksum.h"
#include "platform/trace.h"

namespace sfs {

namespace {

constexpr char kJournalSignature[] = "SFSJRNL3";
// The journal of the version before, without the tie to its container: put
// back as it was then.
constexpr char kUntiedJournalSignature[] = "SFSJRNL2";

#pragma pack(push, 1)
struct JournalHeader {
  char Signature[8];
  std::int64_t OriginalSize;
  std::int32_t PageSize;
  std::uint32_t Salt;  // this change's: records of an earlier one do not match
  std::uint32_t ContainerHeader;  // checksum of the container's header as the change found it
  std::uint32_t RecordsAt;  // where the change's records start; 0 for right behind the header
  std::uint32_t CRC;   // of the fields before it
  std::uint32_t Unused;
};
struct UntiedJournalHeader {
  char Signature[8];
  std::int64_t OriginalSize;
  std::int32_t PageSize;
  std::uint32_t Salt;
  std::uint32_t CRC;  // of the fields before it
  std::uint32_t RecordsAt;
};
struct RecordHeader {
  std::int32_t PageNo;
  std::int32_t Size;
  std::uint32_t CRC;  // of the salt, PageNo, Size and the bytes
};
// The last record of a change that ends by its pages alone: the size the
// file takes, then a TPageCheck for each page the change wrote.
constexpr std::int32_t kCommitMark = -1;
// The checksum of a container header that a write of the change stores.
// It does not end a seal: it says nothing of the pages.
constexpr std::int32_t kHeaderMark = -2;
#pragma pack(pop)
static_assert(sizeof(JournalHeader) == 40);
static_assert(sizeof(UntiedJournalHeader) == 32);

template <typename Header>
std::uint32_t HeaderChecksum(const Header& header) {
  return ~CRC32(0xFFFFFFFFu, &header, offsetof(Header, CRC));
}

// A journal's records past this many bytes are not kept for the change after.
constexpr std::int64_t kKeptRecordsBound = 1024 * 1024;
// The pages of a change the journal keeps room for from its start, within
// a bound in bytes.
constexpr std::int64_t kRoomPages = 32;
constexpr std::int64_t kRoomPagesBound = 4 * 1024 * 1024;

// The disk space a journal takes when it is made: room for the records an
// ended change may keep and for a change of kRoomPages pages, so that a
// change on a disk that filled up meanwhile, such as a delete, which only
// rewrites pages, still finds room for its records.
std::int64_t JournalRoom(std::int32_t pageSize) {
  const std::int64_t pages = std::min<std::int64_t>(
      kRoomPages * (static_cast<std::int64_t>(sizeof(RecordHeader)) + pageSize), kRoomPagesBound);
  const std::int64_t seal = sizeof(RecordHeader) + sizeof(std::int64_t) + kMaxSealedPages * sizeof(TPageCheck);
  return static_cast<std::int64_t>(sizeof(JournalHeader)) + kKeptRecordsBound + pages + seal;
}

JournalHeader MakeHeader(std::int64_t originalSize, std::int32_t pageSize, std::uint32_t salt,
                         std::uint32_t containerHeader, std::int64_t recordsAt) {
  JournalHeader header{};
  std::memcpy(header.Signature, kJournalSignature, 8);
  header.OriginalSize = originalSize;
  header.PageSize = pageSize;
  header.Salt = salt;
  header.ContainerHeader = containerHeader;
  header.RecordsAt = static_cast<std::uint32_t>(recordsAt);
  header.CRC = HeaderChecksum(header);
  return header;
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

std::string JournalPath(const std::string& resolvedPath) { return resolvedPath + "-journal"; }

std::string SetAsidePath(const std::string& journalPath) { return journalPath + ".not-this-container"; }

namespace {

namespace fs = std::filesystem;

// On the container: "<device>:<inode>:<journal's absolute path>", the file
// it was written for first.
constexpr char kJournalNote[] = "user.quorvane.journal";
// On the journal: "<device>:<inode>" of the container file it is made for.
constexpr char kContainerNote[] = "user.quorvane.container";
// Own names tried beside another file's journal.
constexpr int kOwnNamesTried = 100;

std::string FileTie(const TFileFacts& facts) {
  return std::to_string(facts.Device) + ':' + std::to_string(facts.Inode);
}

// The file a note's head names, and the rest behind it; nullopt when the
// note is not one of ours (a note of an earlier version names no file).
std::optional<std::string_view> TiedTo(std::string_view note, const TFileFacts& facts) {
  TFileFacts named;
  const char* const end = note.data() + note.size();
  const auto device = std::from_chars(note.data(), end, named.Device);
  if (device.ec != std::errc() || device.ptr == end || *device.ptr != ':') return std::nullopt;
  const auto inode = std::from_chars(device.ptr + 1, end, named.Inode);
  if (inode.ec != std::errc() || (inode.ptr != end && *inode.ptr != ':') || !SameFile(named, facts))
    return std::nullopt;
  const char* const rest = inode.ptr == end ? end : inode.ptr + 1;
  return std::string_view(rest, static_cast<std::size_t>(end - rest));
}

// The journal the container's note names, when the note was written for
// this very file.
std::optional<std::string> NotedJournal(const TOSFile& container, const TFileFacts& facts) {
  const std::optional<std::string> note = container.Note(kJournalNote);
  if (!note) return std::nullopt;
  const std::optional<std::string_view> path = TiedTo(*note, facts);
  if (!path || path->empty()) return std::nullopt;
  return std::string(*path);
}

// A journal beside another name of the file in the same folder.
std::optional<std::string> BesideAnotherName(TFileSystem& fileSystem, const std::string& resolvedPath,
                                             const TFileFacts& facts) {
  const std::string suffix = JournalPath("");
  const fs::path folder = fs::path(resolvedPath).parent_path();
  std::vector<std::string> names;
  if (!fileSystem.List(folder.string(), names)) return std::nullopt;
  for (const std::string& name : names) {
    if (!name.ends_with(suffix) || name.size() == suffix.size()) continue;
    TFileFacts other;
    const std::string container = (folder / name.substr(0, name.size() - suffix.size())).string();
    if (fileSystem.Look(container, other) && SameFile(other, facts)) return (folder / name).string();
  }
  return std::nullopt;
}

}  // namespace

bool JournalGoesWith(TFileSystem& fileSystem, const std::string& journalPath, const TFileFacts* former) {
  const auto journal = fileSystem.Open(journalPath, TFileSystem::OpenMode::Read);
  const std::optional<std::string> note = journal ? journal->Note(kContainerNote) : std::nullopt;
  // Without a note (an earlier version, a file system that keeps none) it
  // is the name's.
  if (!note) return true;
  return former != nullptr && TiedTo(*note, *former).has_value();
}

bool RemoveJournalOfName(TFileSystem& fileSystem, const std::string& target) {
  const std::string journal = JournalPath(fileSystem.Resolve(target));
  if (!fileSystem.Exists(journal)) return true;
  TFileFacts former;
  const bool named = fileSystem.Look(target, former);
  return !JournalGoesWith(fileSystem, journal, named ? &former : nullptr) || fileSystem.Remove(journal);
}

TJournalPlace FindJournal(TFileSystem& fileSystem, const std::string& resolvedPath, const TFileFacts& facts,
                          const TOSFile* locked) {
  // The note leads to the journal whatever names the file had since; the
  // journal it names may since be another file's, under a name given again.
  if (locked != nullptr)
    if (const std::optional<std::string> noted = NotedJournal(*locked, facts);
        noted && fileSystem.Exists(*noted) && JournalGoesWith(fileSystem, *noted, &facts))
      return {*noted, true, false};
  const std::string beside = JournalPath(resolvedPath);
  if (fileSystem.Exists(beside)) return {beside, true, !JournalGoesWith(fileSystem, beside, &facts)};
  if (facts.Links > 1)
    if (std::optional<std::string> other = BesideAnotherName(fileSystem, resolvedPath, facts))
      return {*other, true, false};
  return {beside, false, false};
}

std::string WritersJournal(TFileSystem& fileSystem, const std::string& resolvedPath, const TFileFacts& facts,
                           const TOSFile* locked) {
  const TJournalPlace place = FindJournal(fileSystem, resolvedPath, facts, locked);
  if (!place.Foreign) return place.Path;
  for (int n = 1; n <= kOwnNamesTried; ++n) {
    std::string own = resolvedPath + '-' + std::to_string(facts.Inode);
    if (n > 1) own += '-' + std::to_string(n);
    own = JournalPath(own);
    if (!fileSystem.Exists(own) || JournalGoesWith(fileSystem, own, &facts)) return own;
  }
  throw EStatus(TStatus(errFileSystem, EEXIST,
                        "The journal of " + resolvedPath + " has no free name: " + place.Path + " is another file's"));
}

void NoteJournal(TOSFile& container, const TFileFacts& facts, const std::string& journalPath) {
  std::error_code ec;
  const std::string absolute = fs::absolute(journalPath, ec).string();
  if (ec) return;
  const std::string note = FileTie(facts) + ':' + absolute;
  // Written only when it changes: each write touches the file's change time.
  if (container.Note(kJournalNote) == note) return;
  if (!container.SetNote(kJournalNote, note) && errno != ENOTSUP)
    platform::Trace("The journal's place could not be noted on the container: " + std::string(std::strerror(errno)));
}

void TRollbackJournal::TieTo(const TFileFacts& container) { owner_ = FileTie(container); }

TRollbackJournal::~TRollbackJournal() {
  if (!Close()) Leave();
}

void TRollbackJournal::Begin(const std::string& path, std::int64_t originalSize, std::int32_t pageSize,
                             std::uint32_t headerChecksum) {
  if (file_ && path != path_ && !Close())
    throw EStatus(
        TStatus(errFileSystem, errno, "TRollbackJournal.Begin - the change before can not be ended in " + path_));
  path_ = path;
  if (!file_) {
    file_ = fileSystem_->Open(path_, TFileSystem::OpenMode::Create);
    if (!file_ || !file_->Truncate(0)) {
      file_.reset();
      throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal.Begin - can not create " + path_));
    }
    // Before it holds a change: a new container under a name this one had
    // must leave it alone.
    if (!owner_.empty() && !file_->SetNote(kContainerNote, owner_) && errno != ENOTSUP)
      platform::Trace("The journal " + path_ + " could not be tied to its container: " + std::strerror(errno));
    // Without the room a change goes on; it may find the disk full later.
    (void)file_->Allocate(0, JournalRoom(pageSize));
    nameDurable_ = false;
    salt_ = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<std::uint32_t>(::getpid());
  }
  ++salt_;
  active_ = true;
  durable_ = true;
  headerWritten_ = false;
  clearDue_ = false;
  // The records of an ended change whose clear is not durable stay readable
  // until it is: the new change's go behind them.
  start_ = endedHeaderMayStay_ ? end_ : static_cast<std::int64_t>(sizeof(JournalHeader));
  end_ = start_;
  originalSize_ = originalSize;
  pageSize_ = pageSize;
  headerChecksum_ = headerChecksum;
  saved_.clear();
  pending_.clear();
}

void TRollbackJournal::AddRecord(std::int32_t pageNo, const std::uint8_t* bytes, std::int32_t size) {
  RecordHeader header{pageNo, size, 0};
  header.CRC = RecordChecksum(salt_, header, bytes);
  const auto* const headerBytes = reinterpret_cast<const std::uint8_t*>(&header);
  pending_.insert(pending_.end(), headerBytes, headerBytes + sizeof header);
  pending_.insert(pending_.end(), bytes, bytes + size);
  durable_ = false;
}

void TRollbackJournal::Save(std::int32_t pageNo, const std::uint8_t* bytes, std::int32_t size) {
  AddRecord(pageNo, bytes, size);
  saved_.insert(pageNo);
}

void TRollbackJournal::NoteHeader(std::uint32_t headerChecksum) {
  AddRecord(kHeaderMark, reinterpret_cast<const std::uint8_t*>(&headerChecksum), sizeof headerChecksum);
}

void TRollbackJournal::Seal(std::int64_t finalSize, const std::vector<TPageCheck>& pages) {
  const std::size_t size = sizeof finalSize + pages.size() * sizeof(TPageCheck);
  std::vector<std::uint8_t> payload(size);
  std::memcpy(payload.data(), &finalSize, sizeof finalSize);
  if (!pages.empty()) std::memcpy(payload.data() + sizeof finalSize, pages.data(), pages.size() * sizeof(TPageCheck));
  AddRecord(kCommitMark, payload.data(), static_cast<std::int32_t>(size));
}

void TRollbackJournal::MakeDurable() {
  if (durable_ || !file_) return;
  JournalHeader header = MakeHeader(originalSize_, pageSize_, salt_, headerChecksum_, start_);
  const iovec pieces[2] = {{&header, sizeof header}, {pending_.data(), pending_.size()}};
  const auto pendingSize = static_cast<std::int64_t>(pending_.size());
  // The header and the first records lie side by side: one write.
  const bool together = !headerWritten_ && end_ == static_cast<std::int64_t>(sizeof header);
  if (!together && pendingSize > 0 && !WriteAll(*file_, end_, pieces + 1, 1, pendingSize))
    throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not write " + path_));
  if (!headerWritten_) {
    clearDue_ = true;
    if (!WriteAll(*file_, 0, pieces, together ? 2 : 1, static_cast<std::int64_t>(sizeof header) + (together ? pendingSize : 0)))
      throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not write " + path_));
  }
  headerWritten_ = true;
  end_ += pendingSize;
  pending_.clear();
  if (!file_->Sync()) throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not sync " + path_));
  // The journal must be found after a power cut, not only its bytes.
  if (!nameDurable_) {
    if (!fileSystem_->SyncFolder(path_))
      throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not sync the folder of " + path_));
    nameDurable_ = true;
  }
  durable_ = true;
}

bool TRollbackJournal::Commit(bool sealed) {
  if (!active_) return true;
  // Nothing in the file names a change whose header was never tried. A
  // header of zeros ends the change; the file stays for the next one. A
  // sealed change is durable without it: after a power cut its pages show
  // it ended. Refused by a failing disk, the change stays open, as after a
  // crash.
  if (clearDue_) {
    const bool synced = !sealed || end_ > kKeptRecordsBound;
    if (!ClearHeader(synced)) {
      // Written in part, it names no change: the undo writes it again.
      clearFailed_ = true;
      return false;
    }
    endedHeaderMayStay_ = !synced;
  }
  clearDue_ = false;
  clearFailed_ = false;
  active_ = false;
  saved_.clear();
  originals_.clear();
  pending_.clear();
  durable_ = true;
  headerWritten_ = false;
  return true;
}

bool TRollbackJournal::ClearHeader(bool synced) {
  const JournalHeader cleared{};
  const iovec piece{const_cast<JournalHeader*>(&cleared), sizeof cleared};
  return WriteAll(*file_, 0, &piece, 1, sizeof cleared) && (!synced || file_->Sync());
}

void TRollbackJournal::Settle() {
  if (!file_ || active_ || !endedHeaderMayStay_) return;
  if (!ClearHeader(true)) throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not clear " + path_));
  endedHeaderMayStay_ = false;
}

bool TRollbackJournal::Close() {
  if (!file_) return true;
  if (!Commit()) return false;
  if (endedHeaderMayStay_) ClearHeader(true);
  endedHeaderMayStay_ = false;
  file_.reset();
  // Its header is cleared already, so its removal need not be synced; a
  // cleared journal left behind names no change.
  RemoveLeftover(*fileSystem_, path_);
  return true;
}

void TRollbackJournal::Leave() {
  file_.reset();
  active_ = false;
  originals_.clear();
}

std::uint32_t PageImageChecksum(const std::uint8_t* bytes, std::int32_t size) {
  return ~CRC32(0xFFFFFFFFu, bytes, size);
}

std::uint32_t HeaderImageChecksum(const std::uint8_t* bytes, std::int32_t size) {
  return PageImageChecksum(bytes, std::min(size, kTiedHeaderSize));
}

namespace {

// Whether file holds every page a sealed change wrote, as it wrote it.
bool HoldsThePages(TSFSHugeFile& file, std::int32_t pageSize, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = sizeof(std::int64_t); at + sizeof(TPageCheck) <= payload.size(); at += sizeof(TPageCheck)) {
    TPageCheck check{};
    std::memcpy(&check, payload.data() + at, sizeof check);
    if (check.Length < 0 || check.Length > pageSize) return false;
    bytes.resize(static_cast<std::size_t>(check.Length));
    const std::int64_t offset = static_cast<std::int64_t>(check.PageNo) * pageSize;
    if (offset + check.Length > file.GetSize()) return false;
    file.Seek(offset, soFromBeginning);
    if (file.Read(bytes.data(), check.Length) != check.Length ||
        PageImageChecksum(bytes.data(), check.Length) != check.CRC)
      return false;
  }
  return true;
}

// What a journal's header names: a change, and the container header it
// belongs to (none in a journal of the version before).
struct TChangeNamed {
  std::int64_t OriginalSize = 0;
  std::int32_t PageSize = 0;
  std::uint32_t Salt = 0;
  std::int64_t RecordsAt = 0;
  bool Tied = false;
  std::uint32_t ContainerHeader = 0;
};

// False when the journal names no change: one without a whole header was
// ended, or made before any page changed.
bool ReadChange(TOSFile& journal, TChangeNamed& change) {
  JournalHeader header{};
  if (!ReadAll(journal, 0, &header, sizeof(UntiedJournalHeader))) return false;
  if (std::memcmp(header.Signature, kUntiedJournalSignature, 8) == 0) {
    UntiedJournalHeader untied{};
    std::memcpy(&untied, &header, sizeof untied);
    if (untied.CRC != HeaderChecksum(untied)) return false;
    change = {untied.OriginalSize, untied.PageSize, untied.Salt,
              untied.RecordsAt == 0 ? static_cast<std::int64_t>(sizeof untied) : untied.RecordsAt, false, 0};
  } else {
    if (std::memcmp(header.Signature, kJournalSignature, 8) != 0 || !ReadAll(journal, 0, &header, sizeof header) ||
        header.CRC != HeaderChecksum(header))
      return false;
    change = {header.OriginalSize, header.PageSize, header.Salt,
              header.RecordsAt == 0 ? static_cast<std::int64_t>(sizeof header) : header.RecordsAt, true,
              header.ContainerHeader};
  }
  return change.OriginalSize >= 0 && change.PageSize > 0;
}

std::uint32_t StoredHeaderChecksum(TSFSHugeFile& file) {
  std::uint8_t bytes[kTiedHeaderSize];
  file.Seek(0, soFromBeginning);
  return HeaderImageChecksum(bytes, std::max(file.Read(bytes, kTiedHeaderSize), 0));
}

// Hands each whole record of the change, in order, to visit with where its
// bytes start in the journal; stops at the first one cut short or damaged.
template <typename Visit>
void ReadRecords(TOSFile& journal, const TChangeNamed& change, Visit&& visit) {
  const std::int64_t maxSeal = sizeof(std::int64_t) + static_cast<std::int64_t>(kMaxSealedPages) * sizeof(TPageCheck);
  for (std::int64_t at = change.RecordsAt;;) {
    RecordHeader record{};
    if (!ReadAll(journal, at, &record, sizeof record) || record.Size <= 0) break;
    const bool isSeal = record.PageNo == kCommitMark;
    const bool isHeader = record.PageNo == kHeaderMark;
    if ((!isSeal && !isHeader && (record.PageNo < 0 || record.Size > change.PageSize)) ||
        (isSeal && record.Size > maxSeal) || (isHeader && record.Size != sizeof(std::uint32_t)))
      break;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(record.Size));
    const std::int64_t bytesAt = at + static_cast<std::int64_t>(sizeof record);
    // A record cut short was being written when the change stopped: its
    // page was not touched yet.
    if (!ReadAll(journal, bytesAt, bytes.data(), bytes.size()) ||
        RecordChecksum(change.Salt, record, bytes.data()) != record.CRC)
      break;
    visit(record, bytesAt, std::move(bytes));
    at = bytesAt + record.Size;
  }
}

// Whether the file's header is one the change found or wrote (any header
// for a journal of the version before, which has no tie).
bool ThisContainers(TOSFile& journal, const TChangeNamed& change, TSFSHugeFile& file) {
  if (!change.Tied) return true;
  std::vector<std::uint32_t> headers{change.ContainerHeader};
  ReadRecords(journal, change, [&](const RecordHeader& record, std::int64_t, std::vector<std::uint8_t>&& bytes) {
    if (record.PageNo != kHeaderMark) return;
    std::uint32_t checksum = 0;
    std::memcpy(&checksum, bytes.data(), sizeof checksum);
    headers.push_back(checksum);
  });
  return std::find(headers.begin(), headers.end(), StoredHeaderChecksum(file)) != headers.end();
}

enum class TPutBack { NoChange, PutBack, NotThisContainer };

// Writes the records of the change the journal's header names back into
// file and gives it its former size, unless (with honourSeal) the change
// was sealed and file holds all its pages: then it ended, and only its
// shorter size may be due. Touches nothing when the file's header is none
// the change found or wrote.
TPutBack PutBack(TOSFile& journal, TSFSHugeFile& file, bool honourSeal) {
  TChangeNamed change;
  if (!ReadChange(journal, change)) return TPutBack::NoChange;
  struct Saved {
    std::int32_t pageNo;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Saved> saved;
  if (!ThisContainers(journal, change, file)) return TPutBack::NotThisContainer;
  // A seal counts only as the change's last record.
  std::vector<std::uint8_t> seal;
  ReadRecords(journal, change, [&](const RecordHeader& record, std::int64_t, std::vector<std::uint8_t>&& bytes) {
    if (record.PageNo == kCommitMark) {
      seal = std::move(bytes);
    } else if (record.PageNo != kHeaderMark) {
      seal.clear();
      saved.push_back({record.PageNo, std::move(bytes)});
    }
  });
  std::int64_t size = change.OriginalSize;
  if (honourSeal && seal.size() >= sizeof size && HoldsThePages(file, change.PageSize, seal)) {
    // The change ended: a longer file only waits to be cut.
    std::memcpy(&size, seal.data(), sizeof size);
    if (file.GetSize() >= size) return TPutBack::PutBack;
  } else {
    for (const Saved& page : saved) {
      file.Seek(static_cast<std::int64_t>(page.pageNo) * change.PageSize, soFromBeginning);
      file.WriteBuffer(page.bytes.data(), static_cast<std::int32_t>(page.bytes.size()));
    }
  }
  file.SetSize(size);
  // The pages put back must be on the disk before the journal ends.
  if (!file.FlushBuffers())
    throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not sync " + file.FileName()));
  return TPutBack::PutBack;
}

// Renames a journal that is not its container's to a free name that says so.
void SetAside(TFileSystem& fileSystem, const std::string& journalPath) {
  constexpr int kNamesTried = 100;
  for (int n = 1; n <= kNamesTried; ++n) {
    std::string aside = SetAsidePath(journalPath);
    if (n > 1) aside += '-' + std::to_string(n);
    if (fileSystem.RenameNoReplace(journalPath, aside)) {
      // Its name must not come back after a power cut and meet the container.
      if (!fileSystem.SyncFolder(aside))
        throw EStatus(TStatus(errFileSystem, errno,
                              "Journal " + journalPath + " was set aside as " + aside +
                                  " but the new name can not be made durable"));
      platform::Trace("Journal " + journalPath + " is not its container's: set aside as " + aside +
                      ", the container opens as it is");
      return;
    }
    if (errno != EEXIST) break;
  }
  throw EStatus(
      TStatus(errFileSystem, errno,
              "TRollbackJournal.RollBack - " + journalPath + " is not its container's and can not be set aside"));
}

}  // namespace

void TRollbackJournal::Undo(TSFSHugeFile& file) {
  if (!active_) return;
  if (clearFailed_) {
    const JournalHeader header = MakeHeader(originalSize_, pageSize_, salt_, headerChecksum_, start_);
    const iovec piece{const_cast<JournalHeader*>(&header), sizeof header};
    if (!WriteAll(*file_, 0, &piece, 1, sizeof header))
      throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not write " + path_));
    clearFailed_ = false;
  }
  // Without a header no page the container held was overwritten: only the
  // pages it gained go.
  if (!headerWritten_ || PutBack(*file_, file, false) != TPutBack::PutBack) {
    file.SetSize(originalSize_);
    if (!file.FlushBuffers())
      throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not sync " + file.FileName()));
  }
  if (!Commit()) throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal - can not clear " + path_));
}

void TRollbackJournal::IndexOriginals(TSFSHugeFile& file) {
  originals_.clear();
  TChangeNamed change;
  if (!active_ || !headerWritten_ || !file_ || !ReadChange(*file_, change)) return;
  std::vector<std::uint8_t> seal;
  ReadRecords(*file_, change, [&](const RecordHeader& record, std::int64_t bytesAt, std::vector<std::uint8_t>&& bytes) {
    if (record.PageNo == kCommitMark) {
      seal = std::move(bytes);
    } else if (record.PageNo >= 0) {
      seal.clear();
      originals_.try_emplace(record.PageNo, TRecordAt{bytesAt, record.Size});
    }
  });
  // A sealed change whose pages the file holds ended for the next open too.
  if (seal.size() >= sizeof(std::int64_t) && HoldsThePages(file, change.PageSize, seal)) originals_.clear();
}

bool TRollbackJournal::Original(std::int32_t pageNo, std::vector<std::uint8_t>& bytes) const {
  const auto it = originals_.find(pageNo);
  if (it == originals_.end() || !file_) return false;
  bytes.resize(static_cast<std::size_t>(it->second.Size));
  return ReadAll(*file_, it->second.At, bytes.data(), bytes.size());
}

TRollbackJournal::TFound TRollbackJournal::Look(TFileSystem& fileSystem, const std::string& journalPath,
                                                TSFSHugeFile& file) {
  if (!fileSystem.Exists(journalPath)) return TFound::Nothing;
  const auto journal = fileSystem.Open(journalPath, TFileSystem::OpenMode::Read);
  // One that can not be read is left to the put back, which says why.
  if (!journal) return TFound::Change;
  TChangeNamed change;
  if (!ReadChange(*journal, change)) return TFound::Nothing;
  return ThisContainers(*journal, change, file) ? TFound::Change : TFound::NotThisContainer;
}

bool TRollbackJournal::RollBack(TFileSystem& fileSystem, const std::string& journalPath, TSFSHugeFile& file) {
  if (!fileSystem.Exists(journalPath)) return false;
  const auto journal = fileSystem.Open(journalPath, TFileSystem::OpenMode::Read);
  if (!journal) throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal.RollBack - can not open " + journalPath));
  if (PutBack(*journal, file, true) == TPutBack::NotThisContainer) {
    SetAside(fileSystem, journalPath);
    return false;
  }
  if (!fileSystem.Remove(journalPath))
    throw EStatus(TStatus(errFileSystem, errno, "TRollbackJournal.RollBack - can not remove " + journalPath));
  return true;
}

}  // namespace sfs
