#include "container/bulk_transfer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "container/directory/directory.h"
#include "container/storage/file_page_map.h"
#include "container/storage/free_space.h"
#include "container/file_stream.h"
#include "container/maintenance.h"
#include "container/storage/page_file.h"
#include "container/storage/swap.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr std::uint32_t kWholeTree = faAnyFile;
constexpr std::uint32_t kFilesOnly = 0x1EF;
constexpr std::int64_t kImportChunk = 1048576;

std::string Utf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }
std::u16string Utf16(std::string_view text) { return platform::Utf8ToUtf16(text); }

bool IsContainerSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Folder and name with one "\" between them.
std::u16string JoinContainerPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  return IsContainerSeparator(folder.back()) ? folder + name : folder + u"\\" + name;
}

std::u16string WithoutTrailingSeparator(std::u16string path) {
  if (path.size() > 1 && IsContainerSeparator(path.back())) path.pop_back();
  return path;
}

// The last component of a container or disk path, trailing separators aside.
std::u16string LastComponent(std::u16string path) {
  while (!path.empty() && IsContainerSeparator(path.back())) path.pop_back();
  const std::size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? path : path.substr(at + 1);
}

// A relative container folder ("a\b\") as a relative disk path.
fs::path DiskRelative(const std::u16string& folder) {
  std::string path = Utf8(folder);
  std::replace(path.begin(), path.end(), '\\', '/');
  return fs::path(path);
}

// A name that, written below a folder, stays inside it.
bool IsPlainName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"\\/") == std::u16string_view::npos;
}

bool Admitted(std::uint32_t attributes, std::uint32_t attr, const std::u16string& name, const std::u16string& mask) {
  return (attributes & faSpecialAttributes & ~attr) == 0 && IsStrMatchPattern(name, mask, true);
}

std::int32_t Percent(double done, double total) {
  return total <= 0 ? 100 : static_cast<std::int32_t>(std::floor(done / total * 100));
}

// The attributes a disk entry's kind and name give (read-only needs its mode).
std::uint32_t NameAttributes(std::string_view name, bool folder) {
  std::uint32_t attributes = folder ? faDirectory : faArchive;
  if (name.starts_with('.')) attributes |= faHidden;
  return attributes;
}

// A file or folder found in a disk folder.
struct DiskEntry {
  std::string name;
  bool isFolder;
};

// The regular files (links to them included) and folders (links to them
// left out: they could lead back into the tree) of a disk folder, in name
// order. The listing tells the kind of most entries: only links and
// entries of unknown kind are looked at. Throws when the folder cannot be
// read.
std::vector<DiskEntry> ListDiskFolder(const fs::path& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    const int error = errno;
    throw EStatus(TStatus(errFileSystem, error, "can not open folder " + folder.string() + " (" + std::strerror(error) + ")"));
  }
  std::vector<DiskEntry> found;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN && ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    if (type == DT_LNK && ::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
      type = DT_REG;
    if (type == DT_DIR || type == DT_REG) found.push_back({std::string(name), type == DT_DIR});
  }
  std::sort(found.begin(), found.end(), [](const DiskEntry& a, const DiskEntry& b) { return a.name < b.name; });
  return found;
}

// A disk file's attributes and last-write time (a file time: 100-ns units
// since 1601; 0 when unknown), from one look at the file.
struct DiskFileFacts {
  std::uint32_t attributes;
  std::int64_t modified;
};

// content is the file opened: the look taken then serves, if it was taken.
DiskFileFacts DiskFile(const fs::path& path, const TFileStream& content) {
  DiskFileFacts facts{NameAttributes(path.filename().string(), false), 0};
  TFileFacts seen;
  if (!content.FactsAtOpen(seen)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return facts;
    seen = {st.st_size, st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  if ((seen.Mode & S_IWUSR) == 0) facts.attributes |= faReadOnly;
  facts.modified =
      seen.ModifiedSeconds * kFileTimeUnitsPerSecond + seen.ModifiedNanoseconds / 100 + kFileTimeUnixEpoch;
  return facts;
}

void SetDiskModifiedTime(const fs::path& path, std::int64_t fileTime) {
  if (fileTime <= kFileTimeUnixEpoch) return;
  const std::int64_t since = fileTime - kFileTimeUnixEpoch;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since / kFileTimeUnitsPerSecond);
  times[1].tv_nsec = static_cast<long>(since % kFileTimeUnitsPerSecond * 100);
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A system call of a bulk operation that failed, with its errno.
TStatus SystemFailure(const char* operation, const std::string& what, int error) {
  return TStatus(errFileSystem, error,
                 std::string("TSingleFileSystem.") + operation + " - " + what + " (" + std::strerror(error) + ")");
}

// A failure a step threw, as its status: an exception that carries none
// counts as a damaged structure, with its text.
TStatus CaughtStatus(const std::exception& e) {
  if (const auto* status = dynamic_cast<const EStatus*>(&e)) return status->Status();
  return TStatus(errDamagedStructure, 0, e.what());
}

// errFileSystem, with the errno of the look, unless path is a disk folder.
TStatus CheckDiskFolder(TFileSystem& files, const fs::path& path, const char* operation) {
  TFileFacts facts;
  if (!files.Look(path.string(), facts)) {
    const int error = errno;
    return SystemFailure(operation, "can not find folder " + path.string(), error);
  }
  if (!S_ISDIR(facts.Mode)) return SystemFailure(operation, path.string() + " is not a folder", ENOTDIR);
  return {};
}

// A fresh folder of the user's own (mode 0700) in the temporary folder.
TResult<std::string> MakePrivateFolder(const char* operation) {
  std::string pattern = Utf8(GetTemporaryDirectory()) + "sfs-run-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  const int error = errno;
  return SystemFailure(operation, "can not make a private folder like " + pattern, error);
}

// A folder of an import the container did not make, for why.
TStatus FolderRefused(const TStatus& why, const std::u16string& folder) {
  return Within(why, "TSingleFileSystem.ImportFiles - cannot create folder " + QuotedFileName(folder));
}

// Makes folder the container's current one, made first when it is missing:
// one that is there serves a container opened for reading as well.
TStatus EnterFolder(TEngine& c, const std::u16string& folder) {
  if (!c.DirectoryExists(folder))
    if (TStatus made = c.ForceDirectories(folder); !made) return FolderRefused(made, folder);
  if (c.SetCurrentDir(folder)) return {};
  return TStatus(dirNotFound, 0, "TSingleFileSystem.ImportFiles - cannot enter folder " + QuotedFileName(folder));
}

// A write of an imported file the container refused, for why.
TStatus WriteRefused(const TStatus& why, const std::u16string& name) {
  return Within(why, "TSingleFileSystem.ImportFiles - unable to write file " + QuotedFileName(name));
}

// A page the rebuilt container could not take, for why: a full disk, met
// in allocating or in writing, raises OnDiskFull and is errNoFreePages,
// "Not enough space", with its errno.
TStatus NoRoom(TEngine& rebuilt, const TStatus& why) {
  if (why.Code() != errNoFreePages && !rebuilt.Pfm().DiskFull()) return why;
  rebuilt.DoOnDiskFull();
  return TStatus(errNoFreePages, why.Errno(), "Not enough space");
}

// The content of a disk file written over a container file from its start,
// which then ends where the content does.
TStatus OverwriteInPlace(TEngine& c, const std::u16string& name, TStream& content) {
  const TResult<std::int32_t> opened = c.FileOpen(name, fmOpenReadWrite, u"", u"", u"");
  if (!opened)
    return Within(opened.Status(), "TSingleFileSystem.ImportFiles - unable to open file " + QuotedFileName(name));
  const std::int32_t handle = opened.Value();
  struct Closer {
    TEngine& c;
    std::int32_t handle;
    ~Closer() { c.FileClose(handle); }
  } closer{c, handle};
  const std::int64_t size = content.Size();
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, kImportChunk)));
  std::int64_t done = 0;
  c.DoOnFileProgress(0);
  for (std::int64_t n; done < size && (n = content.Read(chunk.data(), static_cast<std::int64_t>(chunk.size()))) > 0;) {
    if (const TResult<std::int64_t> written = c.FileWrite(handle, chunk.data(), n); !written)
      return WriteRefused(written.Status(), name);
    done += n;
    c.DoOnFileProgress(static_cast<double>(done) / static_cast<double>(size) * 100);
  }
  if (const TResult<std::int64_t> sized = c.FileSetSize(handle, done); !sized)
    return WriteRefused(sized.Status(), name);
  return {};
}

// Removes an exported copy and the private folder made for it alone (an
// export leaves nothing else there).
void RemovePrivateCopy(TFileSystem& files, const std::string& copy) {
  if (files.Exists(copy)) RemoveLeftover(files, copy);
  std::error_code ec;
  fs::remove(fs::path(copy).parent_path(), ec);
}

// Puts the container's current folder back on every way out.
class CurrentFolderGuard {
 public:
  explicit CurrentFolderGuard(TEngine& container)
      : container_(container), saved_(container.GetCurrentDir()) {}
  ~CurrentFolderGuard() { container_.SetCurrentDir(saved_); }
  CurrentFolderGuard(const CurrentFolderGuard&) = delete;
  CurrentFolderGuard& operator=(const CurrentFolderGuard&) = delete;

 private:
  TEngine& container_;
  std::u16string saved_;
};

// Holds the page writes of the directory and of the free-space maps back
// while it lives: each page the call changes is written once, at Write. A
// call that throws has its change undone, so without Write nothing is
// written.
class DeferredMapPages {
 public:
  DeferredMapPages(TDIRManager& dir, TFreeSpaceManager& freeSpace) : dir_(dir), freeSpace_(freeSpace) {
    dir_.DeferPageWrites();
    freeSpace_.DeferPageWrites();
  }
  ~DeferredMapPages() {
    if (written_) return;
    dir_.AbandonDeferredPages();
    freeSpace_.AbandonDeferredPages();
  }
  DeferredMapPages(const DeferredMapPages&) = delete;
  DeferredMapPages& operator=(const DeferredMapPages&) = delete;

  // Each manager stops deferring before it writes, so a write that throws
  // leaves nothing to let go.
  void Write() {
    dir_.WriteDeferredPages();
    freeSpace_.WriteDeferredPages();
    written_ = true;
  }

 private:
  TDIRManager& dir_;
  TFreeSpaceManager& freeSpace_;
  bool written_ = false;
};

// One entry of a bulk transfer: a file (name) in a folder relative to the
// transfer's source ("" or "a\b\"), or a folder alone (empty name).
struct TransferEntry {
  std::u16string name;
  std::u16string folder;
};

// The bulk operations' steps.
class BulkTransfer {
 public:
  static void CollectDisk(const fs::path& root, const std::u16string& folder, const std::u16string& mask,
                          std::uint32_t attr, bool recursive, std::vector<TransferEntry>& entries);
  static std::int32_t CollectContainer(TEngine& c, const std::u16string& root,
                                       const std::u16string& folder, const std::u16string& mask, std::uint32_t attr,
                                       bool recursive, std::int32_t depth, std::vector<TransferEntry>& entries);
  static TPartial<std::int32_t> ImportAll(TEngine& c, const std::u16string& sourcePath,
                                          const std::u16string& destPath, std::uint32_t attr, bool recursive,
                                          TSFSOverwriteMode overwriteMode, bool encryptFiles);
  static TStatus ImportEntry(TEngine& c, const TransferEntry& entry, const fs::path& source,
                             TSFSOverwriteMode overwriteMode, bool encryptFiles);
  static TStatus ExportEntry(TEngine& c, const TransferEntry& entry, const std::u16string& source,
                             const fs::path& target, TSFSOverwriteMode overwriteMode);
  // The exported copy of a container file in a private folder, for operation.
  static TResult<std::string> ExportPrivateCopy(TEngine& c, const std::u16string& fileName, const char* operation);

  static std::unique_ptr<TEngine> CreateRebuilt(TEngine& c,
                                                          const std::u16string& name, bool changeEncryption,
                                                          const std::u16string& newPassword,
                                                          const std::u16string& newQuestion,
                                                          const std::u16string& newAnswer);
  static TStatus RebuildElement(TEngine& c, TEngine& rebuilt, std::int32_t index, const TDirectoryElement& element,
                                bool deleteCorrupted, bool changeEncryption, const std::u16string& newPassword,
                                std::string& log);
  static bool MakeFolder(TEngine& rebuilt, std::int32_t index, const std::u16string& path, std::string& log);
  static TStatus CopyFilePages(TEngine& c, TEngine& rebuilt, const TDirectoryElement& element, std::int32_t newIndex,
                               bool deleteCorrupted, bool decode, std::uint8_t writeEncType, const std::u16string& path,
                               std::string& log);
};

}  // namespace

// --- import -----------------------------------------------------------------

void BulkTransfer::CollectDisk(const fs::path& root, const std::u16string& folder, const std::u16string& mask,
                               std::uint32_t attr, bool recursive, std::vector<TransferEntry>& entries) {
  for (const DiskEntry& item : ListDiskFolder(root / DiskRelative(folder))) {
    const std::u16string name = Utf16(item.name);
    if (!IsPlainName(name)) continue;
    // Read-only is no special attribute: the kind and the name decide.
    if (!Admitted(NameAttributes(item.name, item.isFolder), attr, name, mask)) continue;
    if (!item.isFolder) {
      entries.push_back({name, folder});
    } else if (recursive) {
      entries.push_back({u"", folder + name + u"\\"});
      CollectDisk(root, folder + name + u"\\", mask, attr, true, entries);
    }
  }
}

TStatus BulkTransfer::ImportEntry(TEngine& c, const TransferEntry& entry, const fs::path& source,
                                  TSFSOverwriteMode overwriteMode, bool encryptFiles) {
  if (!entry.folder.empty())
    if (TStatus made = c.ForceDirectories(WithoutTrailingSeparator(entry.folder)); !made)
      return FolderRefused(made, entry.folder);
  if (entry.name.empty()) return {};
  const std::u16string name = entry.folder + entry.name;
  const fs::path diskPath = source / DiskRelative(entry.folder) / Utf8(entry.name);
  const std::u16string diskName = Utf16(diskPath.string());
  bool exists = c.FileExists(name);
  // A handler that was asked may have changed the container meanwhile.
  bool asked = false;
  if (exists) {
    if (overwriteMode == omNever) return {};
    if (overwriteMode == omPrompt) {
      bool overwrite = false;
      c.DoOnOverwritePrompt(name, diskName, overwrite);
      asked = true;
      if (!overwrite) return {};
    }
  }
  c.Progress().CurrentFileName = name;
  std::u16string password;
  bool skipFile = true;
  if (encryptFiles) {
    c.DoOnPassword(diskName, password, skipFile);
    asked = true;
  }
  if (skipFile) password.clear();
  // The disk file opens first: one that cannot be read changes nothing.
  TFileStream content(diskPath.string(), TFileStream::Mode::OpenRead, c.FileSystem());
  // A file of the container's key is written over in place, in one change
  // with its new size: a kill leaves the old content or the new. (Emptied
  // first, its freed last pages would be taken again and then cut off with
  // the file's end when the change ends.) A file of its own password is made
  // again under the new one.
  if (asked) exists = c.FileExists(name);
  const bool inPlace = exists && password.empty() && !c.IsFileEncrypted(name);
  if (inPlace) {
    if (TStatus written = OverwriteInPlace(c, name, content); !written) return written;
  } else {
    TSFSFileStream stream(&c, name, fmCreate, password, u"", u"", sfsNone);
    stream.OnProgress = [&c](const void*, double percentDone) { c.DoOnFileProgress(percentDone); };
    stream.LoadFromStream(content);
  }
  // The element directly, attributes and date in one write: the date keeps
  // the disk's precision.
  const std::int32_t no = c.FindElement(name);
  TDirectoryElement element;
  c.Dir().ReadItem(no, element);
  const DiskFileFacts facts = DiskFile(diskPath, content);
  element.Attributes = facts.attributes;
  element.LastModifiedTime = facts.modified;
  c.Dir().WriteItem(no, element);
  return {};
}

TPartial<std::int32_t> bulk::ImportFiles(TEngine& c, const std::u16string& sourcePath,
                                         const std::u16string& destPath, std::uint32_t attr, bool recursive,
                                         TSFSOverwriteMode overwriteMode, bool encryptFiles) {
  // One change: a failed step undoes every file of the call, and the
  // failure that stopped the import is the one its caller hears of.
  TEngine::TOperation operation(c);
  TPartial<std::int32_t> imported =
      BulkTransfer::ImportAll(c, sourcePath, destPath, attr, recursive, overwriteMode, encryptFiles);
  if (TStatus finished = operation.Finish(); !finished)
    return {0, imported.Stopped ? std::move(finished) : std::move(imported.Stopped)};
  return imported;
}

TPartial<std::int32_t> BulkTransfer::ImportAll(TEngine& c, const std::u16string& sourcePath,
                                               const std::u16string& destPath, std::uint32_t attr, bool recursive,
                                               TSFSOverwriteMode overwriteMode, bool encryptFiles) {
  const CurrentFolderGuard guard(c);
  if (!destPath.empty())
    if (TStatus entered = EnterFolder(c, destPath); !entered) return {0, std::move(entered)};
  TBulkProgress& progress = c.Progress();
  progress.Cancel = false;
  progress.Done = 0;
  c.DoOnProgress(0);
  const fs::path source(Utf8(sourcePath));
  std::u16string mask = Utf16(source.filename().string());
  if (mask.empty()) mask = u"*.*";
  const fs::path folder = source.parent_path();
  if (!folder.empty())
    if (TStatus found = CheckDiskFolder(c.FileSystem(), folder, "ImportFiles"); !found) return {0, std::move(found)};
  std::vector<TransferEntry> entries;
  BulkTransfer::CollectDisk(folder.empty() ? fs::path(".") : folder, u"", mask, attr, recursive, entries);
  progress.Max = static_cast<double>(entries.size());
  std::int32_t result = 0;
  TStatus stopped;
  // The caller holds the whole call as one change: each page's former bytes
  // journaled once, one sync at the end, and a kill leaves all the old files
  // or all the new. The pages of the directory and of the free-space maps
  // are written once, at the end.
  DeferredMapPages mapPages(c.Dir(), c.Fsm());
  c.Dir().ReserveElements(static_cast<std::int32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    result = static_cast<std::int32_t>(i + 1);
    try {
      stopped = BulkTransfer::ImportEntry(c, entries[i], folder, overwriteMode, encryptFiles);
    } catch (const std::exception& e) {
      stopped = Within(CaughtStatus(e), std::string("TSingleFileSystem.ImportFiles - ") + e.what());
    }
    if (!stopped) progress.Cancel = true;
    progress.Done = static_cast<double>(i + 1);
    c.DoOnProgress(Percent(progress.Done, progress.Max));
    if (progress.Cancel || c.OperationFailed()) break;
  }
  // A failed step's change is undone: its pages are not worth writing.
  if (!c.OperationFailed()) mapPages.Write();
  c.DoOnProgress(100);
  return {result, std::move(stopped)};
}

TPartial<std::int32_t> bulk::ImportFolder(TEngine& c, const std::u16string& sourcePath,
                                          const std::u16string& destPath, bool recursive,
                                          TSFSOverwriteMode overwriteMode, bool encryptFiles) {
  if (TStatus found = CheckDiskFolder(c.FileSystem(), Utf8(sourcePath), "ImportFolder"); !found)
    return {0, std::move(found)};
  const CurrentFolderGuard guard(c);
  // The target folder, then one of the source's name in it.
  for (const std::u16string& folder : {destPath, LastComponent(sourcePath)})
    if (!folder.empty())
      if (TStatus entered = EnterFolder(c, folder); !entered) return {0, std::move(entered)};
  std::u16string source = sourcePath;
  while (source.size() > 1 && source.back() == u'/') source.pop_back();
  return bulk::ImportFiles(c, source == u"/" ? u"/*.*" : source + u"/*.*", u"", kWholeTree, recursive, overwriteMode,
                       encryptFiles);
}

// --- export -----------------------------------------------------------------

std::int32_t BulkTransfer::CollectContainer(TEngine& c, const std::u16string& root,
                                            const std::u16string& folder, const std::u16string& mask,
                                            std::uint32_t attr, bool recursive, std::int32_t depth,
                                            std::vector<TransferEntry>& entries) {
  std::int32_t files = 0;
  TSearchRec f;
  struct Closer {
    TEngine& c;
    TSearchRec& f;
    ~Closer() { c.FindClose(f); }
  } closer{c, f};
  for (std::int32_t r = c.FindFirst(JoinContainerPath(root, folder) + mask, attr, f); r == 0; r = c.FindNext(f)) {
    // Names that would leave the target folder on disk are never written.
    if (!IsPlainName(f.Name) || !Admitted(f.Attr, attr, f.Name, mask)) continue;
    if ((f.Attr & faDirectory) == 0) {
      entries.push_back({f.Name, folder});
      ++files;
    } else if (recursive && depth < c.Dir().DIR().ItemCount()) {
      entries.push_back({u"", folder + f.Name + u"\\"});
      files += CollectContainer(c, root, folder + f.Name + u"\\", mask, attr, true, depth + 1, entries);
    }
  }
  return files;
}

TStatus BulkTransfer::ExportEntry(TEngine& c, const TransferEntry& entry, const std::u16string& source,
                                  const fs::path& target, TSFSOverwriteMode overwriteMode) {
  const fs::path folder = target / DiskRelative(entry.folder);
  std::error_code ec;
  if (fs::create_directories(folder, ec); ec)
    return SystemFailure("ExportFiles", "can not create folder " + folder.string(), ec.value());
  if (entry.name.empty()) return {};
  const fs::path diskPath = folder / Utf8(entry.name);
  const std::u16string containerName = JoinContainerPath(source, entry.folder + entry.name);
  if (fs::exists(fs::symlink_status(diskPath, ec))) {
    if (overwriteMode == omNever) return {};
    if (overwriteMode == omPrompt) {
      bool overwrite = false;
      c.DoOnOverwritePrompt(Utf16(diskPath.string()), containerName, overwrite);
      if (!overwrite) return {};
    }
  }
  c.Progress().CurrentFileName = Utf16(diskPath.string());
  TSFSFileStream stream(&c, containerName, fmOpenRead, c.Password(), u"", u"", sfsNone);
  stream.OnProgress = [&c](const void*, double percentDone) { c.DoOnFileProgress(percentDone); };
  // The copy is whole and synced under a name of its own before it
  // replaces the disk file in one step: a kill leaves the old file or the new.
  TFileSystem& files = c.FileSystem();
  // A name of its own, named by a marker of ours until it takes the file's
  // place: a file of the folder is never taken for the copy, and a killed
  // export's copy goes with the next export into the folder.
  TPendingCopy temporary(diskPath.string(), "export", diskPath.string(), files);
  {
    TFileStream copy(temporary.Path(), TFileStream::Mode::Create, files);
    stream.SaveToStream(copy);
    if (!copy.Sync())
      return TStatus(errFileSystem, errno, "TSingleFileSystem.ExportFiles - can not sync " + temporary.Path());
  }
  if (!files.Rename(temporary.Path(), diskPath.string())) {
    const int error = errno;
    std::string quoted;
    for (const char ch : diskPath.string()) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    return TStatus(errFileSystem, error,
                   "Error in TSingleFileSystem.ExportFiles - file '" + quoted + "' cannot be overwritten.");
  }
  temporary.Keep();
  // Not durable, the new name may be gone after a power cut.
  if (!files.SyncFolder(diskPath.string()))
    return TStatus(errFileSystem, errno,
                   "TSingleFileSystem.ExportFiles - can not make durable the new name of " + diskPath.string());
  const std::int32_t no = c.FindElement(containerName);
  const TDirectoryElement& element = c.Dir().DIR().Item(no);
  SetDiskModifiedTime(diskPath, element.LastModifiedTime);
  if ((element.Attributes & faReadOnly) != 0)
    fs::permissions(diskPath, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
  return {};
}

TResult<std::int32_t> bulk::ExportFiles(TEngine& c, const std::u16string& sourcePath, const std::u16string& destPath,
                                        std::uint32_t attr, bool recursive, TSFSOverwriteMode overwriteMode) {
  std::error_code ec;
  // Every disk path is made from the target folder: the process's current
  // folder belongs to all its threads and stays as it is.
  const fs::path target = destPath.empty() ? fs::current_path(ec) : fs::path(Utf8(destPath));
  if (!destPath.empty()) fs::create_directories(target, ec);
  if (!fs::is_directory(target, ec)) return 0;
  TBulkProgress& progress = c.Progress();
  progress.Cancel = false;
  progress.Done = 0;
  c.DoOnProgress(0);
  std::u16string folder;
  std::u16string mask;
  if (!ExtractPathAndPattern(sourcePath, folder, mask)) {
    folder.clear();
    mask = sourcePath;
  }
  if (mask.empty()) mask = u"*.*";
  if (!folder.empty() && !c.DirectoryExists(WithoutTrailingSeparator(folder))) return 0;
  std::vector<TransferEntry> entries;
  const std::int32_t files = BulkTransfer::CollectContainer(c, folder, u"", mask, attr, recursive, 0, entries);
  progress.Max = static_cast<double>(entries.size());
  std::set<std::u16string> finished;  // folders cleared of killed exports' leftovers
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (finished.insert(entries[i].folder).second)
      FinishWholeFileOperationsIn((target / DiskRelative(entries[i].folder)).string(), c.FileSystem());
    if (TStatus exported = BulkTransfer::ExportEntry(c, entries[i], folder, target, overwriteMode); !exported)
      return exported;
    progress.Done = static_cast<double>(i + 1);
    c.DoOnProgress(Percent(progress.Done, progress.Max));
    if (progress.Cancel) break;
  }
  c.DoOnProgress(100);
  return files;
}

TResult<std::int32_t> bulk::ExportFolder(TEngine& c, const std::u16string& sourcePath, const std::u16string& destPath,
                                         bool recursive, TSFSOverwriteMode overwriteMode) {
  if (!c.DirectoryExists(sourcePath)) return 0;
  std::error_code ec;
  fs::path target = destPath.empty() ? fs::current_path(ec) : fs::path(Utf8(destPath));
  const std::u16string name = LastComponent(sourcePath);
  if (IsPlainName(name)) target /= Utf8(name);
  fs::create_directories(target, ec);
  if (!fs::is_directory(target, ec)) return 0;
  return bulk::ExportFiles(c, JoinContainerPath(sourcePath, u"*.*"), Utf16(target.string()), kWholeTree, recursive,
                       overwriteMode);
}

void bulk::ExportToStream(TEngine& c, const std::u16string& sourcePath, TStream& stream) {
  const bool tracing = platform::TraceEnabled();
  const std::string path = tracing ? "SourcePath=[" + Utf8(sourcePath) + "]" : std::string();
  if (tracing) platform::Trace("ExportToStream START " + path);
  try {
    TSFSFileStream file(&c, sourcePath, fmOpenRead, c.Password(), u"", u"", sfsNone);
    if (tracing) platform::Trace("ExportToStream AFTER Create " + path);
    file.SaveToStream(stream);
    if (tracing)
      platform::Trace("ExportToStream AFTER SaveToStream " + path + " StreamSize=" + std::to_string(stream.Size()));
    stream.SetPosition(0);
    if (tracing) platform::Trace("ExportToStream OK " + path);
  } catch (const Exception& e) {
    if (tracing) platform::Trace("ExportToStream EXCEPTION " + path + " Message=[" + e.what() + "]");
    throw;
  }
}

// --- programs out of the container --------------------------------------------------

TResult<std::string> BulkTransfer::ExportPrivateCopy(TEngine& c, const std::u16string& fileName,
                                                     const char* operation) {
  const std::u16string name = LastComponent(fileName);
  if (!c.FileExists(fileName) || !IsPlainName(name))
    return Refusal(dirNotFound, operation, fileName, "no such file to export");
  // A private folder: nobody else can put a file of the same name there
  // first or change the copy before it runs.
  const TResult<std::string> folder = MakePrivateFolder(operation);
  if (!folder) return folder.Status();
  TStatus exported;
  try {
    if (const TResult<std::int32_t> files =
            bulk::ExportFiles(c, fileName, Utf16(folder.Value()), 0xFF00, false, omAlways);
        !files)
      exported = files.Status();
  } catch (const std::exception& e) {
    exported = CaughtStatus(e);
  }
  const std::string copy = folder.Value() + "/" + Utf8(name);
  std::error_code ec;
  if (fs::is_regular_file(copy, ec)) return copy;
  RemovePrivateCopy(c.FileSystem(), copy);
  // Hidden and system files are not exported.
  if (exported) return Refusal(dirNotFound, operation, fileName, "a hidden or system file is not exported");
  return exported;
}

TStatus bulk::RunApplication(TEngine& c, const std::u16string& fileName, const std::u16string& parameters,
                             const std::u16string& directory) {
  const TResult<std::string> exported = BulkTransfer::ExportPrivateCopy(c, fileName, "RunApplication");
  if (!exported) return exported.Status();
  const std::string& copy = exported.Value();
  platform::StartRequest program;
  program.argv = {copy};
  for (std::string& arg : platform::SplitCommandLine(Utf8(parameters))) program.argv.push_back(std::move(arg));
  program.folder = directory.empty() ? fs::path(copy).parent_path().string() : Utf8(directory);
  TStatus started;
  if (::chmod(copy.c_str(), S_IRWXU) != 0) {
    const int error = errno;
    started = SystemFailure("RunApplication", "can not make " + copy + " runnable", error);
  } else if (!platform::StartDetached(program)) {
    const int error = errno;
    started = SystemFailure("RunApplication", "can not start " + copy, error);
  }
  // The copy stays only for a program that runs from it.
  if (!started) RemovePrivateCopy(c.FileSystem(), copy);
  return started;
}

TResult<void*> bulk::LoadLibrary(TEngine& c, const std::u16string& fileName) {
  const TResult<std::string> exported = BulkTransfer::ExportPrivateCopy(c, fileName, "LoadLibrary");
  if (!exported) return exported.Status();
  void* handle = ::dlopen(exported.Value().c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlopen sets no errno: its own text says why.
  TStatus loaded;
  if (handle == nullptr) {
    const char* why = ::dlerror();
    loaded = Refusal(errFileSystem, "LoadLibrary", fileName, why != nullptr ? why : "it can not be loaded");
  }
  // A loaded library stays mapped without its file.
  RemovePrivateCopy(c.FileSystem(), exported.Value());
  if (!loaded) return loaded;
  return handle;
}

// --- re-encryption ------------------------------------------------------------------

TStatus bulk::ChangeEncryption(TEngine& c, const std::u16string& newPassword, const std::u16string& newQuestion,
                               const std::u16string& newAnswer) {
  ThrowOnFailure(c.CheckNotRefused());
  if (TStatus writable = c.CheckWritable("ChangeEncryption", c.FileName()); !writable) return writable;
  // Also with the same password: a new password header brings a new content
  // key, so the pages are sealed again under it rather than left unreadable.
  std::string log;
  return bulk::InternalRepair(c, log, false, true, newPassword, newQuestion, newAnswer);
}

TStatus bulk::ChangeFilesEncryption(TEngine& c, const std::u16string& fileMask, const std::u16string& oldPassword,
                                    const std::u16string& newPassword, const std::u16string& newQuestion,
                                    const std::u16string& newAnswer) {
  TEngine::TOperation operation(c);
  std::u16string folder;
  std::u16string mask;
  if (!ExtractPathAndPattern(fileMask, folder, mask)) folder.clear();
  // Names first: rewriting a file changes the directory under a search.
  std::vector<std::u16string> names;
  {
    TSearchRec f;
    for (std::int32_t r = c.FindFirst(fileMask, kFilesOnly, f); r == 0; r = c.FindNext(f))
      if ((f.Attr & faDirectory) == 0) names.push_back(JoinContainerPath(folder, f.Name));
    c.FindClose(f);
  }
  bool rewritten = false;
  for (const std::u16string& name : names) {
    bool skipFile = false;
    std::u16string password = oldPassword;
    while (!skipFile && !c.IsPasswordValid(name, password)) c.DoOnPassword(name, password, skipFile);
    if (skipFile) continue;
    TSFSFileStream stream(&c, name, fmOpenReadWrite, password, u"", u"", sfsNone);
    stream.ChangeEncryption(newPassword, newQuestion, newAnswer);
    rewritten = true;
  }
  // A file that failed half way is undone with the others.
  if (TStatus finished = operation.Finish(); !finished) return finished;
  if (!rewritten)
    return Refusal(dirNotFound, "ChangeFilesEncryption", fileMask, "no file of the mask was rewritten");
  return {};
}

// --- repair ---------------------------------------------------------------------------

TStatus bulk::Repair(TEngine& c, std::string& log, bool deleteCorruptedFiles) {
  ThrowOnFailure(c.CheckNotRefused());
  if (TStatus writable = c.CheckWritable("Repair", c.FileName()); !writable) return writable;
  return bulk::InternalRepair(c, log, deleteCorruptedFiles, false, u"", u"", u"");
}

std::unique_ptr<TEngine> BulkTransfer::CreateRebuilt(TEngine& c,
                                                               const std::u16string& name, bool changeEncryption,
                                                               const std::u16string& newPassword,
                                                               const std::u16string& newQuestion,
                                                               const std::u16string& newAnswer) {
  const TSingleFileHeader& header = c.Pfm().Header();
  const auto level = IsCompressionLevelAvailable(header.CompressionLevel) ? c.DefaultCompressionLevel() : sfsNone;
  auto rebuilt = std::make_unique<TEngine>(
      name, fmCreate, false, changeEncryption ? newPassword : c.Password(), changeEncryption ? newQuestion : u"",
      changeEncryption ? newAnswer : u"", level, header.PageSize, header.ExtentPageCount, -1, c.FileSystem());
  if (changeEncryption || header.EncMethod == 0) return rebuilt;
  // Both containers share one content key: the password header is the old
  // one, and the new container is opened again so that its key follows it.
  rebuilt->Pfm().Header().PasswordHeader = header.PasswordHeader;
  rebuilt->Pfm().Header().EncMethod = header.EncMethod;
  rebuilt->Pfm().SaveSFHeader();
  rebuilt.reset();
  return std::make_unique<TEngine>(name, fmOpenReadWrite, false, c.Password(), u"", u"", level,
                                             header.PageSize, header.ExtentPageCount, -1, c.FileSystem());
}

bool BulkTransfer::MakeFolder(TEngine& rebuilt, std::int32_t index, const std::u16string& path,
                              std::string& log) {
  TStatus made;
  try {
    made = rebuilt.ForceDirectories(path);
  } catch (const std::exception& e) {
    log += "Directory #" + std::to_string(index) + ": " + QuotedFileName(path) + " deleted. Error: \r\n" + e.what() +
           "\r\n";
    return false;
  }
  // One that could not be made is named in the log as lost.
  if (made && rebuilt.DirectoryExists(path)) return true;
  log += "Directory " + QuotedFileName(path) + " deleted. \r\n";
  return false;
}

TStatus BulkTransfer::CopyFilePages(TEngine& c, TEngine& rebuilt, const TDirectoryElement& element,
                                    std::int32_t newIndex, bool deleteCorrupted, bool decode, std::uint8_t writeEncType,
                                    const std::u16string& path, std::string& log) {
  TPageFileManager& pfm = c.Pfm();
  const std::int32_t dataSize = pfm.GetPageDataSize();
  const std::int64_t size = element.FileSize;
  const std::int64_t pageCount = (size + dataSize - 1) / dataSize;
  TDirectoryElement target;
  rebuilt.Dir().ReadItem(newIndex, target);
  const std::uint8_t sealedAs = element.EncMethod != 0 ? element.EncMethod : rebuilt.Pfm().Header().EncMethod;

  // The old file's pages. A map that cannot be read, or that lists fewer
  // pages than the size needs, is a damaged map.
  TIntegerArray pages;
  // Why the file is lost, when it is: the repair goes on without it.
  TStatus lost;
  if (size > 0) {
    TDirectoryElement source = element;
    TStatus mapped;
    try {
      mapped = c.Ufm().GetPages(source, 0, size, false, pages);
    } catch (const Exception& e) {
      if (!deleteCorrupted) throw;
      mapped = CaughtStatus(e);
    }
    if (!mapped || pages.ItemCount() < pageCount) {
      lost = TStatus(errDamagedPageMap, mapped.Errno(),
                     "TSingleFileSystem.InternalRepair - damaged page map of " + QuotedFileName(path));
      if (!deleteCorrupted) return lost;
    }
  }
  const bool mapRead = size > 0 && lost;
  TIntegerArray newPages;
  if (mapRead)
    if (TStatus got = rebuilt.Ufm().GetPages(target, 0, size, true, newPages); !got) return NoRoom(rebuilt, got);
  TFFPage page;
  pfm.AllocPageBuffer(page);
  if (page.pData.empty())
    return Refusal(errNoPageBuffer, "InternalRepair", path, "no memory for a page of the file");
  std::int64_t copied = 0;
  for (std::int64_t k = 0; mapRead && k < pageCount; ++k) {
    std::fill(page.pData.begin(), page.pData.end(), 0);
    TStatus read;
    try {
      read = pfm.ReadPage(page, pages[static_cast<std::int32_t>(k)], -1, u"", !decode);
    } catch (const Exception& e) {
      if (!deleteCorrupted) throw;
      lost = TStatus(errDamagedPage, 0, e.what());
      break;
    }
    if (!read) {
      if (lost) lost = std::move(read);
      if (deleteCorrupted) break;
    }
    // Whole pages: the sealed bytes of a page cover all of its data.
    page.PageHeader = TPageHeader{-1, 0, ptFileData, writeEncType, 0, 0, {}};
    TPageFileManager& out = rebuilt.Pfm();
    const std::int32_t newPage = newPages[static_cast<std::int32_t>(k)];
    if (TStatus written = out.WritePage(page, newPage, -1, u""); !written) return NoRoom(rebuilt, written);
    page.PageHeader.EncType = sealedAs;
    if (TStatus sealed = out.WritePage(page, newPage, 0, u""); !sealed) return NoRoom(rebuilt, sealed);
    copied += std::min<std::int64_t>(dataSize, size - k * dataSize);
  }
  target.FileSize = copied;
  rebuilt.Dir().WriteItem(newIndex, target);
  if (!lost) {
    log += "File " + QuotedFileName(path) + " deleted. \r\n";
    if (TStatus deleted = rebuilt.DeleteFile(path); !deleted)
      return Within(deleted, "TSingleFileSystem.InternalRepair - cannot leave out " + QuotedFileName(path));
  } else if (copied != size) {
    return TStatus(errDamagedPage, 0, "");
  }
  return {};
}

TStatus BulkTransfer::RebuildElement(TEngine& c, TEngine& rebuilt, std::int32_t index, const TDirectoryElement& element,
                                     bool deleteCorrupted, bool changeEncryption, const std::u16string& newPassword,
                                     std::string& log) {
  const std::u16string path = c.Dir().GetFullFilePath(index);
  // A folder that can not be made is logged and left out; the repair goes on.
  if (element.IsFolder != 0) {
    MakeFolder(rebuilt, index, path, log);
    return {};
  }
  if (element.ParentID != kRootDir &&
      !MakeFolder(rebuilt, element.ParentID, c.Dir().GetFullFilePath(element.ParentID), log))
    return {};
  const TResult<std::int32_t> created = rebuilt.FileCreate(path, u"", u"", u"");
  if (!created)
    return Within(created.Status(), "TSingleFileSystem.InternalRepair - cannot create " + QuotedFileName(path));
  const std::int32_t newIndex = created.Value();
  TDirectoryElement target;
  rebuilt.Dir().ReadItem(newIndex, target);
  target.PasswordHeader = element.PasswordHeader;
  target.EncMethod = element.EncMethod;
  target.Attributes = element.Attributes;
  target.CreationTime = element.CreationTime;
  target.LastModifiedTime = element.LastModifiedTime;
  target.LastAccessTime = element.LastAccessTime;
  rebuilt.Dir().WriteItem(newIndex, target);
  // An encrypted container seals every page with its own key, a file's own
  // password only guards the opening; in a container without password the
  // pages of such a file are sealed with the file's key. So with one key on
  // both sides the pages move as they are, and a new container key decodes
  // them all and seals them again (InternalRepair refuses the cases where
  // a file's own key would be needed).
  const bool decode = changeEncryption && c.Encrypted();
  const std::uint8_t writeEncType = changeEncryption && !newPassword.empty() ? 1 : 0;
  return CopyFilePages(c, rebuilt, element, newIndex, deleteCorrupted, decode, writeEncType, path, log);
}

TStatus bulk::InternalRepair(TEngine& c, std::string& log, bool deleteCorruptedFiles, bool changeEncryption,
                             const std::u16string& newPassword, const std::u16string& newQuestion,
                             const std::u16string& newAnswer) {
  ThrowOnFailure(c.CheckNotRefused());
  log.clear();
  TBulkProgress& progress = c.Progress();
  progress.Cancel = false;
  if (TStatus writable = c.CheckWritable("InternalRepair", c.FileName()); !writable) return writable;
  // A container held in memory has no file to rebuild beside: its state,
  // not an argument of the call, is what refuses it.
  if (c.InMemory()) return Refusal(errMisuse, "InternalRepair", c.FileName(), "the container is held in memory");
  if (c.Pfm().DiskFree() < c.DiskSize()) {
    log = "Not enough space.";
    try {
      c.DoOnDiskFull();
    } catch (...) {
      // The handler's failure changes nothing: the repair has not begun.
    }
    return Refusal(errNoFreePages, "InternalRepair", c.FileName(), "not enough space for the rebuilt container");
  }
  if (changeEncryption && c.Encrypted() == newPassword.empty()) {
    // Between no password and one, the pages of a file with a password of
    // its own would need that file's key, which only its password gives.
    for (std::int32_t q = 0; q < c.Dir().DIR().ItemCount(); ++q) {
      const TDirectoryElement& element = c.Dir().DIR().Item(q);
      if (element.IsDeleted == 0 && element.IsFolder == 0 && element.EncMethod != 0)
        log += "File " + QuotedFileName(c.Dir().GetFullFilePath(q)) +
               " has a password of its own: the container's encryption was not changed.\r\n";
    }
    // The new password is one the call can not take while such files are there.
    if (!log.empty())
      return Refusal(errArgumentOutOfRange, "ChangeEncryption", c.FileName(),
                     "a file has a password of its own: the container's encryption was not changed");
  }
  const std::u16string name = c.Pfm().FileName();
  const std::uint16_t reopenMode = fmOpenReadWrite | (c.Exclusive() ? fmShareExclusive : 0);
  auto copy = std::make_unique<TPendingCopy>(Utf8(name), "rebuild", Utf8(name), c.FileSystem());
  const std::u16string newName = Utf16(copy->Path());
  std::unique_ptr<TEngine> rebuilt =
      BulkTransfer::CreateRebuilt(c, newName, changeEncryption, newPassword, newQuestion, newAnswer);
  auto discardRebuilt = [&] {
    rebuilt.reset();
    copy.reset();
  };
  // The former container stays; the log says why.
  auto restore = [&](TStatus why) {
    discardRebuilt();
    log += "Critical error occured. Original file restored.\r\n" + why.Text();
    return why;
  };
  c.CloseAllFiles();
  progress.Max = c.Dir().DIR().ItemCount();
  progress.Done = 0;
  try {
    for (std::int32_t q = 0; q < c.Dir().DIR().ItemCount(); ++q) {
      c.DoOnProgress(progress.Done / progress.Max * 100);
      if (progress.Cancel) {
        discardRebuilt();
        log += "RepairFile cancelled. Original file restored.\r\n";
        return Refusal(errCancelled, "InternalRepair", name, "cancelled; the former container stays");
      }
      progress.Done = q + 1;
      TDirectoryElement element;
      c.Dir().ReadItem(q, element);
      if (element.IsDeleted != 0) continue;
      if (TStatus rebuiltElement = BulkTransfer::RebuildElement(c, *rebuilt, q, element, deleteCorruptedFiles,
                                                                changeEncryption, newPassword, log);
          !rebuiltElement)
        return restore(std::move(rebuiltElement));
    }
    // Durable before it can take the name.
    TPageFileManager& written = rebuilt->Pfm();
    written.FlushFileBuffers();
    if (!written.File().FlushBuffers()) {
      const int error = errno;
      return restore(TStatus(errFileSystem, error, "TSingleFileSystem.InternalRepair - can not sync the new file"));
    }
  } catch (const std::exception& e) {
    return restore(CaughtStatus(e));
  }
  rebuilt.reset();
  const std::u16string password = changeEncryption ? newPassword : c.Password();
  // A swap decided but not finished throws: the object stays closed, as a
  // mix of both files must not be opened; the next open finishes it.
  const bool replaced = c.SwapIn(*copy, reopenMode, password);
  copy.reset();
  if (!replaced)
    return Refusal(errRepairNotRenamed, "InternalRepair", name, "the rebuilt container could not take the name");
  c.DoOnProgress(100);
  return {};
}

}  // namespace sfs
