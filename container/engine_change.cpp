// The engine's change: the operation scopes that open and end it, the
// states it passes through (engine.h), and its undo when an operation fails.
#include "container/engine.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "container/directory/directory.h"
#include "container/storage/file_page_map.h"
#include "container/storage/free_space.h"
#include "container/storage/page_file.h"

namespace sfs {

namespace {

// Failures after which a change may be half made: no page for it, or a page
// that could not be read or written. The others refuse before any write.
bool LeavesAChangeHalfMade(std::int32_t code) {
  return code == errNoFreePages || (code <= errPageHeaderRead && code >= errPageEncrypt);
}

// The status text of a change that did not end.
std::string UndoneText(const std::u16string& fileName) {
  return "the change of " + QuotedFileName(fileName) + " could not be made durable; it was undone";
}

}  // namespace

TEngine::TOperation::TOperation(TEngine& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
  // A constructor has no result: the refusal leaves it thrown.
  if (TStatus refused = owner_.CheckNotRefused(); !refused) throw EStatus(std::move(refused));
  pfm_ = owner_.PFMHandle.get();
  if (pfm_ != nullptr) pfm_->BeginChange();
  if (owner_.FOperationDepth++ == 0) {
    owner_.FFailure = TStatus();
    if (owner_.FState != TState::Closed) owner_.SetState(TState::Changing);
  }
}

TEngine::TOperation::~TOperation() {
  // A step that throws out of an operation within another leaves the outer
  // one half made as well, even when the outer one catches.
  if (std::uncaught_exceptions() > exceptions_)
    owner_.MarkFailed(TStatus(errOperationThrew, 0, "TSingleFileSystem - a step of the operation threw; it was undone"));
  // The engine's level ends with the page file's, below.
  const bool outermost = owner_.FOperationDepth == 1;
  if (outermost && owner_.FState == TState::Failed) owner_.UndoChange();
  // A change that could not be undone stays open: it must never stand. An
  // inner operation's end only closes its level; one that was not finished
  // and was not undone is an outermost one whose caller returned before
  // Finish: ending it must be durable too, or it is undone.
  if (pfm_ != nullptr && !finished_ && owner_.FState != TState::UndoPending && owner_.PFMHandle.get() == pfm_) {
    if (TStatus ended = pfm_->EndChange(); !ended) {
      pfm_->BeginChange();
      // Only a call that already returned its failure ends here.
      owner_.FFailure = Within(ended, UndoneText(owner_.FFileName));
      owner_.SetState(TState::Failed);
      owner_.UndoChange();
      if (owner_.FState != TState::UndoPending && owner_.PFMHandle.get() == pfm_) {
        if (!pfm_->EndChange() && !owner_.ChangesRefused())
          owner_.RefuseChanges("a change could not be ended; open the container again", TState::Refusing);
      }
    }
  }
  --owner_.FOperationDepth;
  if (outermost && !owner_.ChangesRefused() && owner_.FState != TState::Closed) owner_.SetState(TState::Idle);
}

TStatus TEngine::TOperation::Fail(TStatus why) {
  owner_.MarkFailed(why);
  return why;
}

TStatus TEngine::TOperation::Finish() {
  if (owner_.FState == TState::Failed) return owner_.FFailure;
  if (owner_.FOperationDepth != 1 || pfm_ == nullptr || finished_) return {};
  owner_.NoteSpill();
  owner_.SetState(TState::Committing);
  const TStatus ended = pfm_->EndChange();
  if (ended) {
    finished_ = true;
    owner_.SetState(TState::Ended);
    return {};
  }
  // Open again, the change is undone as a failed one.
  pfm_->BeginChange();
  return Fail(Within(ended, UndoneText(owner_.FFileName)));
}

const char* TEngine::StateName(TState state) {
  switch (state) {
    case TState::Closed: return "Closed";
    case TState::Idle: return "Idle";
    case TState::Changing: return "Changing";
    case TState::Spilled: return "Spilled";
    case TState::Committing: return "Committing";
    case TState::Ended: return "Ended";
    case TState::Failed: return "Failed";
    case TState::UndoPending: return "UndoPending";
    case TState::Refusing: return "Refusing";
  }
  return "?";
}

TStatus TEngine::Checked(TStatus status, TOperation& operation) {
  if (status || !LeavesAChangeHalfMade(status.Code())) return status;
  if (status.Code() == errNoFreePages) DoOnDiskFull();
  return operation.Fail(std::move(status));
}

void TEngine::UndoChange() noexcept {
  // A container opened for reading has changed nothing.
  if (FReadOnly || !PFMHandle) return;
  try {
    if (!PFMHandle->AbortChange()) {
      RefuseChanges("a change failed in a container held in memory, which keeps no journal to undo it; "
                    "open the container again",
                    TState::Refusing);
      return;
    }
  } catch (const std::exception& e) {
    RefuseChanges(std::string("a failed change could not be undone (") + e.what() +
                      "); the container is put back when it is opened again",
                  TState::UndoPending);
    // The held pages went with the undo's start: the managers still hold
    // the refused change, the disk does not.
    try {
      ReloadManagers();
    } catch (const std::exception&) {
      // The managers as they were; the refusal stands either way.
    }
    return;
  }
  // Undone, the change is open and empty: its scope ends it.
  SetState(TState::Changing);
  try {
    ReloadManagers();
  } catch (const std::exception& e) {
    RefuseChanges(std::string("the container could not be loaded again after a failed change (") + e.what() +
                      "); open it again",
                  TState::Refusing);
  }
}

TStatus TEngine::CheckNotRefused() {
  if (!ChangesRefused()) {
    NoteSpill();
    CheckState("the start of a change");
    return {};
  }
  // The disk may take the undo now.
  if (FState == TState::UndoPending && FOperationDepth == 0 && PFMHandle) {
    try {
      if (TryUndoAgain()) {
        ReloadManagers();
        FRefusal.clear();
        SetState(TState::Idle);
        return {};
      }
    } catch (const std::exception&) {
      // Still refused; the reason stays.
    }
  }
  return TStatus(errChangesRefused, 0, "TSingleFileSystem - changes are refused: " + FRefusal);
}

bool TEngine::TryUndoAgain() {
  if (!PFMHandle->AbortChange() || !PFMHandle->EndChange()) return false;
  // Put back, though the managers still read it as the journal did.
  SetState(TState::Refusing);
  return true;
}

void TEngine::SetState(TState state) {
  FState = state;
  CheckState(StateName(state));
}

void TEngine::MarkFailed(TStatus why) {
  // The first failure is the cause; what failed after it followed from it.
  if (FState == TState::Changing || FState == TState::Spilled || FState == TState::Committing) {
    FFailure = std::move(why);
    SetState(TState::Failed);
  }
}

void TEngine::RefuseChanges(std::string why, TState state) {
  FRefusal = std::move(why);
  SetState(state);
}

void TEngine::NoteSpill() {
  if (FState == TState::Changing && PFMHandle && PFMHandle->ChangeFacts().JournalWritten)
    SetState(TState::Spilled);
}

#ifndef NDEBUG
void TEngine::CheckState(const char* where) const {
  const auto broken = [&](const std::string& fact) {
    std::fprintf(stderr, "TEngine: state %s (at %s) disagrees: %s\n", StateName(FState), where, fact.c_str());
    std::abort();
  };
  if (FOperationDepth < 0) broken("operation depth " + std::to_string(FOperationDepth));
  if (ChangesRefused() == FRefusal.empty()) broken("the reason for refusing changes is \"" + FRefusal + "\"");
  if (!PFMHandle) {
    if (FState != TState::Closed) broken("no page file");
    return;
  }
  const TPageFileManager::TChangeFacts f = PFMHandle->ChangeFacts();
  const std::string depths =
      "page file change depth " + std::to_string(f.Depth) + ", operation depth " + std::to_string(FOperationDepth);
  // Whatever the state: the lock is taken for exactly the journal's change,
  // and pages are held or written in place only within one.
  if (!f.Journaled && (f.JournalOpen || f.LockInChange || f.HeldPages != 0))
    broken("a container without a journal has a journaled change open");
  if (f.Journaled && !f.LockDeniesAll && f.LockInChange != f.JournalOpen)
    broken(std::string("the lock is ") + (f.LockInChange ? "" : "not ") + "in a change, the journal " +
           (f.JournalOpen ? "open" : "closed"));
  if (!f.JournalOpen && (f.HeldPages != 0 || f.JournalWritten))
    broken(std::to_string(f.HeldPages) + " pages held with no journal open");
  switch (FState) {
    case TState::Closed:
      break;
    case TState::Idle:
      // The journal may be open for writes made outside any change: the
      // next change or a flush ends them.
      if (FOperationDepth != 0 || f.Depth != 0) broken(depths);
      break;
    case TState::Changing:
    case TState::Failed:
      if (FOperationDepth == 0 || f.Depth != FOperationDepth) broken(depths);
      if (FState == TState::Changing && f.JournalWritten) broken("held pages written in place");
      break;
    case TState::Spilled:
      if (FOperationDepth == 0 || f.Depth != FOperationDepth) broken(depths);
      if (!f.JournalWritten) broken("no held page written in place");
      break;
    case TState::Committing:
      if (FOperationDepth != 1 || f.Depth != 1) broken(depths);
      break;
    case TState::Ended:
      if (FOperationDepth != 1 || f.Depth != 0) broken(depths);
      if (f.JournalOpen || f.HeldPages != 0) broken("the journal is still open");
      break;
    case TState::UndoPending:
      // The refused change stays open until an undo takes.
      if (f.Depth < 1 || f.Depth > FOperationDepth + 1) broken(depths);
      if (!f.JournalOpen) broken("the journal is closed");
      if (f.HeldPages != 0) broken(std::to_string(f.HeldPages) + " pages still held");
      break;
    case TState::Refusing:
      break;
  }
}
#endif

void TEngine::ReloadManagers() {
  // A change that failed before its first write left the file as it was,
  // but not the header in memory.
  PFMHandle->LoadSFHeader();
  auto fsm = std::make_unique<TFreeSpaceManager>(*PFMHandle);
  auto dir = std::make_unique<TDIRManager>(*PFMHandle, *fsm, TDIRManager::TLoad::OnDemand);
  if (DMHandle) dir->TakeSessionOf(*DMHandle);
  auto ufm = std::make_unique<TUserFilePageMapManager>(*PFMHandle, *fsm);
  UFMHandle = std::move(ufm);
  DMHandle = std::move(dir);
  FSMHandle = std::move(fsm);
}

}  // namespace sfs
