// Exception classes of the container library. Messages are plain UTF-8
// texts (what()); the container's own texts are ASCII.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sfs {

// The general exception of the library: damaged structures and misuse.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A silent abort: the operation was cancelled, nothing to report.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

// The disk (or the user's quota, or the largest file size) has no room left.
class EDiskFull : public Exception {
 public:
  using Exception::Exception;
};

class EProtection : public Exception {
 public:
  using Exception::Exception;
};

class EStringFormat : public Exception {
 public:
  using Exception::Exception;
};

class ERandom : public Exception {
 public:
  using Exception::Exception;
};

class ECipherException : public Exception {
 public:
  ECipherException(std::int32_t code, const std::string& message)
      : Exception(message), ErrorCode(code) {}
  std::int32_t ErrorCode;
};

}  // namespace sfs
