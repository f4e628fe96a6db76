// Starting other programs: one rule for every caller. Finding a program on the
// PATH, splitting a command line, and starting a program either owned (it dies
// with us, however we die) or detached (it lives on without us).
//
// Every start gives the program its standard streams on /dev/null (standard
// error on a descriptor of the caller's when it asks), none of our other
// descriptors, every signal at its default and unblocked, and a
// process group of its own. Libc only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A regular file we may execute.
bool IsExecutableFile(const std::string& path);

// The first executable file `name` in the folders of `pathList` (folders
// separated by ':'); empty when none. An empty entry names no folder: the
// current folder is searched only when the list names it ("."). A name with a
// '/' is not searched.
std::string FindOnPath(std::string_view name, std::string_view pathList);
// The same on $PATH, or on "/usr/local/bin:/usr/bin:/bin" when it is unset.
std::string FindOnPath(std::string_view name);

// Splits a command line into arguments. Blanks (space, tab) outside double
// quotes separate them; a double quote opens or closes a quoted part and is
// dropped; \" is a quote kept in the argument; "" is an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

struct StartRequest {
  // argv[0] is the file run, as a path: nothing is searched here.
  std::vector<std::string> argv;
  // Its working folder; empty: ours.
  std::string folder;
  // "NAME=value" entries set over our environment.
  std::vector<std::string> environment;
  // The program's standard error; -1: /dev/null. Stays the caller's.
  int standardError = -1;
};

// How a program ended, from its wait status: "exited with status 3",
// "was killed by signal 9 (Killed)".
std::string DescribeEnd(int waitStatus);

// A program we started that dies with us: the kernel kills it when our
// process ends, and it is ended with its whole process group when this goes.
class OwnedProcess {
 public:
  // How long End lets the program close by itself after it was asked to. A
  // browser with many pages open takes seconds to close them all, and our
  // own end waits on it: past this it is killed (its profile survives a
  // kill).
  static constexpr int kEndBoundMs = 1000;
  // How long End waits for the killed program to be gone before it leaves
  // it to die unreaped.
  static constexpr int kReapBoundMs = 200;

  OwnedProcess() = default;
  ~OwnedProcess();  // ends it as End does
  OwnedProcess(OwnedProcess&& other) noexcept;
  OwnedProcess& operator=(OwnedProcess&& other) noexcept;
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Still running; reaps it when it has ended.
  bool Running();
  // The wait status once Running() has found it ended.
  std::optional<int> EndStatus() const { return endStatus_; }
  // Sends SIGTERM to the program alone, once, and returns: its helpers are
  // its own to close. End's kEndBoundMs counts from the first ask, so the
  // program closes while its owner does other work.
  void AskToEnd();
  // Ends the whole process group: asks the program to end, waits until
  // kEndBoundMs past the first ask for it to end, then kills the program
  // alone (so what it holds, a port, is let go of at once), waits
  // kReapBoundMs at most for it to be gone, and only then kills the rest of
  // the group at the lowest priority. The program is reaped when it went
  // in time, else left unreaped. Nothing when none.
  void End();

 private:
  friend OwnedProcess StartOwned(const StartRequest& request);
  explicit OwnedProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = 0;
  bool reaped_ = false;
  std::optional<int> endStatus_;
  std::optional<std::chrono::steady_clock::time_point> asked_;
};

// Starts a program that dies with us. No process (Pid() 0) and errno set when
// it could not be started, the error of exec included.
OwnedProcess StartOwned(const StartRequest& request);

// Starts a program that lives on without us, in a session of its own; nobody
// waits for it and it leaves no zombie. False with errno set when it could not
// be started, the error of exec included.
bool StartDetached(const StartRequest& request);

}  // namespace platform
