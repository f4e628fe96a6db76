/*
 * Runs a script piece by piece over one MySQL connection and lets result rows steer what follows.
 * ExecuteSQL unifies the separators and cuts the text; RunPiece expands a piece's tags just before
 * running it, so tokens set by one select's rows are there for the pieces after it. ApplyRows
 * hands columns to ApplyColumn, which acts on the column's name. A false travels back up this
 * chain to end the script normally, while an exception ends it with 1.
 */
#include "aigen/sql_script.h"

#include <mysql.h>

#include <memory>
#include <stdexcept>

#include "aigen/pump.h"
#include "aigen/text_util.h"
#include "core/log.h"
#include "core/memo.h"
#include "core/token_store.h"
#include "platform/text.h"
#include "core/template_tags.h"

namespace aigen {
namespace {

constexpr std::string_view kFullWidthPercent = "\xEF\xBC\x85";  // U+FF05

class SqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ResultDeleter {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// `lowerPrefix` must be lower case, since only the text is folded. There is no word boundary:
// "EXIT;" matches "exit" too.
bool StartsWithLower(std::string_view text, std::string_view lowerPrefix) {
  return text.size() >= lowerPrefix.size() && platform::AsciiLower(text.substr(0, lowerPrefix.size())) == lowerPrefix;
}

void Run(st_mysql* connection, const std::string& sql) {
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) throw SqlError(mysql_error(connection));
}

// Stored whole, so a nested script started while messages are pumped finds
// the connection free.
Result RunSelect(st_mysql* connection, const std::string& sql) {
  Run(connection, sql);
  Result result(mysql_store_result(connection));
  // mysql_store_result returns null both for a statement without rows and for a failed read; a
  // nonzero field count means rows were due, so it was a failure.
  if (result == nullptr && mysql_field_count(connection) != 0) throw SqlError(mysql_error(connection));
  return result;
}

void RunWithoutResult(st_mysql* connection, const std::string& sql) {
  Run(connection, sql);
  // A statement that answers rows anyway must not leave them on the line.
  const Result result(mysql_store_result(connection));
  if (result == nullptr && mysql_field_count(connection) != 0) throw SqlError(mysql_error(connection));
}

void SetMemoText(core::Memo& memo, std::string_view text) {
  memo.Clear();
  for (std::string& line : platform::SplitLines(text)) memo.Add(std::move(line));
}

// Applies one column of a result row; false when it ends the script.
bool ApplyColumn(const SqlScriptContext& context, const std::string& name, const std::string& value) {
  // Just the exact text "false" ends the script. A NULL arrives here as empty text and lets it go
  // on.
  if (name == "cmd_Timer2->Enabled" || name == "cmd_Timer3->Enabled") return value != "false";
  if (name == "cmd_Memo3->Text") {
    if (context.Memo1 != nullptr) SetMemoText(*context.Memo1, value);
  } else if (name == "cmd_ChatGPT") {
    if (context.ChatGPT1) context.ChatGPT1(value);
  } else if (name.find("tok_") != std::string::npos) {
    // "tok_" may stand anywhere in the column name, and the whole name is the token's name: SELECT
    // 5 AS tok_id sets "tok_id" to "5".
    if (context.TokenList != nullptr) context.TokenList->SetTokenValue(name, value);
  }
  return true;
}

// False when a column ended the script.
bool ApplyRows(const SqlScriptContext& context, MYSQL_RES* result) {
  if (result == nullptr) return true;
  const unsigned columns = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    // The lengths belong to the row just fetched and must be read anew for each one.
    const unsigned long* lengths = mysql_fetch_lengths(result);
    for (unsigned i = 0; i < columns; ++i) {
      ProcessMessages();
      const std::string name(fields[i].name, fields[i].name_length);
      const std::string value(row[i] == nullptr ? std::string_view() : platform::TrimView({row[i], lengths[i]}));
      if (!ApplyColumn(context, name, value)) return false;
    }
  }
  return true;
}

// Runs one piece; false when the script ends normally here.
bool RunPiece(const SqlScriptContext& context, const std::string& piece, std::string& current) {
  ProcessMessages();
  // Expansion leaves a CR LF at the end; without the trim an empty piece would not be seen as
  // empty.
  const std::string statement(platform::TrimView(ExpandStatement(piece, context.TokenList)));
  // Handed back by reference so that ExecuteSQL can name the failing statement in its log line.
  current = statement;
  core::Log(statement);
  if (statement.empty()) return true;
  if (StartsWithLower(statement, "select")) {
    // The statement is expanded a second time, which reaches tags that a token's value brought in.
    const Result result = RunSelect(context.SQLConnection, ExpandStatement(statement, context.TokenList));
    return ApplyRows(context, result.get());
  }
  if (StartsWithLower(statement, "notexec_")) return true;
  const std::string again(platform::TrimView(ExpandStatement(statement, context.TokenList)));
  if (again.empty()) return true;
  if (StartsWithLower(again, "exit")) return false;
  // Tested again because the second expansion can change how the statement begins.
  if (!StartsWithLower(again, "notexec_")) RunWithoutResult(context.SQLConnection, again);
  return true;
}

}  // namespace

std::vector<std::string> SplitScript(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (text.empty() || separator.empty()) return pieces;
  std::string rest = ReplaceAll(ReplaceAll(text, "\r", ""), "\n", "");
  std::size_t start = 0;
  for (std::size_t at = rest.find(separator); at != std::string::npos; at = rest.find(separator, start)) {
    pieces.push_back(rest.substr(start, at - start));
    start = at + separator.size();
  }
  // "A", a separator and "B" give "A" from the loop and "B" here. A script ending in a separator
  // yields a last empty piece, which RunPiece skips.
  pieces.push_back(rest.substr(start));
  return pieces;
}

std::string ExpandStatement(std::string_view text, const core::TokenStore* tokens) {
  core::TokenLookup lookup;
  if (tokens != nullptr) lookup = [tokens](std::string_view name) { return tokens->GetTokenValue(name); };
  // Hides each "%" from the tag expansion, so a pattern such as LIKE 'a%' comes through it
  // unchanged.
  const std::string guarded = ReplaceAll(text, "%", kFullWidthPercent);
  return ReplaceAll(core::ExpandTemplateTags(guarded, lookup), kFullWidthPercent, "%");
}

int ExecuteSQL(const SqlScriptContext& context, const std::string& script) {
  if (context.SQLConnection == nullptr) return 0;
  std::string current;
  try {
    core::Log("MySQL1->ExecuteSQL:Start");
    current = ReplaceAll(script, kHashSeparator, kStatementSeparator);
    // The pieces are copies, so RunPiece may overwrite `current` while the loop runs.
    for (const std::string& piece : SplitScript(current, kStatementSeparator)) {
      if (!RunPiece(context, piece, current)) break;
    }
    core::Log("MySQL1->ExecuteSQL:End");
    return 0;
  } catch (const std::exception& e) {
    core::Log("MySQL1->ExecuteSQL:Error " + std::string(e.what()) + " SQL=" + current, core::LogKind::Failure);
    return 1;
  }
}

}  // namespace aigen
