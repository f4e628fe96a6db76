// The program's front: what runs before the window part is loaded.
#pragma once

#include <string>

namespace app {

struct Command;
struct WindowPart;

// The window part: the module beside the executable, or the one linked in;
// null, with the reason in `error`, when it cannot be loaded.
const WindowPart* LoadWindowPart(std::string& error);

// Runs the program (or, for --post, asks the running one); the exit code is
// one of ExitStatuses() (app/command_line.h).
int RunProgram(const Command& command, char* programName);

}  // namespace app
