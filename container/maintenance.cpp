#include "container/maintenance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "container/single_file_system.h"
#include "container/storage/huge_file.h"
#include "container/storage/journal.h"
#include "container/storage/page_file.h"
#include "platform/text.h"

namespace sfs {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSfxCopyChunk = 1048576;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The part-file object the whole-file operations act through; never opened.
TSFSHugeFile WholeFile(const std::u16string& fileName, TFileSystem& fileSystem) {
  return TSFSHugeFile(Utf8(fileName), false, true, false, -1, fileSystem);
}

// --- swapping a container in ---------------------------------------------------

constexpr char kSwapMarkerTitle[] = "container swap";
constexpr char kSwapMarkerEnd[] = "end";

std::string SwapMarkerPath(const std::string& target) { return target + "-swap"; }
std::string FolderOf(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }
std::string InFolder(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : (fs::path(folder) / name).string();
}

// What a swap does, every name in the target's folder: each part of the
// replacement takes its place (part 0, the target's own name, last), and
// the target's parts no replacement part takes are removed.
struct SwapPlan {
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<std::string> removals;

  std::string Text() const {
    std::string text = std::string(kSwapMarkerTitle) + "\n";
    for (const auto& [from, to] : moves) text += "move\t" + NameOf(from) + "\t" + NameOf(to) + "\n";
    for (const auto& name : removals) text += "remove\t" + NameOf(name) + "\n";
    return text + kSwapMarkerEnd + "\n";
  }

  // False for a marker cut short or not of this kind: no step was taken.
  bool Parse(const std::string& text, const std::string& folder) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    if (lines.size() < 3 || lines.front() != kSwapMarkerTitle || lines.back() != kSwapMarkerEnd) return false;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      std::vector<std::string> fields;
      for (std::size_t at = 0, end;; at = end + 1) {
        end = lines[i].find('\t', at);
        fields.push_back(lines[i].substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
      }
      for (std::size_t f = 1; f < fields.size(); ++f)
        if (!PlainName(fields[f])) return false;
      if (fields.size() == 3 && fields[0] == "move") {
        moves.emplace_back(InFolder(folder, fields[1]), InFolder(folder, fields[2]));
      } else if (fields.size() == 2 && fields[0] == "remove") {
        removals.push_back(InFolder(folder, fields[1]));
      } else {
        return false;
      }
    }
    return !moves.empty();
  }

  static bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\\t\n") == std::string::npos;
  }
};

// The part files of a closed container's chain, as far as it is whole.
std::vector<std::string> ChainOf(const std::string& path, TFileSystem& fileSystem) {
  TSFSHugeFile file(path, true, false, false, -1, fileSystem);
  if (!file.Open(false, true)) return {};
  std::vector<std::string> names = file.PartNames();
  file.Close();
  return names;
}

// Takes the plan's steps not yet taken; each may have been taken before.
bool CarryOut(const SwapPlan& plan, const std::string& target, TFileSystem& fileSystem) {
  const auto move = [&](const std::pair<std::string, std::string>& step) {
    return !fileSystem.Exists(step.first) ? fileSystem.Exists(step.second) : fileSystem.Rename(step.first, step.second);
  };
  for (std::size_t i = 1; i < plan.moves.size(); ++i)
    if (!move(plan.moves[i])) return false;
  for (const std::string& name : plan.removals)
    if (fileSystem.Exists(name) && !fileSystem.Remove(name)) return false;
  // A journal of the former content must never touch the new one.
  const std::string journal = JournalPath(target);
  if (fileSystem.Exists(journal) && !fileSystem.Remove(journal)) return false;
  return move(plan.moves.front()) && fileSystem.SyncFolder(target);
}

// Removes the files of a replacement that was never swapped in, by name (its
// headers may already point at the target's parts), part 0 last: while it
// is there, an open looks for the others.
void RemoveParts(const std::vector<std::string>& names, TFileSystem& fileSystem) {
  for (auto name = names.rbegin(); name != names.rend(); ++name) fileSystem.Remove(*name);
}

// "<name>_new" and its parts "<name>_new1", "<name>_new2", ...: what a
// rebuild or load of the container writes before it is swapped in.
std::vector<std::string> ReplacementLeftovers(const std::string& target) {
  const std::string stem = NameOf(target) + "_new";
  std::vector<std::string> found;
  std::error_code ec;
  const std::string folder = FolderOf(target);
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(stem)) continue;
    const std::string_view rest = std::string_view(name).substr(stem.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      found.push_back(InFolder(folder, name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool OpensAsContainer(const std::string& path, TFileSystem& fileSystem) {
  TSFSHugeFile file(path, true, false, false, -1, fileSystem);
  const bool opened = file.Open(false, false);
  file.Close();
  return opened;
}

// A rebuild of earlier versions moved the container aside to "<name>0"
// before its rebuilt copy took the name: killed between the two, it left
// no container under the name. The copy, finished by then, takes it.
void FinishEarlierRebuild(const std::string& target, TFileSystem& fileSystem) {
  const std::string backup = target + "0";
  if (fileSystem.Exists(target) || !OpensAsContainer(backup, fileSystem)) return;
  const std::string rebuilt = target + "_new";
  const std::string from = OpensAsContainer(rebuilt, fileSystem) ? rebuilt : backup;
  if (WholeFile(platform::Utf8ToUtf16(from), fileSystem).RenameFile(target) && from == rebuilt)
    WholeFile(platform::Utf8ToUtf16(backup), fileSystem).DeleteFile();
  fileSystem.SyncFolder(target);
}

// True when no other object holds the file open.
bool Unused(const std::string& path, TFileSystem& fileSystem) {
  const auto file = fileSystem.Open(path, TFileSystem::OpenMode::Read);
  return file && file->Lock(true);
}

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

bool RenameSFS(const std::u16string& fileName, const std::u16string& newName, TFileSystem& fileSystem) {
  return WholeFile(fileName, fileSystem).RenameFile(Utf8(newName));
}

bool CopySFS(const std::u16string& fileName, const std::u16string& newName, TFileSystem& fileSystem) {
  return WholeFile(fileName, fileSystem).CopyFile(Utf8(newName));
}

bool DeleteSFS(const std::u16string& fileName, TFileSystem& fileSystem) {
  return WholeFile(fileName, fileSystem).DeleteFile();
}

bool ReplaceSFS(const std::string& replacement, const std::string& target, TFileSystem& fileSystem) {
  const std::vector<std::string> parts = ChainOf(replacement, fileSystem);
  const std::vector<std::string> former = ChainOf(target, fileSystem);
  const auto giveUp = [&] {
    RemoveParts(parts, fileSystem);
    return false;
  };
  if (parts.empty() || !SwapPlan::PlainName(NameOf(target))) return giveUp();
  SwapPlan plan;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string place = i == 0 ? target : i < former.size() ? former[i] : std::string();
    for (std::size_t n = i; place.empty(); ++n) {
      const std::string candidate = target + std::to_string(n);
      const bool planned = std::any_of(plan.moves.begin(), plan.moves.end(),
                                       [&](const auto& step) { return step.second == candidate; });
      if (!planned && !fileSystem.Exists(candidate)) place = candidate;
    }
    plan.moves.emplace_back(parts[i], place);
  }
  for (std::size_t i = parts.size(); i < former.size(); ++i) plan.removals.push_back(former[i]);
  // Each part names the next by the name it is about to take.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (!TSFSHugeFile::RelinkPart(fileSystem, parts[i], 0, NameOf(plan.moves[i + 1].second))) return giveUp();
  if (plan.moves.size() == 1 && plan.removals.empty()) {
    const std::string journal = JournalPath(target);
    if ((fileSystem.Exists(journal) && !fileSystem.Remove(journal)) || !fileSystem.Rename(replacement, target))
      return giveUp();
    if (!fileSystem.SyncFolder(target)) throw Exception("ReplaceSFS - the swap of " + target + " is finished when it is opened next");
    return true;
  }
  // Several files change: the plan, once durable, is the point of no return.
  const std::string markerPath = SwapMarkerPath(target);
  auto marker = fileSystem.Open(markerPath, TFileSystem::OpenMode::Create);
  const std::string text = plan.Text();
  const iovec whole{const_cast<char*>(text.data()), text.size()};
  if (!marker || !marker->Lock(true) || !marker->Truncate(0) ||
      marker->WriteAt(0, &whole, 1) != static_cast<std::int64_t>(text.size()) || !marker->Sync() ||
      !fileSystem.SyncFolder(markerPath)) {
    marker.reset();
    fileSystem.Remove(markerPath);
    return giveUp();
  }
  if (!CarryOut(plan, target, fileSystem) || !fileSystem.Remove(markerPath))
    throw Exception("ReplaceSFS - the swap of " + target + " is finished when it is opened next");
  fileSystem.SyncFolder(markerPath);
  return true;
}

void FinishWholeFileOperations(const std::u16string& fileName, TFileSystem& fileSystem) {
  const std::string target = Utf8(fileName);
  FinishEarlierRebuild(target, fileSystem);
  const std::string markerPath = SwapMarkerPath(target);
  if (fileSystem.Exists(markerPath)) {
    auto marker = fileSystem.Open(markerPath, TFileSystem::OpenMode::ReadWrite);
    // Locked: the swap is running in another object.
    if (!marker || !marker->Lock(true)) return;
    std::string text(static_cast<std::size_t>(std::max<std::int64_t>(marker->Size(), 0)), '\0');
    const bool read = marker->ReadAt(0, text.data(), text.size()) == static_cast<std::int64_t>(text.size());
    SwapPlan plan;
    // A marker cut short was never synced: no step of its swap was taken.
    if (read && plan.Parse(text, FolderOf(target)) && !CarryOut(plan, target, fileSystem)) return;
    marker.reset();
    if (!fileSystem.Remove(markerPath)) return;
    fileSystem.SyncFolder(markerPath);
  }
  if (!fileSystem.Exists(target + "_new")) return;
  const std::vector<std::string> leftovers = ReplacementLeftovers(target);
  if (!std::all_of(leftovers.begin(), leftovers.end(), [&](const auto& name) { return Unused(name, fileSystem); }))
    return;
  if (fileSystem.Exists(JournalPath(target + "_new"))) fileSystem.Remove(JournalPath(target + "_new"));
  RemoveParts(leftovers, fileSystem);
  fileSystem.SyncFolder(target);
}

bool IsSFSFile(const std::u16string& fileName) { return OpensAsContainer(Utf8(fileName), PosixFileSystem()); }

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
