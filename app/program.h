// The program entry: one instance per user session, the two windows, the
// message loop.
#pragma once

namespace app {

// Runs the program; the exit code is 0 except for `--post NAME`, which
// delivers a message to the running instance and returns 1 when none took it.
int RunProgram(int argc, char** argv);

}  // namespace app
