// The main window's MySQL connection over MariaDB Connector/C, in utf8mb4.
// Parameters are set by name as the main window's constructor sets them;
// "HostName" may carry a port after a colon ("db.example:3307").
#pragma once

#include <string>
#include <utility>
#include <vector>

struct st_mysql;

namespace app {

class SqlConnection {
 public:
  SqlConnection();  // with the design parameters of the connection
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Replaces a parameter of the same name (ASCII case ignored) or adds it.
  void SetParam(const std::string& name, const std::string& value);
  std::string Param(const std::string& name) const;

  // Connects with HostName, Database, User_Name and Password. Throws
  // std::runtime_error with the driver's message when that fails.
  void Open();
  void Close();
  bool Connected() const { return mysql_ != nullptr; }
  // The open connection for the SQL script runner; null when closed.
  st_mysql* Handle() const { return mysql_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  st_mysql* mysql_ = nullptr;
};

// "host:port" → {"host", port}; a host without a port gives 0 (the default).
std::pair<std::string, unsigned> SplitHostPort(const std::string& hostName);

}  // namespace app
