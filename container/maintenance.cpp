/*
 * Carries out operations on a container given by its file name, without a container object.
 * Rename, copy and delete go through an unopened part-file object. The password functions all
 * start from ReadHeader, which opens the file, checks size, signature and checksum, and closes it
 * before anything is decided from the fields. MakeSFX does its checks first and creates the output
 * only once both inputs are open. UTF-16 names are turned into UTF-8 before they reach the file
 * layer.
 */
#include "container/maintenance.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "container/storage/huge_file.h"
#include "container/storage/page_file.h"
#include "container/storage/swap.h"
#include "platform/text.h"

namespace sfs {

namespace {

namespace fs = std::filesystem;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The part-file object the whole-file operations act through; never opened.
TSFSHugeFile WholeFile(const std::u16string& fileName, TFileSystem& fileSystem) {
  return TSFSHugeFile(Utf8(fileName), false, true, false, -1, fileSystem);
}

bool OpensAsContainer(const std::string& path, TFileSystem& fileSystem) {
  TSFSHugeFile file(path, true, false, false, -1, fileSystem);
  // Whatever status the open fails with is reduced to false, so a false does not say why.
  const bool opened = static_cast<bool>(file.Open(false, false));
  file.Close();
  return opened;
}

// The container header straight from the file, without the password check of
// the page manager: the question and the encryption flag are not secret.
TSingleFileHeader ReadHeader(const std::u16string& fileName) {
  const std::string path = Utf8(fileName);
  std::error_code ec;
  if (!fs::exists(path, ec)) throw EStatus(TStatus(errFileSystem, ENOENT, "File '" + path + "' not found"));
  TSFSHugeFile file(path, true, false, false, -1);
  if (TStatus opened = file.Open(false, true); !opened) {
    // A container in use is reported with its own status, so that the caller can tell it from a
    // damaged one; other failures to open become errNotWholeContainer.
    if (opened.Code() == errContainerBusy) ThrowOnFailure(std::move(opened));
    throw EStatus(
        TStatus(errNotWholeContainer, 0, "File " + fs::path(path).filename().string() + " has corrupted header."));
  }
  TSingleFileHeader header{};
  // Checked before reading, since a shorter file can not fill the header structure.
  if (file.GetSize() < static_cast<std::int64_t>(sizeof header))
    throw EStatus(
        TStatus(errNotWholeContainer, 0, "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted."));
  file.SetPosition(0);
  file.ReadBuffer(&header, sizeof header);
  file.Close();
  // The signature alone would accept a header with damaged fields, so the checksum has to match
  // too before callers use EncMethod or PasswordHeader.
  if (std::memcmp(header.Signature, SingleFileSystemSignature, 8) != 0 || header.CRC != HeaderChecksum(header))
    throw EStatus(
        TStatus(errNotWholeContainer, 0, "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted."));
  return header;
}

}  // namespace

bool RenameSFS(const std::u16string& fileName, const std::u16string& newName, TFileSystem& fileSystem) {
  return WholeFile(fileName, fileSystem).RenameFile(Utf8(newName));
}

bool CopySFS(const std::u16string& fileName, const std::u16string& newName, TFileSystem& fileSystem) {
  return WholeFile(fileName, fileSystem).CopyFile(Utf8(newName));
}

bool DeleteSFS(const std::u16string& fileName, TFileSystem& fileSystem) {
  return WholeFile(fileName, fileSystem).DeleteFile();
}

bool IsSFSFile(const std::u16string& fileName) { return OpensAsContainer(Utf8(fileName), PosixFileSystem()); }

void MakeSFX(const std::u16string& containerFileName, const std::u16string& stubFileName,
             const std::u16string& outputFileName) {
  if (stubFileName.empty()) throw EStatus(TStatus(errMissingArgument, 0, "MakeSFX - SFXStub file name is blank"));
  const std::string stubPath = Utf8(stubFileName);
  const std::string containerPath = Utf8(containerFileName);
  const std::string outputPath = Utf8(outputFileName);
  std::error_code ec;
  // The error_code form of exists does not throw; a path that can not be examined is treated like
  // a missing one.
  if (!fs::exists(stubPath, ec))
    throw EStatus(TStatus(errFileSystem, ENOENT, "MakeSFX - Cannot open file " + stubPath));
  if (!fs::exists(containerPath, ec))
    throw EStatus(TStatus(errFileSystem, ENOENT, "MakeSFX - Cannot open file " + containerPath));
  // Creating the output would empty an input before it is read.
  if (SameDiskFile(outputPath, stubPath, PosixFileSystem()) || SameDiskFile(outputPath, containerPath, PosixFileSystem()))
    throw EStatus(TStatus(errNameRefused, 0, "MakeSFX - the output file is one of the input files: " + outputPath));
  TSFSHugeFile container(containerPath, true, false, false, -1);
  // Opened before the output is created, so a file that is not a container leaves an existing
  // output file as it was.
  if (!container.Open(false, false))
    throw EStatus(TStatus(errNotWholeContainer, 0, "MakeSFX - Cannot open file " + containerPath));
  TFileStream stub(stubPath, TFileStream::Mode::OpenRead);
  TFileStream output(outputPath, TFileStream::Mode::Create);
  // The stub has to go first, and the container is then appended at the position where the copy
  // ended.
  CopyChunks(stub, output, stub.Size());
  container.SaveToStream(output);
  container.Close();
}

bool RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                    std::u16string& password) {
  const TSingleFileHeader header = ReadHeader(fileName);
  // Without encryption there is nothing to recover: the result is true and password keeps what the
  // caller had in it.
  if (header.EncMethod == 0) return true;
  // A separate string, so that a wrong answer can not leave partial text in password.
  std::u16string recovered;
  if (!CheckAnswer(header.PasswordHeader, answer, recovered)) return false;
  password = std::move(recovered);
  return true;
}

std::u16string GetControlQuestion(const std::u16string& fileName) {
  const TSingleFileHeader header = ReadHeader(fileName);
  // A PassCRC of 0 is treated as a header without a question, so nothing is decrypted then.
  if (header.EncMethod == 0 || header.PasswordHeader.PassCRC == 0) return {};
  return DecryptQuestion(header.PasswordHeader);
}

bool IsSingleFileEncrypted(const std::u16string& fileName) { return ReadHeader(fileName).EncMethod != 0; }

std::u16string GetTemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The folder is therefore never empty, which back() on the next
  // line relies on: "/var/tmp" becomes "/var/tmp/", while "/var/tmp/" stays.
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (folder.back() != '/') folder += '/';
  return platform::Utf8ToUtf16(folder);
}

}  // namespace sfs
