// When the memory a crowd of connections freed goes back to the system.
//
// The allocator keeps what a crowd's connections freed (each large answer
// under way has a block of its own) for the threads that freed it: 2,100
// slow readers of a large file left hundreds of megabytes behind them. Once
// the connections held have fallen to half the most since the last time,
// and a second later (the library frees a connection's memory after it
// reports the close), the free pages go back to the system. Rarely, as it
// holds each of the allocator's arenas while it looks.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace webhost {

class MemoryGiveBack {
 public:
  using Clock = std::chrono::steady_clock;

  // With the connections held now: true when it is time. One thread asks.
  bool Due(std::size_t held, Clock::time_point now);

 private:
  // Fewer connections than this leave too little to look for.
  static constexpr std::size_t kCrowd = 64;
  static constexpr std::chrono::seconds kSettle{1};
  std::size_t most_ = 0;
  std::optional<Clock::time_point> due_;
};

}  // namespace webhost
