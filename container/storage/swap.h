// A container file replaced whole, all or nothing for a kill or a power
// cut: the copy in the making that a whole-file operation writes, the swap
// that puts it in the container's place, and the clean-up of both that the
// next open does after a kill. Only files that a marker of this library
// names are touched; files are compared by device and inode, not by name.
#pragma once

#include <memory>
#include <string>

#include "container/file_system.h"

namespace sfs {

// Puts the closed, synced container `replacement` (a chain of parts) in the
// place of the closed container `target`, all or nothing for a kill or a
// power cut: one rename for a single part each; with more parts, the plan is
// first written to a synced marker of this library beside the target, from
// which the next open finishes it. False when the target stands as it was:
// the replacement is gone then. Throws when the swap was decided but could
// not be finished now: the next open of the target finishes it.
bool ReplaceSFS(const std::string& replacement, const std::string& target,
                TFileSystem& fileSystem = PosixFileSystem());
// Before a container is opened: finishes its swap that a kill or power cut
// interrupted and removes what an interrupted whole-file operation of the
// container left (a copy in the making, its parts and journal). Only files
// that a marker of this library names for this container are touched; a
// file whose name merely looks like one is kept. Operations still running
// in another object are left alone; failures are left for the open to meet.
void FinishWholeFileOperations(const std::u16string& fileName, TFileSystem& fileSystem);

// A whole-file operation's copy in the making: a new file of a name no other
// file has (".<name>.<random>.sfs-tmp" beside `beside`), which a marker beside
// the container, written and synced first, names with the operation and the
// container. While the object lives the marker is locked; when it ends the
// copy (unless Keep was called after it took its place) and the marker go.
// A kill leaves both, for the container's next open to remove. Throws when
// the marker or the file cannot be made.
class TPendingCopy {
 public:
  TPendingCopy(const std::string& container, const std::string& operation, const std::string& beside,
               TFileSystem& fileSystem);
  ~TPendingCopy();
  TPendingCopy(const TPendingCopy&) = delete;
  TPendingCopy& operator=(const TPendingCopy&) = delete;

  const std::string& Path() const { return path_; }
  // The copy took its place under another name: nothing of it is removed.
  void Keep() { kept_ = true; }

 private:
  TFileSystem& fileSystem_;
  std::string marker_;
  std::unique_ptr<TOSFile> markerFile_;
  std::string path_;
  bool kept_ = false;
};

// Before files are written into folder: removes what a killed whole-file
// operation left there for any file of the folder (a copy in the making,
// its marker), as FinishWholeFileOperations does for one container: only
// files that a marker of this library names.
void FinishWholeFileOperationsIn(const std::string& folder, TFileSystem& fileSystem);

// True when a and b are the same file on the disk (device and inode); false
// when either is missing.
bool SameDiskFile(const std::string& a, const std::string& b, TFileSystem& fileSystem);

}  // namespace sfs
