// The program's command line: what each argument asks for, the usage text and
// the version. Everything but a plain start ends before a window is made.
#pragma once

#include <string>
#include <string_view>

namespace app {

enum class CommandKind { Run, Help, Version, Post, ProtectSetting, Unknown };

struct Command {
  CommandKind kind = CommandKind::Run;
  std::string argument;  // --post's message name, or the unknown argument
  bool extra = false;    // --post followed by more than one name
};

Command ParseCommandLine(int argc, char** argv);

// The text --help prints: the options, the files beside the executable and
// the environment variables the program reads.
std::string UsageText();
// "quorvane <project version> (commit <git commit>)".
std::string VersionText();

}  // namespace app
