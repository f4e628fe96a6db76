/*
 * Turns the arguments into one Command and builds the texts of --help and --version. Parsing stops
 * at the first option, so later ones have no effect. The two tables feed both the usage text,
 * folded by ListEntry, and the spans handed to callers, so the two cannot differ. The parser does
 * not read the tables: a new option needs a branch in ParseCommandLine and an entry in kOptions.
 */
#include "app/command_line.h"

#include "app/build_info.h"

namespace app {

Command ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    // Must come before the test for a leading dash, which would report "--" as unknown.
    if (word == "--") break;
    // A lone "-" passes this test and ends as Unknown.
    if (!word.starts_with('-')) continue;
    if (word == "--help" || word == "-h") return {CommandKind::Help, {}, false};
    if (word == "--version") return {CommandKind::Version, {}, false};
    if (word == "--protect-setting") return {CommandKind::ProtectSetting, {}, false};
    // "--post A" gives argument A; "--post A B" also sets extra; "--post" alone gives an empty
    // argument. The next word is taken as it is, even when it starts with a dash.
    if (word == "--post") return {CommandKind::Post, i + 1 < argc ? argv[i + 1] : "", i + 2 < argc};
    return {CommandKind::Unknown, std::string(word), false};
  }
  // Only ignored words, or none: the default Command, whose kind is Run.
  return {};
}

namespace {

constexpr HelpEntry kOptions[] = {
    {"--post WM_APP_INITCDP",
     "ask the running copy to start the controlled browser and run cmd.txt, and wait for the outcome; exits 1 when "
     "no copy runs or the browser could not be started"},
    {"--protect-setting",
     "read a value on standard input and print its protected form, for [ChatGPT] apiKey in config.ini; exits 1 "
     "when the value cannot be protected"},
    {"--version", "print the version and exit"},
    {"-h, --help", "print this help and exit"},
};

constexpr HelpEntry kExitStatuses[] = {
    {"0",
     "the program ended normally, an option was answered, or another copy runs already for this user (the second "
     "start ends at once and says nothing)"},
    {"1",
     "the program could not start (no display, no single-instance lock, or its window part cannot be loaded), or "
     "--post or "
     "--protect-setting did not do what it was asked"},
    {"2", "an unknown option (a word starting with -), or --post without exactly one message it may send"},
};

constexpr std::size_t kColumn = 25;  // where the texts of a list start
constexpr std::size_t kWidth = 79;

// `name` in its column, then `text` folded at blanks to the width.
std::string ListEntry(std::string_view name, std::string_view text) {
  std::string out = "  " + std::string(name);
  // Two blanks at least separate name and text. "--post WM_APP_INITCDP" has 21 characters, 23 with
  // the indent, and just fits with 2 blanks; a longer name gets a line of its own and the text
  // starts below it.
  out += out.size() + 2 <= kColumn ? std::string(kColumn - out.size(), ' ') : "\n" + std::string(kColumn, ' ');
  // Either way the text now starts at kColumn.
  std::size_t lineLength = kColumn;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    // The last word has to empty the text by itself: npos + 1 wraps to 0, and substr would return
    // the same word forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The 1 is the blank before the word. At length 70 a word of 8 reaches 79 and stays; one of 9
    // moves down. The first word of a line is never moved, so a word wider than the column runs
    // over unbroken instead of leaving an empty line.
    if (!first && lineLength + 1 + word.size() > kWidth) {
      out += "\n" + std::string(kColumn, ' ');
      lineLength = kColumn;
      first = true;
    }
    if (!first) {
      out += ' ';
      ++lineLength;
    }
    out += word;
    lineLength += word.size();
    first = false;
  }
  return out + "\n";
}

std::string List(std::span<const HelpEntry> entries) {
  std::string out;
  for (const HelpEntry& entry : entries) out += ListEntry(entry.name, entry.text);
  return out;
}

}  // namespace

// The span points into a static table, so it stays valid for the whole run.
std::span<const HelpEntry> Options() { return kOptions; }

std::span<const HelpEntry> ExitStatuses() { return kExitStatuses; }

// Only the two tables are folded by code; the other lines print exactly as typed here, so their
// width and columns are kept by hand.
std::string UsageText() {
  return R"(Usage: quorvane [OPTION]

Without an option the program starts: one copy per machine (its local server
holds 127.0.0.1:8080); a second start by the same user ends at once. Words
that are not options (a file name) are ignored, as is all after --.

Options:
)" + List(kOptions) +
         R"(
Exit status:
)" + List(kExitStatuses) +
         R"(
Files beside the executable (the folder must be writable):
  config.ini      settings; [Browser] ChromeExe names the controlled browser
                  (default: chromium, chromium-browser or google-chrome on PATH)
  token.txt       name=value lines for template tags
  cmd.txt         the steps run once the controlled browser is connected
  include/        scripts for cmd.txt's include steps
  log/            the day's log (with [Browser] SaveLog=1)
  output/, tmp/, log_chatgpt/, chrome-profile/, webdb.sqlite3

Files in the current folder (where the program was started):
  prompt1.txt     the risk check's default prompt

Environment:
  QUORVANE_TRACE=1                 print the local server's traces on stderr
  QUORVANE_CHAT_URL                base address of the chat service
  QUORVANE_DISCLOSURE_API_URL      base address of the disclosure service
  QUORVANE_DISCLOSURE_DOC_URL      base address of its documents
  QUORVANE_HTTP_CONNECT_TIMEOUT_MS, QUORVANE_HTTP_TIMEOUT_MS
                                   limits of those requests, in ms
  XDG_RUNTIME_DIR                  where the instance lock and socket live, and
                                   the controlled browser's temporary files
  XDG_CONFIG_HOME                  where the protection key lives
  QT_QPA_PLATFORM=offscreen        run without a display
)";
}

// Starting from a std::string makes each + join text; two literals cannot be added.
std::string VersionText() { return std::string("quorvane ") + QUORVANE_VERSION + " (commit " + QUORVANE_COMMIT + ")"; }

}  // namespace app
