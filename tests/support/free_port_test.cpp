/*
 * Checks FreePort() between processes and within one. Forked children each hold four ports at the
 * same moment, so the parent can demand that all 32 differ and lie beside the system's range for
 * outgoing connections. One pipe carries the ports up to the parent; closing the other lets the
 * children go.
 */
#include "tests/support/free_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

namespace test_support {
namespace {

constexpr int kProcesses = 8;
constexpr int kPortsEach = 4;

// Each child asks for its ports, reports them, and keeps them until the
// parent has heard from every child: the ports are all in use at once.
std::vector<int> PortsOfProcessesSideBySide() {
  int reports[2];
  int release[2];
  if (::pipe(reports) != 0 || ::pipe(release) != 0) throw std::runtime_error("no pipe");
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(reports[0]);
      ::close(release[1]);
      // Zeros stand for ports a child failed to get: the record still has its full size, and the
      // range check in the test rejects 0.
      int ports[kPortsEach] = {};
      try {
        for (int& port : ports) port = FreePort();
      } catch (const std::exception&) {
      }
      const bool written = ::write(reports[1], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports);
      char byte = 0;
      // Blocks until the parent closes its end, as nothing is ever written here; exiting earlier
      // would drop the child's locks.
      [[maybe_unused]] const ssize_t ended = ::read(release[0], &byte, 1);
      ::_exit(written ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(reports[1]);
  ::close(release[0]);
  std::vector<int> ports(kProcesses * kPortsEach);
  std::size_t got = 0;
  const std::size_t want = ports.size() * sizeof(int);
  while (got < want) {
    // A pipe may deliver the records in pieces. With the parent's own write end closed, 0 means
    // that no child can report any more.
    const ssize_t n = ::read(reports[0], reinterpret_cast<char*>(ports.data()) + got, want - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(release[1]);
  ::close(reports[0]);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  if (got != want) throw std::runtime_error("a child did not report its ports");
  return ports;
}

TEST(FreePort, ProcessesSideBySideAreHandedDistinctPortsTheSystemDoesNotHandOut) {
  const std::vector<int> ports = PortsOfProcessesSideBySide();
  const PortRange range = TestPortRange();
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size());
  for (const int port : ports) {
    EXPECT_GE(port, range.first);
    EXPECT_LE(port, range.last);
  }
  const auto [low, high] = EphemeralPortRange();
  EXPECT_TRUE(range.last < low || range.first > high) << "the system's own range is " << low << "-" << high;
}

TEST(FreePort, APortInUseIsPassedOver) {
  const int first = FreePort();
  const int second = FreePort();
  // The first port is held by its lock alone, not by a socket.
  EXPECT_NE(first, second);
  EXPECT_TRUE(LoopbackPortBindable(second));
}

}  // namespace
}  // namespace test_support
