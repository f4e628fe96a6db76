// The hand-over from the program's front to its window part. The front (the
// command line, the single-instance lock, the local server) runs before any
// Qt GUI library is loaded, so the server answers early; the window part, with
// Qt Widgets and the web engine, is a module of its own beside the executable,
// or linked into it where the program is built as one (sanitizer builds).
#pragma once

#include <csignal>
#include <future>
#include <memory>
#include <string>

#include "platform/instance_lock.h"
#include "webhost/local_http_server.h"
#include "webhost/served_container.h"

namespace app {

// The server the front started, listening already, and the token it was made
// with. No server when the port could not be bound then: the main window
// tries again and reports the failure.
struct StartedServer {
  std::unique_ptr<webhost::LocalHttpServer> server;
  std::string appToken;
  // The web application opening beside the windows (app/web_container.h):
  // last, so that it is waited for before the server goes.
  std::future<std::unique_ptr<webhost::ServedContainer>> webContainer;
};

struct WindowStart {
  std::string exePath;
  char* programName = nullptr;
  platform::InstanceLock* lock = nullptr;  // held
  bool browserUnsandboxed = false;
  StartedServer started;
  // Set when SIGTERM, SIGINT or SIGHUP came before the windows' own handler.
  const volatile std::sig_atomic_t* terminationPending = nullptr;
};

struct WindowPart {
  int (*runWindows)(WindowStart& start);
  // --protect-setting on the standard streams.
  int (*runProtectSetting)();
};

}  // namespace app

// The window part's one entry, looked up by this name in the module.
extern "C" const app::WindowPart quorvane_window_part;
