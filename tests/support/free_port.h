// A loopback TCP port that nothing listens on at the moment of asking, and
// that no other test process is handed while this one runs.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

struct PortRange {
  int first;
  int last;
};

// The system's range for the ports of outgoing connections.
inline PortRange EphemeralPortRange() {
  PortRange range{32768, 60999};
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> range.first >> range.last;
  return range;
}

// Ports the system never hands out by itself: beside its range for outgoing
// connections, so no connection of a browser or a server under test takes
// one between our asking and our binding.
inline PortRange TestPortRange() {
  const auto [low, high] = EphemeralPortRange();
  constexpr int kWidth = 8192;
  if (low - kWidth >= 1024) return {low - kWidth, low - 1};
  if (high + kWidth <= 65535) return {high + 1, high + kWidth};
  throw std::runtime_error("no room for test ports beside the system's range for outgoing connections");
}

inline bool LoopbackPortBindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Tests run side by side in several processes, and a port merely found free
// was seen taken by another test's browser before ours bound it. Each port
// handed out is held by a lock file until this process ends.
inline int FreePort() {
  static std::mutex mutex;
  static std::vector<int> held;  // open for the life of the process: the locks
  const std::lock_guard lock(mutex);
  const PortRange range = TestPortRange();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "quorvane-test-ports";
  std::error_code ignored;
  // Shared by every user's runs, as the ports are.
  if (std::filesystem::create_directory(folder, ignored)) ::chmod(folder.c_str(), 01777);
  const int width = range.last - range.first + 1;
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(width));
  for (int i = 0; i < width; ++i) {
    const int port = range.first + (start + i) % width;
    const int fd = ::open((folder / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && LoopbackPortBindable(port)) {
      held.push_back(fd);
      return port;
    }
    ::close(fd);
  }
  throw std::runtime_error("no free port");
}

}  // namespace test_support
