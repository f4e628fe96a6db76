/*
 * Keeps a text grid with one row per network request under a header row. An empty layout has the
 * header and one blank row, which the first request fills; later ones are appended. Rows are
 * matched by the request id held in a zero-width column, and a row number remembered by a caller
 * is checked against that id before it is used.
 */
#include "cdp/request_grid.h"

#include <array>
#include <cstdio>

#include "platform/text.h"

namespace cdp {
namespace {

struct Column {
  const char* header;
  int width;
};

// The order is fixed by the column numbers that UpsertNetworkRow writes to.
constexpr std::array<Column, 11> kColumns = {{
    {"No", 60},
    {"State", 60},
    {"Method", 60},
    {"Status", 60},
    {"Type", 80},
    {"Domain", 100},
    {"URL", 280},
    {"MIME", 100},
    {"IP", 100},
    {"Size", 60},
    {"RequestId", 0},
}};
constexpr int kColumnCount = static_cast<int>(kColumns.size());

const std::string kEmpty;

void WriteLayout(StringGrid& grid) {
  grid.SetFixedRows(0);
  grid.SetColCount(kColumnCount);
  grid.SetRowCount(2);
  grid.SetFixedRows(1);
  for (int col = 0; col < kColumnCount; ++col) {
    grid.SetCell(col, 0, kColumns[col].header);
    grid.SetColWidth(col, kColumns[col].width);
  }
  // Shrinking to two rows keeps row 1 with its old text. It must be blanked, since
  // UpsertNetworkRow takes an empty request id there as a free row.
  for (int col = 0; col < kColumnCount; ++col) grid.SetCell(col, 1, "");
}

}  // namespace

const std::string& SharedText::Get() const { return text_ ? *text_ : kEmpty; }

void StringGrid::SetRowCount(int rows) {
  rowCount_ = rows < 0 ? 0 : rows;
  cells_.resize(static_cast<std::size_t>(rowCount_));
  // New rows start without cells; sizing them here lets a check against colCount_ suffice before
  // indexing.
  for (auto& row : cells_) row.resize(static_cast<std::size_t>(colCount_));
}

void StringGrid::SetColCount(int cols) {
  colCount_ = cols < 0 ? 0 : cols;
  for (auto& row : cells_) row.resize(static_cast<std::size_t>(colCount_));
  colWidths_.resize(static_cast<std::size_t>(colCount_), kDefaultColWidth);
}

StringGrid::Slot* StringGrid::At(int col, int row) {
  if (row < 0 || row >= rowCount_ || col < 0 || col >= colCount_) return nullptr;
  return &cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
}

const std::string& StringGrid::Cell(int col, int row) const {
  if (row < 0 || row >= rowCount_ || col < 0 || col >= colCount_) return kEmpty;
  const Slot& slot = cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
  return slot.shared.Held() ? slot.shared.Get() : slot.own;
}

void StringGrid::SetCell(int col, int row, std::string text) {
  // The whole slot is replaced, so a shared text held before is let go and can't hide the new one
  // in Cell.
  if (Slot* slot = At(col, row)) *slot = Slot{std::move(text), {}};
}

void StringGrid::SetCell(int col, int row, SharedText text) {
  if (Slot* slot = At(col, row)) *slot = Slot{{}, std::move(text)};
}

// Later rows move up by one, so row numbers remembered for them no longer fit, and their "No"
// cells keep the old number.
void StringGrid::DeleteRow(int row) {
  if (row < 0 || row >= rowCount_) return;
  cells_.erase(cells_.begin() + row);
  --rowCount_;
}

int StringGrid::ColWidth(int col) const {
  return col < 0 || col >= colCount_ ? 0 : colWidths_[static_cast<std::size_t>(col)];
}

void StringGrid::SetColWidth(int col, int width) {
  if (col >= 0 && col < colCount_) colWidths_[static_cast<std::size_t>(col)] = width;
}

void ClearNetworkList(StringGrid* grid) {
  if (grid == nullptr) return;
  grid->SetFixedRows(0);
  for (int row = 0; row < grid->RowCount(); ++row) {
    for (int col = 0; col < grid->ColCount(); ++col) grid->SetCell(col, row, "");
  }
  WriteLayout(*grid);
}

void SetupNetworkList(StringGrid& grid) {
  for (int row = grid.FixedRows(); row < grid.RowCount(); ++row) {
    for (int col = 0; col < grid.ColCount(); ++col) grid.SetCell(col, row, "");
  }
  WriteLayout(grid);
}

int FindNetworkRow(const StringGrid& grid, const std::string& requestId) {
  for (int row = 1; row < grid.RowCount(); ++row) {
    if (grid.Cell(kRequestIdColumn, row) == requestId) return row;
  }
  return -1;
}

// A negative knownRow searches for the id, and 0 skips the search and adds a row. A positive one
// is used only if that row still holds the id; otherwise a row is added, again without a search.
int UpsertNetworkRow(StringGrid& grid, const NetworkRequestRecord& record, int knownRow) {
  int row = -1;
  if (knownRow < 0) {
    row = FindNetworkRow(grid, record.requestId);
  } else if (knownRow > 0 && grid.Cell(kRequestIdColumn, knownRow) == record.requestId) {
    row = knownRow;
  }
  if (row < 0) {
    if (grid.RowCount() == 2 && platform::TrimView(grid.Cell(kRequestIdColumn, 1)).empty()) {
      row = 1;
    } else {
      // With the header and one filled row the count is 2, so the new row is 2 and the count
      // becomes 3.
      row = grid.RowCount();
      grid.SetRowCount(row + 1);
    }
  }
  grid.SetCell(0, row, std::to_string(row));
  grid.SetCell(1, row, record.state);
  grid.SetCell(2, row, record.method);
  grid.SetCell(3, row, record.status > 0 ? std::to_string(record.status) : std::string());
  grid.SetCell(4, row, record.type);
  grid.SetCell(5, row, record.domain);
  grid.SetCell(6, row, record.url);  // shared, not copied
  grid.SetCell(7, row, record.mimeType);
  grid.SetCell(8, row, record.remoteIPAddress);
  grid.SetCell(9, row, FormatSize(record.encodedDataLength));
  grid.SetCell(kRequestIdColumn, row, record.requestId);
  // Replaces the plain state written above, so it must come after it.
  if (record.state == "Failed" && !record.errorText.empty()) grid.SetCell(1, row, "Failed: " + record.errorText);
  return row;
}

std::string FormatSize(double bytes) {
  // Written as a negation so that NaN also gives an empty text, like zero and negative sizes.
  if (!(bytes > 0)) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", bytes);
  return text;
}

}  // namespace cdp
