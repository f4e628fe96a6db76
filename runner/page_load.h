// What the page-load handling writes: the token script that refreshes the
// page's window.__GV, the page text for Memo2 and the request list file
// output/text.txt made from the request grid. The handler itself is
// StepRunner::OnLoadEventFired.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/memo.h"
#include "core/token_store.h"
#include "cdp/request_grid.h"

namespace runner {

// "window.__GV = window.__GV || {};\n" and one assignment per named token,
// in list order, each with the value of the first entry of its name. A null
// list gives the first line alone.
std::string TokenScript(const core::TokenStore* tokens);

// Hands `write` the lines of the grid's columns of width above 0 one row at
// a time: cells joined by TAB (none before the first non-empty one), line
// breaks and TABs inside a cell as one blank, blank rows left out; every
// line ended by CR LF.
void WriteGridText(const cdp::StringGrid& grid, const std::function<void(std::string_view)>& write);

// Writes the UTF-8 byte-order mark and the grid's text to `path` as a
// stream, replacing the file. Nothing when the grid is null or the path
// blank. Raises std::runtime_error when the file cannot be written (the old
// file stays).
void SaveGridToText(const cdp::StringGrid* grid, const std::string& path);

// Sets the memo's text: every line break of `text` counts as one.
void SetMemoText(core::Memo& memo, std::string_view text);

}  // namespace runner
