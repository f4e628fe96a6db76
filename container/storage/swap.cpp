#include "container/storage/swap.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "container/errors.h"
#include "container/storage/huge_file.h"
#include "container/storage/journal.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {

namespace {

namespace fs = std::filesystem;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

constexpr char kSwapMarkerTitle[] = "container swap";
constexpr char kSwapMarkerEnd[] = "end";
constexpr char kPendingTitle[] = "container copy in the making";
// What the library's own files beside a container end with.
constexpr char kSwapSuffix[] = ".sfs-swap";
constexpr char kPendingSuffix[] = ".sfs-pending";
constexpr char kCopySuffix[] = ".sfs-tmp";
constexpr std::size_t kRandomDigits = 16;
// A marker is a few lines of names; anything longer is not one of ours.
constexpr std::int64_t kMaxMarkerBytes = 64 * 1024;

std::string FolderOf(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }
std::string InFolder(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : (fs::path(folder) / name).string();
}

// ".<container's name>.<random hex>.<suffix>" in folder: a name of the
// library's own, which no user's file has by chance.
// ".<container's name>." (appended piece by piece: GCC 12's overlap check
// misreads "." + std::string&& at -O3).
std::string OwnNameHead(const std::string& container) {
  std::string head = ".";
  head += NameOf(container);
  head += '.';
  return head;
}

std::string OwnName(const std::string& folder, const std::string& container, const char* suffix) {
  static std::mt19937_64 random{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string name = OwnNameHead(container);
  std::uint64_t bits = random();
  for (std::size_t i = 0; i < kRandomDigits; ++i, bits >>= 4) name += digits[bits & 15];
  return InFolder(folder, name + suffix);
}

bool IsOwnName(const std::string& name, const std::string& container, const char* suffix) {
  const std::string head = OwnNameHead(container);
  const std::string_view tail = suffix;
  if (name.size() != head.size() + kRandomDigits + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return false;
  const std::string_view random = std::string_view(name).substr(head.size(), kRandomDigits);
  return std::all_of(random.begin(), random.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The names in folder; none when it can not be read.
std::vector<std::string> NamesIn(const std::string& folder, TFileSystem& fileSystem) {
  std::vector<std::string> names;
  if (!fileSystem.List(folder, names)) names.clear();
  return names;
}

// The library's own files of a container among the names in its folder, by
// suffix.
std::vector<std::string> OwnFiles(const std::vector<std::string>& names, const std::string& container,
                                  const char* suffix) {
  std::vector<std::string> found;
  const std::string folder = FolderOf(container);
  for (const std::string& name : names)
    if (IsOwnName(name, container, suffix)) found.push_back(InFolder(folder, name));
  std::sort(found.begin(), found.end());
  return found;
}

// A marker of the library's own: made new, written whole and synced, with
// its name, before anything it names is done; locked while it is in use.
std::unique_ptr<TOSFile> WriteMarker(const std::string& path, const std::string& text, TFileSystem& fileSystem) {
  auto marker = fileSystem.Open(path, TFileSystem::OpenMode::CreateNew);
  if (!marker) return nullptr;
  const iovec whole{const_cast<char*>(text.data()), text.size()};
  if (!marker->Lock(true) || marker->WriteAt(0, &whole, 1) != static_cast<std::int64_t>(text.size()) ||
      !marker->Sync() || !fileSystem.SyncFolder(path)) {
    marker.reset();
    RemoveLeftover(fileSystem, path);
    return nullptr;
  }
  return marker;
}

// A marker's text, from a marker no other object holds (locked into
// `held`); false when it is in use or cannot be read.
bool ReadMarker(const std::string& path, TFileSystem& fileSystem, std::unique_ptr<TOSFile>& held, std::string& text) {
  held = fileSystem.Open(path, TFileSystem::OpenMode::ReadWrite);
  if (!held || !held->Lock(true)) return false;
  const std::int64_t size = held->Size();
  if (size < 0 || size > kMaxMarkerBytes) return false;
  text.assign(static_cast<std::size_t>(size), '\0');
  return held->ReadAt(0, text.data(), text.size()) == size;
}

// A marker that a kill cut short while it was written: nothing it would
// name was done yet.
bool CutShort(const std::string& text, const char* title) {
  const std::string_view head = title;
  return text.size() <= head.size() && head.starts_with(text);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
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
    const std::vector<std::string> lines = Lines(text);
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
  if (!RemoveJournalOfName(fileSystem, target)) return false;
  return move(plan.moves.front()) && fileSystem.SyncFolder(target);
}

// Removes the files of a replacement that was never swapped in, by name (its
// headers may already point at the target's parts), part 0 last: while it
// is there, an open looks for the others.
void RemoveParts(const std::vector<std::string>& names, TFileSystem& fileSystem) {
  for (auto name = names.rbegin(); name != names.rend(); ++name) RemoveLeftover(fileSystem, *name);
}

// A copy in the making, its parts ("<copy>1", "<copy>2", ... made new beside
// it, so its own) and its journal; part 0 last: while it is there, an open
// looks for the others.
void RemoveCopy(const std::string& copy, TFileSystem& fileSystem) {
  const std::string journal = JournalPath(fileSystem.Resolve(copy));
  RemoveLeftover(fileSystem, journal);
  std::vector<std::string> parts;
  const std::string folder = FolderOf(copy);
  const std::string stem = NameOf(copy);
  for (const std::string& name : NamesIn(folder, fileSystem)) {
    const std::string_view rest = std::string_view(name).substr(std::min(name.size(), stem.size()));
    if (name.starts_with(stem) && !rest.empty() &&
        std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      parts.push_back(InFolder(folder, name));
  }
  std::sort(parts.begin(), parts.end());
  parts.insert(parts.begin(), copy);
  RemoveParts(parts, fileSystem);
}

// The marker of a copy in the making names the operation, the container
// and the copy, relative to the marker's folder: a copy of the folder, taken
// while the operation runs, then names its own copy, not the running one.
std::string PendingText(const std::string& operation, const std::string& container, const std::string& copy) {
  return std::string(kPendingTitle) + "\noperation\t" + operation + "\ncontainer\t" + NameOf(container) +
         "\ncopy\t" + copy + "\nend\n";
}

// The copy a marker beside the container names for it, or "" when the
// marker is not one for it. Markers of earlier versions name it by its
// absolute path.
std::string PendingCopyOf(const std::string& text, const std::string& container) {
  const std::vector<std::string> lines = Lines(text);
  if (lines.size() != 5 || lines[0] != kPendingTitle || !lines[1].starts_with("operation\t") ||
      lines[2] != "container\t" + NameOf(container) || !lines[3].starts_with("copy\t") || lines[4] != "end")
    return {};
  const std::string named = lines[3].substr(5);
  const std::string copy = fs::path(named).is_absolute() ? named : InFolder(FolderOf(container), named);
  // Only a name the library gives its copies.
  const std::string name = NameOf(copy);
  return name.size() > std::strlen(kCopySuffix) && name.starts_with(".") && name.ends_with(kCopySuffix) ? copy
                                                                                                         : std::string();
}

// A swap decided but not finished: the next open carries it out.
EStatus SwapUnfinished(const std::string& target) {
  const int error = errno;
  return EStatus(
      TStatus(errFileSystem, error, "ReplaceSFS - the swap of " + target + " is finished when it is opened next"));
}

}  // namespace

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
    if (!RemoveJournalOfName(fileSystem, target) || !fileSystem.Rename(replacement, target))
      return giveUp();
    if (!fileSystem.SyncFolder(target)) throw SwapUnfinished(target);
    return true;
  }
  // Several files change: the plan, once durable, is the point of no return.
  const std::string markerPath = OwnName(FolderOf(target), target, kSwapSuffix);
  auto marker = WriteMarker(markerPath, plan.Text(), fileSystem);
  if (!marker) return giveUp();
  // A marker whose removal is not durable may come back: the next open
  // then finishes the swap again.
  if (!CarryOut(plan, target, fileSystem) || !fileSystem.Remove(markerPath) || !fileSystem.SyncFolder(markerPath))
    throw SwapUnfinished(target);
  return true;
}

void FinishWholeFileOperations(const std::u16string& fileName, TFileSystem& fileSystem) {
  const std::string target = Utf8(fileName);
  // One look at the folder: each open of a container takes it.
  const std::vector<std::string> names = NamesIn(FolderOf(target), fileSystem);
  bool removed = false;
  for (const std::string& markerPath : OwnFiles(names, target, kSwapSuffix)) {
    std::unique_ptr<TOSFile> marker;
    std::string text;
    // Locked: the swap is running in another object.
    if (!ReadMarker(markerPath, fileSystem, marker, text)) continue;
    SwapPlan plan;
    if (plan.Parse(text, FolderOf(target))) {
      if (!CarryOut(plan, target, fileSystem)) return;
    } else if (!CutShort(text, kSwapMarkerTitle)) {
      continue;  // not written by a swap: not ours to judge
    }
    marker.reset();
    removed = fileSystem.Remove(markerPath) || removed;
  }
  for (const std::string& markerPath : OwnFiles(names, target, kPendingSuffix)) {
    std::unique_ptr<TOSFile> marker;
    std::string text;
    if (!ReadMarker(markerPath, fileSystem, marker, text)) continue;
    const std::string copy = PendingCopyOf(text, target);
    if (copy.empty() && !CutShort(text, kPendingTitle)) continue;
    if (!copy.empty()) RemoveCopy(copy, fileSystem);
    marker.reset();
    removed = fileSystem.Remove(markerPath) || removed;
  }
  // Leftovers that come back after a power cut are removed again.
  if (removed && !fileSystem.SyncFolder(target)) platform::Trace("Removed leftovers of " + target + " are not durable");
}

TPendingCopy::TPendingCopy(const std::string& container, const std::string& operation, const std::string& beside,
                           TFileSystem& fileSystem)
    : fileSystem_(fileSystem) {
  std::error_code ec;
  const std::string copy = fs::absolute(OwnName(FolderOf(beside), beside, kCopySuffix), ec).string();
  const std::string marker = OwnName(FolderOf(container), container, kPendingSuffix);
  const fs::path markerFolder = fs::absolute(FolderOf(container).empty() ? "." : FolderOf(container), ec);
  const std::string named = fs::path(copy).lexically_relative(markerFolder.lexically_normal()).string();
  markerFile_ = WriteMarker(marker, PendingText(operation, container, named.empty() ? copy : named), fileSystem);
  if (!markerFile_) {
    const int error = errno;
    throw EStatus(TStatus(errFileSystem, error,
                          "The " + operation + " of " + container + " can not write its marker " + marker + ": " +
                              std::strerror(error)));
  }
  marker_ = marker;
  if (!fileSystem_.Open(copy, TFileSystem::OpenMode::CreateNew)) {
    const int error = errno;
    markerFile_.reset();
    RemoveLeftover(fileSystem_, marker_);
    throw EStatus(TStatus(errFileSystem, error,
                          "The " + operation + " of " + container + " can not make its copy " + copy + ": " +
                              std::strerror(error)));
  }
  path_ = copy;
}

TPendingCopy::~TPendingCopy() {
  if (!kept_) RemoveCopy(path_, fileSystem_);
  markerFile_.reset();
  // Failing, the next open of the container removes it.
  if (fileSystem_.Remove(marker_) && !fileSystem_.SyncFolder(marker_))
    platform::Trace("The removal of marker " + marker_ + " is not durable");
}

void FinishWholeFileOperationsIn(const std::string& folder, TFileSystem& fileSystem) {
  // The files a marker's name says it belongs to: ".<file>.<random>.sfs-pending".
  const std::size_t tail = 1 + kRandomDigits + std::strlen(kPendingSuffix);
  std::vector<std::string> owners;
  for (const std::string& name : NamesIn(folder, fileSystem)) {
    if (name.size() <= tail + 1 || name[0] != '.') continue;
    const std::string owner = InFolder(folder, name.substr(1, name.size() - tail - 1));
    if (IsOwnName(name, owner, kPendingSuffix)) owners.push_back(owner);
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  for (const std::string& owner : owners) FinishWholeFileOperations(platform::Utf8ToUtf16(owner), fileSystem);
}

bool SameDiskFile(const std::string& a, const std::string& b, TFileSystem& fileSystem) {
  TFileFacts first;
  TFileFacts second;
  return fileSystem.Look(a, first) && fileSystem.Look(b, second) && SameFile(first, second);
}

}  // namespace sfs
