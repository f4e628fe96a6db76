/*
 * Runs the program under test as a child process in a throwaway folder and watches it from
 * outside, through its exit status, its logs, /proc and the X display. ProgramFolder copies the
 * executable and its libraries, builds the environment and hands both to Process, which spawns,
 * polls and reaps one child at a time; Xvfb uses Process in the same way for a virtual display.
 * Process::Wait, WaitForLog and the start of Xvfb all rest on the polling in WaitUntil.
 * Destructors do the cleanup, so it also happens when a test returns early.
 */
#include "tests/app/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace apptest {
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so callers can poll for a log or lock that
// does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // when the function returns. Binary mode keeps CR LF as written.
  std::ofstream(path, std::ios::binary) << text;
}

// The condition is tested before the deadline, so it gets at least one try even with a timeout of
// zero.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Has no overall limit: it gives up once the progress value has stood still for `idle`. With an
// idle time of 2 seconds and changes at 1.5 and 3 seconds, it fails at about 5. A change in either
// direction counts as progress.
bool WaitWhileAdvancing(const std::function<bool()>& done, const std::function<long()>& progress,
                        std::chrono::milliseconds idle) {
  long last = progress();
  auto lastMoved = std::chrono::steady_clock::now();
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (const long current = progress(); current != last) {
      last = current;
      lastMoved = now;
    } else if (now - lastMoved >= idle) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool PortAccepts(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::vector<pid_t> ProcessesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A test process may have the text in its own command line, and the folder cleanup kills what
    // this function returns.
    if (pid == getpid()) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    // Arguments in /proc are separated by zero bytes; as spaces, they let the text match across
    // several arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

Process::~Process() {
  // Once the status has been collected, the system may give the number to another process, so it
  // is no longer signalled.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// The source gives up its pid, otherwise its destructor would kill the child that now belongs to
// the new object.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

bool Process::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& outputFile) {
  // A process object is started again only once its last process has ended.
  if (Running()) return false;
  status_.reset();
  std::vector<std::string> envText;
  // The list is finished before pointers into it are taken below, since growing it could move the
  // strings.
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> args;
  std::vector<char*> envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& entry : envText) envp.push_back(const_cast<char*>(entry.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so repeated starts with the same file add to it. Standard error is then
  // joined to the same descriptor, which keeps both streams in the order written.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child gets just the variables in `env` and inherits none from the test. A name without a
  // slash is looked up in the PATH of this process, not in the one passed along.
  const bool ok = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) pid_ = -1;
  return ok;
}

bool Process::Running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // WNOHANG makes this a poll: 0 means the child is still running. Its pid means it has ended and
  // is now reaped, which works once, so the status is kept for Wait.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = status;
  return false;
}

void Process::Signal(int signal) const {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // Gives no value on a timeout, for a process that was never started and for one ended by a
  // signal. A caller that gets a number knows the program exited by itself.
  if (!WaitUntil([this] { return !Running(); }, timeout) || !status_) return std::nullopt;
  if (!WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

ProgramFolder::ProgramFolder(const std::string& exeName, std::size_t folderBytes) : exeName_(exeName) {
  char pattern[] = "/tmp/quorvane-app-XXXXXX";
  root_ = mkdtemp(pattern);
  dir_ = root_;
  // Pads the path with one folder name to exactly folderBytes. The root is 24 bytes long, so 100
  // gives a slash and 75 letters; 25 or less leaves the root as it is. The home and run folders
  // stay directly under the root and keep short paths.
  if (folderBytes > root_.size() + 1) {
    dir_ += "/" + std::string(folderBytes - root_.size() - 1, 'd');
    fs::create_directories(dir_);
  }
  fs::create_directories(root_ + "/home");
  fs::create_directories(root_ + "/run");
  // A runtime folder is expected to be closed to other users.
  fs::permissions(root_ + "/run", fs::perms::owner_all);
  fs::copy_file(QUORVANE_EXE, Exe());
  // The program's libraries (its window part) are found beside it.
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(QUORVANE_EXE).parent_path())) {
    if (entry.is_regular_file() && entry.path().extension() == ".so") {
      fs::copy_file(entry.path(), fs::path(dir_) / entry.path().filename());
    }
  }
}

ProgramFolder::~ProgramFolder() {
  // Helper processes can outlive the program, so whatever names this folder in its command line is
  // killed. The closing slash keeps out names that merely begin the same. Deletion waits for them
  // to go, since a live one could write new files meanwhile.
  for (const pid_t pid : ProcessesNaming(root_ + "/")) kill(pid, SIGKILL);
  WaitUntil([&] { return ProcessesNaming(root_ + "/").empty(); }, std::chrono::seconds(5));
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string ProgramFolder::LogTail() const {
  const std::string log = Log();
  return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

std::string ProgramFolder::LogPath() const {
  char day[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  return dir_ + "/log/" + day + ".txt";
}

std::string ProgramFolder::DataLogPath() const {
  std::string path = LogPath();
  // The four characters are ".txt", so "<day>.txt" becomes "<day>_data.txt".
  return path.insert(path.size() - 4, "_data");
}

std::string ProgramFolder::CopyExeAs(const std::string& name) const {
  fs::copy_file(Exe(), Path(name));
  return Path(name);
}

std::map<std::string, std::string> ProgramFolder::Environment() const {
  std::map<std::string, std::string> env{
      {"HOME", root_ + "/home"},
      {"XDG_RUNTIME_DIR", root_ + "/run"},
      {"XDG_CONFIG_HOME", root_ + "/home/.config"},
      {"XDG_DATA_HOME", root_ + "/home/.local/share"},
      {"XDG_CACHE_HOME", root_ + "/home/.cache"},
      {"PATH", "/usr/bin:/bin"},
      {"QT_QPA_PLATFORM", "offscreen"},
      {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
      {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
  };
  // An instrumented build of the program keeps the sanitizer settings of the run.
  for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

Process ProgramFolder::Start(const std::vector<std::string>& args, const std::string& exe,
                             std::map<std::string, std::string> extraEnv) const {
  std::vector<std::string> argv{exe.empty() ? Exe() : exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = Environment();
  // Extra values win over the defaults. An empty value sets the variable to nothing but does not
  // remove it.
  for (auto& [name, value] : extraEnv) env[name] = value;
  Process process;
  process.Start(argv, env, Path("output.txt"));
  return process;
}

std::optional<int> ProgramFolder::Run(const std::vector<std::string>& args, const std::string& exe,
                                      std::chrono::milliseconds timeout) const {
  // If the time runs out, the result is empty and the destructor of this local kills the program
  // on return.
  Process process = Start(args, exe);
  return process.Wait(timeout);
}

bool ProgramFolder::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

long StatusKb(pid_t pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  // Skips the line break, the name and the colon; strtol then passes over the blanks and stops
  // before the unit. The line break in the search keeps a longer name with the same ending from
  // matching.
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

std::optional<int> CloseProgram(Process& process) {
  process.Signal(SIGTERM);
  return process.Wait(std::chrono::seconds(30));
}

std::optional<ScreenRect> ShownWindow(const std::string& display, const std::string& title) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return std::nullopt;
  // A window may go between listing it and asking about it: such a request
  // fails and the window is passed over, instead of Xlib ending the process.
  const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::optional<ScreenRect> found;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Looks at direct children of the root window alone, so a window that a window manager has put
  // inside a frame is not found.
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      char* name = nullptr;
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
      if (XFetchName(x, children[i], &name) != 0 && name != nullptr) {
        if (title == name) {
          // X gives the size without the border, which lies on both sides: a width of 300 with a
          // border of 2 counts as 304.
          found = ScreenRect{attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                             attributes.height + 2 * attributes.border_width};
        }
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(x);
  // Put back after the display is closed, because closing it still exchanges data with the server
  // and can bring in a late error.
  XSetErrorHandler(previous);
  return found;
}

Xvfb::Xvfb(int width, int height) {
  for (int number = 90; number < 140; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    if (fs::exists(socket) || fs::exists(lock)) continue;
    const std::string display = ":" + std::to_string(number);
    server_.Start({"Xvfb", display, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                   "-nolisten", "tcp"},
                  {{"PATH", "/usr/bin:/bin"}}, "/dev/null");
    // The display is ours when the lock names our server: another test may
    // have started one on the same number a moment earlier.
    const auto ours = [&] {
      const std::string owner = ReadFile(lock);
      // The lock holds the server's process number, padded with blanks that strtol skips. The
      // socket must be there too, since clients connect through it.
      return fs::exists(socket) && std::strtol(owner.c_str(), nullptr, 10) == server_.Pid();
    };
    if (WaitUntil([&] { return ours() || !server_.Running(); }, std::chrono::seconds(60)) && server_.Running()) {
      display_ = display;
      return;
    }
    // Another test took this number first, or the server is stuck: end it
    // before trying the next number.
    server_.Signal(SIGKILL);
    // Start refuses while the last process is still running, so the next number can be tried once
    // this one has been reaped.
    server_.Wait(std::chrono::seconds(10));
  }
}

Xvfb::~Xvfb() {
  // SIGTERM lets the server remove its socket and lock; left behind, they would make later runs
  // pass over this number.
  server_.Signal(SIGTERM);
  server_.Wait(std::chrono::seconds(5));
}

}  // namespace apptest
