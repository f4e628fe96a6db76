// The script splitting, and the chat call of a SQL row against a fake chat
// service on loopback.
#include "aigen/sql_row_chat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "aigen/sql_script.h"
#include "core/json.h"
#include "core/token_store.h"
#include "platform/https_client.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/log_capture.h"

namespace aigentest {

using test_support::ChatReply;
using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

// Checks how a script is cut into statements, how tag characters are swapped for the chat, and
// what one chat call sends, stores and logs. The fixture owns everything a call works on, so key,
// model, header flag and tokens carry over between calls inside one test. A test sets the fake
// service's reply first, then makes the call, then reads the recorded request, the tokens, the log
// lines and the chat log folder.
TEST(SplitScriptTest, DeletesLineEndsAndCutsAtEachSeparator) {
  const std::string sep(aigen::kStatementSeparator);
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // Line ends vanish without a space in their place, so "SELECT a", line end, "FROM t" becomes
  // "SELECT aFROM t", and a "-- note" line joins the statement after it. Empty text gives no
  // piece, but a separator at the end gives a last empty one: a, separator, b, separator makes
  // three pieces.
  for (const Case& c : {Case{"", {}}, Case{"SELECT 1", {"SELECT 1"}}, Case{"SELECT a\r\nFROM t", {"SELECT aFROM t"}},
                        Case{"a" + sep + "b" + sep, {"a", "b", ""}}, Case{sep + sep, {"", "", ""}},
                        Case{"-- note\nSELECT 1" + sep + "x", {"-- noteSELECT 1", "x"}}}) {
    EXPECT_EQ(aigen::SplitScript(c.text, sep), c.pieces) << c.text;
  }
  // An empty separator gives no pieces at all, even for text that is not empty.
  EXPECT_TRUE(aigen::SplitScript("abc", "").empty());
}

// The empty context has no connection: the call returns 0 and leaves out even the Start and End
// lines.
TEST(SplitScriptTest, WithoutAConnectionNothingRunsAndNothingIsLogged) {
  conn_test::LogCapture log;
  EXPECT_EQ(aigen::ExecuteSQL({}, "SELECT 1 AS tok_x"), 0);
  EXPECT_TRUE(log.Lines().empty());
}

// A prompt turns [[ ]] into angle brackets and || into #, and is escaped for a JSON string: both
// CRLF and LF become a backslash and an n. The answer swaps the tags the other way, but there only
// the LF is replaced and a CR before it stays.
TEST(SqlChatEncodingTest, PromptAndAnswerTradeTagCharacters) {
  EXPECT_EQ(aigen::EncodeSqlChatPrompt("[[b]]||x"), "<b>#x");
  EXPECT_EQ(aigen::EncodeSqlChatPrompt("one\r\ntwo\nthree"), "one\\ntwo\\nthree");
  EXPECT_EQ(aigen::EncodeSqlChatPrompt("say \"hi\" \\ now\t"), "say \\\"hi\\\" \\\\ now\\t");
  EXPECT_EQ(aigen::EncodeSqlChatAnswer("<p>#1</p>"), "[[p]]||1[[/p]]");
  EXPECT_EQ(aigen::EncodeSqlChatAnswer("a\r\nb"), "a\r\\nb");
}

class SqlRowChatTest : public ::testing::Test {
 protected:
  // The context is put together anew for each call, so a test can change the key or model between
  // two calls.
  void Call(const std::string& prompt) {
    aigen::ChatGPT1({client_, apiKey_, model_, headersSet_, tokens_, folder_.Path() + "log_chatgpt"}, prompt);
  }
  std::vector<std::string> ChatLogs() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code overload a folder that was never created gives an empty list instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path() + "log_chatgpt", error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  test_support::FakeChatServer service_;
  platform::HttpsClient client_;
  std::string apiKey_ = "sk-test";
  std::string model_ = "m1";
  // Starts at 0 and is 1 after the first call; it must outlive a single call, or the headers would
  // be set again.
  int headersSet_ = 0;
  core::TokenStore tokens_;
  TempFolder folder_;
  conn_test::LogCapture log_;
};

TEST_F(SqlRowChatTest, ReplyMembersAnswerAndWholeReplyBecomeTokensAndAChatLog) {
  // The \n inside the raw string is a JSON escape, so the decoded answer holds a real line end,
  // which is then stored as a backslash and an n.
  service_.SetBody(ChatReply(R"("<p>#1</p>\nok")", "abc123"));
  Call("line1\nline2 [[b]]");

  const auto seen = service_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"model": "m1","messages": [{"role": "user", "content": "line1\nline2 <b>"}]})");
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-test");
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "Wrightdesk");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_TRUE(log_.Has("ChatGPT1:SQL1=line1\\nline2 <b>"));

  EXPECT_EQ(tokens_.GetTokenValue("tok_ChatGPT_Response_id"), "abc123");
  EXPECT_EQ(tokens_.GetTokenValue("tok_ChatGPT_Response_created"), "1718000000");
  // choices is an array, not a plain value, so its token reads as empty.
  EXPECT_EQ(tokens_.GetTokenValue("tok_ChatGPT_Response_choices"), "");
  EXPECT_EQ(tokens_.GetTokenValue("tok_ChatGPT_Response_content"), "[[p]]||1[[/p]]\\nok");
  EXPECT_EQ(tokens_.GetTokenValue("tok_ChatGPT_Response"), service_.Body());
  const auto logs = ChatLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("ChatGPT_abc123_")) << logs[0];
  EXPECT_EQ(headersSet_, 1);
}

TEST_F(SqlRowChatTest, HeadersAreSetOnceForTheRun) {
  service_.SetBody(ChatReply(R"("x")"));
  Call("a");
  // The second request must still carry the first key, because the headers are already set.
  apiKey_ = "other";
  Call("b");
  const auto seen = service_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].headers.count("Authorization"), 1u);
  EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Bearer sk-test");
}

TEST_F(SqlRowChatTest, AQuoteInThePromptStillGivesValidJson) {
  service_.SetBody(ChatReply(R"("x")"));
  model_ = "";
  Call("he said \"stop\", then } ]");
  const auto seen = service_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto body = core::ParseJson(seen[0].body);
  // Parsing the body back proves the escaping: an unescaped quote would end the content string
  // early.
  ASSERT_NE(body, nullptr) << seen[0].body;
  EXPECT_EQ(core::GetJsonStr(body.get(), "model"), "");
  EXPECT_EQ(core::GetJsonStr(&(*body)["messages"][0], "content"), "he said \"stop\", then } ]");
}

TEST_F(SqlRowChatTest, ErrorStatusTakesTheError0PathAndWritesNothing) {
  service_.SetStatus(401);
  service_.SetBody(R"({"error":{"message":"bad key"}})");
  Call("q");
  EXPECT_TRUE(tokens_.Lines().empty());
  EXPECT_TRUE(ChatLogs().empty());
  // Guards the index below, which reads the line before the last.
  ASSERT_GE(log_.Lines().size(), 2u);
  // Res stays empty although the service sent a body with the 401.
  EXPECT_EQ(log_.Lines()[log_.Lines().size() - 2], "ChatGPT1:Error0 Res=");
  EXPECT_TRUE(log_.Lines().back().starts_with("ChatGPT1:Error0 ")) << log_.Lines().back();
  EXPECT_TRUE(log_.Lines().back().ends_with(" SQL=q")) << log_.Lines().back();
}

// The id token is kept although the content is not found, while the whole-reply token and the chat
// log are left out.
TEST_F(SqlRowChatTest, AReplyWithoutContentKeepsTheMemberTokensOnly) {
  service_.SetBody(R"({"id":"e1","choices":[]})");
  Call("q");
  EXPECT_EQ(tokens_.GetTokenValue("tok_ChatGPT_Response_id"), "e1");
  EXPECT_EQ(tokens_.GetTokenValue("tok_ChatGPT_Response_content"), "");
  EXPECT_EQ(tokens_.GetTokenValue("tok_ChatGPT_Response"), "");
  EXPECT_TRUE(ChatLogs().empty());
  // Unlike the 401 case, the reply was received here, so the error line shows its body.
  EXPECT_EQ(log_.Lines()[log_.Lines().size() - 2], "ChatGPT1:Error0 Res=" + service_.Body());
}

TEST_F(SqlRowChatTest, AReplyIdCannotPlaceTheChatLogOutsideItsFolder) {
  service_.SetBody(ChatReply(R"("x")", "../../escape"));
  Call("q");
  const auto logs = ChatLogs();
  ASSERT_EQ(logs.size(), 1u);
  // The slashes become underscores and the dots stay, so "../../escape" turns into ".._.._escape",
  // a plain file name.
  EXPECT_TRUE(logs[0].starts_with("ChatGPT_.._.._escape_")) << logs[0];
}

}  // namespace
}  // namespace aigentest
