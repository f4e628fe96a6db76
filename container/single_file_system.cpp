#include "container/single_file_system.h"

#include "container/bulk_transfer.h"
#include "container/engine.h"
#include "platform/text.h"

namespace sfs {

namespace {

constexpr std::int32_t kDefaultPageSize = 4096;
constexpr std::int32_t kDefaultExtentPageCount = 8;

}  // namespace

class TSingleFileSystem::TEvents final : public TEngineEvents {
 public:
  explicit TEvents(TSingleFileSystem& face) : face_(face) {}

  void Progress(double percentDone, bool& cancel) override {
    if (face_.OnProgress) face_.OnProgress(face_, percentDone, cancel);
  }
  void FileProgress(double percentDone, const std::u16string& fileName) override {
    if (face_.OnFileProgress) face_.OnFileProgress(face_, percentDone, fileName);
  }
  void DiskFull() override {
    if (face_.OnDiskFull) face_.OnDiskFull(face_);
  }
  bool CanAskPassword() const override { return static_cast<bool>(face_.OnPassword); }
  void AskPassword(const std::u16string& fileName, std::u16string& password, bool& skipFile) override {
    face_.OnPassword(face_, fileName, password, skipFile);
  }
  void OverwritePrompt(const std::u16string& existingName, const std::u16string& newName, bool& overwrite) override {
    if (face_.OnOverwritePrompt) face_.OnOverwritePrompt(face_, existingName, newName, overwrite);
  }

 private:
  TSingleFileSystem& face_;
};

template <typename Call>
decltype(auto) TSingleFileSystem::Report(Call&& call) {
  // Only this call's failure, thrown or recorded, becomes the last status;
  // success leaves it.
  struct Take {
    TSingleFileSystem& face;
    ~Take() {
      if (!face.FEngine) return;
      if (TStatus failed = face.FEngine->TakeStatus(); !failed) face.FLastError = std::move(failed);
    }
  } take{*this};
  (void)FEngine->TakeStatus();
  try {
    return call(*FEngine);
  } catch (const EStatus& e) {
    (void)FEngine->TakeStatus();
    FLastError = e.Status();
    throw;
  }
}

bool IsPasswordValid(const std::u16string& fileName, const std::u16string& password, TFileSystem& fileSystem) {
  return PasswordOpens(fileName, password, fileSystem);
}

TSingleFileSystem::TSingleFileSystem(const std::u16string& fileName, std::uint16_t mode,
                                     const std::u16string& password, const std::u16string& question,
                                     const std::u16string& answer, TSFSCompressionLevel defaultCompressionLevel)
    : TSingleFileSystem(fileName, mode, false, password, question, answer, defaultCompressionLevel, kDefaultPageSize,
                        kDefaultExtentPageCount, -1) {}

TSingleFileSystem::TSingleFileSystem(const std::u16string& fileName, std::uint16_t mode, bool inMemoryMode,
                                     const std::u16string& password, const std::u16string& question,
                                     const std::u16string& answer, TSFSCompressionLevel defaultCompressionLevel,
                                     std::int32_t pageSize, std::int32_t extentPageCount, std::int64_t partFileSize,
                                     TFileSystem& fileSystem)
    : FEvents(std::make_unique<TEvents>(*this)),
      FEngine(std::make_unique<TEngine>(fileName, mode, inMemoryMode, password, question, answer,
                                        defaultCompressionLevel, pageSize, extentPageCount, partFileSize,
                                        fileSystem)) {
  FEngine->SetEvents(FEvents.get());
}

TSingleFileSystem::~TSingleFileSystem() = default;

// --- handles ----------------------------------------------------------------

std::int32_t TSingleFileSystem::FileCreate(const std::u16string& fileName, const std::u16string& password,
                                           const std::u16string& question, const std::u16string& answer) {
  return Report([&](TEngine& e) { return e.FileCreate(fileName, password, question, answer); });
}

std::int32_t TSingleFileSystem::FileOpen(const std::u16string& fileName, std::uint32_t mode,
                                         const std::u16string& password, const std::u16string& question,
                                         const std::u16string& answer) {
  return Report([&](TEngine& e) { return e.FileOpen(fileName, mode, password, question, answer); });
}

void TSingleFileSystem::FileClose(std::int32_t handle) {
  Report([&](TEngine& e) { e.FileClose(handle); });
}

std::int64_t TSingleFileSystem::FileRead(std::int32_t handle, void* buffer, std::int64_t count) {
  return Report([&](TEngine& e) { return ValueOrThrow(e.FileRead(handle, buffer, count)); });
}

std::int64_t TSingleFileSystem::FileWrite(std::int32_t handle, const void* buffer, std::int64_t count) {
  return Report([&](TEngine& e) { return e.FileWrite(handle, buffer, count); });
}

std::int64_t TSingleFileSystem::FileSeek(std::int32_t handle, std::int64_t offset, int origin) {
  return Report([&](TEngine& e) { return e.FileSeek(handle, offset, origin); });
}

void TSingleFileSystem::FlushFileBuffers(std::int32_t handle) {
  Report([&](TEngine& e) { e.FlushFileBuffers(handle); });
}

std::int64_t TSingleFileSystem::FileSetSize(std::int32_t handle, std::int64_t size) {
  return Report([&](TEngine& e) { return e.FileSetSize(handle, size); });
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
  return Report([&](TEngine& e) { return ValueOrThrow(e.CopyFile(oldName, newName, password)); });
}

bool TSingleFileSystem::MoveFile(const std::u16string& oldName, const std::u16string& newName,
                                 const std::u16string& password) {
  return Report([&](TEngine& e) { return ValueOrThrow(e.MoveFile(oldName, newName, password)); });
}

std::uint32_t TSingleFileSystem::FileGetAttr(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.FileGetAttr(fileName); });
}

std::int32_t TSingleFileSystem::FileSetAttr(const std::u16string& fileName, std::uint32_t attr) {
  return Report([&](TEngine& e) { return e.FileSetAttr(fileName, attr); });
}

std::int32_t TSingleFileSystem::FileAge(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.FileAge(fileName); });
}

std::int32_t TSingleFileSystem::FileGetDate(std::int32_t handle) {
  return Report([&](TEngine& e) { return e.FileGetDate(handle); });
}

std::int32_t TSingleFileSystem::FileSetDate(std::int32_t handle, std::int32_t age) {
  return Report([&](TEngine& e) { return e.FileSetDate(handle, age); });
}

// --- folders and searches ----------------------------------------------------------

std::int32_t TSingleFileSystem::FindFirst(const std::u16string& path, std::uint32_t attr, TSearchRec& f) {
  return Report([&](TEngine& e) { return e.FindFirst(path, attr, f); });
}
std::int32_t TSingleFileSystem::FindNext(TSearchRec& f) {
  return Report([&](TEngine& e) { return e.FindNext(f); });
}
void TSingleFileSystem::FindClose(TSearchRec& f) {
  Report([&](TEngine& e) { e.FindClose(f); });
}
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
  return Report([&](TEngine& e) { return ValueOrThrow(e.DeleteFiles(path, attr, recursive)); });
}
std::int32_t TSingleFileSystem::DeleteFolder(const std::u16string& dir) {
  return Report([&](TEngine& e) { return ValueOrThrow(e.DeleteFolder(dir)); });
}

std::int64_t TSingleFileSystem::DiskSize() {
  return Report([&](TEngine& e) { return e.DiskSize(); });
}
std::int64_t TSingleFileSystem::DiskFree() const { return FEngine->DiskFree(); }

void TSingleFileSystem::ExportToStream(const std::u16string& sourcePath, TStream& stream) {
  Report([&](TEngine& e) { bulk::ExportToStream(e, sourcePath, stream); });
}

// --- bulk operations --------------------------------------------------------------

std::int32_t TSingleFileSystem::ImportFiles(const std::u16string& sourcePath, const std::u16string& destPath,
                                            std::uint32_t attr, bool recursive, TSFSOverwriteMode overwriteMode,
                                            bool encryptFiles) {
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
  Report([&](TEngine& e) { ThrowOnFailure(e.LoadFromStream(stream)); });
}
void TSingleFileSystem::LoadFromFile(const std::u16string& fileName) {
  Report([&](TEngine& e) { ThrowOnFailure(e.LoadFromFile(fileName)); });
}
void TSingleFileSystem::SaveToStream(TStream& stream) {
  Report([&](TEngine& e) { ThrowOnFailure(e.SaveToStream(stream)); });
}
void TSingleFileSystem::SaveToFile(const std::u16string& fileName) {
  Report([&](TEngine& e) { ThrowOnFailure(e.SaveToFile(fileName)); });
}

void MakeSFX2(TSingleFileSystem& container, TStream& stub, const std::u16string& outputFileName) {
  TFileStream output(platform::Utf16ToUtf8(outputFileName), TFileStream::Mode::Create);
  CopyChunks(stub, output, stub.Size() - stub.Position());
  container.SaveToStream(output);
}

// --- passwords ------------------------------------------------------------------

bool TSingleFileSystem::IsPasswordValid(const std::u16string& fileName, const std::u16string& password) {
  return Report([&](TEngine& e) { return e.IsPasswordValid(fileName, password); });
}

bool TSingleFileSystem::RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                                       std::u16string& password) {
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
  Report([&](TEngine& e) {
    if (TStatus set = e.SetPasswordHeader(fileName, passHeader); !set) FLastError = std::move(set);
  });
}

bool TSingleFileSystem::IsFileEncrypted(const std::u16string& fileName) {
  return Report([&](TEngine& e) { return e.IsFileEncrypted(fileName); });
}

// --- properties --------------------------------------------------------------------

bool TSingleFileSystem::Encrypted() const { return FEngine->Encrypted(); }
const std::u16string& TSingleFileSystem::Password() const { return FEngine->Password(); }
std::u16string TSingleFileSystem::ControlQuestion() const { return FEngine->ControlQuestion(); }
bool TSingleFileSystem::InMemory() const { return FEngine->InMemory(); }
void TSingleFileSystem::SetInMemory(bool value) {
  Report([&](TEngine& e) { ThrowOnFailure(e.SetInMemory(value)); });
}
const std::u16string& TSingleFileSystem::FileName() const { return FEngine->FileName(); }
TFileSystem& TSingleFileSystem::FileSystem() const { return FEngine->FileSystem(); }
TSFSCompressionLevel TSingleFileSystem::DefaultCompressionLevel() const { return FEngine->DefaultCompressionLevel(); }
void TSingleFileSystem::SetDefaultCompressionLevel(TSFSCompressionLevel level) {
  Report([&](TEngine& e) { ThrowOnFailure(e.SetDefaultCompressionLevel(level)); });
}
bool TSingleFileSystem::ReadOnly() const { return FEngine->ReadOnly(); }
bool TSingleFileSystem::Exclusive() const { return FEngine->Exclusive(); }
std::int32_t TSingleFileSystem::OpenHandleCount() const { return FEngine->OpenHandleCount(); }

}  // namespace sfs
