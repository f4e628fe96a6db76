// Reading a whole file that the program does not control (settings, command
// and script files beside the executable) without hanging or exhausting
// memory: only a regular file is read, and only up to a size cap.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Files of text the program reads whole: settings, tokens, commands, scripts.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{4} << 20;

struct FileBytes {
  std::string bytes;
  std::string error;     // empty when the file was read; names the file
  bool missing = false;  // the file (or a link's target) does not exist
  bool Ok() const { return error.empty(); }
};

// Opens without blocking (a FIFO or a device never stalls the caller) and
// reads the file when, after links, it is a regular file of at most
// `maxBytes`; otherwise `error` says why.
FileBytes ReadRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace platform
