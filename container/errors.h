// The container library's result codes and exception classes. Messages are
// plain UTF-8 texts (what()); the container's own texts are ASCII.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace sfs {

// Result codes: 0 is success. The container object's LastStatus() holds the
// code of its last call; callers compare the numbers, so each keeps the one
// it was first given.
inline constexpr std::int32_t errFileNotOpened = -1;
// Lookup results besides element numbers and kRootDir (the directory's).
inline constexpr std::int32_t dirNotFound = -2;     // bad path, or a name that exists nowhere
inline constexpr std::int32_t dirNotInFolder = -3;  // the name exists, not in that folder
inline constexpr std::int32_t dirSearchEmptySlot = -4;
inline constexpr std::int32_t dirNoMoreFiles = -5;
inline constexpr std::int32_t errUnknownHandle = -6;
inline constexpr std::int32_t errPageHeaderRead = -7;
inline constexpr std::int32_t errPageHeaderWrite = -8;
inline constexpr std::int32_t errPageDataRead = -9;
inline constexpr std::int32_t errPageDataWrite = -10;
inline constexpr std::int32_t errPageChecksum = -11;
inline constexpr std::int32_t errPageDecrypt = -12;
inline constexpr std::int32_t errPageEncrypt = -13;
// A repair found no memory for a page.
inline constexpr std::int32_t errNoPageBuffer = -14;
// A repair could not put the rebuilt file in the former one's place.
inline constexpr std::int32_t errRepairNotRenamed = -15;
inline constexpr std::int32_t errCannotReplaceFile = -16;
// No page could be allocated (directory, file maps): reported as a full disk.
inline constexpr std::int32_t errNoFreePages = -17;
// A repair met a file whose page map or one of whose pages is damaged.
inline constexpr std::int32_t errDamagedPageMap = -18;
inline constexpr std::int32_t errDamagedPage = -19;
// A change asked of a container opened for reading: refused, nothing written.
inline constexpr std::int32_t errContainerReadOnly = -20;
// A name a change can not take: it exists already, the file is open, or a
// folder would go below itself.
inline constexpr std::int32_t errNameRefused = -21;
// The container's password does not open it.
inline constexpr std::int32_t errPasswordRefused = -22;
// A system call on one of the container's files (or a copy, a journal, a
// marker) failed: the errno says why.
inline constexpr std::int32_t errFileSystem = -23;
// Another process holds the container in a way the call conflicts with.
inline constexpr std::int32_t errContainerBusy = -24;
// The container's managers are gone (a reload after a failed change failed).
inline constexpr std::int32_t errContainerNotOpen = -25;
// An argument the call can not take: a compression level no codec offers, a
// password over its bound, pages below the least size.
inline constexpr std::int32_t errArgumentOutOfRange = -26;
// A structure read from the container contradicts itself: a block chain, a
// stream header, a page list.
inline constexpr std::int32_t errDamagedStructure = -27;
// A file given as a container is not a whole one: a part missing, cut short,
// or no container header.
inline constexpr std::int32_t errNotWholeContainer = -28;
// A failed change could not be undone: changes wait for the next open.
inline constexpr std::int32_t errChangesRefused = -29;
// A block of a file stream did not compress or decompress.
inline constexpr std::int32_t errCompression = -30;
// A stream or file gave or took fewer bytes than a whole transfer asked (a
// write's errno says why, when it has one).
inline constexpr std::int32_t errStreamShort = -31;
// A call needs an object it was not given (no container for a stream).
inline constexpr std::int32_t errMissingArgument = -32;
// A call the part's own state does not allow: a fault of its caller.
inline constexpr std::int32_t errMisuse = -33;
// A handler asked the running operation to stop: what it had done is undone.
inline constexpr std::int32_t errCancelled = -34;
// A step of an operation threw and a caller within it went on: the whole
// operation is undone.
inline constexpr std::int32_t errOperationThrew = -35;

// What a call gives back: success, or one of the codes above with, when
// the failure has them, the errno of the system call that failed and a
// text saying what failed. A failure nobody looks at is lost, so it must be
// looked at.
class [[nodiscard]] TStatus {
 public:
  TStatus() = default;
  TStatus(std::int32_t code) : code_(code) {}  // NOLINT: a code is a status
  TStatus(std::int32_t code, int error, std::string text) : code_(code), errno_(error), text_(std::move(text)) {}
  TStatus(bool) = delete;                       // success is not a code
  explicit operator bool() const { return code_ == 0; }
  std::int32_t Code() const { return code_; }
  int Errno() const { return errno_; }
  const std::string& Text() const { return text_; }

 private:
  std::int32_t code_ = 0;
  int errno_ = 0;
  std::string text_;
};

// The failure cause as a caller further up sees it: its code and errno
// kept, its text the caller's own (the system's texts stay as they are).
inline TStatus Within(const TStatus& cause, std::string what) {
  return TStatus(cause.Code(), cause.Errno(), std::move(what));
}

// The general exception of the library: damaged structures and misuse.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that carries its status: callers decide by its code, never by
// its text.
class EStatus : public Exception {
 public:
  explicit EStatus(TStatus status) : Exception(status.Text()), status_(std::move(status)) {}
  const TStatus& Status() const { return status_; }

 private:
  TStatus status_;
};

// A failure whose class fixes its code: thrown with the text (and the errno
// of the system call that failed, where one did).
template <std::int32_t Code>
class ECoded : public EStatus {
 public:
  explicit ECoded(std::string text, int error = 0) : EStatus(TStatus(Code, error, std::move(text))) {}
};

// A silent abort: the operation was cancelled, nothing to report.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

// The disk (or the user's quota, or the largest file size) has no room
// left: errNoFreePages with the errno (ENOSPC, EDQUOT or EFBIG).
class EDiskFull : public ECoded<errNoFreePages> {
 public:
  using ECoded::ECoded;
};

// Another process holds the container in a way the call conflicts with (it
// writes, it reads while a change waits, or its share mode denies this one):
// refused, nothing written. Its code is errContainerBusy.
class EContainerBusy : public EStatus {
 public:
  explicit EContainerBusy(std::string text, int error = 0)
      : EStatus(TStatus(errContainerBusy, error, std::move(text))) {}
};

// Throws the failure status holds as the class callers catch for its code;
// success throws nothing.
inline void ThrowOnFailure(TStatus status) {
  if (status) return;
  if (status.Code() == errContainerBusy) throw EContainerBusy(status.Text(), status.Errno());
  throw EStatus(std::move(status));
}

// A value, or the failure that stands in its place. A failure is always
// given as a TStatus: a bare code would be taken for a value.
template <typename T>
class [[nodiscard]] TResult {
 public:
  TResult(T value) : value_(std::move(value)) {}             // NOLINT: a value is a result
  TResult(TStatus failure) : status_(std::move(failure)) {}  // NOLINT: so is a failure
  explicit operator bool() const { return static_cast<bool>(status_); }
  const TStatus& Status() const { return status_; }
  const T& Value() const { return value_; }

 private:
  T value_{};
  TStatus status_;
};

// What a call that may stop part way did: how far it got, and the failure
// that stopped it (success when nothing did).
template <typename T>
struct TPartial {
  T Done{};
  TStatus Stopped;
};

// The value of result, or its failure thrown as ThrowOnFailure throws it.
template <typename T>
T ValueOrThrow(TResult<T> result) {
  ThrowOnFailure(result.Status());
  return result.Value();
}

// A protection chain that loops: a fault of its caller.
class EProtection : public ECoded<errMisuse> {
 public:
  using ECoded::ECoded;
};

// A text that is not in the format asked for, or a format that does not exist.
class EStringFormat : public ECoded<errArgumentOutOfRange> {
 public:
  using ECoded::ECoded;
};

// A random generator whose state is damaged or protected: a fault of its caller.
class ERandom : public ECoded<errMisuse> {
 public:
  using ECoded::ECoded;
};

class ECipherException : public Exception {
 public:
  ECipherException(std::int32_t code, const std::string& message)
      : Exception(message), ErrorCode(code) {}
  std::int32_t ErrorCode;
};

}  // namespace sfs
