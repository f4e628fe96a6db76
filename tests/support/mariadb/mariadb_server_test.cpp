// The test run's MariaDB server runs as whoever runs the tests: ctest runs
// this again as an unprivileged user when it runs as root.
#include "tests/support/mariadb/mariadb_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

TEST(MariaDbServer, RunsAsTheUserWhoRunsTheTestsAndAnswers) {
  testsupport::MariaDbServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  struct stat process {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(server.ServerPid())).c_str(), &process), 0);
  EXPECT_EQ(process.st_uid, ::geteuid());
  std::string value;
  ASSERT_TRUE(server.Query("CREATE DATABASE t", &value)) << server.Error();
  ASSERT_TRUE(server.Query("CREATE TABLE t.x (n INT)")) << server.Error();
  ASSERT_TRUE(server.Query("INSERT INTO t.x VALUES (41), (1)")) << server.Error();
  ASSERT_TRUE(server.Query("SELECT SUM(n) FROM t.x", &value)) << server.Error();
  EXPECT_EQ(value, "42");
}

}  // namespace
