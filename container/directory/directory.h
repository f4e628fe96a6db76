// The directory of a container: its elements stored in order in a chain of
// directory pages (encrypted with the container key when there is one),
// loaded into a TDIRArray and written through on every change. Folders are
// elements too; the root is -1 and has none. Deleted elements keep their
// slot until a new element takes it.
//
// Loaded whole at once, or on demand: then the pages are read in chain
// order only as far as a lookup needs, and the names are searched in the
// order they are stored, until the lookups have compared as many elements
// as the directory holds, or a call needs it all (a change, a search, a
// path): then the rest is read and indexed. The stored directory cannot
// change behind it: every open holds the container's shared lock, which a
// change of another process needs alone.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "container/directory/dir_index.h"
#include "container/storage/free_space.h"
#include "container/storage/page_file.h"

namespace sfs {

inline constexpr std::int32_t UNIFORM_MIN_PAGE_COUNT = 8;

class TDIRManager {
 public:
  enum class TLoad { Whole, OnDemand };

  // Loads the directory (Whole) or reads none of it yet (OnDemand). Throws
  // when a directory page cannot be read; the pages read before it stay
  // loaded. On demand, a page that cannot be read throws from the call
  // that needs it, and from every later one that needs what lies behind it.
  TDIRManager(TPageFileManager& pageFileManager, TFreeSpaceManager& freeSpaceManager, TLoad load = TLoad::Whole);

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
  std::u16string GetFullFilePath(std::int32_t itemNo) const { return Whole().GetFullFilePath(itemNo); }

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
  void ReserveElements(std::int32_t count) {
    Whole();
    FDIR.Reserve(count);
  }
  void WriteDeferredPages();
  void AbandonDeferredPages();

  const TDIRArray& DIR() const { return Whole(); }
  const TIntegerArray& PageMap() const {
    Whole();
    return DIRPageMap;
  }
  std::int32_t ElementsPerPage() const { return FDIRElementsPerPage; }
  // All of it read and indexed.
  bool IsWhole() const { return FWhole; }

 private:
  // Reading on demand: the pages and elements read so far.
  struct TPartialRead {
    TDirectoryElements Elements;     // in slot order, up to the element count
    std::int32_t NextPage = -1;      // where the chain goes on
    std::int32_t PagesLeft = 0;      // of the chain the header counts
    std::int32_t Slots = 0;          // the elements the header counts, within the pages
    std::int64_t Compared = 0;       // elements the lookups have compared so far
    std::int32_t ExtraPages = 0;     // asked for past the end of the next extent
    std::vector<bool> Visited;       // pages of the chain read, by page number
    std::vector<std::uint8_t> Buffer;  // the whole pages of a read
    std::int32_t FailedPage = 0;
    TStatus Failure;                 // of the page that could not be read; success while none
  };

  // The most pages one read asks for.
  static constexpr std::int32_t kMaxRunPages = 64;

  // The directory read to its end and indexed; throws as Load does, but
  // leaves the header as it was.
  const TDIRArray& Whole() const;
  // Indexes the elements read.
  void FinishRead() const;
  // Starts reading on demand from the header's first page.
  void StartPartialRead() const;
  // Reads the next pages of the chain; false at its end. Throws for a page
  // that cannot be read.
  bool ReadMorePages() const;
  std::int32_t PagesToAsk() const;
  // The elements there are, and element itemNo (read as far as needed;
  // itemNo within Count()).
  std::int32_t Count() const;
  const TDirectoryElement& Element(std::int32_t itemNo) const;
  // A path looked up in stored order, without the index.
  std::int32_t FindUnindexed(std::string_view path) const;
  std::int32_t LookUpUnindexed(std::string_view name, std::int32_t folder) const;
  // A zeroed element with parent and name taken from a path; false when its
  // folder is not found.
  bool NewElement(const std::u16string& path, TDirectoryElement& element) const;
  // Writes directory page pageIndex with its elements from FDIR under the
  // header page holds; while writes are deferred, only notes the header.
  void SavePage(std::int32_t pageIndex, TFFPage& page, const char* method);
  // The header directory page pageIndex is to be stored with: a deferred
  // page's from memory, else from the file: the read's failure when it can
  // not be read.
  TStatus LoadPageHeader(std::int32_t pageIndex, TFFPage& page);
  const TDirectoryElement* Find(const std::u16string& fileName) const;
  void TraceLookup(const std::u16string& fileName) const;

  TPageFileManager& PFMHandle;
  TFreeSpaceManager& FSMHandle;
  // Read on demand, these grow in const calls: what is read is what the
  // file holds, which no other process may change while this one has it open.
  mutable TIntegerArray DIRPageMap;
  std::int32_t FDIRElementsPerPage;
  std::int32_t FDIRPageSize;
  mutable TDIRArray FDIR;
  mutable TIntegerArray FOpenedFiles;
  mutable bool FWhole = false;
  mutable TPartialRead FPartial;
  // Directory pages whose last write did not finish: what memory holds of
  // them may not be stored.
  std::set<std::int32_t> FUnsavedPages;
  std::int32_t FDeferDepth = 0;
  std::map<std::int32_t, TPageHeader> FDeferredPages;  // page index -> header
  std::u16string CurrentPath = u"\\";
  std::int32_t CurrentDir = kRootDir;
};

}  // namespace sfs
