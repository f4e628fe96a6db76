// The side file that makes each change of a container all or nothing. Before
// a page that already holds data is overwritten for the first time in a
// change, its bytes are saved here; the change ends by clearing the journal's
// header. A journal with a valid header found when a container is opened
// belongs to a change that never ended: its pages are put back and the file
// is cut to its former size. The container's own bytes keep their layout.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "container/storage/huge_file.h"

namespace sfs {

// The journal beside a container file.
std::string JournalPath(const std::string& containerPath);

class TRollbackJournal {
 public:
  TRollbackJournal() = default;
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
  // Ends the change: its writes stand. The file stays for the next change.
  void Commit();
  // Ends the change and removes the file.
  void Close();

  // Puts back what an unfinished change's journal holds into file (opened
  // for writing) and removes the journal. False when there is none; throws
  // when it cannot be put back.
  static bool RollBack(const std::string& journalPath, TSFSHugeFile& file);

 private:
  // Written without a sync: the journal guards against a process that
  // dies, whose finished writes the system still completes.
  int fd_ = -1;
  bool active_ = false;
  std::uint32_t salt_ = 0;
  std::string path_;
  std::int64_t end_ = 0;
  std::int64_t originalSize_ = 0;
  std::unordered_set<std::int32_t> saved_;
};

}  // namespace sfs
