// The SQL script runner: statements separated by the comment
// "/*------------------------------*/" (or 30 "#"), template tags filled from
// the token list, result rows that set tokens, end the script, set a memo or
// call the chat service. Runs on the UI thread over the main window's MySQL
// connection (MariaDB Connector/C).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;

namespace core {
class Memo;
class TokenStore;
}  // namespace core

namespace aigen {

inline constexpr std::string_view kStatementSeparator = "/*------------------------------*/";
inline constexpr std::string_view kHashSeparator = "##############################";

// What the runner uses of the main window.
struct SqlScriptContext {
  st_mysql* SQLConnection = nullptr;                        // null: not connected
  core::TokenStore* TokenList = nullptr;                     // tags and "tok_" columns
  core::Memo* Memo1 = nullptr;                               // "cmd_Memo3->Text"
  std::function<void(const std::string& prompt)> ChatGPT1;  // "cmd_ChatGPT"
};

// Deletes every CR and LF, then cuts at each separator; the rest after the
// last one is kept even when empty. Empty text or separator: no pieces.
std::vector<std::string> SplitScript(std::string_view text, std::string_view separator);

// The text with its tags expanded from the token list, a full-width percent
// sign coming out as "%", and the CR LF that expansion leaves at the end.
std::string ExpandStatement(std::string_view text, const core::TokenStore* tokens);

// Runs the script. 0 when not connected or the script ended normally, 1
// after an error, which is logged and ends the script. Never throws.
int ExecuteSQL(const SqlScriptContext& context, const std::string& script);

}  // namespace aigen
