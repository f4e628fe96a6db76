// The command texts of "ExecuteNative", with a program that has no browser
// connection: commands that would reach the page fail there, which is what
// some of these cases need.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runner/bridge_dispatch.h"
#include "tests/support/log_capture.h"
#include "tests/support/bridge_host_parts.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

// Runs command texts against a host whose services only record. What a command did shows in four
// places: calls_ for the services, the memo, the token list and the log.
class NativeCommandsTest : public testing::Test {
 protected:
  NativeCommandsTest() {
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "include");
    BridgeServices services;
    services.IncludeJS = [this](const std::string& name) { calls_.push_back("IncludeJS " + name); };
    services.ExecuteSQL = [this](const std::string& script) {
      calls_.push_back("ExecuteSQL " + script);
      return 0;
    };
    services.ForceForegroundWindow = [this] { calls_.push_back("ForceForegroundWindow"); };
    host_ = std::make_unique<BridgeHost>(parts_.Host(services));
    commands_ = std::make_unique<NativeCommands>(*host_);
    // A marker line: a memo still holding just "before" was not touched, while a shown text or an
    // error replaces it.
    parts_.memo.Add("before");
  }
  ~NativeCommandsTest() override { fs::remove_all(folder_); }

  // Reads through parts_.tokens, so it must not be called once a test has reset that pointer.
  std::vector<std::string> Tokens() const { return parts_.tokens->Lines(); }

  // Declared ahead of parts_, which is built from it. The process id keeps test processes running
  // at the same time out of each other's folder.
  const fs::path folder_ = fs::temp_directory_path() / ("quorvane-native-" + std::to_string(::getpid()));
  test_support::BridgeHostParts parts_{folder_.string() + "/"};
  std::vector<std::string> calls_;
  conn_test::LogCapture log_;
  // Declared before commands_, which is built on this host, so the host is destroyed after it.
  std::unique_ptr<BridgeHost> host_;
  std::unique_ptr<NativeCommands> commands_;
};

// A text that does not pass the gate leaves two log lines and nothing else.
TEST_F(NativeCommandsTest, TextWithoutAGateStringOnlyLogs) {
  commands_->ExecuteNative("foo=1");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"ExecuteNative - START", "foo=1"}));
  EXPECT_EQ(parts_.memo.Lines(), std::vector<std::string>{"before"});
  commands_->ExecuteNative("execscript=a.js");
  EXPECT_TRUE(calls_.empty()) << "the gate is case-sensitive";
}

TEST_F(NativeCommandsTest, GatedTextWithoutACommandIsShownAndLogged) {
  // Each text passes the gate but fires no command: the value of SetToken is not 1, the script
  // name is empty, the value EXECSQL differs in case, or a blank stands before the name.
  for (const std::string text : {"tok_value=5", "SetToken=2&tok_a=1", "execScript=&x=1", "cmd=EXECSQL&StrSQL=s",
                                 " execScript=a.js&cmd=1"}) {
    SCOPED_TRACE(text);
    log_.Clear();
    commands_->ExecuteNative(text);
    // The memo is replaced, not extended: first the time stamp, then the text. That is why it need
    // not be cleared between the cases.
    ASSERT_EQ(parts_.memo.Lines().size(), 2U);
    EXPECT_EQ(parts_.memo.Lines()[1], text);
    EXPECT_EQ(parts_.memo.Lines()[0].size(), std::string("yyyy/mm/dd hh:nn:ss:zzz").size());
    EXPECT_EQ(log_.Lines().back(), parts_.memo.Lines()[0] + " " + text);
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(Tokens().empty());
}

TEST_F(NativeCommandsTest, OnlyTheFirstFiringRowRuns) {
  // The command is picked by a fixed order, not by position in the text: execScript wins over the
  // SetToken before it, and execScript010 wins over execScript. In the first case the name matches
  // in lower case, once another pair has passed the gate. The value of Browser2Close is kept out
  // of the log.
  const struct {
    std::string text;
    std::vector<std::string> calls;
    std::string logLine;
  } cases[] = {
      {"cmd=x&execscript=a.js", {"IncludeJS a.js"}, "ExecuteNative - execScript=a.js"},
      {"SetToken=1&tok_a=1&execScript=b.js", {"IncludeJS b.js"}, "ExecuteNative - execScript=b.js"},
      {"execScript010=a<br>b&execScript=c.js", {"ForceForegroundWindow"}, "ExecuteNative - execScript010=a\r\nb"},
      {"SaveLog1=v&execScript=c.js", {}, "v"},
      {"Browser2Close=secret", {}, "ExecuteNative - Browser2Close="},
      {"execScript007=x<br>", {}, "ExecuteNative - execScript007=x\r\n"},
      {"ExecTimerScriptFile1=a|b", {}, "ExecuteNative - ExecTimerScriptFile1=a|b a|b|"},
      {"cmd=execSQL&StrSQL=select 1", {"ExecuteSQL select 1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    calls_.clear();
    log_.Clear();
    commands_->ExecuteNative(c.text);
    EXPECT_EQ(calls_, c.calls);
    // An empty logLine skips the memo check along with the log check, as for the SQL case.
    if (!c.logLine.empty()) {
      EXPECT_EQ(log_.Lines().back(), c.logLine);
      EXPECT_EQ(parts_.memo.Lines(), std::vector<std::string>{"before"}) << "a command ran: no tail";
    }
  }
}

// Only names starting with tok_ are stored. A repeated name keeps its first value and an empty
// value is stored as empty, while the log lists every pair, duplicates included.
TEST_F(NativeCommandsTest, SetTokenCopiesThePairsWithTheirFirstValues) {
  commands_->ExecuteNative("SetToken=1&tok_a=first&tok_a=second&plain=x&tok_b=&tok_c=3");
  EXPECT_EQ(Tokens(), (std::vector<std::string>{"tok_a=first", "tok_b=", "tok_c=3"}));
  EXPECT_TRUE(log_.Has("ExecuteNative - SetToken=SetToken=1\r\ntok_a=first\r\ntok_a=second\r\nplain=x\r\ntok_b=\r\ntok_c=3\r\n"));
}

// The byte order mark is dropped, bare line feeds become CR LF and the last line gets a break as
// well. A file without the mark can be CP932. For a file found in neither folder the service is
// still called, with an empty script.
TEST_F(NativeCommandsTest, SqlFileIsReadFromIncludeThenBesideTheExecutable) {
  std::ofstream(folder_ / "include" / "a.sql", std::ios::binary) << "\xEF\xBB\xBFinsert 1;\nselect 2;";
  std::ofstream(folder_ / "b.sql", std::ios::binary) << "\x93\xfa\x96\x7b";  // CP932 for 日本
  commands_->ExecuteNative("execSQLFile=a.sql");
  commands_->ExecuteNative("execSQLFile=b.sql");
  commands_->ExecuteNative("execSQLFile=none.sql");
  EXPECT_EQ(calls_, (std::vector<std::string>{"ExecuteSQL insert 1;\r\nselect 2;\r\n", "ExecuteSQL 日本\r\n",
                                              "ExecuteSQL "}));
}

TEST_F(NativeCommandsTest, AFailingCommandLeavesErrInTheMemo) {
  // The first three fail on their own fields: a coordinate that is no number, or too few fields.
  // The last is well formed and fails only because there is no browser connection.
  for (const std::string text : {"CDP_MouseClick=10|x", "CDP_MouseClick=10", "CDP_KeyEvent=keyDown|a|KeyA|65",
                                 "CDP_InsertText=abc"}) {
    SCOPED_TRACE(text);
    parts_.memo.Clear();
    parts_.memo.Add("before");
    log_.Clear();
    commands_->ExecuteNative(text);
    EXPECT_EQ(parts_.memo.Lines(), (std::vector<std::string>{"err", ""}));
    // The tail's log line would start with its time stamp, hence with the century digits of the
    // year.
    EXPECT_FALSE(log_.HasPrefix("20")) << "no tail";
  }
  // The log was cleared for each case, so this looks at the last one: the command is logged before
  // its send fails.
  EXPECT_TRUE(log_.Has("ExecuteNative - CDP_InsertText=abc"));
}

TEST_F(NativeCommandsTest, ClipboardGetsTheValueUpToTheNextPair) {
  commands_->ExecuteNative("Clipboard1SetText=a[br]b&c=d");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "a\r\nb");
  EXPECT_TRUE(log_.Has("ExecuteNative - Clipboard1SetText=a\r\nb"));
}

// Depends on DISPLAY being unset. Having no display is not treated as a failure, so the memo keeps
// its marker instead of showing "err".
TEST_F(NativeCommandsTest, DesktopKeysWithoutADisplayAreOnlyLogged) {
  commands_->ExecuteNative("execScript011=1");
  EXPECT_TRUE(log_.Has("ExecuteNative - execScript009=1"));
  EXPECT_TRUE(log_.Has("ExecuteNative - no X display: key strokes not sent"));
  EXPECT_EQ(parts_.memo.Lines(), std::vector<std::string>{"before"});
}

// The command still counts as run without a token list: no error and no tail in the memo.
TEST_F(NativeCommandsTest, WithoutATokenListNothingIsStored) {
  parts_.tokens.reset();
  commands_->ExecuteNative("SetToken=1&tok_a=1");
  EXPECT_EQ(parts_.memo.Lines(), std::vector<std::string>{"before"});
}

}  // namespace
}  // namespace runner
