// Whole-file text reading and writing, and the raw chat reply log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The file's text with every line ended by CR LF; empty when the file is
// missing, unreadable (logged) or empty. A byte-order mark is skipped; bytes that are
// not UTF-8 are read as CP932.
std::string ReadUtf8File(const std::string& path);

// Writes the UTF-8 byte-order mark and the text unchanged, replacing the file
// as a whole (a failed write leaves the old file). False on any failure.
bool WriteUtf8File(const std::string& path, std::string_view text);

// Writes `text` + CR LF to dir/prefix_yyyymmddhhnnsszzz.txt (mode 0600),
// creating the folder when missing. Throws std::runtime_error when the file
// cannot be made or written.
void SaveChatLog(const std::string& chatLogDir, std::string_view prefix, std::string_view text);

// Files the program reads whole for their data (templates, pages, images).
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{256} << 20;

// Reads a whole regular file of at most `maxBytes`; false, with the reason in
// `error` when asked for, for anything else (a FIFO, a device, too large).
bool ReadFileBytes(const std::string& path, std::string& bytes, std::string* error = nullptr,
                   std::size_t maxBytes = kMaxDataFileBytes);

// The decoded text of a file of settings, tokens or a script, a regular file
// of at most platform::kMaxTextFileBytes; nothing when it does not exist.
// Throws std::runtime_error naming the file and the reason when it cannot be
// read or is not text.
std::optional<std::string> ReadTextFile(const std::string& path);
// Writes through a temporary file and a rename, so a failure keeps the old one.
bool WriteFileAtomically(const std::string& path, std::string_view bytes);

// WriteFileAtomically for a file written piece by piece: nothing is held
// whole in memory. Commit makes the file; a writer destroyed without it, or
// whose writes failed, leaves the old file as it was.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(std::string_view bytes);
  // False when the temporary file could not be made, written, synced or
  // renamed.
  bool Commit();

 private:
  bool Flush();

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool failed_ = false;
  std::string buffer_;
};

}  // namespace core
