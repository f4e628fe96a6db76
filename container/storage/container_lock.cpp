#include "container/storage/container_lock.h"

#include <cerrno>
#include <filesystem>
#include <thread>

#include "container/errors.h"

namespace sfs {

namespace {

// Far past the largest part, so that no read or write meets them.
constexpr std::int64_t kPendingByte = std::int64_t{1} << 62;
constexpr std::int64_t kReservedByte = kPendingByte + 1;
constexpr std::int64_t kSharedByte = kPendingByte + 2;

}  // namespace

void TContainerLock::Open(TFileSystem& fileSystem, const std::string& path, bool writer, TShare share) {
  Close();
  name_ = std::filesystem::path(path).filename().string();
  // Recovery write-locks, which takes a file open for writing; a reader
  // without the right to write still reads.
  file_ = fileSystem.Open(path, TFileSystem::OpenMode::ReadWrite);
  if (!file_ && !writer && (errno == EACCES || errno == EROFS || errno == EPERM))
    file_ = fileSystem.Open(path, TFileSystem::OpenMode::Read);
  if (!file_) throw Exception("File " + name_ + " can not be opened.");
  writer_ = writer;
  denyAll_ = share == TShare::DenyAll;
  denyWrite_ = !writer && share == TShare::DenyWrite;
  const auto refuse = [&](const std::string& why) {
    Close();
    throw EContainerBusy("File " + name_ + " " + why);
  };
  const bool shared = denyAll_ ? Waiting([&] { return Set(kSharedByte, TLockKind::Exclusive); })
                               : Waiting([&] { return TakeShared(); });
  if (!shared)
    refuse(denyAll_ ? "is open in another process."
                    : "is being changed by another process, or open in one that denies sharing it.");
  if (writer && !Set(kReservedByte, TLockKind::Exclusive))
    refuse("is open for writing in another process, or in one that denies writing.");
  if (denyWrite_ && !Set(kReservedByte, TLockKind::Shared))
    refuse("is open for writing in another process.");
}

void TContainerLock::ShareAsWriter(TShare share) noexcept {
  writer_ = true;
  denyWrite_ = false;
  denyAll_ = share == TShare::DenyAll;
  if (exclusive_) return;
  Set(kReservedByte, TLockKind::Exclusive);
  Set(kSharedByte, denyAll_ ? TLockKind::Exclusive : TLockKind::Shared);
}

void TContainerLock::Close() noexcept {
  // Closing the file lets go of its locks.
  file_.reset();
  exclusive_ = false;
  writer_ = false;
  denyWrite_ = false;
  denyAll_ = false;
}

bool TContainerLock::Set(std::int64_t offset, TLockKind kind) noexcept {
  return file_ && file_->LockRange(offset, 1, kind);
}

template <typename Take>
bool TContainerLock::Waiting(Take take) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (take()) return true;
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(32));
  }
}

bool TContainerLock::TakeShared() {
  // Through PENDING, so that a writer waiting for EXCLUSIVE is not starved.
  if (!Set(kPendingByte, TLockKind::Shared)) return false;
  const bool taken = Set(kSharedByte, TLockKind::Shared);
  const int error = errno;
  Set(kPendingByte, TLockKind::Unlocked);
  errno = error;
  return taken;
}

bool TContainerLock::TakeExclusive() {
  if (!Set(kPendingByte, TLockKind::Exclusive)) return false;
  if (Set(kSharedByte, TLockKind::Exclusive)) return true;
  const int error = errno;
  // Not waiting while holding PENDING: the readers it keeps out might be
  // the ones this writer waits on to finish opening.
  Set(kPendingByte, TLockKind::Unlocked);
  errno = error;
  return false;
}

bool TContainerLock::BeginChange() {
  if (exclusive_ || denyAll_) return true;
  exclusive_ = Waiting([&] { return TakeExclusive(); });
  return exclusive_;
}

void TContainerLock::EndChange() noexcept {
  if (!exclusive_) return;
  Set(kSharedByte, TLockKind::Shared);
  Set(kPendingByte, TLockKind::Unlocked);
  exclusive_ = false;
}

bool TContainerLock::BeginRecovery() {
  const auto cannotWrite = [&] {
    KeepReservedAsOpened();
    throw Exception("File " + name_ + " has an unfinished change and can not be opened for writing.");
  };
  if (!writer_ && !Set(kReservedByte, TLockKind::Exclusive)) {
    if (errno == EAGAIN) return false;
    cannotWrite();
  }
  if (!BeginChange()) {
    if (errno != EAGAIN) cannotWrite();
    KeepReservedAsOpened();
    throw EContainerBusy("File " + name_ +
                         " has an unfinished change that can not be put back while another process has it open.");
  }
  return true;
}

void TContainerLock::EndRecovery() noexcept {
  EndChange();
  KeepReservedAsOpened();
}

void TContainerLock::KeepReservedAsOpened() noexcept {
  if (!writer_) Set(kReservedByte, denyWrite_ ? TLockKind::Shared : TLockKind::Unlocked);
}

}  // namespace sfs
