/*
 * Reads whole regular files under a size limit, and replaces files by filling a temporary sibling,
 * syncing it and renaming it over the target. AtomicFileWriter gathers small pieces in a buffer
 * and remembers a failure, after which further writes do nothing and Commit refuses the rename;
 * the other replacing functions are thin layers on it. SaveChatLog does not use it and writes
 * straight to a time-stamped name.
 */
#include "core/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/clock.h"
#include "core/log.h"
#include "platform/private_files.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace core {

bool ReadFileBytes(const std::string& path, std::string& bytes, std::string* error, std::size_t maxBytes) {
  platform::FileBytes file = platform::ReadRegularFile(path, maxBytes);
  if (!file.Ok()) {
    if (error != nullptr) *error = std::move(file.error);
    return false;
  }
  bytes = std::move(file.bytes);
  return true;
}

std::optional<std::string> ReadTextFile(const std::string& path) {
  platform::FileBytes file = platform::ReadRegularFile(path, platform::kMaxTextFileBytes);
  if (file.missing) return std::nullopt;
  if (!file.Ok()) throw std::runtime_error(file.error);
  std::optional<std::string> text = platform::DecodeTextFile(file.bytes);
  if (!text) throw std::runtime_error("\"" + path + "\" is not text");
  return text;
}

namespace {

constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// write may take only part of the bytes, so the rest is offered again until none is left; a call
// interrupted by a signal is repeated. Empty input succeeds without a call.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The initialisers rely on the order in which the members are declared: temp_ is built from path_,
// and fd_ from temp_.
AtomicFileWriter::AtomicFileWriter(std::string path)
    : path_(std::move(path)),
      temp_(path_ + ".tmp~"),
      fd_(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  failed_ = fd_ < 0;
}

AtomicFileWriter::~AtomicFileWriter() {
  // Commit sets fd_ to -1, so an open descriptor here means that the temporary file was never
  // committed and must go.
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
}

void AtomicFileWriter::Write(std::string_view bytes) {
  if (failed_) return;
  // With 60 KiB held, a 10 KiB piece first flushes the 60 and then starts the buffer anew. A piece
  // of 64 KiB or more that does not fit skips the buffer, but only after the flush, so the bytes
  // keep their order.
  if (buffer_.size() + bytes.size() <= kWriteBufferBytes) {
    buffer_ += bytes;
    return;
  }
  if (!Flush()) return;
  if (bytes.size() >= kWriteBufferBytes) {
    failed_ = !WriteAll(fd_, bytes);
  } else {
    buffer_ = bytes;
  }
}

bool AtomicFileWriter::Flush() {
  if (!failed_) failed_ = !WriteAll(fd_, buffer_);
  buffer_.clear();
  return !failed_;
}

bool AtomicFileWriter::Commit() {
  if (fd_ < 0) return false;
  // Synced before the rename, so that after a crash the target's name does not stand for contents
  // that never reached the disk.
  const bool ok = Flush() && ::fsync(fd_) == 0;
  ::close(fd_);
  fd_ = -1;
  if (!ok || ::rename(temp_.c_str(), path_.c_str()) != 0) {
    ::unlink(temp_.c_str());
    return false;
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes) {
  AtomicFileWriter writer(path);
  writer.Write(bytes);
  return writer.Commit();
}

std::string ReadUtf8File(const std::string& path) {
  std::optional<std::string> decoded;
  try {
    decoded = ReadTextFile(path);
  } catch (const std::exception& e) {
    Log(std::string("ReadUtf8File - Error ") + e.what(), LogKind::Failure);
  }
  if (!decoded) return {};
  std::string text;
  platform::ForEachLine(*decoded, [&](std::string_view line) {
    text += line;
    text += "\r\n";
  });
  return text;
}

bool WriteUtf8File(const std::string& path, std::string_view text) {
  std::string bytes = "\xEF\xBB\xBF";
  bytes += text;
  return WriteFileAtomically(path, bytes);
}

void SaveChatLog(const std::string& chatLogDir, std::string_view prefix, std::string_view text) {
  std::error_code error;
  std::filesystem::create_directories(chatLogDir, error);
  std::string path = chatLogDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += std::string(prefix) + "_" + FormatLocalTime(Now(), "yyyymmddhhnnsszzz") + ".txt";
  // The service's replies become tokens: for the user alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot create file \"" + path + "\". " + std::strerror(errno));
  platform::CloseToOthers(fd);
  const bool written = WriteAll(fd, text) && WriteAll(fd, "\r\n");
  // Kept before close, which may change errno: the message uses this value when a write failed,
  // and close's own when only the close did.
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    throw std::runtime_error("Cannot write file \"" + path + "\". " + std::strerror(written ? errno : writeError));
  }
}

}  // namespace core
