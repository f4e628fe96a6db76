// Key strokes and window lookup on a real X server (Xvfb, started here on a
// display number of its own and ended by its pid).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "runner/bridge_dispatch.h"
#include "runner/desktop_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/bridge_host_parts.h"

// Xlib after the program's headers: its macros clash with some of them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

// Starts a private X server once for the suite and checks on it that injected key strokes arrive
// and that a process's window is found. Each test opens its own Xlib connection, makes windows
// that are mapped before they are used, runs the code under test and reads the key presses back
// from the event queue. The server's name reaches that code through DISPLAY, since calls such as
// SendDesktopKeys are given no display. The server must therefore be up before the first test and
// outlast the last connection.
extern char** environ;

namespace runner {
namespace {

// Xvfb picks a free display number itself and reports it on a pipe, so
// suites running side by side never share a server.
class Xvfb {
 public:
  // A step that fails leaves ready_ false, and SetUp turns that into a test failure.
  Xvfb() {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child sees the pipe's write end as descriptor 3, the number passed after -displayfd.
    // Both original descriptors are close-on-exec, so the copy is the one that survives into the
    // server.
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    // The parent's write end is closed by now, so a server that exits early gives end of file and
    // an empty number instead of a read that blocks forever. A report of "99" and a line break
    // becomes ":99".
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(report[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(report[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ready_ = true;
  }
  ~Xvfb() {
    ::unsetenv("DISPLAY");
    // The guard matters beyond tidiness: kill with -1 would signal every process this user may
    // signal. The wait reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  const std::string& Name() const { return display_; }

 private:
  std::string display_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Closing the connection also destroys the windows made on it, so the next test does not find
// windows of this one.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

class DesktopInputTest : public testing::Test {
 protected:
  // Static, because the fixture object is rebuilt for each test while the server is to be started
  // just once.
  static void SetUpTestSuite() { xvfb_ = std::make_unique<Xvfb>(); }
  static void TearDownTestSuite() { xvfb_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->Ready());
    display_.reset(XOpenDisplay(xvfb_->Name().c_str()));
    ASSERT_TRUE(display_);
  }

  // A mapped top-level window that takes the keyboard focus.
  Window MakeWindow(long pid, bool focus = true) {
    Display* d = display_.get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    // Selected before the window is mapped; otherwise MapNotify would not be delivered and the
    // loop below would wait forever.
    XSelectInput(d, window, KeyPressMask | StructureNotifyMask);
    // A pid of 0 makes a window without the property, one that belongs to no known process.
    if (pid != 0) {
      // Xlib takes format 32 data as an array of long, even where long has 64 bits, which is why
      // pid is a long and its address can be passed as it is.
      XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XMapWindow(d, window);
    // XWindowEvent blocks until an event comes, and the comma drops its result so that the event
    // type decides. The wait is needed because setting the focus to a window that is not yet
    // viewable is an X error.
    for (XEvent event; XWindowEvent(d, window, StructureNotifyMask, &event), event.type != MapNotify;) {
    }
    if (focus) XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    return window;
  }

  // The text of every key press the window received, keysyms by name.
  std::string Pressed(Window window) {
    Display* d = display_.get();
    // The round trip brings in the events the server has already produced for this connection, so
    // the loop below need not block.
    XSync(d, False);
    std::string keys;
    XEvent event;
    // Matching events are taken off the queue, so a second call reports only the strokes made
    // since the first.
    while (XCheckWindowEvent(d, window, KeyPressMask, &event)) {
      char text[8] = {};
      KeySym keysym = NoSymbol;
      // The lookup applies the modifier state of the event: the U key with Shift held gives "U",
      // without it "u".
      XLookupString(&event.xkey, text, sizeof text - 1, &keysym, nullptr);
      const char* name = XKeysymToString(keysym);
      keys += std::string(name ? name : "?") + " ";
    }
    return keys;
  }

  static inline std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Display, DisplayCloser> display_;
  conn_test::LogCapture log_;
};

TEST_F(DesktopInputTest, KeyStrokesReachTheFocusedWindow) {
  const Window window = MakeWindow(0);
  // Four strokes are sent but two names come back, because the window selects presses and not
  // releases.
  const DesktopKeyAction keys[] = {{kKeyShift, true, 0}, {kKeyU, true, 20}, {kKeyU, false, 0}, {kKeyShift, false, 0}};
  EXPECT_EQ(SendDesktopKeys(keys), 4);
  EXPECT_EQ(Pressed(window), "Shift_L U ");
}

TEST_F(DesktopInputTest, FindsTheVisibleUnownedWindowOfAProcess) {
  const long pid = 4242;
  EXPECT_EQ(FindProcessMainWindow(pid), 0UL);
  // Carries the right pid but is never mapped, so it must not be found.
  const Window hidden = XCreateSimpleWindow(display_.get(), DefaultRootWindow(display_.get()), 0, 0, 10, 10, 0, 0, 0);
  XChangeProperty(display_.get(), hidden, XInternAtom(display_.get(), "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XSync(display_.get(), False);
  EXPECT_EQ(FindProcessMainWindow(pid), 0UL) << "not mapped";
  const Window owner = MakeWindow(0, false);
  const Window owned = MakeWindow(pid, false);
  // The transient-for hint is what makes a window count as owned here.
  XSetTransientForHint(display_.get(), owned, owner);
  XSync(display_.get(), False);
  EXPECT_EQ(FindProcessMainWindow(pid), 0UL) << "owned by another window";
  // Three windows now carry the pid, and this is the only one both mapped and without an owner.
  const Window main = MakeWindow(pid, false);
  EXPECT_EQ(FindProcessMainWindow(pid), main);
  EXPECT_EQ(FindProcessMainWindow(pid + 1), 0UL);
}

using Host = test_support::BridgeHostParts;

TEST_F(DesktopInputTest, NativeKeyCommandsPressTheirKeys) {
  const Window window = MakeWindow(0);
  Host host;
  BridgeHost bridgeHost = host.Host();
  NativeCommands commands(bridgeHost);
  const struct {
    std::string text;
    std::string keys;
  } cases[] = {
      {"execScript009=1", "Shift_L U "},
      {"execScript011=1", "KP_Decimal "},
      {"execScript012=1", "BackSpace "},
  };
  // One window serves all cases; Pressed empties the queue each time, so a case sees its own
  // strokes alone.
  for (const auto& c : cases) {
    commands.ExecuteNative(c.text);
    EXPECT_EQ(Pressed(window), c.keys) << c.text;
  }
  EXPECT_FALSE(log_.Has("ExecuteNative - no X display: key strokes not sent"));
}

TEST_F(DesktopInputTest, ShowDevToolsPressesF12InTheBrowserWindow) {
  const Window browser = MakeWindow(::getpid(), false);
  MakeWindow(0);  // another window has the focus first
  Host host;
  // The test's own process id plays the browser's, matching the property set on the browser window
  // above.
  host.connection.ChromeProcessId = ::getpid();
  BrowserShutdown shutdown(host.client, host.connection.PageTargetId, host.connection.ChromeProcessId,
                           host.loop.Poster());
  shutdown.ShowDevTools();
  EXPECT_EQ(shutdown.ChromeWindow, browser);
  EXPECT_EQ(Pressed(browser), "F12 ");
  // The two strokes sent are the press and the release of F12. The whole log is compared, so an
  // extra line would fail too.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"ShowDevTools(F12)", "ShowDevTools - SendInput sent=2"}));
}

}  // namespace
}  // namespace runner
