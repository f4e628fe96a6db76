#include "app/command_line.h"

#include "app/build_info.h"

namespace app {

Command ParseCommandLine(int argc, char** argv) {
  if (argc < 2) return {};
  const std::string_view first(argv[1]);
  if (first == "--help" || first == "-h") return {CommandKind::Help, {}, false};
  if (first == "--version") return {CommandKind::Version, {}, false};
  if (first == "--protect-setting") return {CommandKind::ProtectSetting, {}, false};
  if (first == "--post") return {CommandKind::Post, argc >= 3 ? argv[2] : "", argc > 3};
  return {CommandKind::Unknown, std::string(first), false};
}

std::string UsageText() {
  return R"(Usage: quorvane [OPTION]

Without an option the program starts: one copy per machine (its local server
holds 127.0.0.1:8080); a second start by the same user ends at once.

Options:
  --post WM_APP_INITCDP  ask the running copy to start the controlled browser
                         and run cmd.txt; exits 1 when no copy runs or the
                         browser could not be started
  --protect-setting      read a value on standard input and print its
                         protected form, for [ChatGPT] apiKey in config.ini
  --version              print the version and exit
  -h, --help             print this help and exit

Files beside the executable (the folder must be writable):
  config.ini      settings; [Browser] ChromeExe names the controlled browser
                  (default: chromium, chromium-browser or google-chrome on PATH)
  token.txt       name=value lines for template tags
  cmd.txt         the steps run once the controlled browser is connected
  include/        scripts for cmd.txt's include steps
  prompt1.txt     the risk check's default prompt
  log/            the day's log (with [Browser] SaveLog=1)
  output/, tmp/, log_chatgpt/, chrome-profile/, webdb.sqlite3

Environment:
  QUORVANE_TRACE=1                 print the local server's traces on stderr
  QUORVANE_CHAT_URL                base address of the chat service
  QUORVANE_DISCLOSURE_API_URL      base address of the disclosure service
  QUORVANE_DISCLOSURE_DOC_URL      base address of its documents
  QUORVANE_HTTP_CONNECT_TIMEOUT_MS, QUORVANE_HTTP_TIMEOUT_MS
                                   limits of those requests, in ms
  XDG_RUNTIME_DIR                  where the instance lock and socket live
  XDG_CONFIG_HOME                  where the protection key lives
  QT_QPA_PLATFORM=offscreen        run without a display
)";
}

std::string VersionText() { return std::string("quorvane ") + QUORVANE_VERSION + " (commit " + QUORVANE_COMMIT + ")"; }

}  // namespace app
