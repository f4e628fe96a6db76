// The engine's life: opening and creating the container file, closing it,
// putting a whole new file in its place, and the operations on the whole
// container (load, save, properties). The change is in engine_change.cpp,
// the operations on files and folders inside in engine_files.cpp.
#include "container/engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "container/directory/directory.h"
#include "container/crypto/codecs.h"
#include "container/storage/container_lock.h"
#include "container/storage/file_page_map.h"
#include "container/storage/free_space.h"
#include "container/storage/huge_file.h"
#include "container/storage/journal.h"
#include "container/storage/page_file.h"
#include "container/storage/swap.h"
#include "platform/text.h"

namespace sfs {

namespace {

constexpr std::int32_t kDefaultPageSize = 4096;
constexpr std::int32_t kDefaultExtentPageCount = 8;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// A failed system call of a whole-file operation on path, with its errno.
TStatus FileSystemFailure(const char* operation, const std::string& what, const std::string& path) {
  const int error = errno;
  return TStatus(errFileSystem, error,
                 std::string("TSingleFileSystem.") + operation + " - can not " + what + " " + path + " (" +
                     std::strerror(error) + ")");
}

// The managers a failed reload dropped are needed everywhere: thrown, as
// the accessors have no result.
EStatus NotOpen() { return EStatus(TStatus(errContainerNotOpen, 0, "TSingleFileSystem - the container is not open.")); }

}  // namespace

std::string QuotedFileName(const std::u16string& name) {
  std::string out = "\"";
  for (const char c : Utf8(name)) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

bool IsCompressionLevelAvailable(std::uint8_t level) {
  const std::uint8_t probe = 0;
  std::vector<std::uint8_t> out;
  std::int32_t outSize = 0;
  return SFSInternalCompressBuffer(&probe, 1, out, outSize, level);
}

namespace {

// The container opened for reading when password opens it, else null.
std::unique_ptr<TPageFileManager> OpenedIfPasswordOpens(const std::u16string& fileName, const std::u16string& password,
                                                        TFileSystem& fileSystem) {
  // The password as the system code page carries it.
  const std::u16string ansiPassword = platform::Utf8ToUtf16(platform::DecodeAnsi(platform::EncodeAnsi(password)));
  std::unique_ptr<TPageFileManager> header;
  try {
    header = std::make_unique<TPageFileManager>(fileName, fmOpenRead, ansiPassword, u"", u"", false, kDefaultPageSize,
                                                kDefaultExtentPageCount, -1, fileSystem);
  } catch (const EStatus& e) {
    if (e.Status().Code() == errPasswordRefused) return nullptr;
    throw;
  }
  std::string key;
  if (header->Header().EncMethod != 0 &&
      !CheckPassword(header->Header().PasswordHeader, platform::EncodeAnsi(ansiPassword), key))
    return nullptr;
  return header;
}

}  // namespace

bool PasswordOpens(const std::u16string& fileName, const std::u16string& password, TFileSystem& fileSystem) {
  return OpenedIfPasswordOpens(fileName, password, fileSystem) != nullptr;
}

// ---------------------------------------------------------------------------

TEngine::TEngine(const std::u16string& fileName, std::uint16_t mode, bool inMemoryMode, const std::u16string& password,
                 const std::u16string& question, const std::u16string& answer,
                 TSFSCompressionLevel defaultCompressionLevel, std::int32_t pageSize, std::int32_t extentPageCount,
                 std::int64_t partFileSize, TFileSystem& fileSystem)
    : FFileName(fileName), FOpenMode(mode), FInMemory(inMemoryMode), FFileSystem(&fileSystem) {
  FinishWholeFileOperations(fileName, fileSystem);
  std::uint16_t openMode = mode;
  std::error_code ec;
  // An in-memory container never empties the file it was made from.
  if (inMemoryMode && mode == fmCreate && std::filesystem::exists(Utf8(fileName), ec)) openMode = fmOpenReadWrite;
  if (openMode == fmCreate && !IsCompressionLevelAvailable(defaultCompressionLevel))
    throw EStatus(TStatus(errArgumentOutOfRange, 0,
                          "TSingleFileSystem.Create - compression level " + std::to_string(defaultCompressionLevel) +
                              " is not available"));
  std::unique_ptr<TPageFileManager> checked;
  if (openMode != fmCreate && !(checked = OpenedIfPasswordOpens(fileName, password, fileSystem)))
    throw EStatus(TStatus(errPasswordRefused, 0,
                          "TSingleFileSystem.Create - invalid password specified, file name = " +
                              QuotedFileName(fileName)));
  // The check's open is the open a plain read asks for: its locks, its look
  // for a journal and its header are taken once.
  if (checked && openMode == fmOpenRead && !inMemoryMode && checked->Header().EncMethod == 0 &&
      pageSize == kDefaultPageSize && extentPageCount == kDefaultExtentPageCount)
    PFMHandle = std::move(checked);
  checked.reset();
  if (!PFMHandle)
    PFMHandle = std::make_unique<TPageFileManager>(fileName, openMode, password, question, answer, inMemoryMode,
                                                   pageSize, extentPageCount, partFileSize, fileSystem);
  // Thrown out of, the change dies with the page file: its journal, if it
  // wrote one, puts the file back at the next open.
  PFMHandle->BeginChange();
  if (openMode == fmCreate) {
    PFMHandle->Header().CompressionLevel = defaultCompressionLevel;
    PFMHandle->SaveSFHeader();
  }
  FPassword = password;
  InternalCreate();
  if (TStatus ended = PFMHandle->EndChange(); !ended)
    throw EStatus(
        Within(ended, "TSingleFileSystem.Create - the container could not be made durable: " + QuotedFileName(fileName)));
  if (openMode == fmCreate) PFMHandle->Made();
  SetState(TState::Idle);
}

TEngine::~TEngine() {
  CloseAllFiles();
  if (PFMHandle && FState == TState::UndoPending) {
    // A last try at the undo; failing that, the change is left to the journal.
    try {
      TryUndoAgain();
    } catch (const std::exception&) {
      // The next open puts the file back.
    }
  }
  if (PFMHandle && FState != TState::UndoPending) {
    try {
      PFMHandle->FlushFileBuffers();
    } catch (const std::exception&) {
      // Nothing can be reported from a destructor; the data was written.
    }
  }
  FreeManagers();
}

void TEngine::InternalCreate() {
  FSMHandle = std::make_unique<TFreeSpaceManager>(*PFMHandle);
  DMHandle = std::make_unique<TDIRManager>(*PFMHandle, *FSMHandle, TDIRManager::TLoad::OnDemand);
  UFMHandle = std::make_unique<TUserFilePageMapManager>(*PFMHandle, *FSMHandle);
  FFileHandles = TSortedPtrArray<TUserFileHandle>(0, 10, 1000);
  FReadOnly = PFMHandle->ReadOnly();
  FExclusive = PFMHandle->Exclusive();
  if (!Encrypted()) FPassword.clear();
}

void TEngine::FreeManagers() {
  UFMHandle.reset();
  DMHandle.reset();
  FSMHandle.reset();
  PFMHandle.reset();
  FFileHandles = TSortedPtrArray<TUserFileHandle>(0, 10, 1000);
  // Closed, it refuses every call for want of a file.
  FRefusal.clear();
  SetState(TState::Closed);
}

void TEngine::CloseAllFiles() { FFileHandles.SetSize(0); }

void TEngine::InternalReopen(TStream& stream) {
  FreeManagers();
  if (!FInMemory && FOpenMode == fmCreate) FOpenMode = fmShareExclusive | fmOpenReadWrite;
  PFMHandle = std::make_unique<TPageFileManager>(FFileName, FOpenMode, FPassword, u"", u"", FInMemory,
                                                 kDefaultPageSize, kDefaultExtentPageCount, -1, *FFileSystem);
  SetState(TState::Idle);
  PFMHandle->LoadFromStream(stream);
  InternalCreate();
}

void TEngine::Reopen(std::uint16_t mode, const std::u16string& password, TContainerLock claim) {
  FPassword = password;
  PFMHandle = std::make_unique<TPageFileManager>(FFileName, mode, FPassword, u"", u"", FInMemory, kDefaultPageSize,
                                                 kDefaultExtentPageCount, -1, *FFileSystem, std::move(claim));
  SetState(TState::Idle);
  InternalCreate();
}

bool TEngine::SwapIn(TPendingCopy& copy, std::uint16_t mode, const std::u16string& password) {
  TContainerLock copyLock;
  if (!FInMemory) copyLock.Open(*FFileSystem, copy.Path(), true, TContainerLock::TShare::DenyAll);
  // The readers of the file replaced finish first, and new ones wait: an
  // open then finds under the name the file it locked.
  if (PFMHandle && !PFMHandle->LockForSwap())
    throw EContainerBusy("File " + QuotedFileName(FFileName) + " is being read by another process: it was not replaced.");
  TContainerLock held = PFMHandle ? PFMHandle->ReleaseLock() : TContainerLock();
  FreeManagers();
  bool replaced = false;
  try {
    replaced = ReplaceSFS(copy.Path(), Utf8(FFileName), *FFileSystem);
  } catch (...) {
    copy.Keep();  // the swap's own marker has it now
    throw;
  }
  if (replaced) {
    copy.Keep();
    Reopen(mode, password, std::move(copyLock));
  } else {
    held.EndChange();
    Reopen(mode, FPassword, std::move(held));
  }
  return replaced;
}

TPageFileManager& TEngine::Pfm() const {
  if (!PFMHandle) throw NotOpen();
  return *PFMHandle;
}
TDIRManager& TEngine::Dir() const {
  if (!DMHandle) throw NotOpen();
  return *DMHandle;
}
TFreeSpaceManager& TEngine::Fsm() const {
  if (!FSMHandle) throw NotOpen();
  return *FSMHandle;
}
TUserFilePageMapManager& TEngine::Ufm() const {
  if (!UFMHandle) throw NotOpen();
  return *UFMHandle;
}

std::int32_t TEngine::FindElement(const std::u16string& fileName) const {
  return Dir().FindByName(fileName);
}

// --- events ----------------------------------------------------------------

void TEngine::DoOnProgress(double percentDone) {
  if (FEvents != nullptr) FEvents->Progress(percentDone, FProgress.Cancel);
}

void TEngine::DoOnFileProgress(double percentDone) {
  if (FEvents != nullptr) FEvents->FileProgress(percentDone, FProgress.CurrentFileName);
}

void TEngine::DoOnDiskFull() {
  if (FEvents != nullptr) FEvents->DiskFull();
}

void TEngine::DoOnPassword(const std::u16string& fileName, std::u16string& password, bool& skipFile) {
  // Without a handler nobody is asked: the file is skipped.
  if (CanAskPassword())
    FEvents->AskPassword(fileName, password, skipFile);
  else
    skipFile = true;
}

void TEngine::DoOnOverwritePrompt(const std::u16string& existingName, const std::u16string& newName,
                                  bool& overwrite) {
  if (FEvents != nullptr) FEvents->OverwritePrompt(existingName, newName, overwrite);
}

std::int64_t TEngine::DiskSize() { return Pfm().File().GetSize(); }
std::int64_t TEngine::DiskFree() const { return Fsm().GetFreePageCount(); }

// --- the whole container ---------------------------------------------------------

TStatus TEngine::LoadFromStream(TStream& stream) {
  if (TStatus refused = CheckNotRefused(); !refused) return refused;
  if (FReadOnly)
    return TStatus(errContainerReadOnly, 0, "TSingleFileSystem.LoadFromStream - file is in read only mode!");
  InternalReopen(stream);
  return {};
}

bool TEngine::IsOwnFile(const std::string& path) const {
  if (FInMemory || !PFMHandle) return false;
  const std::vector<std::string> parts = Pfm().File().PartNames();
  const auto same = [&](const std::string& own) { return SameDiskFile(path, own, *FFileSystem); };
  return same(Utf8(FFileName)) || same(Pfm().JournalFile()) || std::any_of(parts.begin(), parts.end(), same);
}

TStatus TEngine::LoadFromFile(const std::u16string& fileName) {
  if (FReadOnly) return TStatus(errContainerReadOnly, 0, "TSingleFileSystem.LoadFromFile - file is in read only mode!");
  if (TStatus refused = CheckNotRefused(); !refused) return refused;
  const std::string sourcePath = Utf8(fileName);
  if (IsOwnFile(sourcePath))
    return TStatus(errNameRefused, 0,
                   "TSingleFileSystem.LoadFromFile - can not load the container from its own file: " + sourcePath);
  // Every part of the source, read through its chain: a part missing or cut
  // short refuses the load before anything changes.
  TSFSHugeFile source(sourcePath, true, false, false, -1, *FFileSystem);
  if (!source.Open(false, false))
    return TStatus(errNotWholeContainer, 0,
                   "TSingleFileSystem.LoadFromFile - " + sourcePath + " is not a whole container file");
  if (FInMemory) {
    TMemoryStream whole;
    source.SaveToStream(whole);
    whole.SetPosition(0);
    return LoadFromStream(whole);
  }
  // The new content is whole, checked and durable under a name of its own
  // before it replaces the container in one step.
  const std::string target = Utf8(FFileName);
  auto copy = std::make_unique<TPendingCopy>(target, "load", target, *FFileSystem);
  {
    TSFSHugeFile written(copy->Path(), false, false, false, Pfm().File().PartitionSize(), *FFileSystem);
    if (!written.Open(true, false)) return FileSystemFailure("LoadFromFile", "create", copy->Path());
    if (written.CopyFrom(source, 0) != source.GetSize())
      return TStatus(errNotWholeContainer, 0,
                     "TSingleFileSystem.LoadFromFile - can not read the whole of " + sourcePath);
    if (!written.FlushBuffers()) return FileSystemFailure("LoadFromFile", "sync", copy->Path());
  }
  source.Close();
  // Not a container, one under another password, or one whose directory
  // does not load: refused here.
  TEngine(platform::Utf8ToUtf16(copy->Path()), fmOpenRead, false, FPassword, u"", u"", sfsNone, kDefaultPageSize,
          kDefaultExtentPageCount, -1, *FFileSystem);
  if (FOpenMode == fmCreate) FOpenMode = fmShareExclusive | fmOpenReadWrite;
  const bool replaced = SwapIn(*copy, FOpenMode, FPassword);
  copy.reset();
  if (!replaced) return TStatus(errCannotReplaceFile, 0, "TSingleFileSystem.LoadFromFile - can not replace " + target);
  return {};
}

TStatus TEngine::SaveToStream(TStream& stream) {
  // A change half made is no copy to keep.
  if (TStatus refused = CheckNotRefused(); !refused) return refused;
  Pfm().File().SaveToStream(stream);
  return {};
}

TStatus TEngine::SaveToFile(const std::u16string& fileName) {
  const std::string target = Utf8(fileName);
  if (IsOwnFile(target))
    return TStatus(errNameRefused, 0,
                   "TSingleFileSystem.SaveToFile - can not save the container over itself: " + target);
  if (TStatus refused = CheckNotRefused(); !refused) return refused;
  // What a killed save of this container left goes first.
  FinishWholeFileOperations(FFileName, *FFileSystem);
  // The copy is whole under a name of its own before it replaces the old
  // file in one step: a kill or a power cut leaves one or the other.
  TPendingCopy copy(Utf8(FFileName), "save", target, *FFileSystem);
  {
    TFileStream file(copy.Path(), TFileStream::Mode::Create, *FFileSystem);
    if (TStatus saved = SaveToStream(file); !saved) return saved;
    if (!file.Sync()) return FileSystemFailure("SaveToFile", "sync", copy.Path());
  }
  // A journal of an older container of the name must not touch the copy.
  if (!RemoveJournalOfName(*FFileSystem, target) || !FFileSystem->Rename(copy.Path(), target))
    return FileSystemFailure("SaveToFile", "replace", target);
  copy.Keep();
  if (!FFileSystem->SyncFolder(target)) return FileSystemFailure("SaveToFile", "make durable the new name of", target);
  return {};
}

// --- properties --------------------------------------------------------------------

bool TEngine::Encrypted() const { return Pfm().Header().EncMethod != 0; }

std::u16string TEngine::ControlQuestion() const {
  const TSingleFileHeader& header = Pfm().Header();
  if (header.EncMethod != 0) return DecryptQuestion(header.PasswordHeader);
  const auto* question = reinterpret_cast<const char*>(header.PasswordHeader.Question);
  const std::string_view bytes(question, ::strnlen(question, sizeof header.PasswordHeader.Question));
  return platform::Utf8ToUtf16(platform::DecodeAnsi(bytes));
}

TStatus TEngine::SetInMemory(bool value) {
  if (TStatus refused = CheckNotRefused(); !refused) return refused;
  Pfm().SetInMemory(value);
  FInMemory = value;
  return {};
}

TSFSCompressionLevel TEngine::DefaultCompressionLevel() const {
  return static_cast<TSFSCompressionLevel>(Pfm().Header().CompressionLevel);
}

TStatus TEngine::SetDefaultCompressionLevel(TSFSCompressionLevel level) {
  if (!IsCompressionLevelAvailable(level))
    return TStatus(errArgumentOutOfRange, 0,
                   "TSingleFileSystem.SetDefaultCompressionLevel - compression level " + std::to_string(level) +
                       " is not available");
  if (FReadOnly)
    return TStatus(errContainerReadOnly, 0,
                   "TSingleFileSystem.SetDefaultCompressionLevel - file is in read only mode!");
  TOperation operation(*this);
  Pfm().Header().CompressionLevel = level;
  Pfm().SaveSFHeader();
  if (TStatus finished = operation.Finish(); !finished)
    return Within(finished, "TSingleFileSystem.SetDefaultCompressionLevel - the change could not be made durable");
  return {};
}

}  // namespace sfs
