/*
 * Talks to the X server directly to inject key strokes and to find a process's window, and to Qt
 * for the clipboard. Each X function opens its own display connection and closes it on return, so
 * no state is kept between calls. The window search takes candidates from TopLevelWindows and
 * returns the first that Qualifies accepts, both reading window properties through LongProperty.
 */
#include "runner/desktop_input.h"

// Qt before Xlib: Xlib's macros (None, Bool, KeyPress ...) break Qt's headers.
#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace runner {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
  void operator()(void* data) const { XFree(data); }
};

// Xlib's default handler ends the process on a protocol error such as BadWindow; with this one the
// failing call just reports failure.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// One 32-bit-format property as a list of longs.
std::vector<unsigned long> LongProperty(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  // The length limit counts 32-bit units, so at most 65536 items are read and a longer list is cut
  // off there.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 65536, False, type, &actualType,
                         &format, &count, &remaining, &raw) != Success) {
    return {};
  }
  const std::unique_ptr<unsigned char, XFreer> data(raw);
  // Xlib delivers format 32 data as an array of C longs, 8 bytes each on 64-bit Linux, hence the
  // cast below. A missing property has format 0 and gives an empty list.
  if (!data || format != 32) return {};
  const auto* values = reinterpret_cast<const unsigned long*>(data.get());
  std::vector<unsigned long> list;  // not the range constructor: GCC 12 at -O3 warns on it
  list.assign(values, values + count);
  return list;
}

bool Qualifies(Display* display, Window window, pid_t pid) {
  const std::vector<unsigned long> owner = LongProperty(display, window, "_NET_WM_PID", XA_CARDINAL);
  if (owner.empty() || owner.front() != static_cast<unsigned long>(pid)) return false;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  // A window marked transient for another, such as a dialog, is passed over; a missing hint or a
  // hint of None both count as a main window.
  Window transientFor = None;
  return XGetTransientForHint(display, window, &transientFor) == 0 || transientFor == None;
}

// The managed windows, or the root's children when no window manager lists them.
std::vector<unsigned long> TopLevelWindows(Display* display) {
  const Window root = DefaultRootWindow(display);
  std::vector<unsigned long> windows = LongProperty(display, root, "_NET_CLIENT_LIST", XA_WINDOW);
  if (!windows.empty()) return windows;
  Window rootReturn = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) != 0 && children != nullptr) {
    windows.assign(children, children + count);
    XFree(children);
  }
  return windows;
}

}  // namespace

int SendDesktopKeys(std::span<const DesktopKeyAction> actions) {
  const DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return 0;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) return 0;
  int sent = 0;
  for (const DesktopKeyAction& action : actions) {
    // A keysym that no key of the current keyboard mapping produces gives code 0: it is skipped
    // and not counted, though its pause still takes place.
    const KeyCode code = XKeysymToKeycode(display.get(), action.keysym);
    if (code != 0 && XTestFakeKeyEvent(display.get(), code, action.press ? True : False, CurrentTime)) ++sent;
    // Without the flush the event could stay in Xlib's buffer during the sleep, and the intended
    // gap between keys would be lost.
    XFlush(display.get());
    if (action.sleepAfterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(action.sleepAfterMs));
  }
  // Waits until the server has handled the requests before the display is closed.
  XSync(display.get(), False);
  return sent;
}

unsigned long FindProcessMainWindow(pid_t pid) {
  if (pid <= 0) return 0;
  const DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return 0;
  // Windows may vanish while we look at them.
  const auto previous = XSetErrorHandler(IgnoreXError);
  unsigned long found = 0;
  for (const unsigned long window : TopLevelWindows(display.get())) {
    if (Qualifies(display.get(), window, pid)) {
      found = window;
      break;
    }
  }
  // The handler belongs to the whole process, not to this display, so the previous one must come
  // back. The queries above wait for their replies, so their errors have already arrived.
  XSetErrorHandler(previous);
  return found;
}

bool SetClipboardText(const std::string& text) {
  // The cast fails both without an application object and with a plain QCoreApplication, which has
  // no clipboard.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  return true;
}

}  // namespace runner
