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
constexpr std::int64_t kDenyWriteByte = kPendingByte + 3;

// An open that keeps meeting swaps or other recoveries gives up after this.
constexpr auto kOpenWait = 8 * TContainerLock::kLockWait;

}  // namespace

TContainerLock::~TContainerLock() { Close(); }

std::function<void()>& TContainerLock::PauseInOpenForTests() {
  static std::function<void()> pause;
  return pause;
}

void TContainerLock::Open(TFileSystem& fileSystem, const std::string& path, bool writer, TShare share,
                          const TRecovery& recovery) {
  Close();
  name_ = std::filesystem::path(path).filename().string();
  denyAll_ = share == TShare::DenyAll;
  denyWrite_ = !writer && share == TShare::DenyWrite;
  const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
  auto pause = std::chrono::milliseconds(1);
  while (TryOpen(fileSystem, path, writer, recovery, deadline) == TStep::StartAgain) {
    LetGo();
    if (std::chrono::steady_clock::now() >= deadline)
      Refuse("was replaced or put back by another process again and again while it was opened.");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
  writer_ = writer;
}

TContainerLock::TStep TContainerLock::TryOpen(TFileSystem& fileSystem, const std::string& path, bool writer,
                                              const TRecovery& recovery,
                                              std::chrono::steady_clock::time_point deadline) {
  // Recovery write-locks, which takes a file open for writing; a reader
  // without the right to write still reads.
  std::unique_ptr<TOSFile> file = fileSystem.Open(path, TFileSystem::OpenMode::ReadWrite);
  if (!file && !writer && (errno == EACCES || errno == EROFS || errno == EPERM))
    file = fileSystem.Open(path, TFileSystem::OpenMode::Read);
  if (!file) {
    // The name gone between a swap's steps comes back at once.
    if (errno == ENOENT && std::chrono::steady_clock::now() < deadline && fileSystem.Exists(path))
      return TStep::StartAgain;
    throw EStatus(TStatus(errFileSystem, errno, "File " + name_ + " can not be opened."));
  }
  file_ = std::move(file);
  const bool shared = denyAll_ ? Waiting([&] { return Set(kSharedByte, TLockKind::Exclusive); })
                               : Waiting([&] { return TakeShared(); });
  if (!shared)
    Refuse(denyAll_ ? "is open in another process."
                    : "is being changed by another process, or open in one that denies sharing it.");
  if (PauseInOpenForTests()) PauseInOpenForTests()();
  // The name must still lead to the file locked: data and locks are one file.
  TFileFacts opened;
  facts_ = {};
  if (file_->FactsAtOpen(opened) && fileSystem.Look(path, facts_) && !SameFile(opened, facts_))
    return TStep::StartAgain;
  if (recovery.Look) {
    const TJournalFound found = recovery.Look(file_, facts_);
    // A live writer's journal is its own; while this open reads, that
    // writer is between changes.
    if (found != TJournalFound::Nothing && !file_->WriteLockedElsewhere(kReservedByte, 1) &&
        Recover(recovery, found) == TStep::StartAgain)
      return TStep::StartAgain;
  }
  if (writer && !Set(kReservedByte, TLockKind::Exclusive)) Refuse("is open for writing in another process.");
  if (writer && !Set(kDenyWriteByte, TLockKind::Exclusive)) Refuse("is open in another process that denies writing.");
  if (denyWrite_ && !Set(kDenyWriteByte, TLockKind::Shared)) Refuse("is open for writing in another process.");
  return TStep::Opened;
}

TContainerLock::TStep TContainerLock::Recover(const TRecovery& recovery, TJournalFound found) {
  const bool change = found == TJournalFound::Change;
  const auto cannotWrite = [&] {
    Close();
    throw EStatus(TStatus(errFileSystem, errno,
                          "File " + name_ + " has an unfinished change and can not be opened for writing."));
  };
  if (!denyAll_) {
    // Another open at the same recovery holds PENDING: this one lets go and
    // waits for it behind PENDING.
    if (!Set(kPendingByte, TLockKind::Exclusive)) {
      if (errno != EAGAIN && change) cannotWrite();
      return change ? TStep::StartAgain : TStep::Opened;
    }
    // A journal of another container is set aside only when that costs
    // nobody a wait.
    if (!(change ? Waiting([&] { return Set(kSharedByte, TLockKind::Exclusive); })
                 : Set(kSharedByte, TLockKind::Exclusive))) {
      const int error = errno;
      Set(kPendingByte, TLockKind::Unlocked);
      if (!change) return TStep::Opened;
      if (error != EAGAIN) cannotWrite();
      Refuse("has an unfinished change that can not be put back while another process has it open.");
    }
  }
  struct Back {
    TContainerLock& lock;
    ~Back() {
      if (lock.denyAll_) return;
      lock.Set(kSharedByte, TLockKind::Shared);
      lock.Set(kPendingByte, TLockKind::Unlocked);
    }
  } const back{*this};
  // Looked at again under EXCLUSIVE: the first of two opens put it back.
  if (recovery.Look(file_, facts_) != TJournalFound::Nothing) recovery.PutBack(file_, facts_);
  return TStep::Opened;
}

void TContainerLock::Refuse(const std::string& why) {
  Close();
  throw EContainerBusy("File " + name_ + " " + why);
}

void TContainerLock::ShareAsWriter(TShare share) noexcept {
  writer_ = true;
  denyWrite_ = false;
  denyAll_ = share == TShare::DenyAll;
  if (exclusive_) return;
  Set(kReservedByte, TLockKind::Exclusive);
  Set(kDenyWriteByte, TLockKind::Exclusive);
  Set(kSharedByte, denyAll_ ? TLockKind::Exclusive : TLockKind::Shared);
}

void TContainerLock::LetGo() noexcept {
  // The file may be shared with the data's reader: its locks go here, not
  // with the last holder of the open.
  // Closing the open lets go of them as well, whatever the call says.
  if (file_) (void)file_->LockRange(kPendingByte, 4, TLockKind::Unlocked);
  file_.reset();
  exclusive_ = false;
}

void TContainerLock::Close() noexcept {
  LetGo();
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

bool TContainerLock::BeginChange() {
  if (exclusive_ || denyAll_) return true;
  // PENDING is held across the tries: readers that come meanwhile wait
  // behind it, and those open now only have to finish.
  if (!Waiting([&] { return Set(kPendingByte, TLockKind::Exclusive); })) return false;
  if (!Waiting([&] { return Set(kSharedByte, TLockKind::Exclusive); })) {
    const int error = errno;
    Set(kPendingByte, TLockKind::Unlocked);
    errno = error;
    return false;
  }
  exclusive_ = true;
  return true;
}

void TContainerLock::EndChange() noexcept {
  if (!exclusive_) return;
  Set(kSharedByte, TLockKind::Shared);
  Set(kPendingByte, TLockKind::Unlocked);
  exclusive_ = false;
}

}  // namespace sfs
