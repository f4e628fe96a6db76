// Who listens on a TCP port of the loopback address.
#pragma once

#include <sys/types.h>

namespace platform {

// True when a socket of another program (or of ours) holds 127.0.0.1:<port>,
// so that a listener bound there now would fail. Binds as listeners do, with
// SO_REUSEADDR: connections that only linger after a close do not count.
// False too when nothing can be learnt (no socket to probe with).
bool LoopbackPortHeld(int port);

// True when a connection to 127.0.0.1:<port> can only reach process `pid`:
// there is a socket listening where it may arrive (127.0.0.1, 0.0.0.0, ::
// or ::ffff:127.0.0.1 at that port), and `pid` holds every such socket.
// Reads /proc/net/tcp, /proc/net/tcp6 and /proc/<pid>/fd; false when they
// cannot be read.
bool LoopbackListenerHeldBy(int port, pid_t pid);

}  // namespace platform
