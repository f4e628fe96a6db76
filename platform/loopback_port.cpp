/*
 * Answers two questions about a TCP port on the IPv4 loopback address: whether a bind there fails
 * because it is taken, and whether one given process holds every listener a connection there could
 * reach. The first is a trial bind on a short-lived socket. The second gathers socket inodes from
 * the kernel's tcp and tcp6 tables, then looks for each among the process's descriptor links, so
 * the inode number, kept as text, ties the two steps together.
 */
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr char kListenState[] = "0A";

// An address as /proc/net/tcp{,6} writes it: each 32-bit word of the address
// in network order, printed as the host reads it.
std::string ProcAddress(const void* address, std::size_t words) {
  std::string text;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, static_cast<const char*>(address) + i * sizeof word, sizeof word);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", word);
    text += hex;
  }
  return text;
}

// The inodes of the listening sockets of one table whose local address is
// one of `addresses` at `port`.
void CollectListeners(const char* table, const std::set<std::string>& addresses, int port,
                      std::set<std::string>& inodes) {
  std::ifstream file(table);
  char portHex[5];
  // Upper case and zero-padded because it is compared as text with the table: port 8080 gives
  // "1F90", port 80 "0050".
  std::snprintf(portHex, sizeof portHex, "%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(file, line);  // the heading
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.find(':');
    if (state != kListenState || colon == std::string::npos || local.substr(colon + 1) != portHex) continue;
    if (addresses.contains(local.substr(0, colon))) inodes.insert(inode);
  }
}

}  // namespace

bool LoopbackPortHeld(int port) {
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.Get() < 0) return false;
  const int yes = 1;
  ::setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only EADDRINUSE counts: a bind refused for another reason, such as a privileged port, says
  // nothing about a holder.
  return ::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == EADDRINUSE;
}

bool LoopbackListenerHeldBy(int port, pid_t pid) {
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  const in_addr_t any = htonl(INADDR_ANY);
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xFF;
  mapped.s6_addr[11] = 0xFF;
  std::memcpy(&mapped.s6_addr[12], &loopback, sizeof loopback);
  std::set<std::string> inodes;
  CollectListeners("/proc/net/tcp", {ProcAddress(&loopback, 1), ProcAddress(&any, 1)}, port, inodes);
  CollectListeners("/proc/net/tcp6", {ProcAddress(&in6addr_any, 4), ProcAddress(&mapped, 4)}, port, inodes);
  // With no listener the loop at the end would find nothing to object to and answer true.
  if (inodes.empty()) return false;

  std::error_code error;
  std::set<std::string> held;
  std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && fd != std::filesystem::directory_iterator(); fd.increment(error)) {
    std::error_code unreadable;  // a descriptor closed meanwhile
    const std::string target = std::filesystem::read_symlink(fd->path(), unreadable).string();
    // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position 8:
    // "12345".
    if (!unreadable && target.starts_with("socket:[") && target.ends_with(']')) {
      held.insert(target.substr(8, target.size() - 9));
    }
  }
  if (error) return false;
  for (const std::string& inode : inodes) {
    if (!held.contains(inode)) return false;
  }
  return true;
}

}  // namespace platform
