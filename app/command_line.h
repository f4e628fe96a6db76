// The program's command line: what each argument asks for, the usage text and
// the version. Everything but a plain start ends before a window is made.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app {

enum class CommandKind { Run, Help, Version, Post, ProtectSetting, Unknown };

struct Command {
  CommandKind kind = CommandKind::Run;
  std::string argument;  // --post's message name, or the unknown argument
  bool extra = false;    // --post followed by more than one name
};

// The first option decides (a word starting with -, up to a --); other words
// are ignored, so a start with a file name runs as one without. The words
// after --post are its messages.
Command ParseCommandLine(int argc, char** argv);

// The exit codes, each with what it says.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// One entry of --help (and of the manual page, which a test holds to it).
struct HelpEntry {
  std::string_view name;  // the option as typed, or the exit code
  std::string_view text;
};
std::span<const HelpEntry> Options();
std::span<const HelpEntry> ExitStatuses();

// The text --help prints: the options, the exit status, the files the
// program reads and the environment variables.
std::string UsageText();
// "quorvane <project version> (commit <git commit>)".
std::string VersionText();

}  // namespace app
