#include "runner/command_file.h"

#include <algorithm>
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

// The text after a UTF-8 byte-order mark.
std::string_view WithoutUtf8Bom(std::string_view bytes) {
  return bytes.substr(platform::DetectBom(bytes) == platform::Bom::Utf8 ? platform::BomLength(platform::Bom::Utf8) : 0);
}

std::string Hex(unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {'0', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
}

// Empty for UTF-8 text from `start` on; else the first bad byte and its
// offset in the file. A text read any other way would reach the browser with
// its non-ASCII characters changed, so the file is not run at all. A NUL is
// valid UTF-8 but gives away UTF-16 without a byte-order mark.
std::string NotUtf8Text(std::string_view bytes, std::size_t start) {
  const std::size_t nul = bytes.find('\0', start);
  const std::size_t bad = start + platform::ValidUtf8Prefix(bytes.substr(start));
  const std::size_t at = std::min(nul, bad);
  if (at >= bytes.size()) return {};
  const platform::Bom bom = platform::DetectBom(bytes);
  const bool utf16 = at == 0 && (bom == platform::Bom::Utf16Le || bom == platform::Bom::Utf16Be);
  return "byte " + Hex(static_cast<unsigned char>(bytes[at])) + " at offset " + std::to_string(at) +
         (utf16 ? ", a UTF-16 byte-order mark" : "");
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
    const std::string_view body = WithoutUtf8Bom(bytes);
    if (const std::string why = NotUtf8Text(bytes, bytes.size() - body.size()); !why.empty()) {
      throw std::runtime_error("\"" + path + "\" is not UTF-8 text (" + why + "); save it as UTF-8");
    }
    platform::ForEachLine(body, [&](std::string_view line) { ParseCmdLine(line, steps, defaultSleep); });
    stepIndex = -1;
  } catch (const std::exception& e) {
    steps.clear();
    core::Log(std::string("LoadCmdFile - Error ") + e.what(), core::LogKind::Failure);
  }
}

}  // namespace runner
