/*
 * Handles the end of a page load: it refreshes the page's tokens, runs the configured script,
 * saves what the page and the request grid show, and lets the step sequence go on.
 * OnLoadEventFired drives the other functions, which build text or write it out and can be used
 * without it. The grid goes to disk row by row through a callback, so its whole text is not held
 * in one string here.
 */
#include "runner/page_load.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/text_file.h"
#include "cdp/evaluation.h"
#include "platform/text.h"
#include "runner/script_eval.h"
#include "runner/step_runner.h"

namespace runner {
namespace {

constexpr const char* kStartDiagnostics =
    "console.log('[OnLoad start] typeof window.external        =', typeof window.external);"
    "console.log('[OnLoad start] typeof window.external?.ShowDevTools =',  window.external && typeof "
    "window.external.ShowDevTools);";
constexpr const char* kAfterDiagnostics =
    "console.log('[After LoadEnd] typeof window.external        =', typeof window.external);"
    "console.log('[After LoadEnd] typeof window.external?.ShowDevTools =',  window.external && typeof "
    "window.external.ShowDevTools);";

// A cell as a line of the list shows it: CR LF, CR, LF and TAB each one blank.
void AppendCellText(std::string& line, std::string_view cell) {
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    // Stepping over the LF makes the pair count once: "a", CR, LF, "b" gives "a b" with a single
    // blank.
    if (c == '\r' && i + 1 < cell.size() && cell[i + 1] == '\n') ++i;
    line += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
  }
}

}  // namespace

std::string TokenScript(const core::TokenStore* tokens) {
  std::string script = "window.__GV = window.__GV || {};\n";
  if (tokens == nullptr) return script;
  for (const std::string& line : tokens->Lines()) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = line.substr(0, equals);
    // Name and value are both quoted, so a quote or line break in a token cannot end the string
    // literal.
    script += "window.__GV[" + JsQuote(name) + "] = " + JsQuote(tokens->GetTokenValue(name)) + ";\n";
  }
  return script;
}

void WriteGridText(const cdp::StringGrid& grid, const std::function<void(std::string_view)>& write) {
  std::string line;
  for (int row = 0; row < grid.RowCount(); ++row) {
    line.clear();
    for (int col = 0; col < grid.ColCount(); ++col) {
      if (grid.ColWidth(col) <= 0) continue;
      // Tests the line, not the column: the cells "", "x", "", "y" give x, TAB, TAB, y, without a
      // TAB at the front.
      if (!line.empty()) line += '\t';
      AppendCellText(line, grid.Cell(col, row));
    }
    if (platform::TrimView(line).empty()) continue;
    line += "\r\n";
    // The same string is used again for the next row, so the receiver must use or copy the text
    // before it returns.
    write(line);
  }
}

void SaveGridToText(const cdp::StringGrid* grid, const std::string& path) {
  // Returns before the writer is created, so an existing file is left alone.
  if (grid == nullptr || platform::TrimView(path).empty()) return;
  core::AtomicFileWriter file(path);
  file.Write("\xEF\xBB\xBF");
  WriteGridText(*grid, [&file](std::string_view line) { file.Write(line); });
  if (!file.Commit()) throw std::runtime_error("Cannot create file \"" + path + "\"");
}

void SetMemoText(core::Memo& memo, std::string_view text) {
  memo.Clear();
  for (std::string& line : platform::SplitLines(text)) memo.Add(std::move(line));
}

void StepRunner::OnLoadEventFired() {
  try {
    core::Log("OnLoadEventFired");
    cdp::CdpClient& client = browser_.Client;
    const std::string& sessionId = browser_.Connection.PageSessionId;
    cdp::EvaluateInSession(client, sessionId, kStartDiagnostics);
    // The tokens go out before the load script, which may read window.__GV. The snapshot comes
    // after both, so it can show what the script changed.
    Scripts.ExecJS(TokenScript(window_.TokenList.get()));
    if (!window_.Settings.LoadEndJS.empty()) Scripts.IncludeJS(window_.Settings.LoadEndJS);
    cdp::EvaluateInSession(client, sessionId, kAfterDiagnostics);
    const cdp::PageSnapshot snapshot = cdp::CaptureCurrentPageSnapshot(client, sessionId);
    SetMemoText(window_.Memo2, snapshot.text);
    const std::filesystem::path outputDir = std::filesystem::path(window_.ExeDir) / "output";
    std::filesystem::create_directories(outputDir);
    SaveGridToText(&window_.StringDBGrid1, (outputDir / "text.txt").string());
    // Only a load that a step was waiting for moves the sequence on. The timer is stopped so that
    // it does not fire for a wait that is over. An exception further up skips this block: Busy
    // stays set and the timer keeps its state.
    if (window_.Busy) {
      window_.Busy = false;
      if (window_.WaitTimer.Enabled()) window_.WaitTimer.SetEnabled(false);
      PostAdvance();
    }
  } catch (const std::exception& e) {
    core::Log(std::string("OnLoadEventFired Error: ") + e.what(), core::LogKind::Failure);
  }
}

}  // namespace runner
