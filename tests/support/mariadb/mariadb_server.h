// A MariaDB server for one test process: `mariadb-install-db` into a
// temporary folder, `mariadbd` on 127.0.0.1 with a free port and a socket of
// its own, stopped and removed again by Stop() or the destructor. The server
// runs as the user who runs the tests, root or not.
#pragma once

#include <string>

#include <sys/types.h>

namespace testsupport {

class MariaDbServer {
 public:
  MariaDbServer() = default;
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // False with the reason in Error() when the server did not come up within
  // 60 s. The user root@127.0.0.1 has no password.
  bool Start();
  void Stop();

  unsigned Port() const { return port_; }
  pid_t ServerPid() const { return pid_; }
  const std::string& Error() const { return error_; }

  // Runs one statement as root over the socket. Returns the first column of
  // the first row ("" when there is none); false and the message in Error()
  // on failure.
  bool Query(const std::string& sql, std::string* firstValue = nullptr);

 private:
  bool RunInstallDb();
  bool WaitUntilReady();

  std::string folder_;
  std::string socket_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace testsupport
