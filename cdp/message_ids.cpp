/*
 * Hands out command ids that are unique across four counters and the fixed ids. All counters share
 * one map of taken ranges and one mutex, so finding a free id and taking it is a single step for
 * every thread.
 */
#include "cdp/message_ids.h"

namespace cdp {

MessageIds::MessageIds() {
  taken_[kGetVersionId] = kGetVersionId;
  taken_[kAddBindingId] = kAddBindingId;
  taken_[kBrowserCloseId] = kBrowserCloseId;
}

// With 101 to 201 handed out, the fixed 202 has joined them as [101,202]. The next candidate, 202,
// lies in that range, so the id becomes 203 and the range [101,203].
int MessageIds::Next(int& counter) {
  std::lock_guard lock(mutex_);
  int id = counter + 1;
  // Past every taken range that holds the candidate.
  for (auto it = taken_.upper_bound(id); it != taken_.begin();) {
    --it;
    // Ranges are disjoint, so only the nearest one starting at or below id can hold it.
    if (id > it->second) break;
    id = it->second + 1;
    it = taken_.upper_bound(id);
  }
  // Take it, joining the neighbouring ranges so that the map stays small.
  auto next = taken_.find(id + 1);
  int last = id;
  if (next != taken_.end()) {
    last = next->second;
    taken_.erase(next);
  }
  auto before = taken_.lower_bound(id);
  if (before != taken_.begin() && std::prev(before)->second == id - 1) {
    std::prev(before)->second = last;
  } else {
    taken_[id] = last;
  }
  counter = id;
  return id;
}

int MessageIds::NextMessageId() { return Next(messageIdCounter_); }
int MessageIds::NextCommandId() { return Next(commandIdCounter_); }
int MessageIds::NextEvalId() { return Next(evalIdCounter_); }
int MessageIds::NextCloseTargetId() { return Next(closeTargetIdCounter_); }

int MessageIds::MessageIdCounter() const {
  std::lock_guard lock(mutex_);
  return messageIdCounter_;
}
int MessageIds::CommandIdCounter() const {
  std::lock_guard lock(mutex_);
  return commandIdCounter_;
}
int MessageIds::EvalIdCounter() const {
  std::lock_guard lock(mutex_);
  return evalIdCounter_;
}
int MessageIds::CloseTargetIdCounter() const {
  std::lock_guard lock(mutex_);
  return closeTargetIdCounter_;
}

}  // namespace cdp
