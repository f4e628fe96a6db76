/*
 * Carries one button press through to a generated page, its database table and its menu links.
 * Button2Click wraps Run, which checks the input, fills the card template, passes a template path
 * and the prompt to the generator, executes the SQL that comes back, and then fills the list
 * template and the menu. The image path set by Button3Click and the prompt must be in place before
 * Run, which otherwise stops with a message. Templates travel as TextLines, so a file is written
 * back with the byte-order mark it was read with.
 */
#include "aigen/app_generation.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "aigen/pump.h"
#include "aigen/report_window.h"
#include "aigen/sqlite_connection.h"
#include "aigen/text_util.h"
#include "core/memo.h"
#include "core/text_file.h"
#include "platform/text.h"

namespace aigen {
namespace {

using Replacements = std::vector<std::pair<std::string, std::string>>;

// The four tabs are part of the search text, so a menu whose marker is indented with blanks gets
// no links. Run puts the marker back in front of the new links, which keeps it usable for the next
// table and places the newest links on top.
constexpr char kMenuMarker[] = "\t\t\t\t<!-- MENU_ADD -->";
constexpr char kMenuLinkPrefix[] = "\t\t\t\t<li><a href=\"<#GlobalValue_BaseURL>webdb?-fmt=index.html&-tok_fmt1=";

// A template or the menu: its lines and the encoding it came in.
struct TextLines {
  platform::Bom bom = platform::Bom::None;
  std::string text;  // the lines, each ended by CR LF
};

bool FileExists(const std::string& path) {
  std::error_code error;
  // The error_code overload makes a failed status query count as "no file" instead of throwing.
  return std::filesystem::is_regular_file(path, error);
}

TextLines ReadTextLines(const std::string& path) {
  std::string bytes;
  if (!core::ReadFileBytes(path, bytes)) throw std::runtime_error("Cannot open file \"" + path + "\".");
  TextLines file;
  file.bom = platform::DetectBom(bytes);
  for (const std::string& line : platform::SplitLines(platform::DecodeText(bytes))) file.text += line + "\r\n";
  return file;
}

// Line breaks that replacements brought in become line ends of their own.
void WriteTextLines(const std::string& path, const TextLines& file) {
  std::string text;
  for (const std::string& line : platform::SplitLines(file.text)) text += line + "\r\n";
  std::string bytes;
  switch (file.bom) {
    case platform::Bom::Utf8:
      bytes = "\xEF\xBB\xBF" + text;
      break;
    case platform::Bom::Utf16Le:
      bytes = "\xFF\xFE" + platform::Utf16LeBytes(platform::Utf8ToUtf16(text));
      break;
    case platform::Bom::Utf16Be: {
      std::string units = platform::Utf16LeBytes(platform::Utf8ToUtf16(text));
      // Swapping each byte pair turns little-endian units into big-endian ones: U+3042 arrives as
      // 42 30 and leaves as 30 42.
      for (std::size_t i = 0; i + 1 < units.size(); i += 2) std::swap(units[i], units[i + 1]);
      bytes = "\xFE\xFF" + units;
      break;
    }
    case platform::Bom::None:
      bytes = text;
      break;
  }
  if (!core::WriteFileAtomically(path, bytes)) throw std::runtime_error("Cannot create file \"" + path + "\".");
}

TextLines Replaced(TextLines file, const Replacements& replacements) {
  // The pairs are applied in order, each to the result of the one before, so a value that contains
  // a later tag has that tag replaced too.
  for (const auto& [tag, value] : replacements) file.text = ReplaceAll(file.text, tag, value);
  return file;
}

// For the table "project", the card layout links project.html and projectlist.html, and the list
// layout links projectlist.html alone. Another layout yields an empty string, and the menu then
// gains just a blank line below the marker.
std::string MenuEntries(const std::string& layout, const std::string& t, const std::string& title) {
  const std::string prefix = kMenuLinkPrefix;
  if (layout == "card") {
    return prefix + t + ".html\">" + title + "</a></li>\n" + prefix + t + "list.html\">" + title + "(一覧)</a></li>";
  }
  if (layout == "list") return prefix + t + "list.html\">" + title + "</a></li>";
  return {};
}

}  // namespace

bool IsValidTableName(std::string_view name) {
  // Blanks around the name are forgiven here: " project " passes, while "Project" and "a1" fail.
  const std::string_view trimmed = platform::TrimView(name);
  if (trimmed.empty()) return false;
  for (const char c : trimmed) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

char32_t Edit2KeyPress(char32_t key) { return key == 8 || (key >= U'a' && key <= U'z') ? key : 0; }

void AppGenerationCommand::Button3Click(const AppGenForm& form) {
  if (!form.ChooseImage) return;
  const std::optional<std::string> chosen = form.ChooseImage();
  // Cancelling the dialog keeps the image chosen before.
  if (!chosen) return;
  AppGenImagePath = *chosen;
  form.Panel1.Label5 = std::filesystem::path(*chosen).filename().string();
}

void AppGenerationCommand::Button2Click(const AppGenForm& form, const std::string& exeDir) {
  // The prompt is read again at each press, so an edited file takes effect without a restart.
  AppGenPrompt = core::ReadUtf8File(exeDir + kAppGenPromptFile);
  Button2Click(form);
}

// Run leaves by many early returns and may throw. Catching here lets the three resets below follow
// each of those ways out, so the hourglass and the disabled button don't outlast the run.
void AppGenerationCommand::Button2Click(const AppGenForm& form) {
  try {
    Run(form);
  } catch (const std::exception& e) {
    form.ShowMessage(e.what());
  }
  form.SetHourglass(false);
  form.ProgressBar1 = 0;
  form.Panel1.Button2Enabled = true;
}

// The checks run before the confirmation, and nothing is written to disk or to the database until
// the user agrees. A failed check shows its message and returns, leaving the resets to
// Button2Click.
void AppGenerationCommand::Run(const AppGenForm& form) {
  AppGenPanel& panel = form.Panel1;
  form.ProgressBar1 = 0;
  ProcessMessages();
  if (panel.ComboBox1.empty()) {
    form.ShowMessage("タイトルを入力してください。");
    panel.Focused = "ComboBox1";
    return;
  }
  if (panel.Edit2.empty()) {
    form.ShowMessage("テーブル名を入力してください(半角英文字のみ)。例：project");
    panel.Focused = "Edit2";
    return;
  }
  const std::string title = panel.ComboBox1;
  const std::string t = panel.Edit2;
  const std::string trimmed(platform::TrimView(t));
  if (!IsValidTableName(trimmed)) {
    form.ShowMessage(kInvalidTableNameMessage);
    return;
  }
  // Tables carry the prefix "wdb_", so "project" is looked up as wdb_project. An existing table
  // stops the run before any SQL is generated for that name.
  if (SQLiteTableExists(form.FDConnection1, "wdb_" + trimmed)) {
    form.ShowMessage("指定されたテーブル名は既に使用されています。\n\n既存テーブル: wdb_" + trimmed +
                     "\n\n別のテーブル名を指定してください。");
    return;
  }
  if (AppGenImagePath.empty()) {
    form.ShowMessage("画像を選択してください。");
    return;
  }
  ProcessMessages();
  if (!FileExists(AppGenImagePath)) {
    form.ShowMessage("画像ファイルが存在しません: " + AppGenImagePath);
    return;
  }
  if (platform::TrimView(AppGenPrompt).empty()) {
    form.ShowMessage(std::string("生成失敗\nプロンプトファイルがありません: ") + kAppGenPromptFile);
    return;
  }
  if (!form.ConfirmYesNo("アプリ生成を実行します。\nよろしいですか？")) {
    ProcessMessages();
    return;
  }

  ProcessMessages();
  // Each ProcessMessages call below lets the window handle clicks in the middle of the run, so the
  // button is disabled before the long steps start.
  panel.Button2Enabled = false;
  form.SetHourglass(true);
  form.Memo10.Clear();
  form.ProgressBar1 = 10;
  ProcessMessages();

  const Replacements pageTags = {{"<#DBName1>", title},
                                 {"<#TableName1>", "wdb_" + t},
                                 {"<#CardPage1>", t + ".html"},
                                 {"<#ListPage1>", t + "list.html"}};
  AppGenTemplatePath = form.TmpDir + "card.html";
  if (FileExists(AppGenTemplatePath)) {
    const TextLines card = Replaced(ReadTextLines(AppGenTemplatePath), pageTags);
    // The filled card goes to a file of its own, so card.html keeps its tags for the next run.
    AppGenTemplatePath = form.TmpDir + "card_tmp.html";
    WriteTextLines(AppGenTemplatePath, card);
  }
  // This path reaches the generator only when neither radio button is set. The layout is then
  // empty, and AppGenTableName keeps its earlier value.
  AppGenTemplatePath = form.TmpDir + "index.html";

  form.ProgressBar1 = 20;
  form.Memo10.Add("ChatGPT準備");
  ProcessMessages();
  ReportWindowCore& generator = form.ChatGPT();
  generator.SetLogMemo(&form.Memo10);

  form.ProgressBar1 = 30;
  form.Memo10.Add("アプリ生成を開始");
  ProcessMessages();
  std::string layout;
  if (panel.RadioButton1) {
    layout = "card";
    AppGenTemplatePath = form.TmpDir + "card_tmp.html";
    AppGenTableName = t;
    form.Memo10.Add(t + ".html 生成中");
  }
  if (panel.RadioButton2) {
    layout = "list";
    AppGenTemplatePath = form.TmpDir + "list_tmp.html";
    AppGenTableName = t;
    form.Memo10.Add(t + "list.html 生成中");
  }
  const std::optional<WebAppResult> generated = generator.GenerateWebApp(
      {.ApiKey = form.ApiKey,
       .Model = form.ChatModel,
       .HtmlFolder = form.WwwFmtDir,
       .Layout = layout,
       .ImagePath = AppGenImagePath,
       .Prompt = AppGenPrompt,
       .TemplatePath = AppGenTemplatePath,
       .TableName = AppGenTableName});
  if (!generated) {
    form.ProgressBar1 = 0;
    form.Memo10.Add("生成失敗");
    ProcessMessages();
    form.ShowMessage("生成失敗");
    return;
  }

  // The SQL runs before the list page and the menu are written. If it throws, the menu gets no
  // link to a page without a table.
  form.FDConnection1.ExecSQL(generated->Sql);

  AppGenTemplatePath = form.TmpDir + "list.html";
  if (FileExists(AppGenTemplatePath)) {
    // The field captions and names come from the generator's result, so the list template can't be
    // filled earlier, as the card template is.
    Replacements listTags = pageTags;
    listTags.insert(listTags.end(), {{"<#field1_caption>", generated->Field1Caption},
                                     {"<#field1_name>", generated->Field1Name},
                                     {"<#field2_caption>", generated->Field2Caption},
                                     {"<#field2_name>", generated->Field2Name}});
    const TextLines list = Replaced(ReadTextLines(AppGenTemplatePath), listTags);
    AppGenTemplatePath = form.TmpDir + "list_tmp.html";
    WriteTextLines(AppGenTemplatePath, list);
    // The list page is published for the card layout as well, whose menu entry links to both
    // pages.
    AppGenTemplatePath = form.WwwFmtDir + t + "list.html";
    WriteTextLines(AppGenTemplatePath, list);
  }
  form.ProgressBar1 = 60;
  form.Memo10.Add(t + ".html 生成完了");
  ProcessMessages();

  AppGenTemplatePath = form.WwwFmtDir + "menu.html";
  if (FileExists(AppGenTemplatePath)) {
    const std::string marker = kMenuMarker;
    const TextLines menu =
        Replaced(ReadTextLines(AppGenTemplatePath), {{marker, marker + "\n" + MenuEntries(layout, t, title)}});
    WriteTextLines(AppGenTemplatePath, menu);
  }
  form.ProgressBar1 = 100;
  ProcessMessages();
  form.ShowMessage("生成完了");
}

}  // namespace aigen
