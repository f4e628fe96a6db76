// The container's engine: one open container file (plain, multi-part or
// appended to an executable) and what acts on it: the page, free-space,
// directory and file page-map managers, the table of open-file handles, the
// change of the running operation with its undo, and the recovery of the
// file at open. The container object (single_file_system.h) is its face;
// the bulk operations, file streams and whole-file operations stand on it.
//
// States (TEngine::TState), set in one place and, in debug builds, checked
// against the page file's change, journal, lock and held pages at every
// transition and at the start of every changing operation:
//   Closed        no page file: between the files of a swap, or after a
//                 reopen that failed; calls throw, nothing changes.
//   Idle          no operation runs and the page file holds no change open
//                 (a container opened for reading is Idle between calls).
//   Changing      an operation runs: FOperationDepth > 0, the page file's
//                 change depth the same; its journal opens and its lock is
//                 taken with the first write.
//   Spilled       as Changing, with held pages written to the file in place
//                 under the synced journal: the change must end or be undone.
//   Committing    the outermost operation ends its change (Finish); it
//                 stands only when EndChange reports it durable.
//   Ended         the outermost operation's change stands; its scope closes.
//   Failed        the running operation failed, or the end of its change was
//                 refused: it is undone when the outermost operation ends.
//   UndoPending   the disk refused the undo: the change stays open in the
//                 page file, every change and whole-file copy throws, reads
//                 go on, and each later call tries the undo again. Meanwhile
//                 the managers read the file as the journal will put it back
//                 (what the next open finds), not the refused change.
//   Refusing      changes are refused for good (no journal to undo with, a
//                 reload or an end that failed): FRefusal says why.
// A change that did not end is never reported as done: every end of a
// change is checked, and its failure fails the call.
//
// An operation that fails (throws, or reports failure after it began to
// change the container) is undone: the file goes back to where the
// operation found it, from the change's journal, and the managers are
// loaded again from it. When that cannot be done (a container in memory has
// no journal; a disk that refuses the undo) the engine refuses every later
// change with an exception, and the next open puts the file back.
//
// No locks and no threads: an engine is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "container/directory/dir_index.h"
#include "container/errors.h"
#include "container/file_system.h"
#include "container/open_modes.h"
#include "container/storage/engine_containers.h"
#include "container/stream.h"

namespace sfs {

class TPageFileManager;
class TPendingCopy;
class TContainerLock;
class TFreeSpaceManager;
class TDIRManager;
class TUserFilePageMapManager;
struct TDirectoryElement;
struct TPasswordHeader;

using TSFSNoCancelProgressEvent = std::function<void(const void* sender, double percentDone)>;

// An open handle's record.
struct TUserFileHandle {
  std::int32_t FileID = -1;   // directory element
  std::int64_t Position = 0;  // may be negative after a seek before the start
  std::uint32_t Mode = 0;
  std::string Key;            // the file's own content key, empty without one
};

// The state of the bulk operation that runs: how far it is and the file it
// works on, as the progress events report them, and whether a handler asked
// to stop.
struct TBulkProgress {
  bool Cancel = false;
  double Done = 0;
  double Max = 0;
  std::u16string CurrentFileName;
};

// Who hears the engine's events: its face, which hands them to the
// caller's handlers. An engine without one hears nobody.
class TEngineEvents {
 public:
  virtual void Progress(double percentDone, bool& cancel) = 0;
  virtual void FileProgress(double percentDone, const std::u16string& fileName) = 0;
  virtual void DiskFull() = 0;
  // False when nobody is there to ask.
  virtual bool CanAskPassword() const = 0;
  virtual void AskPassword(const std::u16string& fileName, std::u16string& password, bool& skipFile) = 0;
  virtual void OverwritePrompt(const std::u16string& existingName, const std::u16string& newName,
                               bool& overwrite) = 0;

 protected:
  TEngineEvents() = default;
  ~TEngineEvents() = default;
  TEngineEvents(const TEngineEvents&) = default;
  TEngineEvents& operator=(const TEngineEvents&) = default;
};

// True when the codec of the level works (sfsNone only).
bool IsCompressionLevelAvailable(std::uint8_t level);

// The password check made before a container is opened: reads the header
// only, from disk. False for a refused password; a missing file or a damaged
// header throws.
bool PasswordOpens(const std::u16string& fileName, const std::u16string& password, TFileSystem& fileSystem);

// A name in double quotes, inner double quotes doubled, as messages show it.
std::string QuotedFileName(const std::u16string& name);

// The status of a refused call: its code, the errno of the system call that
// failed (0 for none) and a text naming the operation, the file and why.
TStatus Refusal(std::int32_t code, const char* operation, const std::u16string& fileName, const std::string& why,
                int error = 0);

// What a read gave: its bytes, and the failure of the page it stopped at
// (success when it read all that was there).
using TRead = TPartial<std::int64_t>;

class TEngine {
 public:
  // Opens (any mode but fmCreate) or creates a container. In memory,
  // fmCreate on an existing file opens it for reading and writing instead
  // of emptying it. Throws on any failure.
  TEngine(const std::u16string& fileName, std::uint16_t mode, bool inMemoryMode, const std::u16string& password,
          const std::u16string& question, const std::u16string& answer, TSFSCompressionLevel defaultCompressionLevel,
          std::int32_t pageSize, std::int32_t extentPageCount, std::int64_t partFileSize, TFileSystem& fileSystem);
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  void SetEvents(TEngineEvents* events) { FEvents = events; }

  // The change of one operation, nested in the operation that called it. The
  // outermost one undoes the change when the operation throws or was marked
  // failed; otherwise the change ends and stands.
  class TOperation {
   public:
    explicit TOperation(TEngine& owner);
    ~TOperation();
    TOperation(const TOperation&) = delete;
    TOperation& operator=(const TOperation&) = delete;

    // The operation failed after it may have begun to change the container:
    // why, handed back for the caller to return.
    TStatus Fail(TStatus why);
    // Ends the outermost operation's change before the call reports: the
    // failure, and the change undone, when it failed or the disk refused to
    // take it. Within another operation the outer one's end decides.
    TStatus Finish();

   private:
    TEngine& owner_;
    TPageFileManager* pfm_ = nullptr;
    const int exceptions_;
    bool finished_ = false;
  };

  // The operations, as the face offers them (single_file_system.h says what
  // each does). Each that can fail gives its failure back, with the code,
  // errno and text that say why; the face decides how its caller sees it.
  // A structure that contradicts itself throws, as in the layers below.
  // The new element's index.
  TResult<std::int32_t> FileCreate(const std::u16string& fileName, const std::u16string& password,
                                   const std::u16string& question, const std::u16string& answer);
  // The new handle.
  TResult<std::int32_t> FileOpen(const std::u16string& fileName, std::uint32_t mode, const std::u16string& password,
                                 const std::u16string& question, const std::u16string& answer);
  void FileClose(std::int32_t handle);
  // The bytes read, and why the read stopped short of the file's end when a
  // page failed. A file whose page map is damaged throws.
  TRead FileRead(std::int32_t handle, void* buffer, std::int64_t count);
  // All or nothing: the bytes written are count.
  TResult<std::int64_t> FileWrite(std::int32_t handle, const void* buffer, std::int64_t count);
  std::int64_t FileSeek(std::int32_t handle, std::int64_t offset, int origin);
  void FlushFileBuffers(std::int32_t handle);
  // The new size.
  TResult<std::int64_t> FileSetSize(std::int32_t handle, std::int64_t size);

  bool FileExists(const std::u16string& fileName);
  TStatus DeleteFile(const std::u16string& fileName);
  TStatus RenameFile(const std::u16string& oldName, const std::u16string& newName);
  TStatus CopyFile(const std::u16string& oldName, const std::u16string& newName, const std::u16string& password);
  TStatus MoveFile(const std::u16string& oldName, const std::u16string& newName, const std::u16string& password);
  std::uint32_t FileGetAttr(const std::u16string& fileName);
  TStatus FileSetAttr(const std::u16string& fileName, std::uint32_t attr);
  std::int32_t FileAge(const std::u16string& fileName);
  std::int32_t FileGetDate(std::int32_t handle);
  TStatus FileSetDate(std::int32_t handle, std::int32_t age);

  std::int32_t FindFirst(const std::u16string& path, std::uint32_t attr, TSearchRec& f);
  std::int32_t FindNext(TSearchRec& f);
  void FindClose(TSearchRec& f);
  std::u16string GetCurrentDir() const;
  bool SetCurrentDir(const std::u16string& dir);
  TStatus RemoveDir(const std::u16string& dir);
  TStatus CreateDir(const std::u16string& dir);
  TStatus ForceDirectories(const std::u16string& dir);
  bool DirectoryExists(const std::u16string& dir);
  bool IsFolderEmpty(const std::u16string& dir);
  // The files deleted; a failure, and every deletion undone, when one could
  // not be deleted.
  TResult<std::int32_t> DeleteFiles(const std::u16string& path, std::uint32_t attr, bool recursive);
  TResult<std::int32_t> DeleteFolder(const std::u16string& dir);

  std::int64_t DiskSize();
  std::int64_t DiskFree() const;

  // The whole container file.
  TStatus LoadFromStream(TStream& stream);
  TStatus LoadFromFile(const std::u16string& fileName);
  TStatus SaveToStream(TStream& stream);
  TStatus SaveToFile(const std::u16string& fileName);

  bool IsPasswordValid(const std::u16string& fileName, const std::u16string& password);
  bool RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                      std::u16string& password);
  std::u16string GetControlQuestion(const std::u16string& fileName);
  bool GetPasswordHeader(const std::u16string& fileName, TPasswordHeader& passHeader);
  TStatus SetPasswordHeader(const std::u16string& fileName, const TPasswordHeader& passHeader);
  bool IsFileEncrypted(const std::u16string& fileName);

  bool Encrypted() const;
  const std::u16string& Password() const { return FPassword; }
  std::u16string ControlQuestion() const;
  bool InMemory() const { return FInMemory; }
  TStatus SetInMemory(bool value);
  const std::u16string& FileName() const { return FFileName; }
  TFileSystem& FileSystem() const { return *FFileSystem; }
  TSFSCompressionLevel DefaultCompressionLevel() const;
  TStatus SetDefaultCompressionLevel(TSFSCompressionLevel level);
  bool ReadOnly() const { return FReadOnly; }
  // errContainerReadOnly when the container was opened for reading.
  TStatus CheckWritable(const char* operation, const std::u16string& fileName) const;
  bool Exclusive() const { return FExclusive; }
  std::int32_t OpenHandleCount() const { return FFileHandles.ItemCount(); }

  // What the bulk operations use of the inside. The managers; a container
  // whose reload failed has none and throws.
  TPageFileManager& Pfm() const;
  TDIRManager& Dir() const;
  TUserFilePageMapManager& Ufm() const;
  TFreeSpaceManager& Fsm() const;
  // The element of a name, or below 0.
  std::int32_t FindElement(const std::u16string& fileName) const;
  // A step of the running operation failed: the operation is undone whole
  // when it ends, so it goes no further.
  bool OperationFailed() const { return FState == TState::Failed; }

  // Where the engine's change stands: the table at the top.
  enum class TState : std::uint8_t {
    Closed,
    Idle,
    Changing,
    Spilled,
    Committing,
    Ended,
    Failed,
    UndoPending,
    Refusing,
  };
  TState State() const { return FState; }
  static const char* StateName(TState state);
  TBulkProgress& Progress() { return FProgress; }
  void DoOnProgress(double percentDone);
  void DoOnFileProgress(double percentDone);
  void DoOnDiskFull();
  bool CanAskPassword() const { return FEvents != nullptr && FEvents->CanAskPassword(); }
  // Without anybody to ask the file is skipped.
  void DoOnPassword(const std::u16string& fileName, std::u16string& password, bool& skipFile);
  void DoOnOverwritePrompt(const std::u16string& existingName, const std::u16string& newName, bool& overwrite);
  void CloseAllFiles();
  // Drops every manager.
  void FreeManagers();
  // Puts the closed, synced copy in the container's place and opens the
  // container again under mode: under password when the copy took the
  // place, under the former one when it could not (false then). No other
  // process can open the container for writing meanwhile: its locks are
  // held across, and the copy's are taken before it takes the name. Throws
  // when the swap was decided but not finished: the engine stays closed,
  // and the next open finishes it.
  bool SwapIn(TPendingCopy& copy, std::uint16_t mode, const std::u16string& password);
  // errChangesRefused while changes are refused, unless a new try puts the
  // file back: before a change, and before a whole-file operation or copy
  // that would take a change half made for the container. In debug builds
  // the state is checked against the page file here.
  TStatus CheckNotRefused();

 private:
  void InternalCreate();
  void InternalReopen(TStream& stream);
  // Opens the file of the engine's name again, under password, taking over
  // claim when it holds the file's locks.
  void Reopen(std::uint16_t mode, const std::u16string& password, TContainerLock claim);
  // A manager's status handed on; a failure that may have left a change
  // half made marks the operation failed.
  TStatus Checked(TStatus status, TOperation& operation);
  // Puts the file and the managers back as the failed operation found
  // them, or refuses later changes when that cannot be done.
  void UndoChange() noexcept;
  // The managers above the page file loaded again, as at open; open handles
  // and the current folder stay.
  void ReloadManagers();
  // True when path is the container's file, one of its parts or its journal.
  bool IsOwnFile(const std::string& path) const;
  // Every change of FState: checked against the facts in debug builds.
  void SetState(TState state);
  // The running operation failed, for why (kept while it is undone).
  void MarkFailed(TStatus why);
  // Changes refused from now on, for why; state is Refusing or UndoPending.
  void RefuseChanges(std::string why, TState state);
  bool ChangesRefused() const { return FState == TState::Refusing || FState == TState::UndoPending; }
  // The undo the disk refused, tried again: true when it took, the managers
  // still to be loaded again (Refusing until then).
  bool TryUndoAgain();
  // The change turned Spilled when the page file wrote held pages in place.
  void NoteSpill();
  // The state table above against the facts; aborts, naming both, when one
  // disagrees. Nothing in release builds.
#ifdef NDEBUG
  void CheckState(const char*) const {}
#else
  void CheckState(const char* where) const;
#endif

  // The key bytes of a file's data pages: its own key, none without one.
  static const std::string& PageKeyBytes(const TDirectoryElement& element, const TUserFileHandle& handle);
  // Reads or writes [Position, Position + count) of the handle's file page by
  // page: the bytes done, and the failure that stopped it short.
  TRead TransferPages(TUserFileHandle& handle, TDirectoryElement& element, const TIntegerArray& pages,
                             std::uint8_t* readInto, const std::uint8_t* writeFrom, std::int64_t count);
  // The read side of TransferPages: runs of neighbouring pages read at once,
  // whole pages straight into readInto.
  TRead ReadPageRuns(const TIntegerArray& pages, std::int32_t offset, const std::string& key, std::uint8_t* readInto,
                     std::int64_t count);
  TStatus ClearTailOfLastPage(TUserFileHandle& handle, TDirectoryElement& element);
  TStatus CopyHandleContent(std::int32_t from, std::int32_t to);
  TResult<std::int32_t> DeleteFilesIn(const std::u16string& folder, const std::u16string& mask, std::uint32_t attr,
                                      bool recursive, std::int32_t depth);

  std::unique_ptr<TPageFileManager> PFMHandle;
  std::unique_ptr<TFreeSpaceManager> FSMHandle;
  std::unique_ptr<TDIRManager> DMHandle;
  std::unique_ptr<TUserFilePageMapManager> UFMHandle;
  std::vector<std::uint8_t> FSparePages;  // ReadPageRuns' room for pages read in part

  TSortedPtrArray<TUserFileHandle> FFileHandles{0, 10, 1000};
  TEngineEvents* FEvents = nullptr;
  bool FReadOnly = false;
  bool FExclusive = false;
  std::u16string FPassword;
  std::u16string FFileName;
  std::uint16_t FOpenMode = 0;
  TBulkProgress FProgress;
  bool FInMemory = false;
  TFileSystem* FFileSystem = &PosixFileSystem();
  std::int32_t FOperationDepth = 0;
  TState FState = TState::Closed;
  std::string FRefusal;  // why changes are refused; empty when they are not
  TStatus FFailure;      // why the running operation failed (Failed)
};

}  // namespace sfs
