#include "runner/command_file.h"

#include <charconv>
#include <exception>
#include <stdexcept>

#include "core/log.h"
#include "core/text_file.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace runner {

using enum StepKind;

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A whole signed decimal number that fits in 32 bits; 0 for anything else.
int ParsePause(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string WithoutEnclosingQuotes(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

}  // namespace

void AddStep(std::vector<Step>& steps, Step step, int defaultSleep) {
  try {
    const bool pause = step.kind == Sleep;
    steps.push_back(std::move(step));
    if (defaultSleep >= 1 && !pause) steps.push_back(Step{Sleep, "", defaultSleep});
  } catch (const std::exception&) {
    // A step that cannot be stored is dropped.
  }
}

void ParseCmdLine(std::string_view rawLine, std::vector<Step>& steps, int defaultSleep) {
  const std::string_view line = platform::TrimView(rawLine);
  if (line.empty() || line.front() == '#') return;
  const std::size_t separator = line.find_first_of(" \t");
  const std::string_view word = line.substr(0, separator);
  const std::string_view argument =
      separator == std::string_view::npos ? std::string_view() : platform::TrimView(line.substr(separator + 1));
  const std::string lowerLine = platform::AsciiLower(line);
  const std::string lowerWord = platform::AsciiLower(word);
  if (StartsWith(lowerLine, "http://") || StartsWith(lowerLine, "https://")) {
    AddStep(steps, Step{Url, std::string(line), 0}, defaultSleep);
  } else if (lowerWord == "sleep") {
    steps.push_back(Step{Sleep, "", ParsePause(argument)});
  } else if (lowerWord == "include") {
    AddStep(steps, Step{Include, WithoutEnclosingQuotes(argument), 0}, defaultSleep);
  } else {
    AddStep(steps, Step{CallJS, std::string(line), 0}, defaultSleep);
  }
}

void LoadCmdFile(const std::string& path, int defaultSleep, std::vector<Step>& steps, int& stepIndex) {
  try {
    steps.clear();
    std::string bytes;
    std::string error;
    if (!core::ReadFileBytes(path, bytes, &error, platform::kMaxTextFileBytes)) throw std::runtime_error(error);
    if (bytes.find('\0') != std::string::npos) throw std::runtime_error("\"" + path + "\" is not UTF-8 text");
    if (platform::DetectBom(bytes) == platform::Bom::Utf8) bytes.erase(0, 3);
    // Only UTF-8 is read: stray bytes become U+FFFD instead of ending up in
    // a URL or a script.
    if (!platform::IsValidUtf8(bytes)) bytes = platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
    platform::ForEachLine(bytes, [&](std::string_view line) { ParseCmdLine(line, steps, defaultSleep); });
    stepIndex = -1;
  } catch (const std::exception& e) {
    steps.clear();
    core::Log(std::string("LoadCmdFile - Error ") + e.what());
  }
}

}  // namespace runner
