// The process starter with real programs: what a started program inherits,
// what an owned one does when we die, and the PATH search and the command
// line splitting as tables.
#include "platform/process.h"
#include "platform/output_tail.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which StateOf takes to mean that
// the process is gone.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Asks first and looks at the clock after, so the condition is tried at least once even with a
// timeout of 0. Between tries it sleeps 20 ms, so it can run past the deadline by about that much.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// What /proc tells of a process.
struct ProcessState {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// The line reads like "42 (name) S 7 42 40": state, parent, group and session follow the name. The
// name may itself hold blanks and brackets, so the fields are counted from the last closing
// bracket and not from the start.
std::optional<ProcessState> StateOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  ProcessState state;
  fields >> state.state >> state.parent >> state.group >> state.session;
  return state;
}

// Ended: gone, or a zombie waiting for whoever adopted it.
bool Ended(pid_t pid) {
  const std::optional<ProcessState> state = StateOf(pid);
  return !state || state->state == 'Z';
}

// The colon is part of the match, so a key does not match a longer one that begins with it. For
// "SigBlk:" the search for the value starts at offset 7, just past the colon, and skips the tab. A
// process that is gone or a key that is not there gives an empty string.
std::string StatusLine(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  }
  return {};
}

// Each open descriptor and what it names.
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> found;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // A descriptor closed between the listing and this read leaves an empty name instead of
    // throwing.
    std::error_code error;
    found[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), error).string();
  }
  return found;
}

// The entries are separated by NUL bytes, so a value with a line break stays whole. A set makes
// their order irrelevant.
std::set<std::string> Environment(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> entries;
  std::istringstream in(text);
  for (std::string entry; std::getline(in, entry, '\0');) entries.insert(entry);
  return entries;
}

using test_support::TempFolder;

// A shell script of that name in the folder, with `mode`.
fs::path MakeScript(const TempFolder& folder, const std::string& name, mode_t mode) {
  const fs::path file = folder.Root() / name;
  // With no command after the first line, a run of it does nothing and ends at once.
  test_support::WriteFile(file.string(), "#!/bin/sh\n");
  ::chmod(file.c_str(), mode);
  return file;
}

// The pid a program wrote to `file` (written whole, then renamed).
pid_t WaitForPid(const fs::path& file) {
  // Gives 0 when the file does not come within ten seconds; callers assert a pid above 0 before
  // they use it, as kill with 0 would signal our own group.
  if (!WaitUntil([&] { return fs::exists(file); }, milliseconds(10000))) return 0;
  return static_cast<pid_t>(std::stol(ReadFile(file)));
}

// A shell that writes its pid and becomes `sleep 60`.
std::vector<std::string> SleeperWritingItsPid(const fs::path& pidFile) {
  // exec keeps the pid, so the number the shell writes is also that of the sleep. The rename comes
  // after the write, so a reader that sees the file finds the whole number in it. The paths stand
  // in single quotes and must not contain one.
  const std::string part = pidFile.string() + ".part";
  return {"/bin/sh", "-c", "echo $$ > '" + part + "' && mv '" + part + "' '" + pidFile.string() + "' && exec sleep 60"};
}

// waitpid gives 0 while a child still runs and a pid for one that has ended, which it also reaps;
// failing with ECHILD is the one answer that means no child at all. A forgotten zombie therefore
// counts as left over.
bool NoChildLeft() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// A descriptor of ours without close-on-exec, an ignored and a blocked
// signal, and a variable the start sets over ours: none may reach the child.
class LeakyParent {
 public:
  // dup clears close-on-exec on the copy, so a plain fork and exec would hand it on. An ignored
  // signal and the signal mask survive exec as well, unlike handlers, which exec resets.
  LeakyParent() : fd_(::dup(STDIN_FILENO)) {
    ::setenv("QUORVANE_PROCESS_TEST", "ours", 1);
    ::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask_);
  }
  // These settings belong to the whole process or to this thread, so they are put back for the
  // tests that run after.
  ~LeakyParent() {
    ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    ::signal(SIGUSR1, SIG_DFL);
    ::unsetenv("QUORVANE_PROCESS_TEST");
    ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  LeakyParent(const LeakyParent&) = delete;
  LeakyParent& operator=(const LeakyParent&) = delete;

 private:
  int fd_;
  sigset_t savedMask_;
};

enum class Kind { Owned, Detached };

std::string Name(Kind kind) { return kind == Kind::Owned ? "owned" : "detached"; }

TEST(Process, EveryStartGivesDevNullNoDescriptorsDefaultSignalsTheFolderAndTheEnvironment) {
  for (const Kind kind : {Kind::Owned, Kind::Detached}) {
    SCOPED_TRACE(Name(kind));
    const TempFolder folder;
    fs::create_directory(folder.Root() / "work");
    StartRequest request;
    request.argv = SleeperWritingItsPid(folder.Root() / "pid");
    request.folder = (folder.Root() / "work").string();
    request.environment = {"QUORVANE_PROCESS_TEST=set", "QUORVANE_PROCESS_EXTRA=1"};
    // Declared outside the block below, so the program is still owned while its state is looked
    // at.
    OwnedProcess owned;
    {
      // Lives just for the start: what the child inherits is settled there, and the rest of the
      // test runs with our own state restored. A failed assertion returns through the destructor
      // too.
      const LeakyParent parent;
      if (kind == Kind::Owned) {
        owned = StartOwned(request);
        ASSERT_GT(owned.Pid(), 0) << std::strerror(errno);
      } else {
        ASSERT_TRUE(StartDetached(request)) << std::strerror(errno);
        // Asked straight after the start, so a process used along the way must have been reaped by
        // then as well.
        EXPECT_TRUE(NoChildLeft()) << "the detached program is nobody's child of ours";
      }
    }
    // A detached start reports no pid, so both kinds learn it from the file.
    const pid_t pid = WaitForPid(folder.Root() / "pid");
    ASSERT_GT(pid, 0);
    // Past exec and the loader's own opening of files: asleep.
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile("/proc/" + std::to_string(pid) + "/wchan").find("nanosleep") != std::string::npos; },
        milliseconds(10000)));

    // The whole map is compared, so one descriptor too many, such as the copy the leaky parent
    // holds, fails it.
    EXPECT_EQ(Descriptors(pid), (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}));
    // The masks are hexadecimal with bit n-1 for signal n. On x86 and ARM a SIGUSR2 (12) still
    // blocked would end in 0800, and a SIGUSR1 (10) still ignored would end in 0200 on the next
    // line.
    EXPECT_EQ(StatusLine(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(StatusLine(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), folder.Root() / "work");
    const std::set<std::string> environment = Environment(pid);
    EXPECT_TRUE(environment.contains("QUORVANE_PROCESS_TEST=set"));
    // An environment can hold the same name twice, so finding the new value does not prove that
    // the old one is gone.
    EXPECT_FALSE(environment.contains("QUORVANE_PROCESS_TEST=ours"));
    EXPECT_TRUE(environment.contains("QUORVANE_PROCESS_EXTRA=1"));
    // The request does not name PATH: its entries are laid over our environment and do not replace
    // it.
    EXPECT_TRUE(environment.contains("PATH=" + std::string(std::getenv("PATH"))));

    const std::optional<ProcessState> state = StateOf(pid);
    ASSERT_TRUE(state);
    const std::optional<ProcessState> ours = StateOf(::getpid());
    // An owned program is our child and leads a group of its own, which End can signal without
    // hitting us, but it stays in our session.
    if (kind == Kind::Owned) {
      EXPECT_EQ(owned.Pid(), pid);
      EXPECT_EQ(state->parent, ::getpid());
      EXPECT_EQ(state->group, pid);
      EXPECT_EQ(state->session, ours->session);
      EXPECT_TRUE(owned.Running());
      owned.End();
      EXPECT_TRUE(Ended(pid));
    } else {
      // A detached one has another parent and another session. Group equal to session says that it
      // is in the session leader's group, not that it is the leader.
      EXPECT_NE(state->parent, ::getpid());
      EXPECT_NE(state->session, ours->session);
      EXPECT_EQ(state->group, state->session);
      ::kill(pid, SIGKILL);
    }
  }
}

TEST(Process, WhatCannotBeStartedIsToldWithItsErrorAndLeavesNoChild) {
  const TempFolder folder;
  const std::string plain = MakeScript(folder, "plain", 0644).string();
  const std::string script = MakeScript(folder, "script", 0755).string();
  // The error expected is that of the step that fails: a file without execute rights and a folder
  // both give EACCES, while the runnable script gives ENOENT because its working folder is
  // missing.
  const struct {
    std::vector<std::string> argv;
    std::string folder;
    int error;
  } cases[] = {
      {{(folder.Root() / "missing").string()}, "", ENOENT},
      {{plain}, "", EACCES},
      {{folder.Root().string()}, "", EACCES},
      {{script}, (folder.Root() / "no-folder").string(), ENOENT},
      {{}, "", EINVAL},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.argv.empty() ? "(no argv)" : row.argv[0]);
    StartRequest request{row.argv, row.folder, {}};
    // Cleared before each start, so an error left by the one before cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(StartDetached(request));
    EXPECT_EQ(errno, row.error);
    errno = 0;
    const OwnedProcess owned = StartOwned(request);
    EXPECT_EQ(owned.Pid(), 0);
    EXPECT_EQ(errno, row.error);
    EXPECT_TRUE(NoChildLeft());
  }
}

// On Linux a parent-death signal follows the thread that made the child, not the whole process.
// The helper starts its sleep from a thread that ends at once, which tells the two apart.
TEST(Process, AnOwnedProgramDiesWithItsStarterNotWithTheThreadThatStartedIt) {
  const TempFolder folder;
  StartRequest request;
  request.argv = {PROCESS_HELPER, (folder.Root() / "pid").string()};
  OwnedProcess helper = StartOwned(request);
  ASSERT_GT(helper.Pid(), 0) << std::strerror(errno);
  // The helper writes the file after joining its thread, so a pid read here means that the thread
  // is over. The pause below leaves time for a wrongly sent signal to show.
  const pid_t sleeper = WaitForPid(folder.Root() / "pid");
  ASSERT_GT(sleeper, 0);
  // The helper's starting thread has ended by now.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(Ended(sleeper)) << "it went with the thread that started it";
  EXPECT_EQ(StateOf(sleeper)->parent, helper.Pid());

  ::kill(helper.Pid(), SIGKILL);
  // SIGKILL gives the helper no chance to clean up, so the end of the sleep cannot depend on the
  // helper's own code.
  EXPECT_TRUE(WaitUntil([&] { return Ended(sleeper); }, milliseconds(2000)));
  helper.End();
  // After a failure the sleep would otherwise stay for up to a minute.
  if (!Ended(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(Process, EndingAnOwnedProgramEndsItsGroupEvenWhenItIgnoresTerm) {
  for (const bool ignoresTerm : {false, true}) {
    SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
    const TempFolder folder;
    const std::string pidFile = (folder.Root() / "pid").string();
    StartRequest request;
    // An empty trap makes the shell ignore SIGTERM, and the sleep it starts inherits that, so in
    // this case SIGTERM ends neither of them. The final wait keeps the shell alive beside its
    // background sleep.
    request.argv = {"/bin/sh", "-c",
                    std::string(ignoresTerm ? "trap '' TERM; " : "") + "sleep 60 & echo $! > '" + pidFile +
                        ".part' && mv '" + pidFile + ".part' '" + pidFile + "'; wait"};
    OwnedProcess shell = StartOwned(request);
    ASSERT_GT(shell.Pid(), 0) << std::strerror(errno);
    const pid_t background = WaitForPid(pidFile);
    ASSERT_GT(background, 0);
    // Taken before End, after which Pid() gives 0.
    const pid_t shellPid = shell.Pid();

    const auto start = std::chrono::steady_clock::now();
    shell.End();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(shell.Pid(), 0);
    EXPECT_FALSE(shell.Running());
    EXPECT_TRUE(Ended(shellPid));
    // The sleep is the shell's child and not ours, so its end may show a little later; the shell
    // must have ended by the time End returns.
    EXPECT_TRUE(WaitUntil([&] { return Ended(background); }, milliseconds(2000)));
    // The extra two seconds are room for a loaded machine.
    EXPECT_LT(took, milliseconds(OwnedProcess::kEndBoundMs + 2000));
    if (!Ended(background)) ::kill(background, SIGKILL);
  }
}

// The ask reaches the program alone; its helpers stay until End ends the
// group.
TEST(Process, AskingAnOwnedProgramToEndSignalsItAloneAndEndTakesTheRest) {
  const TempFolder folder;
  const std::string pidFile = (folder.Root() / "pid").string();
  StartRequest request;
  request.argv = {"/bin/sh", "-c",
                  "sleep 60 & echo $! > '" + pidFile + ".part' && mv '" + pidFile + ".part' '" + pidFile + "'; wait"};
  OwnedProcess shell = StartOwned(request);
  ASSERT_GT(shell.Pid(), 0) << std::strerror(errno);
  const pid_t background = WaitForPid(pidFile);
  ASSERT_GT(background, 0);
  const pid_t shellPid = shell.Pid();

  shell.AskToEnd();
  shell.AskToEnd();  // once is enough; a second ask sends nothing more
  EXPECT_TRUE(WaitUntil([&] { return Ended(shellPid); }, milliseconds(10000)));
  // The sleep is in the shell's group, so a signal sent to the group would have ended it along
  // with the shell.
  EXPECT_FALSE(Ended(background));
  // The group outlives its leader as long as the sleep is in it, so End has to reach it although
  // the program itself has already ended.
  shell.End();
  EXPECT_TRUE(WaitUntil([&] { return Ended(background); }, milliseconds(2000)));
  if (!Ended(background)) ::kill(background, SIGKILL);
}

TEST(ProcessPath, FindsTheFirstExecutableFileInTheListsFolders) {
  const TempFolder folder;
  const fs::path& root = folder.Root();
  MakeScript(folder, "a/tool", 0644);  // not executable
  MakeScript(folder, "b/tool", 0755);
  MakeScript(folder, "c/tool", 0755);
  // A folder usually carries execute bits too, so a check of those alone would take it for the
  // tool.
  fs::create_directories(root / "d/tool");  // a folder of that name
  MakeScript(folder, "cwd/only-here", 0755);
  const std::string a = (root / "a").string();
  const std::string b = (root / "b").string();
  const std::string c = (root / "c").string();
  const std::string d = (root / "d").string();

  // The current folder belongs to the whole process. The rows are checked with EXPECT, so a wrong
  // one does not return before it is put back.
  const fs::path saved = fs::current_path();
  fs::current_path(root / "cwd");
  // A folder with a slash at its end gets no second one. A name that holds a slash is not looked
  // up at all: "b/tool" finds nothing although the file is there under the root.
  const struct {
    std::string name;
    std::string list;
    std::string found;
  } cases[] = {
      {"tool", a + ":" + b + ":" + c, b + "/tool"},
      {"tool", c + ":" + b, c + "/tool"},
      {"tool", d + ":" + b, b + "/tool"},
      {"tool", b + "/", b + "/tool"},
      {"tool", "", ""},
      {"tool", a, ""},
      // An empty entry is no folder: the current one is searched only by name.
      {"only-here", ":" + a, ""},
      {"only-here", a + "::", ""},
      {"only-here", ".", "./only-here"},
      {"only-here", a + ":.", "./only-here"},
      {"b/tool", root.string(), ""},
      {"", b, ""},
  };
  for (const auto& row : cases) EXPECT_EQ(FindOnPath(row.name, row.list), row.found) << row.name << " in " << row.list;
  fs::current_path(saved);
}

TEST(ProcessPath, ThePathOfTheEnvironmentOrTheDefaultWhenUnset) {
  // Copied into a string, because changing the variable may invalidate the pointer getenv gave.
  const std::string saved = std::getenv("PATH");
  const TempFolder folder;
  const std::string tool = MakeScript(folder, "tool", 0755).string();
  ::setenv("PATH", folder.Root().c_str(), 1);
  EXPECT_EQ(FindOnPath("tool"), tool);
  // A PATH that is set is the whole search: the default folders are not tried after it.
  EXPECT_EQ(FindOnPath("sh"), "");
  ::unsetenv("PATH");
  EXPECT_EQ(FindOnPath("sleep"), "/usr/bin/sleep");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(ProcessCommandLine, SplitsAtBlanksWithQuotesGrouping) {
  // A backslash before a quote gives a plain quote that opens no group; before anything else it
  // stays, so C:\dir\file comes through unchanged. Quotes may begin inside a word, so a"b c"d is
  // the one argument "ab cd". An empty pair is an empty argument, and a quote left open runs to
  // the end.
  const struct {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {R"(a "b c"  d)", {"a", "b c", "d"}},
      {R"("two words" x)", {"two words", "x"}},
      {R"("" x)", {"", "x"}},
      {R"(say \"hi\" "")", {"say", "\"hi\"", ""}},
      {R"(say\"hi)", {"say\"hi"}},
      {R"(a"b c"d e)", {"ab cd", "e"}},
      {R"("open end)", {"open end"}},
      {R"(C:\dir\file x)", {R"(C:\dir\file)", "x"}},
      {"\"tab\tinside\"", {"tab\tinside"}},
      {"日本 語", {"日本", "語"}},
  };
  for (const auto& row : cases) EXPECT_EQ(SplitCommandLine(row.text), row.args) << row.text;
}

// A program whose standard error is a tail: how it ended and what it said
// last are known, in bounded bytes, however much it wrote.
TEST(ProcessOutputTail, AnEndedProgramsStatusAndLastLinesAreKnown) {
  const struct {
    const char* name;
    const char* script;
    const char* end;
    const char* lastLines;
  } cases[] = {
      {"exits with a status", "echo starting >&2; echo 'cannot use the profile' >&2; exit 3",
       "exited with status 3", "starting | cannot use the profile"},
      {"killed by a signal", "echo going >&2; kill -KILL $$", "was killed by signal 9 (Killed)", "going"},
      {"says nothing", "exit 0", "exited with status 0", ""},
      // Far more than a pipe holds: the program is never blocked by it.
      {"writes a megabyte first", "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; echo the end >&2; exit 1",
       "exited with status 1", "the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputTail tail;
    ASSERT_GE(tail.WriteEnd(), 0);
    StartRequest request;
    request.argv = {"/bin/sh", "-c", c.script};
    request.standardError = tail.WriteEnd();
    OwnedProcess program = StartOwned(request);
    // Closed after the start, which needs it to give to the program. While we held it open, the
    // output would have no end even once the program was gone.
    tail.CloseWriteEnd();
    ASSERT_GT(program.Pid(), 0) << std::strerror(errno);
    ASSERT_TRUE(WaitUntil([&] { return !program.Running(); }, milliseconds(20000)));
    ASSERT_TRUE(program.EndStatus());
    EXPECT_EQ(DescribeEnd(*program.EndStatus()), c.end);
    const std::string text = tail.Text(milliseconds(2000));
    EXPECT_LE(text.size(), OutputTail::kTailBytes);
    // In the megabyte case the line of x's is far over 200 bytes, so the last line alone is given.
    // The two lines of the first case come to 8 + 3 + 22 = 33 bytes and both fit.
    EXPECT_EQ(LastLines(text, 200), c.lastLines);
  }
}

TEST(ProcessOutputTail, LastLinesFitTheirBoundAndOneLine) {
  // The separator counts: "second | third" is 6 + 3 + 5 = 14 bytes, so a bound of 13 leaves
  // "third". Two characters of three bytes with a bound of 4 give the last one whole, 3 bytes, and
  // not a piece of the first.
  const struct {
    const char* name;
    std::string tail;
    std::size_t bound;
    std::string lines;
  } cases[] = {
      {"empty", "", 100, ""},
      {"blank lines only", "\n\r\n\n", 100, ""},
      {"lines in order, ends dropped", "a\nb\r\nc\n", 100, "a | b | c"},
      {"no line end at the close", "a\nb", 100, "a | b"},
      {"only the last lines that fit", "first\nsecond\nthird\n", 14, "second | third"},
      {"one byte less: one line", "first\nsecond\nthird\n", 13, "third"},
      {"one line past the bound: its end", "0123456789\n", 4, "6789"},
      {"a cut never splits a character", "\xE3\x81\x82\xE3\x81\x84\n", 4, "\xE3\x81\x84"},
      {"control bytes become blanks", "a\tb\x1B[0m\n", 100, "a b [0m"},
      {"invalid bytes become U+FFFD", "a\xFF\xFE" "b\n", 100, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastLines(c.tail, c.bound), c.lines) << c.name;
    // Each invalid byte grows to three, so the bound has to hold for the result and not for the
    // bytes taken from the tail.
    EXPECT_LE(LastLines(c.tail, c.bound).size(), c.bound) << c.name;
  }
}

TEST(ProcessOutputTail, GoesWhileSomeoneStillHoldsTheWriteEnd) {
  int held = -1;
  std::chrono::steady_clock::time_point start;
  {
    OutputTail tail;
    ASSERT_GE(tail.WriteEnd(), 0);
    // A second descriptor for the same write end, as a surviving helper of a program would hold:
    // closing the tail's own does not end the output.
    held = ::dup(tail.WriteEnd());
    tail.CloseWriteEnd();
    ASSERT_EQ(::write(held, "held\n", 5), 5);
    // Asked again and again with no wait of its own, since the bytes may not have been taken in at
    // the first try.
    EXPECT_TRUE(WaitUntil([&] { return tail.Text(milliseconds(0)) == "held\n"; }, milliseconds(10000)))
        << "what came so far, while a writer is still there";
    // Taken as the last thing in the block, so the time measured below is that of the tail's
    // destructor. It must not wait for an end of output, which cannot come before the held
    // descriptor is closed.
    start = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  ::close(held);
}

}  // namespace
}  // namespace platform
