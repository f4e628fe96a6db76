// The command file cmd.txt: one step per line (a URL to open, a pause, a
// script file of include/ to evaluate, or a line of JavaScript), with a
// configurable pause put after every step that is not itself a pause.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runner {

enum class StepKind : int { Url = 0, Sleep = 1, Include = 2, CallJS = 5 };

struct Step {
  StepKind kind = StepKind::Url;
  std::string text;  // the URL, the include file name or the JavaScript line
  int ms = 0;        // a pause's milliseconds

  bool operator==(const Step&) const = default;
};

// Appends `step`, and a pause of `defaultSleep` ms after it when that is 1
// or more and the step is not a pause itself.
void AddStep(std::vector<Step>& steps, Step step, int defaultSleep);

// Appends the step(s) of one line of the command file; a blank line or a
// "#" comment adds nothing.
void ParseCmdLine(std::string_view line, std::vector<Step>& steps, int defaultSleep);

// Replaces `steps` with the file's steps and sets `stepIndex` to -1. The
// file is UTF-8 (a byte-order mark is skipped); any other text is refused
// whole, naming the first byte that is not UTF-8 and its offset. A failure
// is logged as "LoadCmdFile - Error " + the reason and leaves `steps` empty
// and `stepIndex` as it was.
void LoadCmdFile(const std::string& path, int defaultSleep, std::vector<Step>& steps, int& stepIndex);

}  // namespace runner
