// Starts `sleep 60` as an owned program from a thread that ends at once,
// writes its pid to the file named by argv[1], then waits to be killed. The
// process test kills this helper and expects the sleep to go with it.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::OwnedProcess sleeper;
  std::thread([&sleeper] {
    platform::StartRequest request;
    request.argv = {"/usr/bin/sleep", "60"};
    sleeper = platform::StartOwned(request);
  }).join();
  if (sleeper.Pid() <= 0) {
    std::perror("StartOwned");
    return 1;
  }
  {
    std::ofstream out(std::string(argv[1]) + ".part");
    out << sleeper.Pid() << '\n';
  }
  std::rename((std::string(argv[1]) + ".part").c_str(), argv[1]);
  while (true) ::pause();
}
