// The main window's MySQL connection against a MariaDB server of the test run.
#include <mysql.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/sql_connection.h"
#include "tests/support/mariadb/mariadb_server.h"

namespace apptest {
namespace {

// Checks how a host text is split from its port, how connection parameters are stored, and a real
// connect to a MariaDB server started for the test. The last test sets parameters, opens, queries
// through the raw client handle and closes. It then opens the same object again with only the
// database changed, so the other parameters have to outlast Close.
TEST(SqlConnectionTest, HostNameMayCarryAPort) {
  struct Case {
    std::string text, host;
    unsigned port;
  };
  for (const Case& c : {Case{"db.example", "db.example", 0}, Case{"127.0.0.1:3307", "127.0.0.1", 3307},
                        Case{"host:", "host:", 0}, Case{"host:abc", "host:abc", 0}, Case{"host:70000", "host:70000", 0},
                        Case{"::1", "::1", 0}, Case{"", "", 0}}) {
    const auto [host, port] = app::SplitHostPort(c.text);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(SqlConnectionTest, ParametersAreReplacedByNameWithoutRegardToCase) {
  app::SqlConnection connection;
  EXPECT_EQ(connection.Param("drivername"), "DevartMySQLDirect");
  connection.SetParam("HostName", "a");
  connection.SetParam("hostname", "b");
  EXPECT_EQ(connection.Param("HOSTNAME"), "b");
}

TEST(SqlConnectionTest, OpensInUtf8mb4AndReportsTheDriversMessage) {
  testsupport::MariaDbServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  ASSERT_TRUE(server.Query("CREATE DATABASE quorvane_sql")) << server.Error();

  app::SqlConnection connection;
  connection.SetParam("HostName", "127.0.0.1:" + std::to_string(server.Port()));
  connection.SetParam("Database", "quorvane_sql");
  connection.SetParam("User_Name", "root");
  connection.SetParam("Password", "");
  connection.Open();
  ASSERT_TRUE(connection.Connected());
  ASSERT_EQ(mysql_query(connection.Handle(), "SELECT @@character_set_connection, DATABASE()"), 0);
  MYSQL_RES* result = mysql_store_result(connection.Handle());
  MYSQL_ROW row = mysql_fetch_row(result);
  EXPECT_STREQ(row[0], "utf8mb4");
  EXPECT_STREQ(row[1], "quorvane_sql");
  // The row's strings belong to the result, so they are compared before it is freed.
  mysql_free_result(result);
  connection.Close();
  EXPECT_FALSE(connection.Connected());

  connection.SetParam("Database", "no_such_database");
  try {
    connection.Open();
    ADD_FAILURE() << "opened a database that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_database"), std::string::npos) << e.what();
  }
  // A refused open has to leave the object unconnected, not half open.
  EXPECT_FALSE(connection.Connected());
}

}  // namespace
}  // namespace apptest
