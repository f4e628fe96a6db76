// The app generation command on real SQLite files, templates and a menu in a
// temporary folder, with the page generator talking to a fake chat service.
#include "aigen/app_generation.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "aigen/report_window.h"
#include "aigen/sqlite_connection.h"
#include "core/json.h"
#include "core/memo.h"
#include "platform/text.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/temp_folder.h"

namespace aigentest {

using test_support::ChatReply;
using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

// The whole menu line, its four tabs included, since the tests compare menu files byte for byte.
const std::string kMarker = "\t\t\t\t<!-- MENU_ADD -->";
// A menu entry up to the page name; the tests append the page, the title and the closing tags. The
// base URL stays an unexpanded tag in the written menu.
const std::string kLink = "\t\t\t\t<li><a href=\"<#GlobalValue_BaseURL>webdb?-fmt=index.html&-tok_fmt1=";

// A name is valid when at least one character is left after trimming and those left are a to z, so
// full-width letters fail although they look alike. The key filter returns an accepted key
// unchanged and 0 for a refused one; code 8 passes, while the other control codes tried here do
// not.
TEST(TableNameTest, OnlyLowerCaseLettersAfterTrimming) {
  const std::pair<const char*, bool> cases[] = {{"client", true},    {" client\t", true},    {"", false},
                                                {"   ", false},      {"Client", false},      {"client1", false},
                                                {"my_table", false}, {"ｃｌｉｅｎｔ", false}};
  for (const auto& [name, valid] : cases) EXPECT_EQ(aigen::IsValidTableName(name), valid) << name;
  EXPECT_EQ(aigen::Edit2KeyPress(U'q'), U'q');
  EXPECT_EQ(aigen::Edit2KeyPress(8), 8u);
  for (const char32_t key : {U'Q', U'1', U'_', U'\r', char32_t(22), U'あ'}) EXPECT_EQ(aigen::Edit2KeyPress(key), 0u);
}

// The connection opens on first use: constructing it leaves Connected false, and the first table
// query opens it.
TEST(SqliteTest, TableExistsQueryIsBoundAndExecRunsEveryStatement) {
  TempFolder folder;
  aigen::SqliteConnection connection(folder.Path() + "web.db");
  EXPECT_FALSE(connection.Connected());
  EXPECT_FALSE(aigen::SQLiteTableExists(connection, "wdb_a"));
  EXPECT_TRUE(connection.Connected());
  connection.ExecSQL("CREATE TABLE wdb_a(x); INSERT INTO wdb_a VALUES (1);");
  EXPECT_TRUE(aigen::SQLiteTableExists(connection, "wdb_a"));
  // Spliced into the SQL text, this name would close the quote and make the condition true for any
  // row. Bound as a parameter it is just a name that no table has.
  EXPECT_FALSE(aigen::SQLiteTableExists(connection, "wdb_a' OR '1'='1"));
  EXPECT_THROW(connection.ExecSQL("CREATE TABLE wdb_a(x)"), std::runtime_error);

  // SQLite creates a missing database file but not its folders, so opening fails. The error comes
  // from the first query, not from the constructor.
  aigen::SqliteConnection unopenable(folder.Path() + "no/such/dir/web.db");
  EXPECT_THROW(aigen::SQLiteTableExists(unopenable, "wdb_a"), std::runtime_error);
}

// Holds the inputs and outcomes of a click. SetUp prepares a run that succeeds: a title, a free
// table name, an image, a prompt file and a usable reply, with a key set and the question answered
// yes. A test changes the members it is about, calls Click and reads messages_, the files and the
// panel. Templates and menu are absent until WriteTemplates is called.
class AppGenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app arrives as JSON inside the text of the chat message, so content_ is quoted once more
    // as a JSON string.
    service_.SetBody(ChatReply(core::QuoteJson(content_)));
    tmp_ = folder_.Path() + "tmp/";
    fmt_ = folder_.Path() + "www/fmt/";
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(fmt_);
    image_ = folder_.Path() + "screen.png";
    // Three bytes are enough: the file has to exist and not be empty, but it need not be a real
    // picture.
    WriteFile(image_, "png");
    panel_.ComboBox1 = "顧客管理";
    panel_.Edit2 = "client";
    command_.AppGenImagePath = image_;
    WriteFile(folder_.Path() + aigen::kAppGenPromptFile, "Make *****FileName***** for *****TableName*****.");
  }

  // The values are matched to the fields of AppGenForm by position, so their order must follow its
  // declaration. The form is built anew for each click from the current members.
  aigen::AppGenForm Form() {
    return {panel_,
            memo10_,
            progress_,
            sqlite_,
            apiKey_,
            model_,
            tmp_,
            fmt_,
            [this]() -> aigen::ReportWindowCore& {
              // Made on the first request and then kept, so windowsMade_ tells both whether the
              // command asked for a window and whether it used the same one again.
              if (!window_) {
                window_ = std::make_unique<aigen::ReportWindowCore>();
                window_->SetExeDir(folder_.Path());
                ++windowsMade_;
              }
              return *window_;
            },
            [this](const std::string& message) { messages_.push_back(message); },
            [this](const std::string& question) {
              questions_.push_back(question);
              return answerYes_;
            },
            [this](bool busy) { hourglass_ = busy; },
            [this]() { return chosen_; }};
  }
  void Click() { command_.Button2Click(Form(), folder_.Path()); }
  // The two templates differ on purpose in what the expansion has to cope with: the card has a
  // byte order mark and bare line feeds, the list has no mark, CR LF and no final line break.
  void WriteTemplates() {
    WriteFile(tmp_ + "card.html", "\xEF\xBB\xBF<h1><#DBName1></h1>\n<a href=\"<#ListPage1>\"><#TableName1></a>\n");
    WriteFile(tmp_ + "list.html",
              "<h1><#DBName1></h1>\r\n<th><#field1_caption></th><td><#field1_name></td>\r\n"
              "<th><#field2_caption></th><td><#field2_name></td><a href=\"<#CardPage1>\">");
    WriteFile(fmt_ + "menu.html", "<ul>\n" + kMarker + "\n</ul>\n");
  }

  test_support::FakeChatServer service_;
  // The generated content the chat service answers.
  std::string content_ =
      R"x({"html":"<p>generated</p>","sql":"CREATE TABLE wdb_client(name TEXT, tel TEXT)",)x"
      R"x("field1_caption":"名前","field1_name":"name","field2_caption":"電話","field2_name":"tel"})x";
  TempFolder folder_;
  std::string tmp_, fmt_, image_;
  aigen::AppGenPanel panel_;
  core::Memo memo10_;
  int progress_ = 0;
  // Uses folder_, so it must stay declared after it. Members are destroyed in reverse order, which
  // also closes the database before the folder goes.
  aigen::SqliteConnection sqlite_{folder_.Path() + "web.db"};
  std::string apiKey_ = "sk-app";
  std::string model_;
  std::unique_ptr<aigen::ReportWindowCore> window_;
  int windowsMade_ = 0;
  std::vector<std::string> messages_;
  std::vector<std::string> questions_;
  bool answerYes_ = true;
  bool hourglass_ = false;
  std::optional<std::string> chosen_;
  aigen::AppGenerationCommand command_;
};

// From the name "client" come the page client.html, the list page clientlist.html and the table
// wdb_client; the title fills the headings and the link texts.
TEST_F(AppGenerationTest, CardLayoutFillsTemplatesMakesTheTableAndAddsTwoMenuLinks) {
  WriteTemplates();
  Click();
  EXPECT_EQ(messages_, std::vector<std::string>{"生成完了"});
  EXPECT_EQ(questions_, std::vector<std::string>{"アプリ生成を実行します。\nよろしいですか？"});
  // The byte order mark is kept and the line feeds have become CR LF.
  EXPECT_EQ(ReadFile(tmp_ + "card_tmp.html"),
            "\xEF\xBB\xBF<h1>顧客管理</h1>\r\n<a href=\"clientlist.html\">wdb_client</a>\r\n");
  // In the card layout the published page is the generated HTML, with a byte order mark added; the
  // filled card template stays in tmp.
  EXPECT_EQ(ReadFile(fmt_ + "client.html"), "\xEF\xBB\xBF<p>generated</p>");
  // Captions and field names come from the reply, for example field1_caption gives 名前. The last
  // line gains the CR LF that the template lacks.
  const std::string list =
      "<h1>顧客管理</h1>\r\n<th>名前</th><td>name</td>\r\n<th>電話</th><td>tel</td><a href=\"client.html\">\r\n";
  EXPECT_EQ(ReadFile(tmp_ + "list_tmp.html"), list);
  EXPECT_EQ(ReadFile(fmt_ + "clientlist.html"), list);
  // Both links go below the marker, card page first, and the marker stays so that a later app can
  // be added at the same place.
  EXPECT_EQ(ReadFile(fmt_ + "menu.html"), "<ul>\r\n" + kMarker + "\r\n" + kLink +
                                              "client.html\">顧客管理</a></li>\r\n" + kLink +
                                              "clientlist.html\">顧客管理(一覧)</a></li>\r\n</ul>\r\n");
  EXPECT_TRUE(aigen::SQLiteTableExists(sqlite_, "wdb_client"));
  // The prompt comes from its file beside the executable, its placeholders filled.
  ASSERT_EQ(service_.Requests().size(), 1u);
  // The match starts at the opening quote, so the filled prompt must begin the text, but there is
  // no closing quote and more may follow it.
  EXPECT_NE(service_.Requests()[0].body.find(R"("text":"Make client.html for wdb_client.)"), std::string::npos)
      << service_.Requests()[0].body;
  EXPECT_EQ(window_->FLayout, "card");
  EXPECT_EQ(window_->FHtmlFolder, fmt_);
  EXPECT_EQ(command_.AppGenTemplatePath, fmt_ + "menu.html");
  ASSERT_GE(memo10_.Lines().size(), 4u);
  EXPECT_EQ(memo10_.Lines()[0], "ChatGPT準備");
  EXPECT_EQ(memo10_.Lines()[2], "client.html 生成中");
  EXPECT_EQ(memo10_.Lines().back(), "client.html 生成完了");
  EXPECT_EQ(progress_, 0);
  EXPECT_TRUE(panel_.Button2Enabled);
  EXPECT_FALSE(hourglass_);
}

TEST_F(AppGenerationTest, ListLayoutAddsOneLinkAndTheListTemplateReplacesTheGeneratedPage) {
  WriteTemplates();
  // A UTF-16 menu with the marker twice: the entry is added after both, and the file keeps its
  // encoding and its mark.
  WriteFile(fmt_ + "menu.html",
            "\xFF\xFE" + platform::Utf16LeBytes(platform::Utf8ToUtf16(kMarker + "\r\nx\r\n" + kMarker)));
  panel_.RadioButton1 = false;
  panel_.RadioButton2 = true;
  Click();
  EXPECT_EQ(messages_, std::vector<std::string>{"生成完了"});
  // With the list layout the generated HTML is not published; the filled list template is the
  // page.
  EXPECT_FALSE(std::filesystem::exists(fmt_ + "client.html"));
  EXPECT_EQ(ReadFile(fmt_ + "clientlist.html"), ReadFile(tmp_ + "list_tmp.html"));
  const std::string entry = kLink + "clientlist.html\">顧客管理</a></li>";
  EXPECT_EQ(ReadFile(fmt_ + "menu.html"),
            "\xFF\xFE" + platform::Utf16LeBytes(platform::Utf8ToUtf16(kMarker + "\r\n" + entry + "\r\nx\r\n" + kMarker +
                                                                      "\r\n" + entry + "\r\n")));
}

// Each case passes the checks before the one it fails. The fourth shows the order best: " taken"
// is trimmed and found as wdb_taken, and its image path is empty too, yet the table message comes
// first.
TEST_F(AppGenerationTest, ChecksStopInOrderBeforeAnythingIsWritten) {
  WriteTemplates();
  sqlite_.ExecSQL("CREATE TABLE wdb_taken(x)");
  struct Case {
    std::string title, table, image, message, focus;
  };
  const std::string missing = folder_.Path() + "gone.png";
  for (const Case& c : {Case{"", "client", image_, "タイトルを入力してください。", "ComboBox1"},
                        Case{"t", "", image_, "テーブル名を入力してください(半角英文字のみ)。例：project", "Edit2"},
                        Case{"t", "Client", image_, aigen::kInvalidTableNameMessage, ""},
                        Case{"t", " taken", "",
                             "指定されたテーブル名は既に使用されています。\n\n既存テーブル: "
                             "wdb_taken\n\n別のテーブル名を指定してください。",
                             ""},
                        Case{"t", "client", "", "画像を選択してください。", ""},
                        Case{"t", "client", missing, "画像ファイルが存在しません: " + missing, ""}}) {
    // A fresh panel also clears Focused, so a focus left by the previous case cannot pass for this
    // one's.
    panel_ = {};
    panel_.ComboBox1 = c.title;
    panel_.Edit2 = c.table;
    command_.AppGenImagePath = c.image;
    messages_.clear();
    Click();
    EXPECT_EQ(messages_, std::vector<std::string>{c.message}) << c.table;
    EXPECT_EQ(panel_.Focused, c.focus) << c.table;
  }
  // The confirmation comes after the checks, so no failing case gets as far as the question.
  EXPECT_TRUE(questions_.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_ + "card_tmp.html"));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(AppGenerationTest, DecliningTheConfirmationTouchesNothing) {
  WriteTemplates();
  answerYes_ = false;
  Click();
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_ + "card_tmp.html"));
  EXPECT_EQ(ReadFile(fmt_ + "menu.html"), "<ul>\n" + kMarker + "\n</ul>\n");
  EXPECT_EQ(progress_, 0);
  // The report window is not requested before the user has agreed.
  EXPECT_EQ(windowsMade_, 0);
}

TEST_F(AppGenerationTest, ABlankAroundTheNameIsTrimmedForTheChecksOnlyAndTheWindowIsReused) {
  // The trailing blank passes the name check but stays in the file name, giving "client .html". No
  // templates exist in this test, and the run still completes with the generated page.
  panel_.Edit2 = "client ";
  Click();
  EXPECT_EQ(messages_, std::vector<std::string>{"生成完了"});
  EXPECT_TRUE(std::filesystem::exists(fmt_ + "client .html"));
  panel_.Edit2 = "other";
  messages_.clear();
  // "other" passes the table check because wdb_other is free, but the reply still creates
  // wdb_client, left by the first click.
  Click();  // the generated SQL makes wdb_client again, which now fails
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("already exists"), std::string::npos) << messages_[0];
  // The page exists although the SQL failed, so a failed run can leave its page behind.
  EXPECT_TRUE(std::filesystem::exists(fmt_ + "other.html"));
  EXPECT_EQ(windowsMade_, 1);
  EXPECT_EQ(progress_, 0);
  EXPECT_TRUE(panel_.Button2Enabled);
}

// Without a key the generation fails, and neither the menu nor the database is changed.
TEST_F(AppGenerationTest, AFailedGenerationShowsFailureAndKeepsTheMenu) {
  WriteTemplates();
  apiKey_.clear();
  Click();
  EXPECT_EQ(messages_, std::vector<std::string>{"生成失敗"});
  EXPECT_EQ(memo10_.Lines().back(), "生成失敗");
  EXPECT_EQ(ReadFile(fmt_ + "menu.html"), "<ul>\n" + kMarker + "\n</ul>\n");
  EXPECT_FALSE(aigen::SQLiteTableExists(sqlite_, "wdb_client"));
}

// A reply that is no usable app, or no prompt to ask with, is a failure that
// writes no page and makes no table.
TEST_F(AppGenerationTest, NoUsableReplyOrNoPromptFailsAndWritesNothing) {
  WriteTemplates();
  // In turn: JSON inside a code fence, text that is not JSON, an empty sql, and an html of one
  // blank. The fenced reply counts as unusable although its JSON has both values.
  for (const std::string& content : {std::string("```json\n{\"html\":\"x\",\"sql\":\"y\"}\n```"),
                                    std::string("not json"), std::string(R"({"html":"<p>x</p>","sql":""})"),
                                    std::string(R"x({"html":" ","sql":"CREATE TABLE wdb_client(a)"})x")}) {
    service_.SetBody(ChatReply(core::QuoteJson(content)));
    messages_.clear();
    Click();
    EXPECT_EQ(messages_, std::vector<std::string>{"生成失敗"}) << content;
    EXPECT_FALSE(std::filesystem::exists(fmt_ + "client.html")) << content;
    EXPECT_FALSE(aigen::SQLiteTableExists(sqlite_, "wdb_client")) << content;
  }
  EXPECT_EQ(ReadFile(fmt_ + "menu.html"), "<ul>\n" + kMarker + "\n</ul>\n");

  std::filesystem::remove(folder_.Path() + aigen::kAppGenPromptFile);
  // Taken before the click, so the comparison below shows that a missing prompt file fails before
  // a request is sent.
  const std::size_t requests = service_.Requests().size();
  messages_.clear();
  Click();
  EXPECT_EQ(messages_, std::vector<std::string>{std::string("生成失敗\nプロンプトファイルがありません: ") +
                                                aigen::kAppGenPromptFile});
  EXPECT_EQ(service_.Requests().size(), requests);
}

}  // namespace
}  // namespace aigentest
