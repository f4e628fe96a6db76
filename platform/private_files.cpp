/*
 * Keeps files and folders to one user by checking owner and permission bits. CheckedPrivateFolder
 * tries to make the folder and then judges whatever stands at that name, new or old, by the same
 * test; PrivateTempFolder::Make puts its parent through that test before creating a uniquely named
 * folder inside. The resulting object owns its folder through the path alone, and an empty path
 * means there is nothing to remove.
 */
#include "platform/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

namespace platform {
namespace {

std::string ErrorText(int error) { return std::system_category().message(error); }

}  // namespace

void CloseToOthers(int fd) {
  struct stat info{};
  if (fd < 0 || ::fstat(fd, &info) != 0) return;
  // A file of mode 0644 has 044 left under the mask and becomes 0600; one already at 0600 is not
  // touched.
  if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    ::fchmod(fd, info.st_mode & 0700);
  }
}

std::optional<std::string> CheckedPrivateFolder(const std::string& dir, std::string& error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make the folder " + dir + ": " + ErrorText(errno);
    return std::nullopt;
  }
  // lstat: a link planted in the shared temporary folder is not followed.
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) {
    error = "cannot check the folder " + dir + ": " + ErrorText(errno);
    return std::nullopt;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    const std::string found = !S_ISDIR(info.st_mode)       ? (S_ISLNK(info.st_mode) ? "a link" : "not a folder")
                              : info.st_uid != ::getuid() ? "owned by user " + std::to_string(info.st_uid)
                                                          : std::string("open to others, mode ") + mode;
    error = dir + " is not a folder of this user closed to others (" + found + ")";
    return std::nullopt;
  }
  return dir;
}

std::optional<PrivateTempFolder> PrivateTempFolder::Make(const std::string& parent, const std::string& prefix,
                                                         std::string& error) {
  if (!CheckedPrivateFolder(parent, error)) return std::nullopt;
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  // Replaces the X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    error = "cannot make a folder in " + parent + ": " + ErrorText(errno);
    return std::nullopt;
  }
  return PrivateTempFolder(std::move(pattern));
}

// The exchange leaves the source's path empty, so its destructor does not delete the folder now
// owned here.
PrivateTempFolder::PrivateTempFolder(PrivateTempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateTempFolder& PrivateTempFolder::operator=(PrivateTempFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far goes first, since overwriting its path would leave it on disk with no
    // owner.
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateTempFolder::~PrivateTempFolder() { Remove(); }

void PrivateTempFolder::Remove() {
  if (path_.empty()) return;
  std::error_code ignored;  // what cannot be removed stays in the private folder
  // The error_code form reports failures instead of throwing them into the destructor or the
  // noexcept move assignment.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace platform
