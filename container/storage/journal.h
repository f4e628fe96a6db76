// The side file that makes each change of a container all or nothing, for a
// process that dies and for a power cut. The container's own bytes keep
// their layout.
//
// The order of writes and syncs a change follows:
//   1. Begin only notes this change's salt and the container's size: a
//      change that overwrites no page the container held touches no journal.
//   2. The first write of a page that already held data saves its bytes as
//      a record in memory; the page manager holds the new bytes back. Before
//      any such page reaches the container, the header and the records go
//      out and are synced (and, once, the journal's name in its folder).
//   3. A change of few pages that held everything back to its end is sealed:
//      its last record, synced with the others, lists a checksum of every
//      page it wrote and the size it leaves.
//   4. Commit: the container is synced, then the header is cleared. The clear
//      of an unsealed change is synced. A sealed change's clear is not: the
//      next change's records go behind its records (until they pass a bound,
//      when the clear is synced) and it is made durable before the container
//      changes outside a change or the journal goes.
// A journal belongs to one container: its header carries a checksum of the
// container's header (its first 256 bytes) as the change found it, and each
// write of held pages that includes a new container header adds a record
// with that header's checksum, synced with the records before the header is
// written. The container's own bytes carry nothing new: the tie is derived
// from what it holds, so a copy of the container made with its journal keeps
// the tie, while a container whose header is none of those (a backup copied
// over it, a journal from another moment) does not match. Such a journal is
// never applied: it is renamed to <journal>.not-this-container (a free name,
// never replacing a file), traced, and the container opens as it is.
//
// A journal with a valid header found when a container is opened belongs to
// a change that never ended, unless it is sealed and the container holds
// every page the seal lists as listed. Otherwise its records (those whose
// checksum, salted by the header, holds) are put back, the file is cut to
// its former size and synced, then the journal goes. Records of a change are
// synced before the page they save is touched, so a record lost to a power
// cut saved a page that was never overwritten; a seal counts only as the
// last record, so a seal lost or followed by more records does not count.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "container/file_system.h"
#include "container/storage/huge_file.h"

namespace sfs {

// What a page holds once a change is done: the checksum of its first Length
// bytes.
struct TPageCheck {
  std::int32_t PageNo;
  std::int32_t Length;
  std::uint32_t CRC;
};
static_assert(sizeof(TPageCheck) == 12);
std::uint32_t PageImageChecksum(const std::uint8_t* bytes, std::int32_t size);
// The checksum of a container header's bytes (fewer in a file that is shorter).
std::uint32_t HeaderImageChecksum(const std::uint8_t* bytes, std::int32_t size);
// The bytes of a container header the tie covers.
inline constexpr std::int32_t kTiedHeaderSize = 256;
// A change of more pages is not sealed.
inline constexpr std::size_t kMaxSealedPages = 256;

// The journal beside a container file, named from the path the container's
// name resolves to (resolvedPath), so that every name of it finds one journal.
std::string JournalPath(const std::string& resolvedPath);
// Where a journal that is not its container's is put aside.
std::string SetAsidePath(const std::string& journalPath);

// A name is not the file: a container may be renamed, linked or copied while
// its writer is in a change. So a writer notes on the container file where
// its journal lies, and on the journal which file (device and inode) it was
// written for; both notes are side data, kept where the file system keeps
// extended attributes. A copy carries the notes of its original, which name
// another file: it never reaches the original's journal through them.
//
// Where an open of a container looks for its journal.
struct TJournalPlace {
  std::string Path;
  bool Found = false;  // a file has the name
  // The journal beside the container's name was written for another file
  // (one renamed away, whose note leads to it): only a change of this very
  // container in it is taken, as when a container and its journal were
  // copied together.
  bool Foreign = false;
};
// For the file opened as `locked` (as `facts` describe it), resolvedPath
// its name resolved: the journal its own note names, while that is there;
// else the one beside its name; else, for a file of several names, one
// beside another of its names in that folder.
TJournalPlace FindJournal(TFileSystem& fileSystem, const std::string& resolvedPath, const TFileFacts& facts,
                          const TOSFile* locked);
// Where the writer of that file journals: as found, unless the journal
// beside its name is another file's; then a name of its own beside it.
std::string WritersJournal(TFileSystem& fileSystem, const std::string& resolvedPath, const TFileFacts& facts,
                           const TOSFile* locked);
// Notes on the container file (as `facts` describe it) where its journal
// lies; written only when it changes.
void NoteJournal(TOSFile& container, const TFileFacts& facts, const std::string& journalPath);
// Whether the journal at journalPath goes with the content of the file
// `former` describes (null: no file has the name now) when that content is
// replaced: false when its note says another file wrote it.
bool JournalGoesWith(TFileSystem& fileSystem, const std::string& journalPath, const TFileFacts* former);
// Before another file takes the name target: removes the journal beside it
// that goes with what the name leads to now. False when it stays though it
// should go.
bool RemoveJournalOfName(TFileSystem& fileSystem, const std::string& target);

class TRollbackJournal {
 public:
  explicit TRollbackJournal(TFileSystem& fileSystem = PosixFileSystem()) : fileSystem_(&fileSystem) {}
  ~TRollbackJournal();
  TRollbackJournal(const TRollbackJournal&) = delete;
  TRollbackJournal& operator=(const TRollbackJournal&) = delete;

  bool Active() const { return active_; }
  // The container file the journal is made for: noted on the journal.
  void TieTo(const TFileFacts& container);
  // Starts a change, journaled at journalPath, of a file of originalSize bytes whose stored header has
  // the checksum headerChecksum. Throws when the journal cannot be made: the
  // change must not start then.
  void Begin(const std::string& journalPath, std::int64_t originalSize, std::int32_t pageSize,
             std::uint32_t headerChecksum);
  std::int64_t OriginalSize() const { return originalSize_; }
  bool Holds(std::int32_t pageNo) const { return saved_.count(pageNo) != 0; }
  // The page's bytes before the change, kept in memory until MakeDurable.
  void Save(std::int32_t pageNo, const std::uint8_t* bytes, std::int32_t size);
  // Writes the header and the records saved so far and syncs them: due
  // before the container's page they save is overwritten. Throws when the
  // journal cannot be written or synced.
  void MakeDurable();
  // The change's last record, saved before its last MakeDurable: the size
  // the file takes and every page the change wrote, as it wrote them. A
  // sealed change needs no synced clear: a journal found on open whose
  // change is sealed and whose pages the file holds ended.
  void Seal(std::int64_t finalSize, const std::vector<TPageCheck>& pages);
  // The container header that the next write of held pages stores, before
  // their MakeDurable.
  void NoteHeader(std::uint32_t headerChecksum);
  // The header and records are in the file: the change spilled.
  bool HeaderWritten() const { return headerWritten_; }
  // Ends the change: its writes stand. The caller has synced the container
  // first, sealed means a seal is the last record of the synced journal.
  // The file stays for the next change. False when the disk refused the
  // clear of the header: the change then stays open, its journal whole, to
  // be undone as after a crash.
  [[nodiscard]] bool Commit(bool sealed = false);
  // Makes the clear of an ended change durable: due before the container
  // changes outside a change (a load, a move to memory).
  void Settle();
  // Puts file back as it was when the change began, synced, and ends the
  // change. Throws when it cannot: the journal then stays for the next open.
  void Undo(TSFSHugeFile& file);
  // After an Undo of file that threw: notes where the journal file holds
  // each page as the change found it, so that reads see the file as the
  // next open would until an undo succeeds.
  void IndexOriginals(TSFSHugeFile& file);
  // Those bytes of pageNo; false when no record holds them (the file's own
  // are then the change's start) or they can not be read.
  bool Original(std::int32_t pageNo, std::vector<std::uint8_t>& bytes) const;
  bool HasOriginals() const { return !originals_.empty(); }
  // Ends the change and removes the file; false, the file left for the
  // next open, when the change could not be ended.
  [[nodiscard]] bool Close();
  // Lets go of the file as it is, header and records: the next open puts
  // the change back.
  void Leave();

  // What the journal at journalPath holds for file (read under the lock that
  // keeps its writer out): a change of this container, which the next open
  // must put back (RollBack); one of another container; or nothing.
  enum class TFound { Nothing, Change, NotThisContainer };
  static TFound Look(TFileSystem& fileSystem, const std::string& journalPath, TSFSHugeFile& file);
  // Puts back what an unfinished change's journal holds into file (opened
  // for writing) and removes the journal; a journal that is not the file's is
  // set aside instead. False when there is none or it was set aside; throws
  // when it cannot be put back.
  static bool RollBack(TFileSystem& fileSystem, const std::string& journalPath, TSFSHugeFile& file);

 private:
  bool ClearHeader(bool synced);
  void AddRecord(std::int32_t pageNo, const std::uint8_t* bytes, std::int32_t size);

  TFileSystem* fileSystem_;
  std::unique_ptr<TOSFile> file_;
  bool active_ = false;
  bool durable_ = true;        // no record saved since the last sync
  bool headerWritten_ = false;  // this change's header and records went out whole
  bool clearDue_ = false;       // a write of this change's header was tried
  bool clearFailed_ = false;    // the disk refused this change's clear, which may be written in part
  bool endedHeaderMayStay_ = false;  // an ended change's header may be valid on the disk
  std::int64_t start_ = 0;      // where this change's records start
  bool nameDurable_ = false;   // the journal's name is synced in its folder
  std::uint32_t salt_ = 0;
  std::uint32_t headerChecksum_ = 0;
  std::string path_;
  std::string owner_;  // the note naming the container file, "" for none
  std::int64_t end_ = 0;
  std::int64_t originalSize_ = 0;
  std::int32_t pageSize_ = 0;
  std::unordered_set<std::int32_t> saved_;
  struct TRecordAt {
    std::int64_t At;
    std::int32_t Size;
  };
  std::map<std::int32_t, TRecordAt> originals_;  // IndexOriginals'
  std::vector<std::uint8_t> pending_;  // records not yet in the file
};

}  // namespace sfs
