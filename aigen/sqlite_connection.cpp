/*
 * Keeps one SQLite handle that is opened on demand and closed by the destructor. ExecSQL and
 * SQLiteTableExists both fetch it through Handle(), so callers need not call Open() first, and a
 * use after Close() opens the file again.
 */
#include "aigen/sqlite_connection.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace aigen {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

SqliteConnection::SqliteConnection(std::string databasePath) : path_(std::move(databasePath)) {}

SqliteConnection::~SqliteConnection() { Close(); }

void SqliteConnection::Open() {
  if (db_ != nullptr) return;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The text is therefore copied before the close.
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw std::runtime_error("SQLite: " + message + " (" + path_ + ")");
  }
  db_ = db;
}

void SqliteConnection::Close() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

sqlite3* SqliteConnection::Handle() {
  Open();
  return db_;
}

void SqliteConnection::ExecSQL(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(Handle(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
    // The error text was allocated by SQLite and is freed here, after the copy and before the
    // throw.
    sqlite3_free(error);
    throw std::runtime_error("SQLite: " + message);
  }
}

bool SQLiteTableExists(SqliteConnection& connection, const std::string& tableName) {
  sqlite3* db = connection.Handle();
  sqlite3_stmt* raw = nullptr;
  const char* sql = "SELECT COUNT(*) AS cnt FROM sqlite_master WHERE type = 'table' AND name = :name";
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db));
  }
  // Takes ownership at once, so the statement is finalized on the throw below as well.
  const std::unique_ptr<sqlite3_stmt, StatementDeleter> statement(raw);
  sqlite3_bind_text(raw, sqlite3_bind_parameter_index(raw, ":name"), tableName.data(),
                    static_cast<int>(tableName.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(raw);
  // A COUNT query answers one row even when nothing matches, so any other code is an error.
  if (rc != SQLITE_ROW) throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db));
  return sqlite3_column_int64(raw, 0) > 0;
}

}  // namespace aigen
