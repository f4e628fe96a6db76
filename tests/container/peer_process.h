// A forked process for tests of two processes on one file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace object_test {

// A forked process that runs body and talks to the test through two pipes,
// a byte at a time: each side waits for the other's byte, never for a time.
class Peer {
 public:
  // body gets the peer as seen from the child; what it throws ends the
  // child with status 2 after telling 'x'.
  explicit Peer(const std::function<void(Peer&)>& body) {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      in_ = down[0];
      out_ = up[1];
      int status = 0;
      try {
        body(*this);
      } catch (const std::exception&) {
        Tell('x');
        status = 2;
      }
      ::_exit(status);
    }
    ::close(down[0]);
    ::close(up[1]);
    in_ = up[0];
    out_ = down[1];
  }
  ~Peer() {
    if (pid_ > 0) Kill();
    ::close(in_);
    ::close(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Tell(char what) const {
    if (::write(out_, &what, 1) != 1) ::_exit(3);
  }
  // The other side's next byte; 0 when it is gone.
  char Next() const {
    char what = 0;
    return ::read(in_, &what, 1) == 1 ? what : 0;
  }
  // Waits for the child's end: its exit status, -1 when it was killed.
  int Join() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Join();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace object_test
