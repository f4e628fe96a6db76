// One running instance per user session: an exclusive lock on a file in the
// user's runtime folder, and beside it a Unix socket (mode 0600) through which
// another process can post a window message to the running instance.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/ui_loop.h"

namespace platform {

class InstanceLock {
 public:
  InstanceLock();
  ~InstanceLock();  // releases the lock and stops the control socket
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // "Tool.Main.EXE" in any folder gives "tool.main".
  static std::string NameForExecutable(std::string_view exePath);
  // $XDG_RUNTIME_DIR, else the temporary folder with the user id in the name.
  static std::string LockPath(const std::string& name);
  static std::string SocketPath(const std::string& name);

  // False when another process holds the lock or it cannot be taken.
  bool Acquire(const std::string& name);
  void Release();
  bool Held() const;

  // Listens on the control socket; each accepted message is posted to the
  // loop. Needs the lock. False when the socket cannot be made.
  bool StartControlSocket(MessagePoster poster);

  // Sends a message by name (e.g. "WM_APP_INITCDP") to the running instance.
  // False when none answers or the name is unknown.
  static bool PostToRunningInstance(const std::string& name, std::string_view messageName);

  // The messages another process may post, by name; 0 when not allowed.
  static unsigned MessageByName(std::string_view messageName);

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace platform
