// The app generation command of the main window: from a title, a table name,
// a screen image and a layout it fills the card template, has the page
// generator make a page and its table's SQL, runs that SQL on the SQLite
// connection, fills the list template and links the new pages in the menu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {
class Memo;
}

namespace aigen {

class ReportWindowCore;
class SqliteConnection;

// The controls of the main window's hidden panel, as plain models.
struct AppGenPanel {
  std::string ComboBox1;      // the title
  std::string Edit2;          // the table name
  bool RadioButton1 = true;   // "カード表示 (詳細画面)"
  bool RadioButton2 = false;  // "リスト表示 (一覧画面)"
  bool Button2Enabled = true;
  std::string Label5;   // the chosen image's file name
  std::string Focused;  // the control the command last focused
};

// What the command uses of the main window.
struct AppGenForm {
  AppGenPanel& Panel1;
  core::Memo& Memo10;
  int& ProgressBar1;  // position, range 0 to 100
  SqliteConnection& FDConnection1;
  const std::string& ApiKey;
  const std::string& ChatModel;
  std::string TmpDir;                          // ends in "/"
  std::string WwwFmtDir;                       // ends in "/"
  std::function<ReportWindowCore&()> ChatGPT;  // the AI report window, made when missing
  std::function<void(const std::string&)> ShowMessage;
  std::function<bool(const std::string&)> ConfirmYesNo;
  std::function<void(bool)> SetHourglass;
  std::function<std::optional<std::string>()> ChooseImage;  // the open dialog; nothing when cancelled
};

// The generator's prompt, a UTF-8 file beside the executable, with the
// placeholders "*****FileName*****", "*****TableName*****" and
// "*****template*****".
inline constexpr char kAppGenPromptFile[] = "appgen_prompt.txt";

inline constexpr char kInvalidTableNameMessage[] =
    "テーブル名が正しくありません。\n半角英小文字（a～z）のみ使用できます。";

// Trimmed of blanks and control characters, not empty, a to z only.
bool IsValidTableName(std::string_view name);
// The typed character, or 0 when it is neither backspace nor a to z.
char32_t Edit2KeyPress(char32_t key);

class AppGenerationCommand {
 public:
  // Reads the prompt from `exeDir` + kAppGenPromptFile (empty when missing),
  // then runs the command.
  void Button2Click(const AppGenForm& form, const std::string& exeDir);
  void Button2Click(const AppGenForm& form);
  void Button3Click(const AppGenForm& form);

  std::string AppGenImagePath;
  std::string AppGenPrompt;
  std::string AppGenTemplatePath;
  std::string AppGenTableName;

 private:
  void Run(const AppGenForm& form);
};

}  // namespace aigen
