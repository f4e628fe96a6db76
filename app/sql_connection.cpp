/*
 * Keeps the connection parameters as name and value pairs and turns them into a MySQL connection.
 * Open reads them when it is called, so a later SetParam takes effect at the next Open. The handle
 * is owned here, and both the destructor and Open release an earlier one through Close.
 */
#include "app/sql_connection.h"

#include <mysql.h>

#include <charconv>
#include <stdexcept>

#include "platform/text.h"

namespace app {

SqlConnection::SqlConnection()
    : params_{{"BlobSize", "-1"},
              {"DriverName", "DevartMySQLDirect"},
              {"LongStrings", "True"},
              {"FetchAll", "True"}} {}

SqlConnection::~SqlConnection() { Close(); }

void SqlConnection::SetParam(const std::string& name, const std::string& value) {
  for (auto& [key, old] : params_) {
    if (platform::EqualsIgnoreAsciiCase(key, name)) {
      key = name;
      old = value;
      return;
    }
  }
  params_.emplace_back(name, value);
}

std::string SqlConnection::Param(const std::string& name) const {
  for (const auto& [key, value] : params_) {
    if (platform::EqualsIgnoreAsciiCase(key, name)) return value;
  }
  // A parameter that was never set and one set to nothing look the same to the caller.
  return {};
}

std::pair<std::string, unsigned> SplitHostPort(const std::string& hostName) {
  const std::size_t colon = hostName.rfind(':');
  // With more than one colon, as in the IPv6 address "::1", the text is taken whole as the host.
  if (colon == std::string::npos || hostName.find(':') != colon) return {hostName, 0};
  const std::string_view digits = std::string_view(hostName).substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character that is no digit, so the end is checked too: "db:3307"
  // gives port 3307, while "db:33x" stays whole with port 0.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port > 65535) {
    return {hostName, 0};
  }
  return {hostName.substr(0, colon), port};
}

void SqlConnection::Open() {
  Close();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) throw std::runtime_error("MySQL: out of memory");
  const unsigned timeoutSeconds = 15;
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeoutSeconds);
  const auto [host, port] = SplitHostPort(Param("HostName"));
  const std::string database = Param("Database");
  if (mysql_real_connect(mysql, host.c_str(), Param("User_Name").c_str(), Param("Password").c_str(),
                         database.empty() ? nullptr : database.c_str(), port, nullptr, 0) == nullptr) {
    // Copied before mysql_close, which frees the handle that holds the message.
    const std::string message = mysql_error(mysql);
    mysql_close(mysql);
    throw std::runtime_error(message);
  }
  // Stored on success alone: after a failed Open, Connected is false, and the previous connection
  // is gone as well.
  mysql_ = mysql;
}

void SqlConnection::Close() {
  if (mysql_ != nullptr) mysql_close(mysql_);
  mysql_ = nullptr;
}

}  // namespace app
