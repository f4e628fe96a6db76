// How processes share one container. Every open of it holds locks on three
// bytes of its first part, far past any data, each lock owned by that open
// (an open file description, so two opens in one process conflict too):
//   SHARED   read-locked by every open for its lifetime, so that the pages it
//            has read stay what they were; write-locked by the open that
//            denies everyone else (fmShareExclusive), and by a writer while
//            its change touches the container (EXCLUSIVE).
//   RESERVED write-locked by the one open for writing, for its lifetime: a
//            second writer is refused at once. Read-locked by an open that
//            denies writing (fmShareDenyWrite), which so refuses writers and
//            is refused by one.
//   PENDING  write-locked by a writer while it waits for or holds EXCLUSIVE:
//            new opens are then refused instead of starving it.
// A change runs under EXCLUSIVE, from its first page to its commit or undo:
// no reader ever sees the container between two committed states, and a
// writer whose change meets open readers is refused (errContainerBusy)
// after waiting at most kLockWait for them.
//
// A journal found on open is "hot" (its change is put back) only when no live
// writer holds RESERVED, decided by taking RESERVED and EXCLUSIVE and reading
// it again; a live writer's journal is left to its writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "container/file_system.h"

namespace sfs {

class TContainerLock {
 public:
  // What an open lets others do.
  enum class TShare { All, DenyWrite, DenyAll };
  // The longest a lock that conflicts is waited for: an open meeting a
  // change, a change meeting open readers. A second writer does not wait.
  static constexpr std::chrono::milliseconds kLockWait{250};

  TContainerLock() = default;
  ~TContainerLock() = default;
  TContainerLock(const TContainerLock&) = delete;
  TContainerLock& operator=(const TContainerLock&) = delete;
  TContainerLock(TContainerLock&&) = default;
  TContainerLock& operator=(TContainerLock&&) = default;

  // Opens path for its locks and takes SHARED (or what share asks), and
  // RESERVED for a writer. Throws EContainerBusy with a text that names the
  // conflict, Exception when the file can not be opened.
  void Open(TFileSystem& fileSystem, const std::string& path, bool writer, TShare share);
  bool IsOpen() const { return file_ != nullptr; }
  // An open writer's locks turned into those of a writer that lets others
  // do what share says, without letting go in between: RESERVED stays
  // write-locked throughout, so no second writer comes in.
  void ShareAsWriter(TShare share) noexcept;
  // Lets go of every lock.
  void Close() noexcept;

  // EXCLUSIVE for a writer's change; false when other opens keep reading
  // past kLockWait.
  bool BeginChange();
  // Back to SHARED and RESERVED.
  void EndChange() noexcept;
  bool InChange() const { return exclusive_; }

  // Takes RESERVED and EXCLUSIVE for putting back an unfinished change:
  // false when a live writer holds RESERVED (its journal is its own), and
  // throws EContainerBusy when other opens keep EXCLUSIVE from it.
  bool BeginRecovery();
  void EndRecovery() noexcept;

 private:
  bool Set(std::int64_t offset, TLockKind kind) noexcept;
  // Tries `take` until it holds or kLockWait has passed.
  template <typename Take>
  bool Waiting(Take take);
  bool TakeShared();
  bool TakeExclusive();
  // RESERVED back as Open left it, after a recovery took it.
  void KeepReservedAsOpened() noexcept;

  std::unique_ptr<TOSFile> file_;
  std::string name_;
  bool writer_ = false;
  bool denyWrite_ = false;
  bool denyAll_ = false;
  bool exclusive_ = false;
};

}  // namespace sfs
