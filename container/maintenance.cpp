#include "container/maintenance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "container/storage/huge_file.h"
#include "container/storage/page_file.h"
#include "platform/text.h"

namespace sfs {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSfxCopyChunk = 1048576;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The part-file object the whole-file operations act through; never opened.
TSFSHugeFile WholeFile(const std::u16string& fileName) { return TSFSHugeFile(Utf8(fileName), false, true, false, -1); }

// The container header straight from the file, without the password check of
// the page manager: the question and the encryption flag are not secret.
TSingleFileHeader ReadHeader(const std::u16string& fileName) {
  const std::string path = Utf8(fileName);
  std::error_code ec;
  if (!fs::exists(path, ec)) throw Exception("File '" + path + "' not found");
  TSFSHugeFile file(path, true, false, false, -1);
  if (!file.Open(false, true)) throw Exception("File " + fs::path(path).filename().string() + " has corrupted header.");
  TSingleFileHeader header{};
  if (file.GetSize() < static_cast<std::int64_t>(sizeof header))
    throw Exception("TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.");
  file.SetPosition(0);
  file.ReadBuffer(&header, sizeof header);
  file.Close();
  if (std::memcmp(header.Signature, SingleFileSystemSignature, 8) != 0 || header.CRC != HeaderChecksum(header))
    throw Exception("TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.");
  return header;
}

// Copies count bytes (or up to the end of source when fewer remain).
void CopyChunks(TStream& source, TStream& target, std::int64_t count) {
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 1, kSfxCopyChunk)));
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = source.Read(chunk.data(), std::min<std::int64_t>(kSfxCopyChunk, count - done));
    if (n <= 0) break;
    target.WriteBuffer(chunk.data(), n);
    done += n;
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

bool RenameSFS(const std::u16string& fileName, const std::u16string& newName) {
  return WholeFile(fileName).RenameFile(Utf8(newName));
}

bool CopySFS(const std::u16string& fileName, const std::u16string& newName) {
  return WholeFile(fileName).CopyFile(Utf8(newName));
}

bool DeleteSFS(const std::u16string& fileName) { return WholeFile(fileName).DeleteFile(); }

bool IsSFSFile(const std::u16string& fileName) {
  TSFSHugeFile file(Utf8(fileName), true, false, false, -1);
  const bool opened = file.Open(false, false);
  file.Close();
  return opened;
}

void MakeSFX(const std::u16string& containerFileName, const std::u16string& stubFileName,
             const std::u16string& outputFileName) {
  if (stubFileName.empty()) throw Exception("MakeSFX - SFXStub file name is blank");
  const std::string stubPath = Utf8(stubFileName);
  const std::string containerPath = Utf8(containerFileName);
  const std::string outputPath = Utf8(outputFileName);
  std::error_code ec;
  if (!fs::exists(stubPath, ec)) throw Exception("MakeSFX - Cannot open file " + stubPath);
  if (!fs::exists(containerPath, ec)) throw Exception("MakeSFX - Cannot open file " + containerPath);
  // Creating the output would empty an input before it is read.
  if (SameFile(outputPath, stubPath) || SameFile(outputPath, containerPath))
    throw Exception("MakeSFX - the output file is one of the input files: " + outputPath);
  TSFSHugeFile container(containerPath, true, false, false, -1);
  if (!container.Open(false, false)) throw Exception("MakeSFX - Cannot open file " + containerPath);
  TFileStream stub(stubPath, TFileStream::Mode::OpenRead);
  TFileStream output(outputPath, TFileStream::Mode::Create);
  CopyChunks(stub, output, stub.Size());
  container.SaveToStream(output);
  container.Close();
}

void MakeSFX2(TSingleFileSystem& container, TStream& stub, const std::u16string& outputFileName) {
  TFileStream output(Utf8(outputFileName), TFileStream::Mode::Create);
  CopyChunks(stub, output, stub.Size() - stub.Position());
  container.SaveToStream(output);
}

bool RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                    std::u16string& password) {
  const TSingleFileHeader header = ReadHeader(fileName);
  if (header.EncMethod == 0) return true;
  std::u16string recovered;
  if (!CheckAnswer(header.PasswordHeader, answer, recovered)) return false;
  password = std::move(recovered);
  return true;
}

std::u16string GetControlQuestion(const std::u16string& fileName) {
  const TSingleFileHeader header = ReadHeader(fileName);
  if (header.EncMethod == 0 || header.PasswordHeader.PassCRC == 0) return {};
  return DecryptQuestion(header.PasswordHeader);
}

bool IsSingleFileEncrypted(const std::u16string& fileName) { return ReadHeader(fileName).EncMethod != 0; }

std::u16string GetTemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (folder.back() != '/') folder += '/';
  return platform::Utf8ToUtf16(folder);
}

}  // namespace sfs
