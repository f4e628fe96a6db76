/*
 * Keeps the peak count held and, once say 100 has fallen to 50, answers true a second later.
 */
#include "webhost/memory_give_back.h"

#include <algorithm>

namespace webhost {

bool MemoryGiveBack::Due(std::size_t held, Clock::time_point now) {
  most_ = std::max(most_, held);
  if (!due_ && most_ >= kCrowd && held * 2 <= most_) due_ = now + kSettle;
  if (!due_ || now < *due_) return false;
  due_.reset();
  most_ = held;
  return true;
}

}  // namespace webhost
