// Bringing a window of the program to the front, even while another
// program's window is active.
#pragma once

class QWidget;

namespace app {

// Qt's activation, then the X11 requests; with no X display only Qt's part
// runs and the fact is logged. Never fails visibly.
void ForceForegroundWindow(QWidget* window);

}  // namespace app
