// The directory of a container: its elements stored in order in a chain of
// directory pages (encrypted with the container key when there is one),
// loaded into a TDIRArray at open and written through on every change.
// Folders are elements too; the root is -1 and has none. Deleted elements
// keep their slot until a new element takes it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "container/directory/dir_index.h"
#include "container/storage/free_space.h"
#include "container/storage/page_file.h"

namespace sfs {

inline constexpr std::int32_t UNIFORM_MIN_PAGE_COUNT = 8;

class TDIRManager {
 public:
  // Loads the directory. Throws when a directory page cannot be read; the
  // pages read before it stay loaded.
  TDIRManager(TPageFileManager& pageFileManager, TFreeSpaceManager& freeSpaceManager);

  void Load();
  // An element number, kRootDir, or below -1 when not found.
  std::int32_t FindByName(const std::u16string& fileName) const;
  void ReadItem(std::int32_t itemNo, TDirectoryElement& item) const;
  void WriteItem(std::int32_t itemNo, const TDirectoryElement& item);
  // Stores a new element in the first deleted slot, else at the end.
  // Failure: errNoFreePages (a page write that fails throws).
  TStatus AddItem(const TDirectoryElement& item);

  // itemNo receives the slot of the new element. Failures: dirNotFound for
  // an empty name or a missing folder, and AddItem's.
  TStatus FileCreate(const std::u16string& fileName, const std::u16string& password, const std::u16string& question,
                     const std::u16string& answer, std::int32_t& itemNo);
  // The file's number (-1 when missing or a folder); key receives the file's
  // own content key when it has a password of its own. stampAccess writes
  // the access time (never in a container opened for reading).
  std::int32_t FileOpen(const std::u16string& fileName, const std::u16string& password, std::string& key,
                        bool stampAccess = true);
  // The same for an element already looked up (itemNo below 0: none).
  std::int32_t FileOpenItem(std::int32_t itemNo, const std::u16string& password, std::string& key,
                            bool stampAccess = true);
  void FileClose(std::int32_t itemNo);
  std::int32_t GetOpenFiles(std::int32_t itemNo) const;
  // The open-file counts and the current folder of the manager this one
  // replaces (loaded again after a failed change), for elements both hold.
  void TakeSessionOf(const TDIRManager& former);
  // Failures: dirNotFound (no such name, or a folder that can not be
  // made), errNameRefused (the new name is taken, the file is open, or a
  // folder would go below itself), and ForceDirectories' for a new folder.
  TStatus RenameFile(const std::u16string& oldName, const std::u16string& newName);

  // Failures: dirNotFound (an empty name, the root or a missing folder),
  // errNameRefused (the folder exists), and AddItem's.
  TStatus CreateDir(const std::u16string& dir);
  // Makes every missing folder of the path; CreateDir's failures.
  TStatus ForceDirectories(const std::u16string& dir);
  bool RemoveDir(const std::u16string& dir);
  bool DirectoryExists(const std::u16string& name);
  bool SetCurrentDir(const std::u16string& dir);
  std::u16string GetCurrentDir() const { return CurrentPath; }
  std::u16string GetFullFilePath(std::int32_t itemNo) const { return FDIR.GetFullFilePath(itemNo); }

  std::int32_t FindFirst(const std::u16string& path, std::uint32_t attr, TSearchRec& f);
  std::int32_t FindNext(TSearchRec& f) { return FDIR.FindNext(f); }
  void FindClose(TSearchRec& f) { FDIR.FindClose(f); }

  bool IsPasswordValid(const std::u16string& fileName, const std::u16string& password) const;
  bool IsItemPasswordValid(std::int32_t itemNo, const std::u16string& password) const;
  bool RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                      std::u16string& password) const;
  std::u16string GetControlQuestion(const std::u16string& fileName) const;
  bool GetPasswordHeader(const std::u16string& fileName, TPasswordHeader& header) const;
  bool SetPasswordHeader(const std::u16string& fileName, const TPasswordHeader& header);
  bool IsFileEncrypted(const std::u16string& fileName) const;

  // Bulk calls: between DeferPageWrites and WriteDeferredPages the
  // directory pages change in memory only, and then each changed page is
  // written once. Calls nest; the outermost writes. AbandonDeferredPages
  // ends a deferral whose change is being undone, writing nothing.
  void DeferPageWrites() { ++FDeferDepth; }
  // Room for count more elements in memory.
  void ReserveElements(std::int32_t count) { FDIR.Reserve(count); }
  void WriteDeferredPages();
  void AbandonDeferredPages();

  const TDIRArray& DIR() const { return FDIR; }
  const TIntegerArray& PageMap() const { return DIRPageMap; }
  std::int32_t ElementsPerPage() const { return FDIRElementsPerPage; }

 private:
  // A zeroed element with parent and name taken from a path; false when its
  // folder is not found.
  bool NewElement(const std::u16string& path, TDirectoryElement& element) const;
  // Writes directory page pageIndex with its elements from FDIR under the
  // header page holds; while writes are deferred, only notes the header.
  void SavePage(std::int32_t pageIndex, TFFPage& page, const char* method);
  // The header directory page pageIndex is to be stored with: a deferred
  // page's from memory, else from the file. False when it can not be read.
  bool LoadPageHeader(std::int32_t pageIndex, TFFPage& page);
  const TDirectoryElement* Find(const std::u16string& fileName) const;
  void TraceLookup(const std::u16string& fileName) const;

  TPageFileManager& PFMHandle;
  TFreeSpaceManager& FSMHandle;
  TIntegerArray DIRPageMap;
  std::int32_t FDIRElementsPerPage;
  std::int32_t FDIRPageSize;
  TDIRArray FDIR;
  TIntegerArray FOpenedFiles;
  // Directory pages whose last write did not finish: what memory holds of
  // them may not be stored.
  std::set<std::int32_t> FUnsavedPages;
  std::int32_t FDeferDepth = 0;
  std::map<std::int32_t, TPageHeader> FDeferredPages;  // page index -> header
  std::u16string CurrentPath = u"\\";
  std::int32_t CurrentDir = kRootDir;
};

}  // namespace sfs
