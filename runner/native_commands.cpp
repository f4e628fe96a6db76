/*
 * Carries out command texts made of name=value pairs: a text must hold one of the gate strings, is
 * then cut into lines at each "&", and the first command with a fitting value runs. The branches
 * reach the page through the CDP client, the desktop through key and clipboard calls, and the rest
 * through the services and token list of the host. Exceptions thrown by a command end in
 * ExecuteNative, which writes "err" to Memo1, so the helpers below it simply throw on a bad number
 * or an unreadable file.
 */
#include "runner/native_commands.h"

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/text_file.h"
#include "cdp/input_events.h"
#include "platform/text.h"
#include "runner/desktop_input.h"
#include "runner/script_eval.h"

namespace runner {
namespace {

using core::Log;

// A text that holds none of these, in this exact case, is dropped after it has been logged. A new
// branch in RunCommand needs its name here too, or its texts stop at the gate unless another entry
// matches. The closing "=" keeps "execScript=" from being found inside "execScript007=5".
constexpr std::array<std::string_view, 21> kGateStrings{
    "tok_value",      "cmd=",           "LoadFromFile1=",     "SaveLog1=",       "execScript007=",
    "execScript008=", "execScript009=", "execScript011=",     "execScript012=",  "execScript010=",
    "execScript006=", "execScript005=", "CDP_InsertText=",    "CDP_MouseClick=", "CDP_KeyEvent=",
    "Browser2Close=", "Clipboard1SetText=", "execScript=",   "ExecTimerScriptFile1=", "SetToken=",
    "execSQLFile="};

std::string BrToLineBreak(const std::string& value) { return platform::ReplaceAll(value, "<br>", "\r\n"); }

// The name of a line: the text before its first "="; none without one.
bool LineName(const std::string& line, std::string& name) {
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  name = line.substr(0, equals);
  return true;
}

// The value of the first line of that name, compared without regard to case.
std::string Value(const std::vector<std::string>& list, std::string_view key) {
  // Only the first "=" parts name from value, so "StrSQL=a=b" gives "a=b". A missing name and an
  // empty value both give an empty string, and callers cannot tell them apart.
  for (const std::string& line : list) {
    std::string name;
    if (LineName(line, name) && platform::EqualsIgnoreAsciiCase(name, key)) return line.substr(name.size() + 1);
  }
  return {};
}

void SetMemoText(core::Memo& memo, const std::string& text) {
  memo.Clear();
  for (std::string& line : platform::SplitLines(text)) memo.Add(std::move(line));
}

// Without a current UI loop this does nothing. With one, other handlers run inside the call, so
// shared state may have changed when it returns.
void PumpMessages() {
  if (platform::UiLoop* loop = platform::UiLoop::Current()) loop->ProcessMessages();
}

void SendKeys(std::span<const DesktopKeyAction> actions) {
  if (SendDesktopKeys(actions) == 0) Log("ExecuteNative - no X display: key strokes not sent");
}

}  // namespace

std::string SplitField(std::string_view text, std::string_view delimiter, int index) {
  // Line breaks are swapped for markers first, because the delimiter is then turned into a line
  // feed and the text split into lines. "120|45" cut at "|" becomes 120, LF, 45, LF, and index 1
  // gives "45". CR LF has to be replaced before the single LF, or its CR would be left behind.
  std::string marked = platform::ReplaceAll(std::string(text), "\r\n", "<br_rn />");
  marked = platform::ReplaceAll(marked, "\n", "<br_n />");
  marked = platform::ReplaceAll(marked, delimiter, "\n") + "\n";
  const std::vector<std::string> fields = platform::SplitLines(marked);
  if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return {};
  const std::string& field = fields[static_cast<std::size_t>(index)];
  return platform::ReplaceAll(platform::ReplaceAll(field, "<br_rn />", "\r\n"), "<br_n />", "\n");
}

int StrToInt(std::string_view text) {
  int value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a minus sign but no plus sign, so a leading "+" is stepped over.
  if (!text.empty() && text.front() == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  // The whole text must be used up: "12a" stops early, a lone "+" leaves nothing to read and
  // 2147483648 does not fit, so all three throw.
  if (text.empty() || first == last || error != std::errc() || end != last) {
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

void NativeCommands::ExecuteNative(const std::string& text) {
  Log("ExecuteNative - START");
  Log(text);
  bool gated = false;
  for (const std::string_view gate : kGateStrings) gated = gated || text.find(gate) != std::string::npos;
  if (!gated) return;
  try {
    // An "&" ends a pair wherever it stands, so a value cannot contain one.
    const CommandList list = platform::SplitLines(platform::ReplaceAll(text, "&", "\r\n"));
    if (RunCommand(list)) return;
    if (Value(list, "cmd") == "execSQL") {
      // The script travels in the pair "StrSQL" of the same text.
      Required(host_.Services.ExecuteSQL, "ExecuteSQL")(Value(list, "StrSQL"));
    }
    // Reached when no branch ran and also after execSQL, so Memo1 shows the text in both cases.
    const std::string stamp = core::FormatLocalTime(core::Now(), "yyyy/mm/dd hh:nn:ss:zzz");
    SetMemoText(host_.Memo1, stamp + "\r\n" + text);
    Log(stamp + " " + text);
  } catch (...) {
    SetMemoText(host_.Memo1, "err\r\n\r\n");
  }
}

bool NativeCommands::RunCommand(const CommandList& list) {
  // An empty value counts as no command: "SaveLog1=&execScript010=1" goes on to execScript010. A
  // value that is found stays in the caller's variable for the branch to use.
  const auto fires = [&list](std::string_view key, std::string& value) {
    value = Value(list, key);
    return !value.empty();
  };
  std::string value;
  if (fires("LoadFromFile1", value)) {
    Log("ExecuteNative - LoadFromFile1=" + value);
  } else if (fires("SaveLog1", value)) {
    Log("ExecuteNative - SaveLog1=" + value);
    Log(value);
  } else if (fires("execScript007", value)) {
    Log("ExecuteNative - execScript007=" + BrToLineBreak(value));
    PumpMessages();
  } else if (fires("execScript008", value)) {
    Log("ExecuteNative - execScript008=" + BrToLineBreak(value));
  } else if (fires("execScript009", value)) {
    Log("ExecuteNative - execScript009=" + BrToLineBreak(value));
    // The Shift pair encloses the U pair, so the U stroke falls while Shift is held, and each key
    // that goes down is also let go.
    const std::array<DesktopKeyAction, 4> keys{
        {{kKeyShift, true, 0}, {kKeyU, true, 20}, {kKeyU, false, 0}, {kKeyShift, false, 0}}};
    SendKeys(keys);
  } else if (fires("execScript011", value)) {
    Log("ExecuteNative - execScript009=" + BrToLineBreak(value));
    const std::array<DesktopKeyAction, 2> keys{{{kKeyNumpadDecimal, true, 100}, {kKeyNumpadDecimal, false, 0}}};
    SendKeys(keys);
  } else if (fires("execScript012", value)) {
    Log("ExecuteNative - execScript009=" + BrToLineBreak(value));
    const std::array<DesktopKeyAction, 2> keys{{{kKeyBackspace, true, 100}, {kKeyBackspace, false, 0}}};
    SendKeys(keys);
  } else if (fires("execScript010", value)) {
    Log("ExecuteNative - execScript010=" + BrToLineBreak(value));
    Required(host_.Services.ForceForegroundWindow, "ForceForegroundWindow")();
  } else if (fires("execScript006", value)) {
    Log("ExecuteNative - execScript006=" + BrToLineBreak(value));
    PumpMessages();
  } else if (fires("execScript005", value)) {
    Log("ExecuteNative - execScript005=" + BrToLineBreak(value));
  } else if (fires("CDP_InsertText", value)) {
    value = BrToLineBreak(value);
    Log("ExecuteNative - CDP_InsertText=" + value);
    // "***" becomes "#" before the tags are expanded, so the new "#" is part of the template text,
    // while a "***" inside a token's value stays as it is.
    const std::string expanded = ExpandTags(platform::ReplaceAll(value, "***", "#"), host_.TokenList.get());
    cdp::CDP_InsertText(host_.Client, host_.Connection.PageSessionId, expanded);
  } else if (fires("CDP_MouseClick", value)) {
    value = BrToLineBreak(value);
    Log("ExecuteNative - CDP_MouseClick=" + value);
    // Both numbers are parsed before anything is sent. "120|45" clicks at x 120, y 45; "120" has
    // an empty second field, so StrToInt throws and there is no click.
    const int x = StrToInt(SplitField(value, "|", 0));
    const int y = StrToInt(SplitField(value, "|", 1));
    cdp::CDP_MouseClick(host_.Client, host_.Connection.PageSessionId, x, y);
  } else if (fires("CDP_KeyEvent", value)) {
    value = BrToLineBreak(value);
    Log("ExecuteNative - CDP_KeyEvent=" + value);
    const std::string type = SplitField(value, "|", 0);
    const std::string key = SplitField(value, "|", 1);
    const std::string code = SplitField(value, "|", 2);
    // Both numbers are required, even when no modifier is held: "keyDown|a|KeyA|65|0" is complete,
    // and without the last field StrToInt throws.
    const int virtualKey = StrToInt(SplitField(value, "|", 3));
    const int modifiers = StrToInt(SplitField(value, "|", 4));
    cdp::CDP_KeyEvent(host_.Client, host_.Connection.PageSessionId, type, key, code, virtualKey, modifiers);
  } else if (fires("Browser2Close", value)) {
    Log("ExecuteNative - Browser2Close=");
  } else if (fires("Clipboard1SetText", value)) {
    value = platform::ReplaceAll(value, "[br]", "\r\n");
    Log("ExecuteNative - Clipboard1SetText=" + value);
    if (!SetClipboardText(value)) Log("ExecuteNative - no display: clipboard not set");
  } else if (fires("execScript", value)) {
    Log("ExecuteNative - execScript=" + value);
    Required(host_.Services.IncludeJS, "IncludeJS")(value);
  } else if (fires("ExecTimerScriptFile1", value)) {
    Log("ExecuteNative - ExecTimerScriptFile1=" + value);
    Log("ExecuteNative - ExecTimerScriptFile1=" + value + " " + SplitField(value, "|", 0) + "|" +
        SplitField(value, "|", 1) + "|" + SplitField(value, "|", 2));
  } else if (Value(list, "SetToken") == "1") {
    SetToken(list);
  } else if (fires("execSQLFile", value)) {
    Log("ExecuteNative - execSQLFile=" + value);
    ExecSqlFile(value);
  } else {
    return false;
  }
  return true;
}

void NativeCommands::SetToken(const CommandList& list) {
  std::string all;
  for (const std::string& line : list) all += line + "\r\n";
  Log("ExecuteNative - SetToken=" + all);
  // Every pair of the text is stored, including SetToken=1 itself. Values are looked up by name,
  // so for "a=1&a=2" both rounds store 1.
  for (const std::string& line : list) {
    PumpMessages();
    std::string name;
    LineName(line, name);
    const std::string value = Value(list, name);
    if (host_.TokenList) host_.TokenList->SetTokenValue(name, value);
  }
}

void NativeCommands::ExecSqlFile(const std::string& name) {
  std::string path;
  std::error_code error;
  // The include folder wins over the program's folder when both hold the file. The names are
  // joined without a separator, so both folders must end in one.
  if (std::filesystem::exists(host_.IncludeDir + name, error)) {
    path = host_.IncludeDir + name;
  } else if (std::filesystem::exists(host_.ExeDir + name, error)) {
    path = host_.ExeDir + name;
  }
  std::string script;
  if (!path.empty()) {
    std::string bytes;
    if (!core::ReadFileBytes(path, bytes)) throw std::runtime_error("cannot read " + path);
    // Lines are put together again with CR LF, whatever line ends the file had. When neither
    // folder has the file, the service is called with an empty script.
    for (const std::string& line : platform::SplitLines(platform::DecodeText(bytes))) script += line + "\r\n";
  }
  Required(host_.Services.ExecuteSQL, "ExecuteSQL")(script);
}

}  // namespace runner
