// The main window's SQLite connection for the app generator's tables: one
// database file, opened on first use.
#pragma once

#include <string>

struct sqlite3;

namespace aigen {

class SqliteConnection {
 public:
  explicit SqliteConnection(std::string databasePath);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Opens the file (created when missing) unless open. Throws
  // std::runtime_error with SQLite's message.
  void Open();
  void Close();
  bool Connected() const { return db_ != nullptr; }
  const std::string& DatabasePath() const { return path_; }

  // Runs every statement of `sql` in order, opening the connection first.
  // Throws std::runtime_error with SQLite's message; statements before the
  // failing one stay done.
  void ExecSQL(const std::string& sql);

  // The open handle, opening it first.
  sqlite3* Handle();

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// "SELECT COUNT(*) AS cnt FROM sqlite_master WHERE type = 'table' AND name =
// :name" > 0. Throws what the connection or the query throws.
bool SQLiteTableExists(SqliteConnection& connection, const std::string& tableName);

}  // namespace aigen
