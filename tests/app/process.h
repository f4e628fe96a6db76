// Whole-process test helpers: a copy of the program in a folder of its own,
// started with a private environment, and an Xvfb display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// Polls `done` every 50 ms until it holds or `timeout` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Polls `done` every 50 ms until it holds; gives up only once `progress` has
// stayed the same for `idle`. Work whose pace a loaded machine sets is
// waited for as long as it moves; a stall still fails.
bool WaitWhileAdvancing(const std::function<bool()>& done, const std::function<long()>& progress,
                        std::chrono::milliseconds idle);

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(unsigned port);

// The processes (other than this one) whose command line contains `text`.
std::vector<pid_t> ProcessesNaming(const std::string& text);

class Process {
 public:
  Process() = default;
  ~Process();  // kills a process still running
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;

  // Starts `argv` with exactly `env`; output goes to `outputFile`.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outputFile);
  pid_t Pid() const { return pid_; }
  bool Running();
  void Signal(int signal) const;
  // The exit code, or nothing when the process did not end in time (or was
  // killed by a signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A folder holding a copy of the program under a name of the test's choice,
// with HOME, XDG folders and the runtime folder inside it.
class ProgramFolder {
 public:
  // `folderBytes`, when given, is the length of the program's folder path: it
  // lies that deep below the test's folder, which keeps the home and runtime
  // folders at their usual short paths.
  explicit ProgramFolder(const std::string& exeName = "quorvane", std::size_t folderBytes = 0);
  // Kills whatever still names the folder (a browser the program left
  // behind), then removes the folder.
  ~ProgramFolder();

  const std::string& Dir() const { return dir_; }
  std::string Exe() const { return dir_ + "/" + exeName_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The log file of today and the data log beside it.
  std::string LogPath() const;
  std::string DataLogPath() const;
  std::string Log() const { return ReadFile(LogPath()); }
  // The log's last few kilobytes, for a failure's message.
  std::string LogTail() const;

  // A second copy of the program in the same folder.
  std::string CopyExeAs(const std::string& name) const;

  std::map<std::string, std::string> Environment() const;
  // Starts the copy (or another program file of the folder) with `args`.
  Process Start(const std::vector<std::string>& args = {}, const std::string& exe = {},
                std::map<std::string, std::string> extraEnv = {}) const;
  // Runs it to its end; the exit code, or nothing after `timeout` (long
  // enough for a --post that waits while the running copy starts its browser).
  std::optional<int> Run(const std::vector<std::string>& args, const std::string& exe = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;

  // Waits until the log file holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string root_;  // the test's folder: home, runtime folder
  std::string dir_;   // the program's folder: root_ or a folder below it
  std::string exeName_;
};

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when unread.
long StatusKb(pid_t pid, const std::string& field);

// Closes the program as its close button would (SIGTERM) and waits for it.
std::optional<int> CloseProgram(Process& process);

// A rectangle on an X screen, in pixels.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};
// The outer rectangle of the shown top-level window titled `title` on
// `display`; nothing while there is none.
std::optional<ScreenRect> ShownWindow(const std::string& display, const std::string& title);

// An Xvfb server on a free display; empty Display() when it did not start.
class Xvfb {
 public:
  Xvfb(int width, int height);
  ~Xvfb();
  const std::string& Display() const { return display_; }

 private:
  Process server_;
  std::string display_;
};

}  // namespace apptest
