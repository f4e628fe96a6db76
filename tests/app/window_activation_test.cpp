// Window activation under a real X server, and without one.
#include <gtest/gtest.h>
// After the test framework: Xlib's macros (None, Bool) would break it.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "platform/display_check.h"
#include "platform/window_activation.h"
#include "tests/app/process.h"

namespace apptest {
namespace {

TEST(WindowActivationTest, WithoutDisplayDoesNothing) {
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(platform::ForceForegroundWindow(1), platform::ActivationResult::kNoDisplay);
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(WindowActivationTest, TakesTheFocusFromAnotherWindow) {
  Xvfb xvfb(640, 480);
  ASSERT_FALSE(xvfb.Display().empty());
  ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  const Window other = XCreateSimpleWindow(display, root, 0, 0, 100, 100, 0, 0, 0);
  const Window ours = XCreateSimpleWindow(display, root, 50, 50, 100, 100, 0, 0, 0);
  XMapWindow(display, other);
  XSync(display, False);
  XSetInputFocus(display, other, RevertToParent, CurrentTime);
  XSync(display, False);

  auto focused = [&] {
    Window window = 0;
    int revert = 0;
    XGetInputFocus(display, &window, &revert);
    return window;
  };
  ASSERT_EQ(focused(), other);
  // Twice: the second call finds the window in front already.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(platform::ForceForegroundWindow(ours), platform::ActivationResult::kDone);
    EXPECT_EQ(focused(), ours) << round;
  }
  // A window that no longer exists: the X errors are swallowed.
  XDestroyWindow(display, other);
  XSync(display, False);
  EXPECT_EQ(platform::ForceForegroundWindow(other), platform::ActivationResult::kDone);
  XCloseDisplay(display);
  ::unsetenv("DISPLAY");
}

// Xlib is loaded on demand for this check; every answer comes from a real
// connection attempt.
TEST(WindowActivationTest, DisplayCheckConnects) {
  Xvfb xvfb(320, 240);
  ASSERT_FALSE(xvfb.Display().empty());
  const struct {
    const char* what;
    const char* display;  // nullptr: unset
    bool answers;
  } cases[] = {
      {"no DISPLAY", nullptr, false},
      {"a display nobody serves", ":987", false},
      {"a running X server", xvfb.Display().c_str(), true},
  };
  for (const auto& c : cases) {
    if (c.display == nullptr) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", c.display, 1);
    }
    EXPECT_EQ(platform::XDisplayAnswers(), c.answers) << c.what;
  }
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace apptest
