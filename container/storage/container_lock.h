// How processes share one container. Every open of it holds locks on four
// bytes of its first part, far past any data, each lock owned by that open
// (an open file description, so two opens in one process conflict too), and
// reads and writes the container's first part through that same open:
//   SHARED     read-locked by every open for its lifetime, so that the pages
//              it reads stay what they were; write-locked (EXCLUSIVE) by the
//              open that denies everyone else (fmShareExclusive), by a
//              writer while its change touches the container, and by an
//              open that puts back an unfinished change.
//   PENDING    write-locked by a writer from its first try at EXCLUSIVE
//              until its change ends or it gives up, and by an open that
//              puts back a change: SHARED is taken through a read lock on
//              it, so new opens wait behind the writer instead of starving
//              it.
//   RESERVED   write-locked by the one open for writing, for its lifetime,
//              and by nothing else: a second writer is refused at once.
//   DENYWRITE  read-locked by an open that denies writing
//              (fmShareDenyWrite), write-locked by every writer: each
//              refuses the other.
// A change runs under EXCLUSIVE, from its first page to its commit or undo:
// no reader ever sees the container between two committed states, and a
// writer whose change meets open readers is refused (errContainerBusy)
// after waiting at most kLockWait for them.
//
// An open, in order:
//   1. opens the file by its name and takes SHARED (waiting through PENDING);
//   2. checks that the name still leads to the file it locked (device and
//      inode): a whole-file swap renamed another file over it meanwhile, so
//      it lets go and starts again with the file the name now leads to;
//   3. looks for a hot journal: one whose header names a change of this
//      container while no writer holds RESERVED. A live writer's journal is
//      its own: while this open holds SHARED that writer is between changes
//      and the container whole. A hot one is put back under EXCLUSIVE
//      (PENDING, then SHARED write-locked), looked at again once the lock is
//      won; an open that can not have PENDING at once (another one puts the
//      change back) lets go of everything and starts again, so it waits for
//      that recovery and then finds nothing to do. Open readers that keep
//      EXCLUSIVE from it past kLockWait refuse the open (errContainerBusy);
//   4. takes what its mode asks: RESERVED and DENYWRITE for a writer (only
//      now, so that RESERVED never stands for an open that has not made sure
//      no hot journal is left), DENYWRITE read-locked for a reader that
//      denies writing.
// A journal that exists but names no change (a writer killed between
// changes) is not hot: nobody waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

  // What a journal found beside the container asks for.
  enum class TJournalFound { Nothing, Change, NotThisContainer };
  // What an open asks of the container's journal: what is there, looked at
  // under SHARED through the locked file; and the recovery, under EXCLUSIVE,
  // which puts a change back or sets a foreign journal aside.
  struct TRecovery {
    std::function<TJournalFound(const std::shared_ptr<TOSFile>& file, const TFileFacts& facts)> Look;
    std::function<void(const std::shared_ptr<TOSFile>& file, const TFileFacts& facts)> PutBack;
  };

  TContainerLock() = default;
  ~TContainerLock();
  TContainerLock(const TContainerLock&) = delete;
  TContainerLock& operator=(const TContainerLock&) = delete;
  TContainerLock(TContainerLock&&) = default;
  TContainerLock& operator=(TContainerLock&&) = default;

  // Opens path for its locks as the protocol above says, recovery putting
  // back what a crashed writer left. Throws EContainerBusy with a text that
  // names the conflict, Exception when the file can not be opened or its
  // unfinished change can not be put back.
  void Open(TFileSystem& fileSystem, const std::string& path, bool writer, TShare share,
            const TRecovery& recovery = {});
  bool IsOpen() const { return file_ != nullptr; }
  // The open the locks are held on: the container's first part is read and
  // written through it.
  const std::shared_ptr<TOSFile>& File() const { return file_; }
  // The locked file as the name led to it once its locks were taken.
  const TFileFacts& Facts() const { return facts_; }
  // An open writer's locks turned into those of a writer that lets others
  // do what share says, without letting go in between: RESERVED stays
  // write-locked throughout, so no second writer comes in.
  void ShareAsWriter(TShare share) noexcept;
  // Lets go of every lock.
  void Close() noexcept;

  // EXCLUSIVE for a writer's change, PENDING held from the first try on;
  // false when other opens keep reading past kLockWait.
  bool BeginChange();
  // Back to SHARED and RESERVED.
  void EndChange() noexcept;
  bool InChange() const { return exclusive_; }
  // A deny-all open keeps every other open out already: its changes take
  // no lock of their own.
  bool DeniesAll() const { return denyAll_; }

  // Tests only: runs inside every open once it holds SHARED, to widen the
  // races an open meets.
  static std::function<void()>& PauseInOpenForTests();

 private:
  enum class TStep { Opened, StartAgain };
  TStep TryOpen(TFileSystem& fileSystem, const std::string& path, bool writer, const TRecovery& recovery,
                std::chrono::steady_clock::time_point deadline);
  // Puts back what recovery finds under EXCLUSIVE; StartAgain when another
  // open is at it first.
  TStep Recover(const TRecovery& recovery, TJournalFound found);
  [[noreturn]] void Refuse(const std::string& why);
  bool Set(std::int64_t offset, TLockKind kind) noexcept;
  // Tries `take` until it holds or kLockWait has passed.
  template <typename Take>
  bool Waiting(Take take);
  bool TakeShared();
  void LetGo() noexcept;

  std::shared_ptr<TOSFile> file_;
  TFileFacts facts_;
  std::string name_;
  bool writer_ = false;
  bool denyWrite_ = false;
  bool denyAll_ = false;
  bool exclusive_ = false;
};

}  // namespace sfs
