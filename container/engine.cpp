#include "container/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <array>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>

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
#include "platform/trace.h"

namespace sfs {

namespace {

constexpr std::int32_t kCopyChunk = 102400;
constexpr std::uint32_t kHiddenSystemVolumeFolder = 0x1E;
constexpr std::int32_t kDefaultPageSize = 4096;
constexpr std::int32_t kDefaultExtentPageCount = 8;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty()) return name;
  return IsSeparator(folder.back()) ? folder + name : folder + u"\\" + name;
}

// A packed local DOS date and time as a UTC file time; false for a value no
// calendar holds.
bool DosDateTimeToFileTime(std::int32_t age, std::int64_t& fileTime) {
  const auto date = static_cast<std::uint32_t>(age) >> 16;
  const auto time = static_cast<std::uint32_t>(age) & 0xFFFF;
  std::tm local{};
  local.tm_year = static_cast<int>(date >> 9) + 80;
  local.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
  local.tm_mday = static_cast<int>(date & 31);
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_min = static_cast<int>((time >> 5) & 63);
  local.tm_sec = static_cast<int>(time & 31) * 2;
  local.tm_isdst = -1;
  const std::tm asked = local;
  const std::time_t seconds = std::mktime(&local);
  // mktime carries impossible fields over (31 February): such a value is refused.
  if (seconds == static_cast<std::time_t>(-1) || local.tm_mday != asked.tm_mday || local.tm_mon != asked.tm_mon ||
      local.tm_min != asked.tm_min || local.tm_sec != asked.tm_sec || asked.tm_hour > 23)
    return false;
  fileTime = static_cast<std::int64_t>(seconds) * 10000000 + kFileTimeUnixEpoch;
  return true;
}

// Closes a search on every path.
class SearchGuard {
 public:
  SearchGuard(TDIRManager& dir, TSearchRec& f) : dir_(dir), f_(f) {}
  ~SearchGuard() { dir_.FindClose(f_); }
  SearchGuard(const SearchGuard&) = delete;
  SearchGuard& operator=(const SearchGuard&) = delete;

 private:
  TDIRManager& dir_;
  TSearchRec& f_;
};

// Failures after which a change may be half made: no page for it, or a page
// that could not be read or written. The others refuse before any write.
bool LeavesAChangeHalfMade(std::int32_t code) {
  return code == errNoFreePages || (code <= errPageHeaderRead && code >= errPageEncrypt);
}

}  // namespace

namespace {

// The status text of a change that did not end.
std::string UndoneText(const std::u16string& fileName) {
  return "the change of " + QuotedFileName(fileName) + " could not be made durable; it was undone";
}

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

TEngine::TOperation::TOperation(TEngine& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
  // A constructor has no result: the refusal leaves it thrown.
  if (TStatus refused = owner_.CheckNotRefused(); !refused) throw EStatus(std::move(refused));
  pfm_ = owner_.PFMHandle.get();
  if (pfm_ != nullptr) pfm_->BeginChange();
  if (owner_.FOperationDepth++ == 0 && owner_.FState != TState::Closed) owner_.SetState(TState::Changing);
}

TEngine::TOperation::~TOperation() {
  // A step that throws out of an operation within another leaves the outer
  // one half made as well, even when the outer one catches.
  if (std::uncaught_exceptions() > exceptions_) owner_.MarkFailed();
  // The engine's level ends with the page file's, below.
  const bool outermost = owner_.FOperationDepth == 1;
  if (outermost && owner_.FState == TState::Failed) owner_.UndoChange();
  // A change that could not be undone stays open: it must never stand. An
  // inner operation's end only closes its level; one that was not finished
  // and was not undone is an outermost one whose caller returned before
  // Finish: ending it must be durable too, or it is undone.
  if (pfm_ != nullptr && !finished_ && owner_.FState != TState::UndoPending && owner_.PFMHandle.get() == pfm_) {
    if (TStatus ended = pfm_->EndChange(); !ended) {
      pfm_->BeginChange();
      owner_.FStatus = Within(ended, UndoneText(owner_.FFileName));
      owner_.SetState(TState::Failed);
      owner_.UndoChange();
      if (owner_.FState != TState::UndoPending && owner_.PFMHandle.get() == pfm_) {
        if (!pfm_->EndChange() && !owner_.ChangesRefused())
          owner_.RefuseChanges("a change could not be ended; open the container again", TState::Refusing);
      }
    }
  }
  --owner_.FOperationDepth;
  if (outermost && !owner_.ChangesRefused() && owner_.FState != TState::Closed) owner_.SetState(TState::Idle);
}

bool TEngine::TOperation::Finish() {
  if (owner_.FState == TState::Failed) return false;
  if (owner_.FOperationDepth != 1 || pfm_ == nullptr || finished_) return true;
  owner_.NoteSpill();
  owner_.SetState(TState::Committing);
  const TStatus ended = pfm_->EndChange();
  if (ended) {
    finished_ = true;
    owner_.SetState(TState::Ended);
    return true;
  }
  // Open again, the change is undone as a failed one.
  pfm_->BeginChange();
  owner_.FStatus = Within(ended, UndoneText(owner_.FFileName));
  Fail();
  return false;
}

const char* TEngine::StateName(TState state) {
  switch (state) {
    case TState::Closed: return "Closed";
    case TState::Idle: return "Idle";
    case TState::Changing: return "Changing";
    case TState::Spilled: return "Spilled";
    case TState::Committing: return "Committing";
    case TState::Ended: return "Ended";
    case TState::Failed: return "Failed";
    case TState::UndoPending: return "UndoPending";
    case TState::Refusing: return "Refusing";
  }
  return "?";
}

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

bool TEngine::CheckWritable(const char* operation, const std::u16string& fileName) {
  return !FReadOnly || Refuse(errContainerReadOnly, operation, fileName, "the container was opened for reading");
}

bool TEngine::Refuse(std::int32_t code, const char* operation, const std::u16string& fileName, const std::string& why,
                     int error) {
  std::string text = std::string("TSingleFileSystem.") + operation + " - " + QuotedFileName(fileName) + ": " + why;
  if (error != 0) text += std::string(" (") + std::strerror(error) + ")";
  FStatus = TStatus(code, error, std::move(text));
  return false;
}

bool TEngine::Succeeded(TStatus status, TOperation& operation) {
  if (status) return true;
  const std::int32_t code = status.Code();
  FStatus = std::move(status);
  if (LeavesAChangeHalfMade(code)) {
    if (code == errNoFreePages) DoOnDiskFull();
    operation.Fail();
  }
  return false;
}

void TEngine::UndoChange() noexcept {
  // A container opened for reading has changed nothing.
  if (FReadOnly || !PFMHandle) return;
  try {
    if (!PFMHandle->AbortChange()) {
      RefuseChanges("a change failed in a container held in memory, which keeps no journal to undo it; "
                    "open the container again",
                    TState::Refusing);
      return;
    }
  } catch (const std::exception& e) {
    RefuseChanges(std::string("a failed change could not be undone (") + e.what() +
                      "); the container is put back when it is opened again",
                  TState::UndoPending);
    // The held pages went with the undo's start: the managers still hold
    // the refused change, the disk does not.
    try {
      ReloadManagers();
    } catch (const std::exception&) {
      // The managers as they were; the refusal stands either way.
    }
    return;
  }
  // Undone, the change is open and empty: its scope ends it.
  SetState(TState::Changing);
  try {
    ReloadManagers();
  } catch (const std::exception& e) {
    RefuseChanges(std::string("the container could not be loaded again after a failed change (") + e.what() +
                      "); open it again",
                  TState::Refusing);
  }
}

TStatus TEngine::CheckNotRefused() {
  if (!ChangesRefused()) {
    NoteSpill();
    CheckState("the start of a change");
    return {};
  }
  // The disk may take the undo now.
  if (FState == TState::UndoPending && FOperationDepth == 0 && PFMHandle) {
    try {
      if (TryUndoAgain()) {
        ReloadManagers();
        FRefusal.clear();
        SetState(TState::Idle);
        return {};
      }
    } catch (const std::exception&) {
      // Still refused; the reason stays.
    }
  }
  return TStatus(errChangesRefused, 0, "TSingleFileSystem - changes are refused: " + FRefusal);
}

bool TEngine::TryUndoAgain() {
  if (!PFMHandle->AbortChange() || !PFMHandle->EndChange()) return false;
  // Put back, though the managers still read it as the journal did.
  SetState(TState::Refusing);
  return true;
}

void TEngine::SetState(TState state) {
  FState = state;
  CheckState(StateName(state));
}

void TEngine::MarkFailed() {
  if (FState == TState::Changing || FState == TState::Spilled || FState == TState::Committing)
    SetState(TState::Failed);
}

void TEngine::RefuseChanges(std::string why, TState state) {
  FRefusal = std::move(why);
  SetState(state);
}

void TEngine::NoteSpill() {
  if (FState == TState::Changing && PFMHandle && PFMHandle->ChangeFacts().JournalWritten)
    SetState(TState::Spilled);
}

#ifndef NDEBUG
void TEngine::CheckState(const char* where) const {
  const auto broken = [&](const std::string& fact) {
    std::fprintf(stderr, "TEngine: state %s (at %s) disagrees: %s\n", StateName(FState), where, fact.c_str());
    std::abort();
  };
  if (FOperationDepth < 0) broken("operation depth " + std::to_string(FOperationDepth));
  if (ChangesRefused() == FRefusal.empty()) broken("the reason for refusing changes is \"" + FRefusal + "\"");
  if (!PFMHandle) {
    if (FState != TState::Closed) broken("no page file");
    return;
  }
  const TPageFileManager::TChangeFacts f = PFMHandle->ChangeFacts();
  const std::string depths =
      "page file change depth " + std::to_string(f.Depth) + ", operation depth " + std::to_string(FOperationDepth);
  // Whatever the state: the lock is taken for exactly the journal's change,
  // and pages are held or written in place only within one.
  if (!f.Journaled && (f.JournalOpen || f.LockInChange || f.HeldPages != 0))
    broken("a container without a journal has a journaled change open");
  if (f.Journaled && !f.LockDeniesAll && f.LockInChange != f.JournalOpen)
    broken(std::string("the lock is ") + (f.LockInChange ? "" : "not ") + "in a change, the journal " +
           (f.JournalOpen ? "open" : "closed"));
  if (!f.JournalOpen && (f.HeldPages != 0 || f.JournalWritten))
    broken(std::to_string(f.HeldPages) + " pages held with no journal open");
  switch (FState) {
    case TState::Closed:
      break;
    case TState::Idle:
      // The journal may be open for writes made outside any change: the
      // next change or a flush ends them.
      if (FOperationDepth != 0 || f.Depth != 0) broken(depths);
      break;
    case TState::Changing:
    case TState::Failed:
      if (FOperationDepth == 0 || f.Depth != FOperationDepth) broken(depths);
      if (FState == TState::Changing && f.JournalWritten) broken("held pages written in place");
      break;
    case TState::Spilled:
      if (FOperationDepth == 0 || f.Depth != FOperationDepth) broken(depths);
      if (!f.JournalWritten) broken("no held page written in place");
      break;
    case TState::Committing:
      if (FOperationDepth != 1 || f.Depth != 1) broken(depths);
      break;
    case TState::Ended:
      if (FOperationDepth != 1 || f.Depth != 0) broken(depths);
      if (f.JournalOpen || f.HeldPages != 0) broken("the journal is still open");
      break;
    case TState::UndoPending:
      // The refused change stays open until an undo takes.
      if (f.Depth < 1 || f.Depth > FOperationDepth + 1) broken(depths);
      if (!f.JournalOpen) broken("the journal is closed");
      if (f.HeldPages != 0) broken(std::to_string(f.HeldPages) + " pages still held");
      break;
    case TState::Refusing:
      break;
  }
}
#endif

void TEngine::ReloadManagers() {
  // A change that failed before its first write left the file as it was,
  // but not the header in memory.
  PFMHandle->LoadSFHeader();
  auto fsm = std::make_unique<TFreeSpaceManager>(*PFMHandle);
  auto dir = std::make_unique<TDIRManager>(*PFMHandle, *fsm, TDIRManager::TLoad::OnDemand);
  if (DMHandle) dir->TakeSessionOf(*DMHandle);
  auto ufm = std::make_unique<TUserFilePageMapManager>(*PFMHandle, *fsm);
  UFMHandle = std::move(ufm);
  DMHandle = std::move(dir);
  FSMHandle = std::move(fsm);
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

// --- handles ----------------------------------------------------------------

std::int32_t TEngine::FileCreate(const std::u16string& fileName, const std::u16string& password,
                                           const std::u16string& question, const std::u16string& answer) {
  TOperation operation(*this);
  if (!CheckWritable("FileCreate", fileName)) return errContainerReadOnly;
  const bool replaces = FileExists(fileName);
  if (replaces && !DeleteFile(fileName)) {
    Refuse(errCannotReplaceFile, "FileCreate", fileName, "the file there can not be replaced");
    return errCannotReplaceFile;
  }
  std::int32_t itemNo = -1;
  if (!Succeeded(Dir().FileCreate(fileName, password, question, answer, itemNo), operation)) {
    // The file it replaced comes back with the undo.
    if (replaces) operation.Fail();
    return -1;
  }
  return operation.Finish() ? itemNo : -1;
}

std::int32_t TEngine::FileOpen(const std::u16string& fileName, std::uint32_t mode,
                                         const std::u16string& password, const std::u16string& question,
                                         const std::u16string& answer) {
  // While changes are refused a file can still be opened for reading; its
  // access time then stays.
  const bool stampAccess = !ChangesRefused() || mode == fmCreate || (mode & 3) != 0;
  std::optional<TOperation> operation;
  if (stampAccess) operation.emplace(*this);
  std::u16string filePassword = password;
  // The element found first serves the open unless the password handler ran
  // in between: it may have changed the directory.
  std::int32_t found = -1;
  bool lookUpAgain = true;
  if (mode == fmCreate) {
    const std::int32_t created = FileCreate(fileName, password, question, answer);
    if (created < 0) return created;
  } else {
    found = FindElement(fileName);
    lookUpAgain = false;
    if (found >= 0 && !Dir().IsItemPasswordValid(found, filePassword)) {
      bool skipFile = true;
      bool valid = false;
      lookUpAgain = true;
      do {
        DoOnPassword(fileName, filePassword, skipFile);
        valid = Dir().IsPasswordValid(fileName, filePassword);
      } while (!skipFile && !valid);
      if (!valid) {
        Refuse(errFileNotOpened, "FileOpen", fileName, "the file's password was refused");
        return errFileNotOpened;
      }
    }
  }
  std::string key;
  const std::int32_t fileId = lookUpAgain ? Dir().FileOpen(fileName, filePassword, key, stampAccess)
                                          : Dir().FileOpenItem(found, filePassword, key, stampAccess);
  if (fileId < 0) {
    Refuse(fileId, "FileOpen", fileName, "no such file, or a folder, or its password was refused");
    return fileId;
  }
  // The access stamp must stand before the handle is given.
  if (operation && !operation->Finish()) {
    Dir().FileClose(fileId);
    return errFileNotOpened;
  }
  const std::int32_t handle = FFileHandles.GetNextKeyValue();
  FFileHandles.Insert(handle, TUserFileHandle{fileId, 0, mode, std::move(key)});
  return handle;
}

void TEngine::FileClose(std::int32_t handle) {
  const TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) return;
  // The count of a file's openers is kept in memory only: nothing to write.
  Dir().FileClose(h->FileID);
  FFileHandles.Delete(handle);
}

const std::string& TEngine::PageKeyBytes(const TDirectoryElement& element, const TUserFileHandle& handle) {
  static const std::string none;
  return element.EncMethod == 0 ? none : handle.Key;
}

std::int64_t TEngine::ReadPageRuns(const TIntegerArray& pages, std::int32_t offset, const std::string& key,
                                             std::uint8_t* readInto, std::int64_t count) {
  TPageFileManager& pfm = Pfm();
  const std::int32_t dataSize = pfm.GetPageDataSize();
  constexpr std::int32_t kMaxRun = kMaxReadSegments / 2;
  // A page the caller wants only part of is read into a spare page: at most
  // the first and the last of a run.
  const auto spareSize = static_cast<std::size_t>(dataSize);
  if (FSparePages.size() < 2 * spareSize) FSparePages.resize(2 * spareSize);
  std::uint8_t* const spares[2] = {FSparePages.data(), FSparePages.data() + spareSize};
  std::array<std::uint8_t*, kMaxRun> targets;
  std::int64_t done = 0;
  for (std::int32_t i = 0; i < pages.ItemCount() && done < count;) {
    // The run: neighbouring pages, as many as the read still needs.
    std::int32_t run = 0;
    for (std::int64_t covered = 0; i + run < pages.ItemCount() && done + covered < count && run < kMaxRun; ++run) {
      if (run > 0 && pages[i + run] != static_cast<std::int64_t>(pages[i]) + run) break;
      const std::int32_t from = run == 0 ? offset : 0;
      const std::int64_t part = std::min<std::int64_t>(dataSize - from, count - done - covered);
      targets[static_cast<std::size_t>(run)] = part == dataSize ? readInto + done + covered : spares[run == 0 ? 0 : 1];
      covered += part;
    }
    const TPagesRead read =
        pfm.ReadDataPagesWithKey(pages[i], std::span(targets).first(static_cast<std::size_t>(run)), key);
    for (std::int32_t k = 0; k < read.Delivered; ++k) {
      const std::int32_t from = k == 0 ? offset : 0;
      const std::int64_t part = std::min<std::int64_t>(dataSize - from, count - done);
      if (targets[static_cast<std::size_t>(k)] != readInto + done)
        std::memcpy(readInto + done, targets[static_cast<std::size_t>(k)] + from, static_cast<std::size_t>(part));
      done += part;
    }
    if (read.Delivered < run) {
      FStatus = read.Status;
      break;
    }
    i += run;
    offset = 0;
  }
  return done;
}

std::int64_t TEngine::TransferPages(TUserFileHandle& handle, TDirectoryElement& element,
                                              const TIntegerArray& pages, std::uint8_t* readInto,
                                              const std::uint8_t* writeFrom, std::int64_t count) {
  TPageFileManager& pfm = Pfm();
  const std::int32_t dataSize = pfm.GetPageDataSize();
  const std::string& key = PageKeyBytes(element, handle);
  auto offset = static_cast<std::int32_t>(handle.Position % dataSize);
  // Reads go straight to the caller, a run of neighbouring pages at once.
  if (readInto != nullptr) return ReadPageRuns(pages, offset, key, readInto, count);
  const std::uint8_t encType = element.EncMethod != 0 ? element.EncMethod : pfm.Header().EncMethod;
  TFFPage page;
  pfm.AllocPageBuffer(page);
  std::int64_t done = 0;
  // Pages from here on lie past the file's end: this write added them, and
  // their other bytes are zeros.
  const std::int64_t firstAdded = (element.FileSize + dataSize - 1) / dataSize - handle.Position / dataSize;
  for (std::int32_t i = 0; i < pages.ItemCount() && done < count; ++i) {
    const auto part = static_cast<std::int32_t>(std::min<std::int64_t>(dataSize - offset, count - done));
    // A partial page keeps its other bytes.
    if (i >= firstAdded) {
      // The buffer comes as zeros; a page written before left its bytes.
      if (part < dataSize && done > 0) std::fill(page.pData.begin(), page.pData.end(), 0);
    } else if (offset != 0 || part < dataSize) {
      if (const TStatus read = pfm.ReadPageWithKey(page, pages[i], -1, key, false); !read) {
        FStatus = read;
        break;
      }
    }
    page.PageHeader = TPageHeader{-1, 0, ptFileData, encType, 0, 0, {}};
    std::memcpy(page.pData.data() + offset, writeFrom + done, static_cast<std::size_t>(part));
    if (const TStatus written = pfm.WritePageWithKey(page, pages[i], -1, key); !written) {
      FStatus = written;
      break;
    }
    done += part;
    offset = 0;
  }
  return done;
}

TResult<std::int64_t> TEngine::FileRead(std::int32_t handle, void* buffer, std::int64_t count) {
  TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr || count <= 0 || h->Position < 0) return 0;
  TDirectoryElement element;
  Dir().ReadItem(h->FileID, element);
  const std::int64_t available = std::min<std::int64_t>(count, element.FileSize - h->Position);
  if (available <= 0) return 0;
  TIntegerArray pages;
  // A list too short shows below.
  if (const TStatus found = Ufm().GetPages(element, h->Position, available, false, pages); !found)
    return Within(found, "TSingleFileSystem.FileRead - the file's pages could not be found");
  if (pages.ItemCount() == 0)
    return TStatus(errDamagedPageMap, 0, "TSingleFileSystem.FileRead - no pages were found by UFM.");
  const std::int64_t done =
      TransferPages(*h, element, pages, static_cast<std::uint8_t*>(buffer), nullptr, available);
  h->Position += done;
  return done;
}

bool TEngine::ClearTailOfLastPage(TUserFileHandle& handle, TDirectoryElement& element) {
  // Bytes past the end of a file's last page are whatever the page held
  // before a shrink: growing the file must show zeros there.
  const std::int64_t size = element.FileSize;
  const std::int32_t dataSize = Pfm().GetPageDataSize();
  if (size % dataSize == 0 || element.FirstMapPageNo == -1) return true;
  TIntegerArray pages;
  if (TStatus found = Ufm().GetPages(element, size, 0, false, pages); !found) {
    FStatus = std::move(found);
    return false;
  }
  if (pages.ItemCount() == 0) return true;
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(dataSize - size % dataSize), 0);
  TUserFileHandle at = handle;
  at.Position = size;
  const auto count = static_cast<std::int64_t>(zeros.size());
  return TransferPages(at, element, pages, nullptr, zeros.data(), count) == count;
}

std::int64_t TEngine::FileWrite(std::int32_t handle, const void* buffer, std::int64_t count) {
  TOperation operation(*this);
  TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) {
    Refuse(errUnknownHandle, "FileWrite", FFileName, "no such handle: " + std::to_string(handle));
    return 0;
  }
  if (count <= 0 || h->Position < 0 || !CheckWritable("FileWrite", FFileName)) return 0;
  TDirectoryElement element;
  Dir().ReadItem(h->FileID, element);
  TIntegerArray pages;
  // A write from within the file writes every page it adds whole (see
  // TransferPages): they need no zeros first.
  const bool fillsAdded = h->Position <= element.FileSize;
  if ((h->Position > element.FileSize && !ClearTailOfLastPage(*h, element)) ||
      !Succeeded(Ufm().GetPages(element, h->Position, count, true, pages, !fillsAdded), operation)) {
    operation.Fail();
    return 0;
  }
  const std::int64_t done =
      TransferPages(*h, element, pages, nullptr, static_cast<const std::uint8_t*>(buffer), count);
  if (done != count) {
    if (FStatus.Code() == errNoFreePages || Pfm().DiskFull()) DoOnDiskFull();
    operation.Fail();
    return 0;
  }
  const std::int64_t position = h->Position + done;
  if (position > element.FileSize || element.FileSize == 0) element.FileSize = position;
  element.LastModifiedTime = CurrentFileTime();
  Dir().WriteItem(h->FileID, element);
  if (!operation.Finish()) return 0;
  h->Position = position;
  return done;
}

std::int64_t TEngine::FileSeek(std::int32_t handle, std::int64_t offset, int origin) {
  TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) return 0;
  std::int64_t base = 0;
  switch (origin) {
    case 0:
      break;
    case 1:
      base = h->Position;
      break;
    case 2: {
      TDirectoryElement element;
      Dir().ReadItem(h->FileID, element);
      base = element.FileSize;
      break;
    }
    default:
      return h->Position;
  }
  std::int64_t position = 0;
  if (!__builtin_add_overflow(base, offset, &position)) h->Position = position;
  return h->Position;
}

void TEngine::FlushFileBuffers(std::int32_t /*handle*/) { Pfm().FlushFileBuffers(); }

std::int64_t TEngine::FileSetSize(std::int32_t handle, std::int64_t size) {
  TOperation operation(*this);
  TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) {
    Refuse(errUnknownHandle, "FileSetSize", FFileName, "no such handle: " + std::to_string(handle));
    return errUnknownHandle;
  }
  if (!CheckWritable("FileSetSize", FFileName)) return errContainerReadOnly;
  TDirectoryElement element;
  Dir().ReadItem(h->FileID, element);
  if (size > element.FileSize && !ClearTailOfLastPage(*h, element)) {
    operation.Fail();
    return FStatus.Code();
  }
  if (!Succeeded(Ufm().SetSize(element, size, true), operation)) {
    operation.Fail();
    return FStatus.Code();
  }
  element.FileSize = size;
  element.LastModifiedTime = CurrentFileTime();
  Dir().WriteItem(h->FileID, element);
  if (!operation.Finish()) return FStatus.Code();
  h->Position = size;
  return size;
}

// --- names -------------------------------------------------------------------

bool TEngine::FileExists(const std::u16string& fileName) {
  const bool tracing = platform::TraceEnabled();
  if (tracing) platform::Trace("TSingleFileSystem.FileExists START FileName=[" + Utf8(fileName) + "]");
  const std::int32_t found = FindElement(fileName);
  if (tracing) {
    platform::Trace("TSingleFileSystem.FileExists FindResult=" + std::to_string(found));
    platform::Trace(std::string("TSingleFileSystem.FileExists Result=") + (found >= 0 ? "True" : "False"));
  }
  return found >= 0;
}

bool TEngine::DeleteFile(const std::u16string& fileName) {
  TOperation operation(*this);
  if (!CheckWritable("DeleteFile", fileName)) return false;
  const std::int32_t no = FindElement(fileName);
  if (no < 0) return Refuse(no, "DeleteFile", fileName, "no such file");
  if (Dir().GetOpenFiles(no) >= 1) return Refuse(errNameRefused, "DeleteFile", fileName, "the file is open");
  TDirectoryElement element;
  Dir().ReadItem(no, element);
  if (element.IsFolder != 0) {
    // Entries of a deleted folder could no longer be reached.
    TSearchRec f;
    SearchGuard guard(Dir(), f);
    if (Dir().FindFirst(JoinPath(Dir().GetFullFilePath(no), u"*.*"), faAnyFile, f) == 0)
      return Refuse(errNameRefused, "DeleteFile", fileName, "the folder is not empty");
  }
  element.IsDeleted = 1;
  element.LastModifiedTime = CurrentFileTime();
  element.LastAccessTime = element.LastModifiedTime;
  if (element.FirstMapPageNo != -1 && !Succeeded(Ufm().SetSize(element, 0, false), operation)) return false;
  element.FileSize = 0;
  Dir().WriteItem(no, element);
  return operation.Finish();
}

bool TEngine::RenameFile(const std::u16string& oldName, const std::u16string& newName) {
  TOperation operation(*this);
  return CheckWritable("RenameFile", oldName) && Succeeded(Dir().RenameFile(oldName, newName), operation) &&
         operation.Finish();
}

TResult<bool> TEngine::CopyHandleContent(std::int32_t from, std::int32_t to) {
  const std::int64_t size = FileSeek(from, 0, 2);
  FileSeek(from, 0, 0);
  FileSeek(to, 0, 0);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(kCopyChunk, size)));
  for (std::int64_t copied = 0; copied < size;) {
    const std::int64_t n = std::min<std::int64_t>(kCopyChunk, size - copied);
    const TResult<std::int64_t> read = FileRead(from, chunk.data(), n);
    if (!read) return read.Status();
    if (read.Value() != n || FileWrite(to, chunk.data(), n) != n) return false;
    copied += n;
    FProgress.Done = static_cast<double>(copied);
    FProgress.Max = static_cast<double>(size);
    DoOnFileProgress(FProgress.Done / FProgress.Max * 100);
  }
  return true;
}

TResult<bool> TEngine::CopyFile(const std::u16string& oldName, const std::u16string& newName,
                                const std::u16string& password) {
  TOperation operation(*this);
  if (!CheckWritable("CopyFile", oldName)) return false;
  const std::int32_t source = FindElement(oldName);
  // Copying a file onto itself would delete it first; a missing source
  // must not cost the target.
  if (source < 0) return Refuse(source, "CopyFile", oldName, "no such file");
  if (source == FindElement(newName)) return Refuse(errNameRefused, "CopyFile", oldName, "a copy onto itself");
  // With nobody to ask, a refused password is found before anything changes.
  if (!CanAskPassword() && !Dir().IsItemPasswordValid(source, password))
    return Refuse(errFileNotOpened, "CopyFile", oldName, "the file's password was refused");
  TPasswordHeader passwordHeader{};
  if (!Dir().GetPasswordHeader(oldName, passwordHeader))
    return Refuse(dirNotFound, "CopyFile", oldName, "no such file");
  // From the target's removal on, a failure undoes the whole copy.
  const bool replaced = FileExists(newName) && DeleteFile(newName);
  if (FileCreate(newName, password, u"", u"") < 0) {
    if (replaced) operation.Fail();
    return false;
  }
  if (!SetPasswordHeader(newName, passwordHeader) || FileSetAttr(newName, FileGetAttr(oldName)) != 0) {
    operation.Fail();
    return false;
  }
  const std::int32_t from = FileOpen(oldName, fmShareDenyWrite, password, u"", u"");
  const std::int32_t to = FileOpen(newName, fmShareExclusive | fmOpenReadWrite, password, u"", u"");
  if (from < 0 || to < 0) {
    FileClose(from);
    FileClose(to);
    operation.Fail();
    return false;
  }
  DoOnFileProgress(0);
  TResult<bool> complete = false;
  try {
    complete = CopyHandleContent(from, to);
  } catch (...) {
    FileClose(from);
    FileClose(to);
    throw;
  }
  FileClose(from);
  FileClose(to);
  if (!complete || !complete.Value()) {
    operation.Fail();
    return complete;
  }
  DoOnFileProgress(100);
  return operation.Finish();
}

TResult<bool> TEngine::MoveFile(const std::u16string& oldName, const std::u16string& newName,
                                const std::u16string& password) {
  TOperation operation(*this);
  if (const TResult<bool> copied = CopyFile(oldName, newName, password); !copied || !copied.Value()) return copied;
  if (DeleteFile(oldName)) return operation.Finish();
  // The copy goes with the undo.
  operation.Fail();
  return false;
}

std::uint32_t TEngine::FileGetAttr(const std::u16string& fileName) {
  const std::int32_t no = FindElement(fileName);
  return no < 0 ? 0 : Dir().DIR().Item(no).Attributes;
}

std::int32_t TEngine::FileSetAttr(const std::u16string& fileName, std::uint32_t attr) {
  TOperation operation(*this);
  const std::int32_t no = FindElement(fileName);
  if (no < 0) {
    Refuse(no, "FileSetAttr", fileName, "no such file");
    return -1;
  }
  if (!CheckWritable("FileSetAttr", fileName)) return -1;
  TDirectoryElement element;
  Dir().ReadItem(no, element);
  element.Attributes = attr;
  Dir().WriteItem(no, element);
  return operation.Finish() ? 0 : -1;
}

std::int32_t TEngine::FileAge(const std::u16string& fileName) {
  const std::int32_t no = FindElement(fileName);
  if (no < 0) return -1;
  TSearchRec f;
  Dir().DIR().PrepareSearchRecord(no, f);
  return f.Time == 0 ? -1 : f.Time;
}

std::int32_t TEngine::FileGetDate(std::int32_t handle) {
  const TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) return -1;
  TSearchRec f;
  Dir().DIR().PrepareSearchRecord(h->FileID, f);
  return f.Time == 0 ? -1 : f.Time;
}

std::int32_t TEngine::FileSetDate(std::int32_t handle, std::int32_t age) {
  TOperation operation(*this);
  const TUserFileHandle* h = FFileHandles.Find(handle);
  std::int64_t fileTime = 0;
  if (h == nullptr) {
    Refuse(errUnknownHandle, "FileSetDate", FFileName, "no such handle: " + std::to_string(handle));
    return -1;
  }
  if (!DosDateTimeToFileTime(age, fileTime)) {
    Refuse(errNameRefused, "FileSetDate", FFileName, "no calendar holds the date " + std::to_string(age));
    return -1;
  }
  if (!CheckWritable("FileSetDate", FFileName)) return -1;
  TDirectoryElement element;
  Dir().ReadItem(h->FileID, element);
  element.LastModifiedTime = fileTime;
  Dir().WriteItem(h->FileID, element);
  return operation.Finish() ? 0 : -1;
}

// --- folders and searches ----------------------------------------------------------

std::int32_t TEngine::FindFirst(const std::u16string& path, std::uint32_t attr, TSearchRec& f) {
  return Dir().FindFirst(path, attr, f);
}
std::int32_t TEngine::FindNext(TSearchRec& f) { return Dir().FindNext(f); }
void TEngine::FindClose(TSearchRec& f) { Dir().FindClose(f); }
std::u16string TEngine::GetCurrentDir() const { return Dir().GetCurrentDir(); }
bool TEngine::SetCurrentDir(const std::u16string& dir) { return Dir().SetCurrentDir(dir); }
bool TEngine::DirectoryExists(const std::u16string& dir) { return Dir().DirectoryExists(dir); }
bool TEngine::RemoveDir(const std::u16string& dir) {
  TOperation operation(*this);
  if (!CheckWritable("RemoveDir", dir)) return false;
  if (!Dir().RemoveDir(dir)) return Refuse(dirNotFound, "RemoveDir", dir, "no such folder, or it is not empty");
  return operation.Finish();
}

bool TEngine::CreateDir(const std::u16string& dir) {
  TOperation operation(*this);
  return CheckWritable("CreateDir", dir) && Succeeded(Dir().CreateDir(dir), operation) && operation.Finish();
}

bool TEngine::ForceDirectories(const std::u16string& dir) {
  TOperation operation(*this);
  return CheckWritable("ForceDirectories", dir) && Succeeded(Dir().ForceDirectories(dir), operation) &&
         operation.Finish();
}

bool TEngine::IsFolderEmpty(const std::u16string& dir) {
  const std::u16string saved = GetCurrentDir();
  bool empty = true;
  if (SetCurrentDir(dir)) {
    TSearchRec f;
    SearchGuard guard(Dir(), f);
    empty = FindFirst(u"*.*", faAnyFile, f) != 0;
  }
  SetCurrentDir(saved);
  return empty;
}

TResult<std::int32_t> TEngine::DeleteFilesIn(const std::u16string& folder, const std::u16string& mask,
                                             std::uint32_t attr, bool recursive, std::int32_t depth) {
  std::int32_t count = 0;
  TSearchRec f;
  SearchGuard guard(Dir(), f);
  for (std::int32_t r = FindFirst(JoinPath(folder, mask), attr, f); r == 0; r = FindNext(f)) {
    const std::u16string path = JoinPath(folder, f.Name);
    if ((f.Attr & faDirectory) != 0) {
      // A damaged directory may nest deeper than it has elements.
      if (recursive && depth < Dir().DIR().ItemCount()) {
        const TResult<std::int32_t> inner = DeleteFilesIn(path, u"*.*", attr, true, depth + 1);
        if (!inner) return inner;
        count += inner.Value();
      }
      if (!RemoveDir(path))
        return TStatus(FStatus.Code() != 0 ? FStatus.Code() : errNameRefused, FStatus.Errno(),
                       "TSingleFileSystem.DeleteFiles - could not delete directory '" + Utf8(path) + "'");
    } else if ((f.Attr & kHiddenSystemVolumeFolder & ~attr) == 0 && IsStrMatchPattern(f.Name, mask, true)) {
      if (DeleteFile(path)) ++count;
      // The deletions before it are undone with it.
      else if (OperationFailed())
        return TStatus(FStatus.Code() != 0 ? FStatus.Code() : errNameRefused, FStatus.Errno(),
                       "TSingleFileSystem.DeleteFiles - could not delete '" + Utf8(path) + "'");
    }
  }
  return count;
}

TResult<std::int32_t> TEngine::DeleteFiles(const std::u16string& path, std::uint32_t attr, bool recursive) {
  TOperation operation(*this);
  std::u16string source = path;
  if (!source.empty() && source.back() == u'\\') source.pop_back();
  std::u16string folder;
  std::u16string mask;
  if (!ExtractPathAndPattern(source, folder, mask)) {
    folder.clear();
    mask = source;
  }
  if (mask.empty()) mask = u"*.*";
  const TResult<std::int32_t> count = DeleteFilesIn(folder, mask, attr, recursive, 0);
  if (!count) {
    // The deletions before it are undone with it.
    operation.Fail();
    return count;
  }
  return operation.Finish() ? count.Value() : 0;
}

TResult<std::int32_t> TEngine::DeleteFolder(const std::u16string& dir) {
  TOperation operation(*this);
  if (!DirectoryExists(dir)) return 0;
  if (IsFolderEmpty(dir)) {
    RemoveDir(dir);
    return 0;
  }
  const std::u16string saved = GetCurrentDir();
  const TResult<std::int32_t> count = DeleteFiles(JoinPath(dir, u"*.*"), faAnyFile, true);
  if (!count) return count;
  RemoveDir(dir);
  SetCurrentDir(saved);
  return operation.Finish() ? count.Value() : 0;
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

// --- passwords ------------------------------------------------------------------

bool TEngine::IsPasswordValid(const std::u16string& fileName, const std::u16string& password) {
  return Dir().IsPasswordValid(fileName, password);
}

bool TEngine::RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                                       std::u16string& password) {
  return Dir().RestorePasswordByControlAnswer(fileName, answer, password);
}

std::u16string TEngine::GetControlQuestion(const std::u16string& fileName) {
  return Dir().GetControlQuestion(fileName);
}

bool TEngine::GetPasswordHeader(const std::u16string& fileName, TPasswordHeader& passHeader) {
  return Dir().GetPasswordHeader(fileName, passHeader);
}

TStatus TEngine::SetPasswordHeader(const std::u16string& fileName, const TPasswordHeader& passHeader) {
  TOperation operation(*this);
  if (!CheckWritable("SetPasswordHeader", fileName)) return FStatus;
  if (!Dir().SetPasswordHeader(fileName, passHeader)) {
    Refuse(dirNotFound, "SetPasswordHeader", fileName, "no such file");
    return FStatus;
  }
  if (!operation.Finish()) return FStatus.Code() != 0 ? FStatus : TStatus(errPageDataWrite, 0, UndoneText(fileName));
  return {};
}

bool TEngine::IsFileEncrypted(const std::u16string& fileName) { return Dir().IsFileEncrypted(fileName); }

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
  if (!operation.Finish())
    return TStatus(errPageDataWrite, FStatus.Errno(),
                   "TSingleFileSystem.SetDefaultCompressionLevel - the change could not be made durable");
  return {};
}

}  // namespace sfs
