// webhost_bench_server CARRIER PORT TOKEN: serves the container appended to
// CARRIER (written by quorvane_pack_www, opened as the program opens its own)
// with the program's local server on 127.0.0.1:PORT until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "app/web_container.h"
#include "webhost/local_http_server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CARRIER PORT TOKEN\n", argv[0]);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the server's threads start, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    webhost::LocalHttpServer server{argv[3]};
    server.SetWebContainer(app::OpenWebContainer(argv[1]));
    const int port = server.Activate(std::stoi(argv[2]));
    std::printf("serving %s on 127.0.0.1:%d\n", argv[1], port);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
