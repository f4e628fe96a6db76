// Whether an X display answers, asked before any windowing library is
// loaded: Xlib is loaded only when the question is asked.
#pragma once

namespace platform {

// True when the X display named by DISPLAY accepts a connection. False as
// well when Xlib itself cannot be loaded.
bool XDisplayAnswers();

}  // namespace platform
