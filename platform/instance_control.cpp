// The control socket's tie to the message loop, in a file of its own: the
// lock itself needs no Qt.
#include "platform/instance_lock.h"

#include <utility>

namespace platform {

bool InstanceLock::StartControlSocket(MessagePoster poster, ControlHandler handler) {
  return StartListening({[poster](unsigned message) { return poster.Post(message); },
                         [poster](std::function<void()> fn) { return poster.Invoke(std::move(fn)); }},
                        std::move(handler));
}

}  // namespace platform
