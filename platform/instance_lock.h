// One running instance per user session: an exclusive lock on a file in a
// folder of the user's own, and beside it a Unix socket (mode 0600) through
// which another process of the same user can post a window message to the
// running instance.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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
  // The folder of lock and socket: $XDG_RUNTIME_DIR, else
  // <temporary folder>/quorvane-<uid>, made when missing. Either must be a
  // folder (not a link) of this user that no one else may enter; nothing
  // otherwise, with the reason in `error`.
  static std::optional<std::string> PrivateDir(std::string& error);
  static std::string LockPath(const std::string& name);
  static std::string SocketPath(const std::string& name);

  enum class Outcome { Acquired, HeldElsewhere, Failed };
  // HeldElsewhere when another process holds the lock; Failed (see Error())
  // when it cannot be taken at all.
  Outcome Acquire(const std::string& name);
  void Release();
  bool Held() const;
  // Why the last Acquire or StartControlSocket failed.
  const std::string& Error() const;

  // Carries out a message of another process on the UI thread: empty when it
  // was done, otherwise why not (told to the sender).
  using ControlHandler = std::function<std::string(unsigned message)>;
  // How long a sender waits for the handler's answer.
  static constexpr int kAnswerWaitMs = 90000;

  // Makes the control socket, so a message sent while the program still
  // starts waits for StartControlSocket instead of finding no instance.
  // Needs the lock. False (see Error()) when the socket cannot be made.
  bool OpenControlSocket();
  // Listens on the control socket; each message accepted from a process of
  // this user is posted to the loop, or, with a handler, carried out by it
  // while the sender waits for the outcome. Needs the lock. False (see
  // Error()) when the socket cannot be made.
  bool StartControlSocket(MessagePoster poster, ControlHandler handler = {});

  // Sends a message by name (e.g. "WM_APP_INITCDP") to the running instance.
  // FolderNotPrivate: the folder is not this user's alone (`reason` says how,
  // and whether a socket is there at all); NotOurs: the socket's listener is
  // not this user's; nothing was sent in either case. Failed: the instance
  // took the message but could not do what it asks; `reason` (when given)
  // receives its answer.
  enum class PostOutcome { Delivered, UnknownMessage, NoInstance, FolderNotPrivate, NotOurs, Refused, Failed };
  static PostOutcome PostToRunningInstance(const std::string& name, std::string_view messageName,
                                           std::string* reason = nullptr);

  // The messages another process may post, by name; 0 when not allowed.
  static unsigned MessageByName(std::string_view messageName);

 private:
  // The control socket's way to the message loop. Apart from MessagePoster,
  // so that taking the lock needs no Qt (the program's front takes it).
  struct LoopLink {
    std::function<bool(unsigned message)> post;
    std::function<bool(std::function<void()> fn)> invoke;
  };
  bool StartListening(LoopLink loop, ControlHandler handler);

  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace platform
