// The SQL script runner against a MariaDB server of the test run.
#include "aigen/sql_script.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>

#include "core/memo.h"
#include "core/token_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/mariadb/mariadb_server.h"

namespace aigentest {
namespace {

// Runs scripts through ExecuteSQL on a real server and checks the table, the tokens, the memo, the
// chat prompts and the exact log lines. One server serves the whole suite, while each test gets
// its own connection and a new table t. Scripts are joined with the two separators defined here,
// so the tests follow the runner's own values. Results are read back through the server object,
// apart from the connection under test.
const std::string kSep(aigen::kStatementSeparator);
const std::string kHashes(aigen::kHashSeparator);

// The static members belong to the suite and the others to one test, so tokens, memo and log start
// fresh while the server goes on running.
class SqlScriptTest : public ::testing::Test {
 protected:
  // A failure here is reported by every test's SetUp: a failed suite set-up
  // would have its tests counted as skipped, not failed.
  static void SetUpTestSuite() {
    server_ = std::make_unique<testsupport::MariaDbServer>();
    // The database is only created if the server started; either failure leaves ready_ false.
    ready_ = server_->Start() && server_->Query("CREATE DATABASE quorvane_script");
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(ready_) << server_->Error();
    mysql_ = mysql_init(nullptr);
    // Must come before the connect, which is when the option takes effect.
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The numeric address makes the client use TCP and so the given port; with "localhost" it
    // would try the Unix socket.
    ASSERT_NE(mysql_real_connect(mysql_, "127.0.0.1", "root", "", "quorvane_script", server_->Port(), nullptr, 0),
              nullptr)
        << mysql_error(mysql_);
    // The server outlives each test, so a table left by the one before has to go first.
    ASSERT_EQ(mysql_query(mysql_, "DROP TABLE IF EXISTS t"), 0);
    ASSERT_EQ(mysql_query(mysql_, "CREATE TABLE t (id INT, name VARCHAR(40))"), 0);
  }
  // Also runs after a failed SetUp, when mysql_ can still be null; mysql_close accepts null.
  void TearDown() override { mysql_close(mysql_); }

  int Run(const std::string& script) {
    // The context points at the fixture's tokens and memo, so a second Run in one test sees what
    // the first left there. The chat callback only records the prompt, and no chat service is
    // needed.
    aigen::SqlScriptContext context{mysql_, &tokens_, &memo_,
                                    [this](const std::string& prompt) { prompts_.push_back(prompt); }};
    return aigen::ExecuteSQL(context, script);
  }

  // Takes an expression, not a whole statement: "COUNT(*)" becomes SELECT COUNT(*) FROM
  // quorvane_script.t. A failed query is reported and gives an empty string.
  std::string Scalar(const std::string& sql) {
    std::string value;
    EXPECT_TRUE(server_->Query("USE quorvane_script")) << server_->Error();
    EXPECT_TRUE(server_->Query("SELECT " + sql + " FROM quorvane_script.t", &value)) << server_->Error();
    return value;
  }

  static std::unique_ptr<testsupport::MariaDbServer> server_;
  static bool ready_;
  MYSQL* mysql_ = nullptr;
  core::TokenStore tokens_;
  core::Memo memo_;
  std::vector<std::string> prompts_;
  conn_test::LogCapture log_;
};

std::unique_ptr<testsupport::MariaDbServer> SqlScriptTest::server_;
bool SqlScriptTest::ready_ = false;

TEST_F(SqlScriptTest, RunsStatementsAtBothSeparatorsWithTagsAndRowsBecomeTokens) {
  tokens_.SetTokenValue("tok_name", "alice");
  const std::string script = "INSERT INTO t VALUES (1, '<#tok_name>')\r\n" + kSep +
                             "\r\nINSERT INTO t VALUES (2,\n'bob')" + kHashes +
                             "SELECT name AS tok_out, id AS tok_id, id AS other FROM t ORDER BY id" + kSep;
  EXPECT_EQ(Run(script), 0);
  EXPECT_EQ(Scalar("COUNT(*)"), "2");
  EXPECT_EQ(tokens_.GetTokenValue("tok_out"), "bob");  // the last row's value remains
  EXPECT_EQ(tokens_.GetTokenValue("tok_id"), "2");
  // The log shows each statement after its tags are filled in and its line ends deleted. The
  // separator at the end leaves an empty last piece, which is logged as an empty line and does not
  // fail the script.
  const std::vector<std::string> expected = {"MySQL1->ExecuteSQL:Start",
                                             "INSERT INTO t VALUES (1, 'alice')",
                                             "INSERT INTO t VALUES (2,'bob')",
                                             "SELECT name AS tok_out, id AS tok_id, id AS other FROM t ORDER BY id",
                                             "",
                                             "MySQL1->ExecuteSQL:End"};
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(SqlScriptTest, ResultColumnsSetTheMemoCallTheChatAndEndTheScript) {
  // Columns act from left to right. The server turns \n in the first literal into a line end, so
  // the memo gets two lines, trimmed at the outer ends. 'False' for Timer2 lets the script go on,
  // while ' false ' for Timer3 ends it in the middle of the row.
  const std::string script =
      "SELECT ' line1\\nline2 ' AS `cmd_Memo3->Text`, '  ask [[b]]  ' AS cmd_ChatGPT, NULL AS tok_null, "
      "'False' AS `cmd_Timer2->Enabled`" +
      kSep + "SELECT 'a' AS tok_before, ' false ' AS `cmd_Timer3->Enabled`, 'b' AS tok_after" + kSep +
      "INSERT INTO t VALUES (9, 'never')";
  EXPECT_EQ(Run(script), 0);
  EXPECT_EQ(memo_.Lines(), (std::vector<std::string>{"line1", "line2"}));
  EXPECT_EQ(prompts_, std::vector<std::string>{"ask [[b]]"});
  // NULL is stored as an empty value. tok_after is missing because the script ended one column
  // before it, and the cmd_ columns leave no tokens.
  EXPECT_EQ(tokens_.Lines(), (std::vector<std::string>{"tok_null=", "tok_before=a"}));
  EXPECT_EQ(Scalar("COUNT(*)"), "0");
  EXPECT_TRUE(log_.Has("MySQL1->ExecuteSQL:End"));
}

// The statement "Exit now" shows that text may follow the word, and "EXIT" below that case does
// not matter.
TEST_F(SqlScriptTest, ExitEndsTheScriptAndNotexecStatementsAreLoggedButNotRun) {
  EXPECT_EQ(Run("notexec_INSERT INTO t VALUES (1, 'x')" + kSep + "INSERT INTO t VALUES (2, 'y')" + kSep + "Exit now" +
                kSep + "INSERT INTO t VALUES (3, 'z')"),
            0);
  // GROUP_CONCAT lists the ids present: 1 was only logged, 3 came after the exit, so 2 is left.
  EXPECT_EQ(Scalar("GROUP_CONCAT(id)"), "2");
  EXPECT_TRUE(log_.Has("notexec_INSERT INTO t VALUES (1, 'x')"));
  EXPECT_FALSE(log_.Has("INSERT INTO t VALUES (3, 'z')"));
  EXPECT_TRUE(log_.Has("MySQL1->ExecuteSQL:End"));

  log_.Clear();
  EXPECT_EQ(Run("EXIT" + kSep + "INSERT INTO t VALUES (4, 'w')"), 0);
  EXPECT_EQ(Scalar("GROUP_CONCAT(id)"), "2");
}

TEST_F(SqlScriptTest, AFailingStatementLogsTheErrorAndEndsTheScriptKeepingEarlierEffects) {
  // Returns 1 where a finished or exited script returns 0, and the tokens of the first statement
  // stay set.
  EXPECT_EQ(Run("SELECT 'kept' AS tok_early" + kSep + "INSERT INTO no_such_table VALUES (1)" + kSep +
                "INSERT INTO t VALUES (1, 'late')"),
            1);
  EXPECT_EQ(tokens_.GetTokenValue("tok_early"), "kept");
  EXPECT_EQ(Scalar("COUNT(*)"), "0");
  ASSERT_FALSE(log_.Lines().empty());
  const std::string& last = log_.Lines().back();
  EXPECT_TRUE(last.starts_with("MySQL1->ExecuteSQL:Error ")) << last;
  // The search text starts inside the quoted name because the server puts the database name before
  // the table's.
  EXPECT_NE(last.find("no_such_table' doesn't exist"), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with(" SQL=INSERT INTO no_such_table VALUES (1)")) << last;
  // The End line is missing only on failure; an exit still writes it.
  EXPECT_FALSE(log_.Has("MySQL1->ExecuteSQL:End"));
}

TEST_F(SqlScriptTest, ColonsPercentSignsAndNestedTagsReachTheServerAsMeant) {
  tokens_.SetTokenValue("tok_inner", "deep");
  // The value of this token is itself a tag, so filling in tok_outer must go on until "deep" is
  // reached.
  tokens_.SetTokenValue("tok_outer", "<#tok_inner>");
  tokens_.SetTokenValue("tok_wide", "x\xEF\xBC\x85y");  // a full-width percent sign
  EXPECT_EQ(Run("SELECT '12:30' AS tok_time, 'a%b' AS tok_pct, '<#tok_outer>' AS tok_nested, '<#tok_wide>' AS tok_w"),
            0);
  EXPECT_EQ(tokens_.GetTokenValue("tok_time"), "12:30");
  EXPECT_EQ(tokens_.GetTokenValue("tok_pct"), "a%b");
  EXPECT_EQ(tokens_.GetTokenValue("tok_nested"), "deep");
  // The full-width sign has become a plain percent sign by the time the value comes back.
  EXPECT_EQ(tokens_.GetTokenValue("tok_w"), "x%y");
}

TEST_F(SqlScriptTest, EmptyScriptLogsStartAndEndOnly) {
  EXPECT_EQ(Run(""), 0);
  // An empty script has no pieces, so there is no empty line between the two, unlike a script that
  // ends in a separator.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"MySQL1->ExecuteSQL:Start", "MySQL1->ExecuteSQL:End"}));
}

}  // namespace
}  // namespace aigentest
