// The network request list as the main window's string grid StringDBGrid1
// shows it: a header row, then one row per request in the order of its
// first event, with a hidden column that holds the request id. The grid is
// a plain model that code reads and writes; nothing draws it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace cdp {

// A text that copies share instead of copying: a URL may be long, and a
// request's record and its grid row keep it once between them.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  const std::string& Get() const;
  bool Held() const { return text_ != nullptr; }

 private:
  std::shared_ptr<const std::string> text_;
};

// One request as the browser's events describe it, each text cut where it
// enters (see NetworkMonitor).
struct NetworkRequestRecord {
  std::string requestId;
  std::string loaderId;
  SharedText url;
  std::string domain;
  std::string method;
  std::string type;
  std::string initiatorType;
  int status = 0;
  std::string mimeType;
  std::string remoteIPAddress;
  double encodedDataLength = 0.0;
  std::string state;  // "Request", "Response", "Finished" or "Failed"
  std::string errorText;
};

// Rows and columns of text cells, with column widths in pixels (a width of
// 0 or less hides a column). Cells outside the grid read as empty.
class StringGrid {
 public:
  int RowCount() const { return rowCount_; }
  int ColCount() const { return colCount_; }
  int FixedRows() const { return fixedRows_; }
  void SetRowCount(int rows);
  void SetColCount(int cols);
  void SetFixedRows(int rows) { fixedRows_ = rows; }

  const std::string& Cell(int col, int row) const;
  void SetCell(int col, int row, std::string text);  // outside the grid: nothing
  void SetCell(int col, int row, SharedText text);
  // Removes the row; those below move up. Outside the grid: nothing.
  void DeleteRow(int row);
  int ColWidth(int col) const;
  void SetColWidth(int col, int width);

 private:
  static constexpr int kDefaultColWidth = 64;

  struct Slot {
    std::string own;
    SharedText shared;  // read instead of `own` when set
  };
  Slot* At(int col, int row);

  int rowCount_ = 0;
  int colCount_ = 0;
  int fixedRows_ = 0;
  std::deque<std::vector<Slot>> cells_;  // [row][col]; a row near the top leaves cheaply
  std::vector<int> colWidths_;
};

inline constexpr int kRequestIdColumn = 10;

// Resets the grid to its header row and one empty row. Nothing when `grid`
// is null.
void ClearNetworkList(StringGrid* grid);
void SetupNetworkList(StringGrid& grid);

// The first row from 1 on whose request id column holds exactly `requestId`;
// -1 when none does.
int FindNetworkRow(const StringGrid& grid, const std::string& requestId);

// Writes the record into its row and returns that row: `knownRow` when it
// holds the record's request id (a caller's index; 0: the caller knows of
// none, -1: search the grid), else the empty row a reset leaves, else a new
// last row.
int UpsertNetworkRow(StringGrid& grid, const NetworkRequestRecord& record, int knownRow = -1);

// A byte count as the Size column shows it: up to 15 significant digits, no
// decimal point for a whole number, empty for 0 or less.
std::string FormatSize(double bytes);

}  // namespace cdp
