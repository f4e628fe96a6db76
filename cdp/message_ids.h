// The ids of DevTools commands. Four counters hand them out; each id is the
// counter's value after its increment. Every id handed out stays taken for
// the whole run, and so do the fixed ids, so no counter ever returns an id
// that another command carries: a long run takes the shared counter past
// 1000, into the other counters' ranges, and skips what they used.
#pragma once

#include <map>
#include <mutex>

namespace cdp {

inline constexpr int kGetVersionId = 1;
inline constexpr int kAddBindingId = 202;
inline constexpr int kBrowserCloseId = 999001;

class MessageIds {
 public:
  MessageIds();

  // Any thread.
  int NextMessageId();   // the shared counter, from 101
  int NextCommandId();   // start-up, session and capture commands, from 1001
  int NextEvalId();      // evaluations and input events, from 3001
  int NextCloseTargetId();  // browser shutdown, from 2001

  int MessageIdCounter() const;
  int CommandIdCounter() const;
  int EvalIdCounter() const;
  int CloseTargetIdCounter() const;

 private:
  int Next(int& counter);

  mutable std::mutex mutex_;
  std::map<int, int> taken_;  // disjoint ranges [first, last], keyed by first
  int messageIdCounter_ = 100;
  int commandIdCounter_ = 1000;
  int evalIdCounter_ = 3000;
  int closeTargetIdCounter_ = 2000;
};

}  // namespace cdp
