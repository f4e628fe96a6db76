#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// The lowest priority there is: what is killed gives way to what lives.
constexpr int kDyingNice = 19;

// A descriptor above the standard streams, close-on-exec: the child puts
// /dev/null on 0-2, which must not land on the descriptors it still needs.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// Everything the child needs, made before the fork: after it, in a program
// with threads, the child may only make async-signal-safe calls.
class PreparedStart {
 public:
  explicit PreparedStart(const StartRequest& request) : request_(request) {
    for (const std::string& arg : request_.argv) argv_.push_back(const_cast<char*>(arg.c_str()));
    argv_.push_back(nullptr);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!Overridden(*entry)) envp_.push_back(*entry);
    }
    for (const std::string& entry : request_.environment) envp_.push_back(const_cast<char*>(entry.c_str()));
    envp_.push_back(nullptr);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      maxFd_ = static_cast<int>(files.rlim_cur);
    }
  }

  // False with errno set when the descriptors cannot be had.
  bool OpenDescriptors() {
    if (request_.argv.empty()) {
      errno = EINVAL;
      return false;
    }
    devNull_ = std::make_unique<UniqueFd>(AboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (devNull_->Get() < 0) return false;
    if (request_.standardError >= 0) {
      // A copy above the standard streams: the caller's may be one of them.
      standardError_ = std::make_unique<UniqueFd>(::fcntl(request_.standardError, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (standardError_->Get() < 0) return false;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    reportRead_ = std::make_unique<UniqueFd>(AboveStandardStreams(report[0]));
    reportWrite_ = std::make_unique<UniqueFd>(AboveStandardStreams(report[1]));
    return reportRead_->Get() >= 0 && reportWrite_->Get() >= 0;
  }

  // In the child: puts the process in order and runs the program; tells the
  // parent errno through the report pipe when that fails.
  [[noreturn]] void ExecInChild() const {
    for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (::dup2(devNull_->Get(), stream) < 0) Fail();
    }
    if (standardError_ && ::dup2(standardError_->Get(), STDERR_FILENO) < 0) Fail();
    if (!request_.folder.empty() && ::chdir(request_.folder.c_str()) != 0) Fail();
    CloseOurDescriptorsOnExec();
    ::execve(argv_[0], argv_.data(), envp_.data());
    Fail();
  }

  // In the child: tells the parent errno and ends.
  [[noreturn]] void Fail() const {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(reportWrite_->Get(), &error, sizeof error);
    ::_exit(127);
  }

  // In the parent, after the fork: 0 when the program runs, else the child's
  // errno. The pipe closes unwritten when exec succeeded.
  int ReadReport() {
    reportWrite_.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(reportRead_->Get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return got == sizeof error ? error : 0;
  }

 private:
  bool Overridden(std::string_view entry) const {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const std::string& set : request_.environment) {
      if (std::string_view(set).substr(0, set.find('=') + 1) == name) return true;
    }
    return false;
  }

  void CloseOurDescriptorsOnExec() const {
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = STDERR_FILENO + 1; fd < maxFd_; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  const StartRequest& request_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  int maxFd_ = 65536;
  std::unique_ptr<UniqueFd> devNull_;
  std::unique_ptr<UniqueFd> standardError_;
  std::unique_ptr<UniqueFd> reportRead_;
  std::unique_ptr<UniqueFd> reportWrite_;
};

// Every signal blocked in this thread while it lives, so that no handler of
// ours runs in a child before the child has reset them.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

void WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The kernel's parent-death signal follows the thread that forked, not the
// process: owned programs are forked from this thread, which lives as long as
// the program, so a thread of ours that ends takes none of them along.
class ForkingThread {
 public:
  static ForkingThread& Instance() {
    static ForkingThread thread;
    return thread;
  }

  // Runs `job` on the thread and waits for it.
  void Run(const std::function<void()>& job) {
    const std::lock_guard caller(callerMutex_);
    std::unique_lock lock(state_->mutex);
    state_->job = &job;
    state_->changed.notify_all();
    state_->changed.wait(lock, [this] { return state_->job == nullptr; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void()>* job = nullptr;
  };

  ForkingThread() : state_(std::make_shared<State>()) {
    // Detached and holding the state itself: it never ends before the
    // process does, static destruction included.
    std::thread([state = state_] {
      std::unique_lock lock(state->mutex);
      while (true) {
        state->changed.wait(lock, [&state] { return state->job != nullptr; });
        (*state->job)();
        state->job = nullptr;
        state->changed.notify_all();
      }
    }).detach();
  }

  std::mutex callerMutex_;
  std::shared_ptr<State> state_;
};

// The child has ended; it is left to be reaped.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Waits until `deadline` at most for the program to end; true when it has.
bool ExitsBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (!HasExited(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string FindOnPath(std::string_view name, std::string_view pathList) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  while (true) {
    const std::size_t colon = pathList.find(':');
    const std::string_view folder = pathList.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate += '/';
      candidate.append(name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return {};
    pathList.remove_prefix(colon + 1);
  }
}

std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return FindOnPath(name, path != nullptr ? std::string_view(path) : kDefaultPath);
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    const char c = commandLine[i];
    if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
      current += '"';
      inArgument = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inArgument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) args.push_back(std::move(current));
  return args;
}

OwnedProcess::~OwnedProcess() { End(); }

std::string DescribeEnd(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int number = WTERMSIG(waitStatus);
    const char* name = ::sigdescr_np(number);
    return "was killed by signal " + std::to_string(number) + (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "ended (wait status " + std::to_string(waitStatus) + ")";
}

OwnedProcess::OwnedProcess(OwnedProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), endStatus_(other.endStatus_), asked_(other.asked_) {
  other.pid_ = 0;
  other.asked_.reset();
}

OwnedProcess& OwnedProcess::operator=(OwnedProcess&& other) noexcept {
  if (this != &other) {
    End();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    endStatus_ = other.endStatus_;
    asked_ = other.asked_;
    other.pid_ = 0;
    other.asked_.reset();
  }
  return *this;
}

bool OwnedProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t result = ::waitpid(pid_, &status, WNOHANG);
  if (result == pid_) endStatus_ = status;
  if (result == pid_ || (result < 0 && errno == ECHILD)) reaped_ = true;
  return !reaped_;
}

void OwnedProcess::AskToEnd() {
  if (pid_ <= 0 || reaped_ || asked_) return;
  // Not the group: a browser's hundreds of processes woken at once by the
  // signal held this thread a second on a loaded machine.
  ::kill(pid_, SIGTERM);
  asked_ = std::chrono::steady_clock::now();
}

void OwnedProcess::End() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    // The program's helpers live in its group: they go with it. The program
    // stays unreaped until the group is killed, so its group id cannot be
    // taken by another process in between.
    AskToEnd();
    if (asked_) ExitsBy(pid_, *asked_ + std::chrono::milliseconds(kEndBoundMs));
    // The program first and alone, so what it holds (a browser's port) is
    // let go of soon. Then its helpers, at the lowest priority: hundreds of
    // processes tearing themselves down at once as our equals held up our
    // own end for seconds on a loaded machine. The kernel may take that long
    // to tear them down: a program not gone soon is left to die unreaped (our
    // own end hands it to the system's reaper) instead of holding us up.
    ::kill(pid_, SIGKILL);
    const bool gone = ExitsBy(pid_, std::chrono::steady_clock::now() + std::chrono::milliseconds(kReapBoundMs));
    ::setpriority(PRIO_PGRP, static_cast<id_t>(pid_), kDyingNice);
    ::kill(-pid_, SIGKILL);
    if (gone) WaitFor(pid_);
  }
  pid_ = 0;
  reaped_ = false;
  endStatus_.reset();
  asked_.reset();
}

OwnedProcess StartOwned(const StartRequest& request) {
  PreparedStart start(request);
  if (!start.OpenDescriptors()) return {};
  pid_t pid = -1;
  int error = 0;
  ForkingThread::Instance().Run([&] {
    const pid_t parent = ::getpid();
    const SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      // SIGKILL when we die. Set after the fork: had we died before, the
      // signal is never sent, and we are no longer the parent.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) start.Fail();
      if (::getppid() != parent) ::_exit(127);
      if (::setpgid(0, 0) != 0) start.Fail();
      start.ExecInChild();
    }
    error = errno;
  });
  if (pid < 0) {
    errno = error;
    return {};
  }
  error = start.ReadReport();
  if (error != 0) {
    WaitFor(pid);
    errno = error;
    return {};
  }
  return OwnedProcess(pid);
}

bool StartDetached(const StartRequest& request) {
  PreparedStart start(request);
  if (!start.OpenDescriptors()) return false;
  pid_t child = -1;
  {
    const SignalsBlocked blocked;
    child = ::fork();
    if (child == 0) {
      // The program is the grandchild: its parent ends at once, so init
      // adopts and reaps it, and a session of its own keeps it out of our
      // terminal's and group's signals.
      if (::setsid() < 0) start.Fail();
      const pid_t grandchild = ::fork();
      if (grandchild < 0) start.Fail();
      if (grandchild > 0) ::_exit(0);
      start.ExecInChild();
    }
  }
  if (child < 0) return false;
  const int error = start.ReadReport();
  WaitFor(child);
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

}  // namespace platform
