// Bringing a window of this program to the front under X11, as far as the
// window manager allows it. Qt-free; the caller passes the X window id.
#pragma once

namespace platform {

enum class ActivationResult {
  kDone,       // the requests were sent; none of their results is examined
  kNoDisplay,  // no X display: nothing was done
};

// Asks the window manager to activate `window` the way a pager does (which
// focus-stealing prevention lets through), raises it and gives it the input
// focus. X errors (a window that is gone or not viewable) are swallowed.
ActivationResult ForceForegroundWindow(unsigned long window);

}  // namespace platform
