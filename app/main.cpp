// Program entry: the options that end before a window is made, then the
// program itself.
#include <unistd.h>

#include <iostream>
#include <string>

#include "app/command_line.h"
#include "app/start.h"
#include "app/window_part.h"

int main(int argc, char** argv) {
  const app::Command command = app::ParseCommandLine(argc, argv);
  // Help, version, a protected setting and an unknown option return from inside the switch; only
  // Post and Run go on to RunProgram.
  switch (command.kind) {
    case app::CommandKind::Help:
      std::cout << app::UsageText();
      return app::kExitOk;
    case app::CommandKind::Version:
      std::cout << app::VersionText() << '\n';
      return app::kExitOk;
    case app::CommandKind::ProtectSetting: {
      std::string error;
      // Loaded here just for this option, so help and version work even where the window part
      // cannot be loaded.
      const app::WindowPart* part = app::LoadWindowPart(error);
      if (part == nullptr) {
        std::cerr << "Quorvane: the program's window part cannot be loaded: " << error << '\n';
        return app::kExitFailed;
      }
      // Prompted only at a terminal, not for piped input, and on stderr, so standard output is
      // left to the result.
      if (::isatty(STDIN_FILENO)) std::cerr << "Type the value, then Enter and Ctrl-D:\n";
      return part->runProtectSetting();
    }
    case app::CommandKind::Unknown:
      std::cerr << "Quorvane: unknown option '" << command.argument << "'; quorvane --help lists the options\n";
      return app::kExitUsage;
    // Both leave the switch; RunProgram gets the whole command and can tell them apart by its
    // kind.
    case app::CommandKind::Post:
    case app::CommandKind::Run:
      break;
  }
  return app::RunProgram(command, argv[0]);
}
