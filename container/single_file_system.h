// The container object: one open container file (plain, multi-part or
// appended to an executable) used like a small file system. It offers
// handles with read, write, seek and size, names with
// exists, delete, rename, copy, attributes and dates, folders and searches,
// and the whole container as a stream.
//
// The object is the face of the container's engine (engine.h): it hands
// each call to it and reports the engine's failures as the caller knows
// them, the last status, return values and exceptions. An operation that fails
// (throws, or reports failure after it began to change the container) is
// undone: the file goes back to where the operation found it. When that
// cannot be done (a container in memory has no journal; a disk that refuses
// the undo) the object refuses every later change with an exception (and
// every copy or rebuild of the whole container), reads of files go on, and
// the next open puts the file back.
//
// No locks and no threads: an object and its streams are used by one thread
// at a time. It never prompts by itself: a file whose own password is refused
// asks OnPassword when the caller set it, and is skipped otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "container/api_records.h"  // TSearchRec, TPasswordHeader
#include "container/errors.h"
#include "container/file_system.h"
#include "container/open_modes.h"  // fmCreate, fmOpenRead, ..., sfsNone, ...
#include "container/stream.h"

namespace sfs {

class TEngine;
class TSFSUserFileStream;
class TSFSAdvancedFileStream;
class TSFSFileStream;


class TSingleFileSystem;

using TSFSProgressEvent = std::function<void(TSingleFileSystem& sender, double percentDone, bool& cancel)>;
using TSFSFileProgressEvent =
    std::function<void(TSingleFileSystem& sender, double percentDone, const std::u16string& fileName)>;
using TSFSOverwritePromptEvent = std::function<void(TSingleFileSystem& sender, const std::u16string& existingFileName,
                                                    const std::u16string& newFileName, bool& overwrite)>;
using TSFSDiskFullEvent = std::function<void(TSingleFileSystem& sender)>;
// Asked for the password of a file whose own password was refused: set
// newPassword and clear skipFile to try again; leave skipFile set to give up.
using TSFSOnPasswordEvent = std::function<void(TSingleFileSystem& sender, const std::u16string& fileName,
                                               std::u16string& newPassword, bool& skipFile)>;

// The password check made before a container is opened: reads the header
// only, from disk. False for a refused password; a missing file or a damaged
// header throws.
bool IsPasswordValid(const std::u16string& fileName, const std::u16string& password,
                     TFileSystem& fileSystem = PosixFileSystem());

// A name in double quotes, inner double quotes doubled, as messages show it.
std::string QuotedFileName(const std::u16string& name);

// True when the codec of the level works (sfsNone only).
bool IsCompressionLevelAvailable(std::uint8_t level);

class TSingleFileSystem final {
 public:
  // Opens (any mode but fmCreate) or creates a container on disk with 4096-byte
  // pages, 8 pages per extent and the largest part size of the file system.
  TSingleFileSystem(const std::u16string& fileName, std::uint16_t mode, const std::u16string& password,
                    const std::u16string& question, const std::u16string& answer,
                    TSFSCompressionLevel defaultCompressionLevel);
  // The full form. In memory, fmCreate on an existing file opens it for
  // reading and writing instead of emptying it. Throws on any failure: a
  // wrong password, a missing or damaged file, a compression level whose
  // codec does not work.
  TSingleFileSystem(const std::u16string& fileName, std::uint16_t mode, bool inMemoryMode,
                    const std::u16string& password, const std::u16string& question, const std::u16string& answer,
                    TSFSCompressionLevel defaultCompressionLevel, std::int32_t pageSize,
                    std::int32_t extentPageCount, std::int64_t partFileSize,
                    TFileSystem& fileSystem = PosixFileSystem());
  ~TSingleFileSystem();
  TSingleFileSystem(const TSingleFileSystem&) = delete;
  TSingleFileSystem& operator=(const TSingleFileSystem&) = delete;

  // Files through handles. Handles are numbers 0, 1, 2, ... never reused.
  // A write is all or nothing: on failure it returns 0, the last status set.
  // FileCreate: the new element's index (not opened) or a negative code.
  std::int32_t FileCreate(const std::u16string& fileName, const std::u16string& password,
                          const std::u16string& question, const std::u16string& answer);
  // A handle or a negative code (-1: not found, a folder, or the password
  // refused). mode fmCreate empties an existing closed file.
  std::int32_t FileOpen(const std::u16string& fileName, std::uint32_t mode, const std::u16string& password,
                        const std::u16string& question, const std::u16string& answer);
  void FileClose(std::int32_t handle);
  std::int64_t FileRead(std::int32_t handle, void* buffer, std::int64_t count);
  std::int64_t FileWrite(std::int32_t handle, const void* buffer, std::int64_t count);
  // Origins 0 (start), 1 (current), 2 (end); no bound is checked, but nothing
  // is read or written before the start.
  std::int64_t FileSeek(std::int32_t handle, std::int64_t offset, int origin);
  void FlushFileBuffers(std::int32_t handle);
  std::int64_t FileSetSize(std::int32_t handle, std::int64_t size);

  // Names. Paths take "\" or "/", "." and "..", and are relative to the
  // current folder unless they start with a separator; case is ignored.
  bool FileExists(const std::u16string& fileName);
  // Refuses open files and folders that still hold entries.
  bool DeleteFile(const std::u16string& fileName);
  // A failure sets the last status: errNameRefused (the new name is taken, the
  // file is open, or a folder would go below itself), dirNotFound, or a
  // full disk's.
  bool RenameFile(const std::u16string& oldName, const std::u16string& newName);
  bool CopyFile(const std::u16string& oldName, const std::u16string& newName, const std::u16string& password);
  bool MoveFile(const std::u16string& oldName, const std::u16string& newName, const std::u16string& password);
  std::uint32_t FileGetAttr(const std::u16string& fileName);
  std::int32_t FileSetAttr(const std::u16string& fileName, std::uint32_t attr);
  // Last-write time as a local DOS date (high 16 bits) and time; -1 when
  // unknown.
  std::int32_t FileAge(const std::u16string& fileName);
  std::int32_t FileGetDate(std::int32_t handle);
  std::int32_t FileSetDate(std::int32_t handle, std::int32_t age);

  // Folders and searches.
  std::int32_t FindFirst(const std::u16string& path, std::uint32_t attr, TSearchRec& f);
  std::int32_t FindNext(TSearchRec& f);
  void FindClose(TSearchRec& f);
  std::u16string GetCurrentDir() const;
  bool SetCurrentDir(const std::u16string& dir);
  bool RemoveDir(const std::u16string& dir);
  bool CreateDir(const std::u16string& dir);
  bool ForceDirectories(const std::u16string& dir);
  bool DirectoryExists(const std::u16string& dir);
  bool IsFolderEmpty(const std::u16string& dir);
  std::int32_t DeleteFiles(const std::u16string& path, std::uint32_t attr, bool recursive);
  std::int32_t DeleteFolder(const std::u16string& dir);

  std::int64_t DiskSize();
  std::int64_t DiskFree() const;

  // Copies one file into stream at its position, then sets the stream's
  // position to 0. Throws on failure; no handle stays open.
  void ExportToStream(const std::u16string& sourcePath, TStream& stream);

  // Folder trees between disk and container (disk paths are absolute or
  // relative to the process's current folder, which is never changed). The
  // number of entries handled (import) or of files found (export).
  std::int32_t ImportFiles(const std::u16string& sourcePath, const std::u16string& destPath, std::uint32_t attr,
                           bool recursive, TSFSOverwriteMode overwriteMode, bool encryptFiles);
  std::int32_t ImportFolder(const std::u16string& sourcePath, const std::u16string& destPath, bool recursive,
                            TSFSOverwriteMode overwriteMode, bool encryptFiles);
  std::int32_t ExportFiles(const std::u16string& sourcePath, const std::u16string& destPath, std::uint32_t attr,
                           bool recursive, TSFSOverwriteMode overwriteMode);
  std::int32_t ExportFolder(const std::u16string& sourcePath, const std::u16string& destPath, bool recursive,
                            TSFSOverwriteMode overwriteMode);

  // A file of the container copied into a private temporary folder, then
  // started (parameters split as a command line) or loaded as a shared
  // library. False or null on any failure; the copy stays.
  bool RunApplication(const std::u16string& fileName, const std::u16string& parameters,
                      const std::u16string& directory, std::int32_t showCmd);
  void* LoadLibrary(const std::u16string& fileName);

  // The whole container rebuilt under a new password (empty: none); every
  // file stays readable. False for a container opened for reading or held
  // in memory.
  bool ChangeEncryption(const std::u16string& newPassword, const std::u16string& newQuestion,
                        const std::u16string& newAnswer);
  // Files matching the mask rewritten under a new password of their own;
  // true when at least one was.
  bool ChangeFilesEncryption(const std::u16string& fileMask, const std::u16string& oldPassword,
                             const std::u16string& newPassword, const std::u16string& newQuestion,
                             const std::u16string& newAnswer);
  // Rebuilds the container element by element into a new file that then
  // takes its name; log lists what was lost. Afterwards either the former
  // container or the rebuilt one carries the name, and the object is open.
  bool Repair(std::string& log, bool deleteCorruptedFiles);
  bool InternalRepair(std::string& log, bool deleteCorruptedFiles, bool changeEncryption,
                      const std::u16string& newPassword, const std::u16string& newQuestion,
                      const std::u16string& newAnswer);

  // The whole container file.
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const std::u16string& fileName);
  void SaveToStream(TStream& stream);
  void SaveToFile(const std::u16string& fileName);

  // Passwords of single files.
  bool IsPasswordValid(const std::u16string& fileName, const std::u16string& password);
  bool RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                      std::u16string& password);
  std::u16string GetControlQuestion(const std::u16string& fileName);
  bool GetPasswordHeader(const std::u16string& fileName, TPasswordHeader& passHeader);
  void SetPasswordHeader(const std::u16string& fileName, const TPasswordHeader& passHeader);
  bool IsFileEncrypted(const std::u16string& fileName);

  // Properties.
  bool Encrypted() const;
  const std::u16string& Password() const;
  std::u16string ControlQuestion() const;
  std::int64_t Size() { return DiskSize(); }
  bool InMemory() const;
  void SetInMemory(bool value);
  const std::u16string& FileName() const;
  // The files it reaches the disk through, chosen when it was opened.
  TFileSystem& FileSystem() const;
  TSFSCompressionLevel DefaultCompressionLevel() const;
  // Throws, changing nothing, for a level whose codec does not work.
  void SetDefaultCompressionLevel(TSFSCompressionLevel level);
  bool ReadOnly() const;
  bool Exclusive() const;
  std::int32_t OpenHandleCount() const;

  TSFSProgressEvent OnProgress;
  TSFSFileProgressEvent OnFileProgress;
  TSFSOverwritePromptEvent OnOverwritePrompt;
  TSFSDiskFullEvent OnDiskFull;
  TSFSOnPasswordEvent OnPassword;

  // The code, errno and text of the last failure a call reported (success
  // until one did); calls that succeed leave it.
  const TStatus& LastStatus() const { return FLastError; }

 private:
  // The streams opened on an object work on its engine: their constructors
  // that take an object, the face's own (object_streams.cpp), reach it here.
  friend class TSFSUserFileStream;
  friend class TSFSAdvancedFileStream;
  friend class TSFSFileStream;
  static TEngine* EngineOf(TSingleFileSystem* object) { return object == nullptr ? nullptr : object->FEngine.get(); }

  // Hands the engine's events to the handlers above.
  class TEvents;
  // Runs one engine call: the one place where the engine's results reach
  // the caller. A failure the call throws becomes the last status and is
  // thrown on; one it returns becomes the last status, and the caller gets
  //   for a TStatus:      true on success, false on failure;
  //   for a TPartial<T>:  what was done;
  //   for a TResult<T>:   its value, or onFailure (a value, or a function
  //                       of the failure giving one);
  //   for anything else:  the result as it is.
  template <typename Call>
  decltype(auto) Report(Call&& call);
  template <typename Call, typename OnFailure>
  auto Report(Call&& call, OnFailure&& onFailure);
  // As Report, a failure the call returns thrown as well (a TResult's value,
  // nothing for a TStatus).
  template <typename Call>
  decltype(auto) ReportOrThrow(Call&& call);
  // A returned failure taken as the last status; success leaves it.
  void Record(const TStatus& status);

  TStatus FLastError;
  std::unique_ptr<TEvents> FEvents;
  std::unique_ptr<TEngine> FEngine;
};

// Writes the stub stream from its position to its end, then the container,
// into outputFile. The container and the stream stay the caller's and usable.
void MakeSFX2(TSingleFileSystem& container, TStream& stub, const std::u16string& outputFileName);

}  // namespace sfs
