/*
 * Feeds large answers to the library block by block and suspends connections whose clients leave
 * too much unread. A worker's read goes through Holds, which may suspend the connection and list
 * it in held_; the Watch thread takes that list, resumes those that have drained and puts the rest
 * back. The mutex guards the list and open_, and once Open has set open_ nothing is suspended
 * again.
 */
#include "webhost/send_gate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "webhost/http_workers.h"

namespace webhost {
namespace {

ssize_t ReadGated(void* cls, std::uint64_t position, char* buffer, std::size_t most) {
  return static_cast<ssize_t>(static_cast<const SendGate::Answer*>(cls)->Read(position, buffer, most));
}

// The library calls this when it drops the response, which also lowers the gate's count of
// answers.
void ReleaseGated(void* cls) { const std::unique_ptr<SendGate::Answer> owned(static_cast<SendGate::Answer*>(cls)); }

}  // namespace

std::size_t SendGate::Answer::Read(std::uint64_t position, char* buffer, std::size_t most) const {
  if (gate_.Holds(*this)) return 0;
  // The last block is short: with 1 MiB and 10 bytes, the read at 1048576 copies 10.
  const std::size_t size = std::min<std::uint64_t>(most, bytes_->size() - position);
  std::memcpy(buffer, bytes_->data() + position, size);
  return size;
}

// Capped first, since narrowing a larger size to 32 bits would wrap.
SendGate::SendGate(std::size_t unreadAtClients)
    : budget_(std::min<std::size_t>(unreadAtClients, std::numeric_limits<std::uint32_t>::max())) {}

void SendGate::Open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (const Held& held : held_) Resume(held);
    held_.clear();
  }
  wake_.notify_one();
  // Joined outside the lock, which Watch needs in order to return. A second call, as from the
  // destructor, finds nothing held and no thread.
  if (thread_.joinable()) thread_.join();
}

// With a budget of 8 MiB, 64 answers get 128 KiB each; 256 would get 32 KiB, so the floor gives
// them 64 KiB.
std::uint32_t SendGate::Share() const { return std::max(kLeastShare, budget_ / std::max(1U, answers_.load())); }

// On the answer's worker, from its reader: suspends the connection when
// its client holds its share unread.
bool SendGate::Holds(const Answer& answer) {
  if (!answer.backlog_) return false;
  const std::optional<std::uint32_t> unread = answer.backlog_->Unread();
  if (!unread || *unread < Share()) return false;
  std::lock_guard lock(mutex_);
  if (open_) return false;
  if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
  if (answer.watched_ != nullptr) answer.watched_->held = true;
  // Suspended and listed under one lock, so neither Watch nor Open can resume the connection
  // before it is suspended.
  MHD_suspend_connection(answer.connection_);
  held_.push_back(Held{answer.connection_, answer.watched_, *answer.backlog_, workerWake});
  wake_.notify_one();
  return true;
}

void SendGate::Resume(const Held& held) {
  // Cleared before the resume, after which the connection may run on its worker again.
  if (held.watched != nullptr) held.watched->held = false;
  MHD_resume_connection(held.connection);
  if (held.workerWake != nullptr) held.workerWake->Signal();
}

void SendGate::Watch() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return open_ || !held_.empty(); });
    // Gives clients time to read between passes; only open_ cuts it short, not a new hold.
    if (!open_) wake_.wait_for(lock, kLook, [this] { return open_; });
    if (open_) return;
    // Asked without the lock: with thousands held, one pass takes
    // milliseconds, and the workers holding more must not wait for it.
    std::vector<Held> looking = std::exchange(held_, {});
    lock.unlock();
    // Share is worked out afresh for each entry, so answers that end meanwhile raise the limit for
    // those left.
    std::erase_if(looking, [this](const Held& held) {
      const std::optional<std::uint32_t> unread = held.backlog.Unread();
      if (unread && *unread >= Share()) return false;
      Resume(held);
      return true;
    });
    lock.lock();
    // Stopping meanwhile: these were not among those Open resumed.
    if (open_) {
      for (const Held& held : looking) Resume(held);
      return;
    }
    held_.insert(held_.end(), looking.begin(), looking.end());
  }
}

MHD_Response* GatedResponse(SendGate& gate, MHD_Connection* connection, const SharedBytes& bytes) {
  if (!bytes || bytes->size() < SendGate::kSmallest) return nullptr;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const std::optional<ClientBacklog> backlog = info == nullptr ? std::nullopt : ClientBacklog::Of(info->connect_fd);
  auto answer = std::make_unique<SendGate::Answer>(gate, connection, WatchedOf(connection), backlog, bytes);
  MHD_Response* response =
      MHD_create_response_from_callback(bytes->size(), SendGate::kBlock, &ReadGated, answer.get(), &ReleaseGated);
  // Ownership passes only on success; otherwise the unique_ptr frees the answer.
  if (response != nullptr) answer.release();
  return response;
}

}  // namespace webhost
