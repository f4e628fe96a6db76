// What the bulk operations (bulk_transfer.cpp) need of a container object
// beyond its public face: its managers, its events, the state of a running
// operation, and a fresh start on its file after a rebuild. The object
// implements it privately and hands itself over only to those operations.
#pragma once

#include <cstdint>
#include <string>

namespace sfs {

class TPageFileManager;
class TSingleFileSystem;
class TDIRManager;
class TUserFilePageMapManager;

// The state of the bulk operation that runs: how far it is and the file it
// works on, as the progress events report them, and whether a handler asked
// to stop.
struct TBulkProgress {
  bool Cancel = false;
  double Done = 0;
  double Max = 0;
  std::u16string CurrentFileName;
};

class TBulkHost {
 public:
  // The managers; a container whose reload failed has none and throws.
  virtual TPageFileManager& Pfm() const = 0;
  virtual TDIRManager& Dir() const = 0;
  virtual TUserFilePageMapManager& Ufm() const = 0;
  // The element of a name, or below 0.
  virtual std::int32_t FindElement(const std::u16string& fileName) const = 0;
  // A step of the running operation failed: the operation is undone whole
  // when it ends, so it goes no further.
  virtual bool OperationFailed() const = 0;

  virtual TBulkProgress& Progress() = 0;
  virtual void DoOnProgress(double percentDone) = 0;
  virtual void DoOnFileProgress(double percentDone) = 0;
  virtual void DoOnDiskFull() = 0;
  virtual void DoOnPassword(const std::u16string& fileName, std::u16string& password, bool& skipFile) = 0;
  virtual void DoOnOverwritePrompt(const std::u16string& existingName, const std::u16string& newName,
                                   bool& overwrite) = 0;

  virtual void CloseAllFiles() = 0;
  // Drops every manager: the file may then be renamed or replaced.
  virtual void FreeManagers() = 0;
  // Opens the file of the object's name again, under password.
  virtual void Reopen(std::uint16_t mode, const std::u16string& password) = 0;
  // The inside of another container object: the one a rebuild fills.
  virtual TBulkHost& HostOf(TSingleFileSystem& other) = 0;

 protected:
  TBulkHost() = default;
  ~TBulkHost() = default;
  TBulkHost(const TBulkHost&) = default;
  TBulkHost& operator=(const TBulkHost&) = default;
};

}  // namespace sfs
