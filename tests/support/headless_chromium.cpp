/*
 * Starts the browser in a process group of its own and waits until it can be driven over DevTools.
 * The constructor prepares the profile, arguments and environment, forks, then polls a file in the
 * profile until it yields the endpoint, the child ends or time runs out. In the last two cases it
 * removes the profile itself, since a constructor that throws gets no destructor call. Kill() ends
 * the group and reaps the child; a pid_ of -1 means there is nothing left to kill.
 */
#include "tests/support/headless_chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

std::string MakeProfileFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-chromium-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a profile folder");
  return pattern;
}

std::vector<std::string> CommandLine(const std::string& profile, std::vector<std::string> extra) {
  std::vector<std::string> args = {"chromium", "--headless"};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  for (const char* flag : {"--remote-debugging-port=0", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update",
                           "--disable-sync", "--disable-gpu", "--password-store=basic"}) {
    args.emplace_back(flag);
  }
  args.push_back("--user-data-dir=" + profile);
  for (std::string& a : extra) args.push_back(std::move(a));
  args.emplace_back("about:blank");
  return args;
}

// The browser writes its port and browser path here once the endpoint listens.
bool ReadActivePort(const std::string& profile, int& port, std::string& path) {
  std::ifstream file(profile + "/DevToolsActivePort");
  std::string portLine;
  // A file with only its first line written counts as not ready, and the caller asks again.
  if (!std::getline(file, portLine) || !std::getline(file, path) || path.empty()) return false;
  port = std::atoi(portLine.c_str());
  return port > 0;
}

}  // namespace

HeadlessChromium::HeadlessChromium(std::vector<std::string> extraArguments, int startMs)
    : userDataDir_(MakeProfileFolder()) {
  // Strings and pointer arrays are built before the fork: if the test has other threads, the child
  // may not allocate memory before exec. The arrays point into args and environment, which must
  // stay unchanged until then.
  std::vector<std::string> args = CommandLine(userDataDir_, std::move(extraArguments));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = userDataDir_ + "/browser.log";
  // Its temporary folders go with the profile, not into /tmp.
  const std::string tmpDir = userDataDir_ + "/tmp";
  std::filesystem::create_directory(tmpDir);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("TMPDIR=")) environment.emplace_back(*entry);
  }
  environment.push_back("TMPDIR=" + tmpDir);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t test = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A test process killed by a timeout takes its browser with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died before prctl() took effect, no death signal would come; a changed parent id
    // reveals that.
    if (::getppid() != test) ::_exit(127);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // whichever of the two runs first

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startMs);
  std::string path;
  while (!ReadActivePort(userDataDir_, port_, path)) {
    int status = 0;
    // A failed exec also ends up here, as exit code 127. The child is reaped by this call, so its
    // id must not be signalled again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::filesystem::remove_all(userDataDir_);
      throw std::runtime_error("chromium exited at start; is it installed?");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      std::filesystem::remove_all(userDataDir_);
      throw std::runtime_error("chromium did not open its DevTools port in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  browserUrl_ = "ws://127.0.0.1:" + std::to_string(port_) + path;
}

HeadlessChromium::~HeadlessChromium() {
  // Killing comes first, so that the browser no longer writes into the folder being removed.
  Kill();
  std::error_code ignored;
  std::filesystem::remove_all(userDataDir_, ignored);
}

void HeadlessChromium::Kill() {
  // Without this check a pid_ of -1 would turn the calls below into kill(1) and kill(-1), and the
  // second signals every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the group is the browser's own: its helpers go with it
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; trying again makes sure that the child is reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace test_support
