#include "platform/window_activation.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace platform {
namespace {

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

void AskWindowManager(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: pager
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

}  // namespace

ActivationResult ForceForegroundWindow(unsigned long window) {
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return ActivationResult::kNoDisplay;
  // Xlib's default handler ends the process on an error; these requests may
  // fail harmlessly (a window not yet mapped), as the system calls they
  // replace do.
  const auto previous = XSetErrorHandler(IgnoreXError);
  AskWindowManager(display.get(), window);
  XMapRaised(display.get(), window);
  XSync(display.get(), False);
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  XSync(display.get(), False);
  XSetErrorHandler(previous);
  return ActivationResult::kDone;
}

}  // namespace platform
