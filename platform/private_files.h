// Files and folders that are the user's alone: what may hold tokens, page
// payloads or a socket that drives the program. Libc only.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Takes every right of group and others off an open file, when it is a
// regular file of this user: one an older version made readable, or that
// someone made so, is closed up too. The descriptor, not the name, so a
// link swapped in meanwhile changes nothing. Nothing for anything else (a
// device, another user's file).
void CloseToOthers(int fd);

// `dir` when it is, or could be made (mode 0700), a folder (not a link) of
// this user that no one else may enter; nothing otherwise, with the reason
// in `error`: "<dir> is not a folder of this user closed to others (open to
// others, mode 0755)".
std::optional<std::string> CheckedPrivateFolder(const std::string& dir, std::string& error);

// A fresh folder of this user's alone inside a checked private folder,
// removed with all it holds when this goes.
class PrivateTempFolder {
 public:
  // "<parent>/<prefix>XXXXXX"; nothing, with the reason in `error`, when
  // `parent` is not private (CheckedPrivateFolder) or the folder cannot be
  // made.
  static std::optional<PrivateTempFolder> Make(const std::string& parent, const std::string& prefix,
                                               std::string& error);
  PrivateTempFolder(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder& operator=(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  ~PrivateTempFolder();

  const std::string& Path() const { return path_; }

 private:
  explicit PrivateTempFolder(std::string path) : path_(std::move(path)) {}
  void Remove();

  std::string path_;
};

}  // namespace platform
