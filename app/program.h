// The program entry: one instance per machine and user, the two windows, the
// message loop.
#pragma once

namespace app {

struct Command;

// Runs the program (or, for --post, asks the running one); the exit code is
// 0 except for `--post NAME`, which returns 1 when no instance took the
// message or it could not carry it out.
int RunProgram(const Command& command, char* programName);

}  // namespace app
