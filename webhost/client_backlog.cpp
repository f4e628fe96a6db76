/*
 * Counts the bytes a client on this machine has still to read by asking the kernel about the
 * client's own socket. Of records both ends' addresses and makes a trial query, so an object
 * exists only if one query has worked; Unread repeats that query at each call.
 */
#include "webhost/client_backlog.h"

#include <linux/inet_diag.h>
#include <linux/sockios.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace webhost {
namespace {

int ThreadNetlink() {
  // Opened at a thread's first query and kept for its later ones, so replies to different threads
  // never mix. A failed opening is not retried on that thread.
  thread_local const platform::UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return netlink.Get();
}

bool Address(int fd, sockaddr_in& address, int (*get)(int, sockaddr*, socklen_t*)) {
  socklen_t length = sizeof(address);
  // The length check also turns away larger address types: an IPv6 address reports 28 bytes
  // against the 16 here.
  return get(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && length == sizeof(address) &&
         address.sin_family == AF_INET;
}

}  // namespace

std::optional<ClientBacklog> ClientBacklog::Of(int connectedSocket) {
  sockaddr_in server{};
  sockaddr_in client{};
  if (!Address(connectedSocket, server, &getsockname) || !Address(connectedSocket, client, &getpeername)) {
    return std::nullopt;
  }
  ClientBacklog backlog(connectedSocket, server, client);
  if (!backlog.Unread()) return std::nullopt;
  return backlog;
}

std::optional<std::uint32_t> ClientBacklog::Unread() const {
  const int netlink = ThreadNetlink();
  if (netlink < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // Seen from the client's side: its own address first.
  request.body.id.idiag_sport = client_.sin_port;
  // Ports and addresses are already in network byte order, as the kernel expects, so they are
  // copied unconverted.
  request.body.id.idiag_dport = server_.sin_port;
  request.body.id.idiag_src[0] = client_.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = server_.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (send(netlink, &request, sizeof(request), 0) != static_cast<ssize_t>(sizeof(request))) return std::nullopt;
  // The kernel answers within the send; a reply not there now never comes.
  alignas(nlmsghdr) char reply[1024];
  const ssize_t got = recv(netlink, reply, sizeof(reply), MSG_DONTWAIT);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  // A refused query is answered with an error message, whose different type ends up here.
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  int unsent = 0;
  if (found->idiag_state != TCP_ESTABLISHED || ioctl(socket_, SIOCOUTQNSD, &unsent) != 0) return std::nullopt;
  // SIOCOUTQNSD leaves out bytes sent but not yet acknowledged, which may already lie in the
  // client's queue and would count twice. With 3000 queued there and 500 unsent here, the result
  // is 3500.
  return found->idiag_rqueue + static_cast<std::uint32_t>(unsent);
}

}  // namespace webhost
