// The side file that makes each change of a container all or nothing, for a
// process that dies and for a power cut. The container's own bytes keep
// their layout.
//
// The order of writes and syncs a change follows:
//   1. Begin writes a header (this change's salt, the container's size).
//   2. Before a page that already held data is overwritten for the first
//      time in the change, its bytes are appended as a record; before the
//      container's page is written, the records (and, once, the journal's
//      name in its folder) are synced.
//   3. Commit: the container is synced, then the header is cleared and the
//      clear synced. A committed change is durable, and no later change's
//      records can ever be read under this change's header.
// A journal with a valid header found when a container is opened belongs to
// a change that never ended: its records (those whose checksum, salted by
// the header, holds) are put back, the file is cut to its former size and
// synced, then the journal goes. Records of a change are synced before the
// page they save is touched, so a record lost to a power cut saved a page
// that was never overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "container/file_system.h"
#include "container/storage/huge_file.h"

namespace sfs {

// The journal beside a container file.
std::string JournalPath(const std::string& containerPath);

class TRollbackJournal {
 public:
  explicit TRollbackJournal(TFileSystem& fileSystem = PosixFileSystem()) : fileSystem_(&fileSystem) {}
  ~TRollbackJournal();
  TRollbackJournal(const TRollbackJournal&) = delete;
  TRollbackJournal& operator=(const TRollbackJournal&) = delete;

  bool Active() const { return active_; }
  // Starts a change of a file of originalSize bytes. Throws when the journal
  // cannot be made: the change must not start then.
  void Begin(const std::string& containerPath, std::int64_t originalSize, std::int32_t pageSize);
  std::int64_t OriginalSize() const { return originalSize_; }
  bool Holds(std::int32_t pageNo) const { return saved_.count(pageNo) != 0; }
  // The page's bytes before the change. Throws when they cannot be saved.
  void Save(std::int32_t pageNo, const std::uint8_t* bytes, std::int32_t size);
  // Makes the records saved so far durable: due before the container's page
  // they save is overwritten. Throws when the journal cannot be synced.
  void MakeDurable();
  // Ends the change: its writes stand. The caller has synced the container
  // first. The file stays for the next change.
  void Commit();
  // Puts file back as it was when the change began, synced, and ends the
  // change. Throws when it cannot: the journal then stays for the next open.
  void Undo(TSFSHugeFile& file);
  // Ends the change and removes the file.
  void Close();

  // Puts back what an unfinished change's journal holds into file (opened
  // for writing) and removes the journal. False when there is none; throws
  // when it cannot be put back.
  static bool RollBack(TFileSystem& fileSystem, const std::string& journalPath, TSFSHugeFile& file);

 private:
  TFileSystem* fileSystem_;
  std::unique_ptr<TOSFile> file_;
  bool active_ = false;
  bool durable_ = true;        // no record written since the last sync
  bool nameDurable_ = false;   // the journal's name is synced in its folder
  std::uint32_t salt_ = 0;
  std::string path_;
  std::int64_t end_ = 0;
  std::int64_t originalSize_ = 0;
  std::unordered_set<std::int32_t> saved_;
};

}  // namespace sfs
