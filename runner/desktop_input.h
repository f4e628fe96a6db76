// The desktop's own input under X11: key strokes injected into the X server's
// input stream (XTest), the top-level window of a process, and the system
// clipboard. They reach whatever window has the focus, not a page through
// the protocol. Without an X display they do nothing and say so.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

namespace runner {

// X keysyms of the keys the program presses.
inline constexpr unsigned long kKeyShift = 0xffe1;          // XK_Shift_L
inline constexpr unsigned long kKeyU = 0x0075;              // XK_u
inline constexpr unsigned long kKeyNumpadDecimal = 0xffae;  // XK_KP_Decimal
inline constexpr unsigned long kKeyBackspace = 0xff08;      // XK_BackSpace
inline constexpr unsigned long kKeyF12 = 0xffc9;            // XK_F12

struct DesktopKeyAction {
  unsigned long keysym = 0;
  bool press = true;
  int sleepAfterMs = 0;  // the thread sleeps after this action
};

// Injects the actions in order; returns how many events went in: 0 when
// there is no X display or no XTest extension (nothing is done then).
int SendDesktopKeys(std::span<const DesktopKeyAction> actions);

// A visible top-level window of the process that no other window owns;
// 0 when there is none or no X display.
unsigned long FindProcessMainWindow(pid_t pid);

// Puts the text on the clipboard of the running Qt GUI application; false
// (nothing done) without one.
bool SetClipboardText(const std::string& text);

}  // namespace runner
