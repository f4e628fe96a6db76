// What the local HTTP server asks of the program's container (`WebContainer`).
// The server calls these from its connection threads, several at once and
// without a lock of its own, so that a slow export never holds up other
// answers: an implementation guards whatever it shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace webhost {

class ServedContainer {
 public:
  virtual ~ServedContainer() = default;

  // False while the container has not been opened (or failed to open); the
  // server then answers 503 and calls nothing else.
  virtual bool IsOpen() const = 0;

  // True when the container path names an entry, file or folder alike; names
  // match without regard to case, "\" and "/" both separate.
  virtual bool FileExists(std::u16string_view path) = 0;

  // True when the container path names a folder.
  virtual bool DirectoryExists(std::u16string_view path) = 0;

  // The whole file's bytes. Throws an exception derived from std::exception,
  // carrying the container's message, on any failure.
  virtual std::string ExportToString(std::u16string_view path) = 0;

  // The same bytes, shared and never changed afterwards, so the server can
  // send them while other requests run. A container that cannot change
  // while it is served may keep them and answer later calls from memory.
  virtual std::shared_ptr<const std::string> ExportShared(std::u16string_view path) {
    return std::make_shared<const std::string>(ExportToString(path));
  }

  // What the server asks once a request: the bytes ExportShared gives when
  // the path names a file, nothing when it names a folder or no entry. An
  // implementation that remembers its answers may give this at one look.
  virtual std::shared_ptr<const std::string> FileBytes(std::u16string_view path) {
    if (!FileExists(path) || DirectoryExists(path)) return nullptr;
    return ExportShared(path);
  }
};

}  // namespace webhost
