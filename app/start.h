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
// 0 except for `--post NAME`, which returns 1 when no instance took the
// message or it could not carry it out.
int RunProgram(const Command& command, char* programName);

}  // namespace app
