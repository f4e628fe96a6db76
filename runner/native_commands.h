// The command texts of the bridge method "ExecuteNative": name=value pairs
// joined by "&". At most one command runs per text: input into the page,
// key strokes into the desktop, the main window to the front, the
// clipboard, an include file, tokens, an SQL script file. A text that passes
// the gate but runs no command is shown, time-stamped, in Memo1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/bridge_host.h"

namespace runner {

// The field `index` (from 0) of `text` cut at `delimiter`; empty when there
// is no such field. Line breaks inside a field survive, but a lone CR ends
// the field. Never raises.
std::string SplitField(std::string_view text, std::string_view delimiter, int index);

// A 32-bit decimal integer; raises std::invalid_argument for anything else.
int StrToInt(std::string_view text);

class NativeCommands {
 public:
  explicit NativeCommands(BridgeHost& host) : host_(host) {}

  // Never raises: a failing command leaves "err" in Memo1 and ends the call.
  void ExecuteNative(const std::string& text);

 private:
  using CommandList = std::vector<std::string>;
  bool RunCommand(const CommandList& list);
  void SetToken(const CommandList& list);
  void ExecSqlFile(const std::string& name);

  BridgeHost& host_;
};

}  // namespace runner
