/*
 * Forwards calls on an open container to its engine and turns the outcomes into what callers see:
 * a return value, an exception and the last status in FLastError. A typical method wraps one
 * engine or bulk call in a lambda and hands it to Report or ReportOrThrow; that choice decides
 * whether a returned failure comes back as a value or is thrown. Simple const getters ask the
 * engine directly and leave FLastError alone. Events travel the other way, from the engine through
 * TEvents to the handlers the caller has set on the object. The constructor ties both directions
 * together, building the events object first, then the engine, then attaching one to the other.
 */
#include "container/single_file_system.h"

#include <type_traits>

#include "container/bulk_transfer.h"
#include "container/engine.h"
#include "platform/text.h"

namespace sfs {

namespace {

// Defaults for the short constructor: 8 pages of 4096 bytes make an extent of 32768 bytes.
constexpr std::int32_t kDefaultPageSize = 4096;
constexpr std::int32_t kDefaultExtentPageCount = 8;

}  // namespace

// Adapts the engine's event interface to the object's std::function members. It looks up the
// handler when an event fires, so a handler may be set, replaced or cleared at any time after
// construction. An event without a handler does nothing, with AskPassword as the exception: it
// relies on CanAskPassword being asked first.
class TSingleFileSystem::TEvents final : public TEngineEvents {
 public:
  explicit TEvents(TSingleFileSystem& face) : face_(face) {}

  void Progress(double percentDone, bool& cancel) override {
    // With no handler, cancel keeps the value the engine passed in, so the engine's own default
    // decides.
    if (face_.OnProgress) face_.OnProgress(face_, percentDone, cancel);
  }
  void FileProgress(double percentDone, const std::u16string& fileName) override {
    if (face_.OnFileProgress) face_.OnFileProgress(face_, percentDone, fileName);
  }
  // The handler gets no output parameter, so it is told of the full disk but cannot answer through
  // this call.
  void DiskFull() override {
    if (face_.OnDiskFull) face_.OnDiskFull(face_);
  }
  // Tells the engine whether AskPassword may be called. It has to be asked before each prompt,
  // because the handler can be cleared between two calls.
  bool CanAskPassword() const override { return static_cast<bool>(face_.OnPassword); }
  void AskPassword(const std::u16string& fileName, std::u16string& password, bool& skipFile) override {
    // There is no test for an empty handler here: calling an empty std::function throws
    // std::bad_function_call, so CanAskPassword must have returned true.
    face_.OnPassword(face_, fileName, password, skipFile);
  }
  void OverwritePrompt(const std::u16string& existingName, const std::u16string& newName, bool& overwrite) override {
    // Without a handler, overwrite stays as the engine preset it.
    if (face_.OnOverwritePrompt) face_.OnOverwritePrompt(face_, existingName, newName, overwrite);
  }

 private:
  // A plain reference is enough: the face owns this object through FEvents and cannot be copied or
  // moved, so its address holds for the whole life of the adapter.
  TSingleFileSystem& face_;
};

namespace {

// Compile-time tests that let Report and ReportOrThrow choose a branch by the type a call returns.
// The general template answers false and the specialization answers true for a TResult of some T.
// They match the bare type only: a const or reference-qualified TResult would count as false, so
// the lambdas should return by value.
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<TResult<T>> : std::true_type {};
// The same test for TPartial, the result that carries both what was done and the status that
// stopped it.
template <typename T>
struct IsPartial : std::false_type {};
template <typename T>
struct IsPartial<TPartial<T>> : std::true_type {};

// The answer of a call that gives a number or a negative code: the code.
std::int32_t CodeOf(const TStatus& failure) { return failure.Code(); }

// Runs call on engine; a failure it throws becomes lastStatus and goes on.
template <typename Call>
decltype(auto) Caught(TStatus& lastStatus, TEngine& engine, Call&& call) {
  // Handles thrown failures only. A failure that call returns passes through untouched, and Report
  // or ReportOrThrow records it afterwards.
  try {
    return call(engine);
  } catch (const EStatus& e) {
    // Only EStatus carries a status to keep. Another exception, such as std::bad_alloc, passes by
    // this handler and leaves the last status as it was.
    lastStatus = e.Status();
    // A bare throw sends on the same exception object, so a type derived from EStatus keeps its
    // full type; "throw e" would cut it down to EStatus.
    throw;
  }
}

}  // namespace

void TSingleFileSystem::Record(const TStatus& status) {
  // A TStatus converts to true on success, so success never clears an older failure. After a
  // failed DeleteFile and a successful CreateDir, LastStatus still shows the DeleteFile failure.
  // Callers should therefore look at a call's own result first and read the last status only when
  // it failed.
  if (!status) FLastError = status;
}

// Picks its branch at compile time from the return type of call, so changing an engine method's
// return type changes what the caller here receives. Failures that are returned do not become
// exceptions in this function; thrown ones still leave through Caught.
template <typename Call>
decltype(auto) TSingleFileSystem::Report(Call&& call) {
  using Result = std::invoke_result_t<Call, TEngine&>;
  // Stops a TResult from falling into the last branch, where it would be handed on without its
  // failure being recorded. Such calls need the overload with onFailure, or ReportOrThrow.
  static_assert(!IsResult<Result>::value, "a value or a failure: say what the caller gets on failure");
  if constexpr (std::is_same_v<Result, TStatus>) {
    const TStatus status = Caught(FLastError, *FEngine, call);
    Record(status);
    return static_cast<bool>(status);
  } else if constexpr (IsPartial<Result>::value) {
    // If 3 items were done before a failure, the caller gets 3 and the failure goes to the last
    // status. The count alone does not reveal the stop.
    Result partial = Caught(FLastError, *FEngine, call);
    Record(partial.Stopped);
    // Keep this without parentheses: under decltype(auto), "return (partial.Done)" would return a
    // reference to a member of a local that is about to vanish.
    return partial.Done;
  } else {
    // Also serves lambdas that return void, since decltype(auto) lets a void expression be
    // returned.
    return Caught(FLastError, *FEngine, call);
  }
}

// The overload for a TResult. On success it gives the value; on failure it records the status and
// gives a substitute, which is either onFailure itself or what onFailure returns for that status.
template <typename Call, typename OnFailure>
auto TSingleFileSystem::Report(Call&& call, OnFailure&& onFailure) {
  using Result = std::invoke_result_t<Call, TEngine&>;
  static_assert(IsResult<Result>::value);
  Result result = Caught(FLastError, *FEngine, call);
  if (result) return result.Value();
  Record(result.Status());
  // CodeOf can be called with a TStatus, so it is run; a plain 0 or a null pointer cannot, so it
  // is used as it is. The casts are needed because a function declared auto must deduce one type
  // from all its returns: with a 64-bit value type, a 32-bit code has to be widened to match the
  // first return.
  if constexpr (std::is_invocable_v<OnFailure, const TStatus&>)
    return static_cast<std::decay_t<decltype(result.Value())>>(onFailure(result.Status()));
  else
    return static_cast<std::decay_t<decltype(result.Value())>>(onFailure);
}

// For calls whose returned failure must not be overlooked. A TStatus gives the caller nothing on
// success, a TResult gives its value, and either one throws on failure. Other return types do not
// compile.
template <typename Call>
decltype(auto) TSingleFileSystem::ReportOrThrow(Call&& call) {
  using Result = std::invoke_result_t<Call, TEngine&>;
  Result result = Caught(FLastError, *FEngine, call);
  if constexpr (std::is_same_v<Result, TStatus>) {
    // Recording comes before throwing because ThrowOnFailure runs outside Caught, so nothing else
    // would store this failure. A catch block can then already read it from LastStatus. The copy
    // is also taken before the result is moved from.
    Record(result);
    ThrowOnFailure(std::move(result));
  } else {
    static_assert(IsResult<Result>::value);
    // Harmless on success, as Record ignores a successful status.
    Record(result.Status());
    return ValueOrThrow(std::move(result));
  }
}

bool IsPasswordValid(const std::u16string& fileName, const std::u16string& password, TFileSystem& fileSystem) {
  // There is no container object yet, hence no last status to set: whatever PasswordOpens throws
  // goes straight to the caller.
  return PasswordOpens(fileName, password, fileSystem);
}

// Delegates to the full constructor with a container on disk (inMemoryMode false), a part size of
// -1 and the default file system.
TSingleFileSystem::TSingleFileSystem(const std::u16string& fileName, std::uint16_t mode,
                                     const std::u16string& password, const std::u16string& question,
                                     const std::u16string& answer, TSFSCompressionLevel defaultCompressionLevel)
    : TSingleFileSystem(fileName, mode, false, password, question, answer, defaultCompressionLevel, kDefaultPageSize,
                        kDefaultExtentPageCount, -1) {}

// Members are built in the order of their declaration, so FEvents exists before FEngine and, in
// the reverse order, outlives it. The pointer given to SetEvents thus stays valid while the engine
// is being destroyed. Keep that order in the class. TEvents merely stores the reference to this
// object, which is why passing *this so early works. If the engine's constructor throws, FEvents
// is freed and no object comes into being.
TSingleFileSystem::TSingleFileSystem(const std::u16string& fileName, std::uint16_t mode, bool inMemoryMode,
                                     const std::u16string& password, const std::u16string& question,
                                     const std::u16string& answer, TSFSCompressionLevel defaultCompressionLevel,
                                     std::int32_t pageSize, std::int32_t extentPageCount, std::int64_t partFileSize,
                                     TFileSystem& fileSystem)
    : FEvents(std::make_unique<TEvents>(*this)),
      FEngine(std::make_unique<TEngine>(fileName, mode, inMemoryMode, password, question, answer,
                                        defaultCompressionLevel, pageSize, extentPageCount, partFileSize,
                                        fileSystem)) {
  // Attached once the engine is complete, so events raised while it opens the container do not
  // reach the handlers. The caller could not have set any by then.
  FEngine->SetEvents(FEvents.get());
}

// Defined here and not in the class, because deleting through the unique_ptr members needs the
// full types of TEvents and TEngine, which the header only declares.
TSingleFileSystem::~TSingleFileSystem() = default;

// --- handles ----------------------------------------------------------------

std::int32_t TSingleFileSystem::FileCreate(const std::u16string& fileName, const std::u16string& password,
                                           const std::u16string& question, const std::u16string& answer) {
  // CodeOf makes a returned failure the result itself: a status with code -1 gives -1, and the
  // last status holds the details. A failure the engine throws is recorded too, but leaves as an
  // exception.
  return Report([&](TEngine& e) { return e.FileCreate(fileName, password, question, answer); }, CodeOf);
}

std::int32_t TSingleFileSystem::FileOpen(const std::u16string& fileName, std::uint32_t mode,
                                         const std::u16string& password, const std::u16string& question,
                                         const std::u16string& answer) {
  return Report([&](TEngine& e) { return e.FileOpen(fileName, mode, password, question, answer); }, CodeOf);
}

void TSingleFileSystem::FileClose(std::int32_t handle) {
  // The lambda returns void, so a failure can show here only as an exception.
  Report([&](TEngine& e) { e.FileClose(handle); });
}

std::int64_t TSingleFileSystem::FileRead(std::int32_t handle, void* buffer, std::int64_t count) {
  return Report([&](TEngine& e) { return e.FileRead(handle, buffer, count); });
}

std::int64_t TSingleFileSystem::FileWrite(std::int32_t handle, const void* buffer, std::int64_t count) {
  // All or nothing: a write that failed wrote none of it.
  return Report([&](TEngine& e) { return e.FileWrite(handle, buffer, count); }, std::int64_t{0});
}

std::int64_t TSingleFileSystem::FileSeek(std::int32_t handle, std::int64_t offset, int origin) {
  return Report([&](TEngine& e) { return e.FileSeek(handle, offset, origin); });
}

void TSingleFileSystem::FlushFileBuffers(std::int32_t handle) {
  Report([&](TEngine& e) { e.FlushFileBuffers(handle); });
}

std::int64_t TSingleFileSystem::FileSetSize(std::int32_t handle, std::int64_t size) {
  // The code keeps its sign when widened to 64 bits, so -1 stays -1 and a test for a negative
  // result works.
  return Report([&](TEngine& e) { return e.FileSetSize(handle, size); }, CodeOf);
}

// --- names -------------------------------------------------------------------

bool TSingleFileSystem::FileExists(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.FileExists(fileName); });
}

bool TSingleFileSystem::DeleteFile(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.DeleteFile(fileName); });
}

bool TSingleFileSystem::RenameFile(const std::u16string& oldName, const std::u16string& newName) {
  return Report([&](TEngine& e) { return e.RenameFile(oldName, newName); });
}

bool TSingleFileSystem::CopyFile(const std::u16string& oldName, const std::u16string& newName,
                                 const std::u16string& password) {
  return Report([&](TEngine& e) { return e.CopyFile(oldName, newName, password); });
}

bool TSingleFileSystem::MoveFile(const std::u16string& oldName, const std::u16string& newName,
                                 const std::u16string& password) {
  return Report([&](TEngine& e) { return e.MoveFile(oldName, newName, password); });
}

std::uint32_t TSingleFileSystem::FileGetAttr(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.FileGetAttr(fileName); });
}

std::int32_t TSingleFileSystem::FileSetAttr(const std::u16string& fileName, std::uint32_t attr) {
  // Turns true into 0 and false into -1, so success is 0 here, unlike in the methods that return
  // bool.
  return Report([&](TEngine& e) { return e.FileSetAttr(fileName, attr); }) ? 0 : -1;
}

std::int32_t TSingleFileSystem::FileAge(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.FileAge(fileName); });
}

std::int32_t TSingleFileSystem::FileGetDate(std::int32_t handle) {
  return Report([&](TEngine& e) { return e.FileGetDate(handle); });
}

std::int32_t TSingleFileSystem::FileSetDate(std::int32_t handle, std::int32_t age) {
  // Same convention as FileSetAttr: 0 for success, -1 for failure.
  return Report([&](TEngine& e) { return e.FileSetDate(handle, age); }) ? 0 : -1;
}

// --- folders and searches ----------------------------------------------------------

std::int32_t TSingleFileSystem::FindFirst(const std::u16string& path, std::uint32_t attr, TSearchRec& f) {
  // The search lives in the caller's record, which goes to the engine by reference. Pass the same
  // f on to FindNext and finally to FindClose.
  return Report([&](TEngine& e) { return e.FindFirst(path, attr, f); });
}
std::int32_t TSingleFileSystem::FindNext(TSearchRec& f) {
  return Report([&](TEngine& e) { return e.FindNext(f); });
}
void TSingleFileSystem::FindClose(TSearchRec& f) {
  Report([&](TEngine& e) { e.FindClose(f); });
}
// Being const, this cannot go through Report, which writes FLastError. An exception from the
// engine would pass without being recorded.
std::u16string TSingleFileSystem::GetCurrentDir() const { return FEngine->GetCurrentDir(); }
bool TSingleFileSystem::SetCurrentDir(const std::u16string& dir) {
  return Report([&](TEngine& e) { return e.SetCurrentDir(dir); });
}
bool TSingleFileSystem::RemoveDir(const std::u16string& dir) {
  return Report([&](TEngine& e) { return e.RemoveDir(dir); });
}
bool TSingleFileSystem::CreateDir(const std::u16string& dir) {
  return Report([&](TEngine& e) { return e.CreateDir(dir); });
}
bool TSingleFileSystem::ForceDirectories(const std::u16string& dir) {
  return Report([&](TEngine& e) { return e.ForceDirectories(dir); });
}
bool TSingleFileSystem::DirectoryExists(const std::u16string& dir) {
  return Report([&](TEngine& e) { return e.DirectoryExists(dir); });
}
bool TSingleFileSystem::IsFolderEmpty(const std::u16string& dir) {
  return Report([&](TEngine& e) { return e.IsFolderEmpty(dir); });
}
std::int32_t TSingleFileSystem::DeleteFiles(const std::u16string& path, std::uint32_t attr, bool recursive) {
  // Unlike DeleteFile and RemoveDir, a returned failure is thrown here, so a number that comes
  // back always means success. The failure is in the last status before the exception leaves.
  return ReportOrThrow([&](TEngine& e) { return e.DeleteFiles(path, attr, recursive); });
}
std::int32_t TSingleFileSystem::DeleteFolder(const std::u16string& dir) {
  return ReportOrThrow([&](TEngine& e) { return e.DeleteFolder(dir); });
}

std::int64_t TSingleFileSystem::DiskSize() {
  return Report([&](TEngine& e) { return e.DiskSize(); });
}
// Asks the engine directly because it is const, while DiskSize goes through Report and so can
// record a failure.
std::int64_t TSingleFileSystem::DiskFree() const { return FEngine->DiskFree(); }

void TSingleFileSystem::ExportToStream(const std::u16string& sourcePath, TStream& stream) {
  // The bulk operations are free functions that take the engine, so they pass through the same
  // reporting as the engine's own methods.
  Report([&](TEngine& e) { bulk::ExportToStream(e, sourcePath, stream); });
}

// --- bulk operations --------------------------------------------------------------

std::int32_t TSingleFileSystem::ImportFiles(const std::u16string& sourcePath, const std::u16string& destPath,
                                            std::uint32_t attr, bool recursive, TSFSOverwriteMode overwriteMode,
                                            bool encryptFiles) {
  // Uses Report where the exports use ReportOrThrow: a failure that the import returns is not
  // thrown. After an import, compare the number with what was expected and consult the last
  // status.
  return Report([&](TEngine& e) {
    return bulk::ImportFiles(e, sourcePath, destPath, attr, recursive, overwriteMode, encryptFiles);
  });
}

std::int32_t TSingleFileSystem::ImportFolder(const std::u16string& sourcePath, const std::u16string& destPath,
                                             bool recursive, TSFSOverwriteMode overwriteMode, bool encryptFiles) {
  return Report(
      [&](TEngine& e) { return bulk::ImportFolder(e, sourcePath, destPath, recursive, overwriteMode, encryptFiles); });
}

std::int32_t TSingleFileSystem::ExportFiles(const std::u16string& sourcePath, const std::u16string& destPath,
                                            std::uint32_t attr, bool recursive, TSFSOverwriteMode overwriteMode) {
  // A returned failure is thrown, so the caller gets no number of files for an export that failed.
  return ReportOrThrow(
      [&](TEngine& e) { return bulk::ExportFiles(e, sourcePath, destPath, attr, recursive, overwriteMode); });
}

std::int32_t TSingleFileSystem::ExportFolder(const std::u16string& sourcePath, const std::u16string& destPath,
                                             bool recursive, TSFSOverwriteMode overwriteMode) {
  return ReportOrThrow(
      [&](TEngine& e) { return bulk::ExportFolder(e, sourcePath, destPath, recursive, overwriteMode); });
}

bool TSingleFileSystem::RunApplication(const std::u16string& fileName, const std::u16string& parameters,
                                       const std::u16string& directory, std::int32_t /*showCmd*/) {
  return Report([&](TEngine& e) { return bulk::RunApplication(e, fileName, parameters, directory); });
}

void* TSingleFileSystem::LoadLibrary(const std::u16string& fileName) {
  // Null marks a returned failure, with its cause in the last status. A thrown one is recorded and
  // still reaches the caller as an exception.
  return Report([&](TEngine& e) { return bulk::LoadLibrary(e, fileName); }, static_cast<void*>(nullptr));
}

bool TSingleFileSystem::ChangeEncryption(const std::u16string& newPassword, const std::u16string& newQuestion,
                                         const std::u16string& newAnswer) {
  return Report([&](TEngine& e) { return bulk::ChangeEncryption(e, newPassword, newQuestion, newAnswer); });
}

bool TSingleFileSystem::ChangeFilesEncryption(const std::u16string& fileMask, const std::u16string& oldPassword,
                                              const std::u16string& newPassword, const std::u16string& newQuestion,
                                              const std::u16string& newAnswer) {
  return Report([&](TEngine& e) {
    return bulk::ChangeFilesEncryption(e, fileMask, oldPassword, newPassword, newQuestion, newAnswer);
  });
}

bool TSingleFileSystem::Repair(std::string& log, bool deleteCorruptedFiles) {
  // The caller's log is filled in place, so what bulk::Repair left in it can be read even when the
  // result is false or an exception arrives.
  return Report([&](TEngine& e) { return bulk::Repair(e, log, deleteCorruptedFiles); });
}

bool TSingleFileSystem::InternalRepair(std::string& log, bool deleteCorruptedFiles, bool changeEncryption,
                                       const std::u16string& newPassword, const std::u16string& newQuestion,
                                       const std::u16string& newAnswer) {
  return Report([&](TEngine& e) {
    return bulk::InternalRepair(e, log, deleteCorruptedFiles, changeEncryption, newPassword, newQuestion, newAnswer);
  });
}

// --- the whole container ---------------------------------------------------------

void TSingleFileSystem::LoadFromStream(TStream& stream) {
  // The method returns nothing, so a returned failure is thrown to keep it from passing unnoticed.
  // The same holds for the other loads and saves below.
  ReportOrThrow([&](TEngine& e) { return e.LoadFromStream(stream); });
}
void TSingleFileSystem::LoadFromFile(const std::u16string& fileName) {
  ReportOrThrow([&](TEngine& e) { return e.LoadFromFile(fileName); });
}
void TSingleFileSystem::SaveToStream(TStream& stream) {
  ReportOrThrow([&](TEngine& e) { return e.SaveToStream(stream); });
}
void TSingleFileSystem::SaveToFile(const std::u16string& fileName) {
  ReportOrThrow([&](TEngine& e) { return e.SaveToFile(fileName); });
}

void MakeSFX2(TSingleFileSystem& container, TStream& stub, const std::u16string& outputFileName) {
  // The stream takes its name in UTF-8, while names in this interface are UTF-16.
  TFileStream output(platform::Utf16ToUtf8(outputFileName), TFileStream::Mode::Create);
  // Copies from the stub's current position, not from its start: a stub of 100 bytes standing at
  // 20 gives 80 bytes, and the container then begins at offset 80 of the output. The stub has to
  // go first, as the container is appended behind it. Rewind the stream beforehand if all of it is
  // wanted.
  CopyChunks(stub, output, stub.Size() - stub.Position());
  // A failure to save is recorded in the container's last status and thrown. Failures while
  // creating the output or copying the stub do not touch that status.
  container.SaveToStream(output);
}

// --- passwords ------------------------------------------------------------------

bool TSingleFileSystem::IsPasswordValid(const std::u16string& fileName, const std::u16string& password) {
  // Checks a file inside the open container. The free function of the same name checks a container
  // before it is opened, and inside the class this member hides it.
  return Report([&](TEngine& e) { return e.IsPasswordValid(fileName, password); });
}

bool TSingleFileSystem::RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                                       std::u16string& password) {
  // The password comes back through the reference, so use it only when the result is true.
  return Report([&](TEngine& e) { return e.RestorePasswordByControlAnswer(fileName, answer, password); });
}

std::u16string TSingleFileSystem::GetControlQuestion(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.GetControlQuestion(fileName); });
}

bool TSingleFileSystem::GetPasswordHeader(const std::u16string& fileName, TPasswordHeader& passHeader) {
  return Report([&](TEngine& e) { return e.GetPasswordHeader(fileName, passHeader); });
}

void TSingleFileSystem::SetPasswordHeader(const std::u16string& fileName, const TPasswordHeader& passHeader) {
  // A failure shows in the last status, as the call returns nothing.
  Report([&](TEngine& e) { return e.SetPasswordHeader(fileName, passHeader); });
}

bool TSingleFileSystem::IsFileEncrypted(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.IsFileEncrypted(fileName); });
}

// --- properties --------------------------------------------------------------------

bool TSingleFileSystem::Encrypted() const { return FEngine->Encrypted(); }
// Gives a reference to the engine's own string, not a copy. Copy it if it has to outlive the
// container or a later change to it.
const std::u16string& TSingleFileSystem::Password() const { return FEngine->Password(); }
std::u16string TSingleFileSystem::ControlQuestion() const { return FEngine->ControlQuestion(); }
bool TSingleFileSystem::InMemory() const { return FEngine->InMemory(); }
void TSingleFileSystem::SetInMemory(bool value) {
  // A setter has no result to show a failure, so a refused change is thrown as well as recorded.
  ReportOrThrow([&](TEngine& e) { return e.SetInMemory(value); });
}
const std::u16string& TSingleFileSystem::FileName() const { return FEngine->FileName(); }
TFileSystem& TSingleFileSystem::FileSystem() const { return FEngine->FileSystem(); }
TSFSCompressionLevel TSingleFileSystem::DefaultCompressionLevel() const { return FEngine->DefaultCompressionLevel(); }
void TSingleFileSystem::SetDefaultCompressionLevel(TSFSCompressionLevel level) {
  // Thrown like in SetInMemory, so returning normally means the engine accepted the level.
  ReportOrThrow([&](TEngine& e) { return e.SetDefaultCompressionLevel(level); });
}
bool TSingleFileSystem::ReadOnly() const { return FEngine->ReadOnly(); }
bool TSingleFileSystem::Exclusive() const { return FEngine->Exclusive(); }
std::int32_t TSingleFileSystem::OpenHandleCount() const { return FEngine->OpenHandleCount(); }

}  // namespace sfs
