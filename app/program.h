// The program's windows: the main window and the report window, and the
// message loop, once the front holds the single-instance lock.
#pragma once

namespace app {

struct WindowStart;

// Runs until the main window closes; the exit code is 0.
int RunWindows(WindowStart& start);

}  // namespace app
