// The manual page states the options and exit status that the program's own
// --help prints, word for word, and each exit code it documents is one the
// program gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/process.h"

namespace apptest {
namespace {

using std::chrono::seconds;

// name → text, in the order documented.
using Entries = std::vector<std::pair<std::string, std::string>>;

std::string Squeezed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A line of the page as it reads: font macros give their arguments (joined
// by blanks for .B and .I, run together for the alternating ones), escapes
// their characters; other requests give nothing.
std::string Rendered(const std::string& line) {
  std::string text = line;
  if (!line.empty() && line[0] == '.') {
    const std::size_t space = line.find(' ');
    const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    const bool font = macro == "B" || macro == "I";
    const bool alternating = macro == "BR" || macro == "RB" || macro == "IR" || macro == "RI" || macro == "BI" ||
                             macro == "IB";
    if ((!font && !alternating) || space == std::string::npos) return {};
    std::vector<std::string> args;
    std::string rest = line.substr(space + 1);
    for (std::size_t at = 0; at < rest.size();) {
      if (rest[at] == ' ') {
        ++at;
      } else if (rest[at] == '"') {
        const std::size_t close = rest.find('"', at + 1);
        args.push_back(rest.substr(at + 1, close - at - 1));
        at = close == std::string::npos ? rest.size() : close + 1;
      } else {
        const std::size_t end = std::min(rest.find(' ', at), rest.size());
        args.push_back(rest.substr(at, end - at));
        at = end;
      }
    }
    text.clear();
    for (const std::string& arg : args) text += (font && !text.empty() ? " " : "") + arg;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') {
      out += '-';
      ++i;
    } else if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == 'f') {
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The tagged paragraphs of section `name` up to its first other paragraph.
Entries ManSection(const std::string& page, const std::string& name) {
  Entries entries;
  std::istringstream lines(page.substr(page.find(".SH " + name + "\n") + name.size() + 5));
  std::string line;
  bool tag = false;
  while (std::getline(lines, line) && !line.starts_with(".SH") && !line.starts_with(".PP")) {
    if (line == ".TP") {
      tag = true;
    } else if (tag) {
      entries.emplace_back(Rendered(line), "");
      tag = false;
    } else if (!entries.empty()) {
      entries.back().second = Squeezed(entries.back().second + " " + Rendered(line));
    }
  }
  return entries;
}

// The entries of the list under `heading` in the --help text: each starts
// two columns in, its text on the same line or the lines below, further in.
Entries HelpSection(const std::string& help, const std::string& heading) {
  Entries entries;
  std::istringstream lines(help.substr(help.find("\n" + heading + "\n") + heading.size() + 2));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    if (line.size() > 2 && line[2] != ' ') {
      const std::size_t gap = line.find("  ", 2);
      entries.emplace_back(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2),
                           gap == std::string::npos ? "" : Squeezed(line.substr(gap)));
    } else if (!entries.empty()) {
      entries.back().second = Squeezed(entries.back().second + " " + line);
    }
  }
  return entries;
}

std::string Shown(const Entries& entries) {
  std::string out;
  for (const auto& [name, text] : entries) out += name + ": " + text + "\n";
  return out;
}

class CommandLineDocsTest : public testing::Test {
 protected:
  std::string Help() {
    EXPECT_EQ(folder_.Run({"--help"}, {}, seconds(20)), 0);
    return ReadFile(folder_.Path("output.txt"));
  }
  ProgramFolder folder_;
  const std::string page_ = ReadFile(MAN_PAGE);
};

TEST_F(CommandLineDocsTest, ManPageStatesTheOptionsAndExitStatusOfHelp) {
  const std::string help = Help();
  const Entries options = HelpSection(help, "Options:");
  const Entries exits = HelpSection(help, "Exit status:");
  ASSERT_GE(options.size(), 4u) << help;
  ASSERT_GE(exits.size(), 3u) << help;
  EXPECT_EQ(Shown(ManSection(page_, "OPTIONS")), Shown(options));
  EXPECT_EQ(Shown(ManSection(page_, "EXIT STATUS")), Shown(exits));
}

// Each documented code, from the ways the program gives it; a code given
// that is not documented fails too. (The second start that ends with 0
// while a copy runs has its own test.)
TEST_F(CommandLineDocsTest, EachDocumentedExitCodeIsOneTheProgramGives) {
  std::set<int> documented;
  for (const auto& [code, text] : ManSection(page_, "EXIT STATUS")) documented.insert(std::stoi(code));
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool display;
    int code;
  } cases[] = {
      {"--help", {"--help"}, true, 0},
      {"--version", {"--version"}, true, 0},
      {"no display", {}, false, 1},
      {"--post with no copy running", {"--post", "WM_APP_INITCDP"}, true, 1},
      {"--protect-setting with nothing on standard input", {"--protect-setting"}, true, 1},
      {"an unknown option", {"--verbose"}, true, 2},
      {"--post without a message", {"--post"}, true, 2},
      {"--post with a message it may not send", {"--post", "WM_APP_ADVANCE"}, true, 2},
      {"--post with two messages", {"--post", "WM_APP_INITCDP", "WM_APP_INITCDP"}, true, 2},
  };
  std::set<int> given;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> env = folder_.Environment();
    if (!c.display) {
      for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.erase(name);
    }
    std::vector<std::string> argv{folder_.Exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process process;
    ASSERT_TRUE(process.Start(argv, env, folder_.Path("output.txt")));
    EXPECT_EQ(process.Wait(seconds(30)), c.code) << ReadFile(folder_.Path("output.txt"));
    given.insert(c.code);
  }
  EXPECT_EQ(given, documented);
}

}  // namespace
}  // namespace apptest
