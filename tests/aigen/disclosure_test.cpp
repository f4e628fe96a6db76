// The disclosure client and the report run against fake disclosure and chat
// services on loopback, with archives built by the test.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "aigen/report_window.h"
#include "core/clock.h"
#include "core/json.h"
#include "platform/text.h"
#include "tests/aigen/fake_service.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/temp_folder.h"

namespace aigentest {

using test_support::ChatReply;
using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

namespace fs = std::filesystem;

// A ZIP archive in memory; a name ending in "/" is a folder entry.
std::string BuildZip(const std::vector<std::pair<std::string, std::string>>& entries, bool deflate = true) {
  // Builds the archive in a libzip buffer source instead of a file, then reads the finished bytes
  // back from that source.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  // zip_close gives up the archive's hold on the source. This extra reference keeps the buffer
  // alive for reading and is dropped by zip_source_free below.
  zip_source_keep(buffer);
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip does not copy these bytes; it reads them in zip_close, so `entries` must live until
    // then. The 0 tells it not to free them.
    zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // The archive is written here; before this call the buffer holds nothing to read.
  zip_close(archive);
  zip_source_open(buffer);
  // The size is found by seeking to the end, then the position is set back to the start for the
  // read.
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

// Paths are relative to the folder, and folders themselves are left out. They are sorted because
// directory iteration has no fixed order; the sort goes by bytes, so B.HTM comes before a.htm.
// With the error code passed in, a missing folder gives an empty list instead of an exception.
std::vector<std::string> FilesUnder(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Pins how the steps act on one another. &amp; is decoded before &lt;, so "&amp;lt;" ends as "<".
// Scripts and styles go with their content, even where that contains a tag. A "</p >" with a blank
// inside is removed without a line break, while <br> is recognised in its spellings. Of the
// numeric references tried, &#39; is decoded and &#60; stays as it is.
TEST(HtmlToPlainTextTest, CleansMarkupAsTheFifteenStepsSay) {
  struct Case {
    std::string html, text;
  };
  // Blank handling: runs of empty lines shrink to one break and the ends of the text are trimmed,
  // but the blank after the <br> in "x<br> y" stays at the start of its line. Tabs, full-width
  // spaces and no-break spaces become plain blanks.
  for (const Case& c : {
           Case{"A&amp;lt;B", "A<B"},
           Case{"x&NBSP;y", "x y"},
           Case{"<p>one</p >two", "onetwo"},
           Case{"a<br/>b<BR >c<hr>d", "a\nb\nc\nd"},
           Case{"<script type=x>var a = '<p>';</script>text<STYLE>p{}</STYLE>", "text"},
           Case{"l1\n\n \n\nl2", "l1\nl2"},
           Case{"  \n <div> lead</div>\r\n<td>a\tb</td>  ", "lead\na b"},
           Case{"x<br> y", "x\n y"},
           Case{"全角\xE3\x80\x80空白\xC2\xA0x", "全角 空白 x"},
           Case{"&quot;q&quot; &#39;s&#39; &gt; &#60;", "\"q\" 's' > &#60;"},
           Case{"<h3>T</h3><table><tr><th>k</th><td>v</td></tr></table>", "T\nk\nv"},
       }) {
    EXPECT_EQ(aigen::HtmlToPlainText(c.html), c.text) << c.html;
  }
}

TEST(DecodeBytesByBomTest, MarksChooseTheEncoding) {
  // The literal is split because a hex escape takes in every hex digit after it, and the "a" would
  // become part of the last byte.
  EXPECT_EQ(aigen::DecodeBytesByBom("\xEF\xBB\xBF"
                                    "a"),
            "a");
  // The length is given because the text contains a zero byte. After the mark come 61 00, which is
  // "a", and E5 65, which is U+65E5 and takes the three bytes E6 97 A5 in UTF-8.
  EXPECT_EQ(aigen::DecodeBytesByBom(std::string("\xFF\xFE"
                                                "a\0\xE5\x65",
                                                6)),
            "a\xE6\x97\xA5");
  // The same letter with the high byte first: 00 61.
  EXPECT_EQ(aigen::DecodeBytesByBom(std::string("\xFE\xFF\0a", 4)), "a");
  EXPECT_EQ(aigen::DecodeBytesByBom(""), "");
  // Without a mark the bytes are read as UTF-8, and the invalid byte FF becomes the replacement
  // character U+FFFD.
  EXPECT_EQ(aigen::DecodeBytesByBom("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(SanitizeFileNameTest, ReservedCharactersAndBlanksBecomeUnderscores) {
  // Characters are replaced one for one, so the seven in the next check give seven underscores.
  // Tabs, a final dot and Japanese text are kept.
  EXPECT_EQ(aigen::SanitizeFileName("A/B C*"), "A_B_C_");
  EXPECT_EQ(aigen::SanitizeFileName("\\:?\"<>|"), "_______");
  EXPECT_EQ(aigen::SanitizeFileName("株式会社\tX."), "株式会社\tX.");
}

TEST(FormatQueryDateTest, CountsWholeDaysBack) {
  // Pins the clock to 3 June 2024, 10:00 local time; tm_mon counts from 0, so 5 is June. Three
  // days back then crosses the month's end to 31 May. tm_isdst is -1 so that mktime works out
  // daylight saving itself.
  core::SetClockForTesting([] {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 5;
    local.tm_mday = 3;
    local.tm_hour = 10;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  });
  EXPECT_EQ(aigen::FormatQueryDate(0), "2024-06-03");
  EXPECT_EQ(aigen::FormatQueryDate(3), "2024-05-31");
  // The clock is shared by the whole process, so the pinned one must not stay for later tests.
  core::SetClockForTesting({});
}

// Serves disclosure lists by date and archives by document ID from two maps, next to a fake chat
// service. The handlers look into the maps at each request, so a test can change what is served
// between calls. The window is constructed before SetUp sets the service addresses, so they take
// effect only because they are read later.
class DisclosureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Get("/api/v2/documents.json", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string date = request.get_param_value("date");
      // A date without an entry answers with an empty result list, so a day is a miss unless the
      // test fills it.
      const auto found = lists_.find(date);
      response.status = listStatus_;
      response.set_content(found == lists_.end() ? R"({"results":[]})" : found->second, "application/json");
    });
    service_.Get(R"(/api/v2/documents/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
      const auto found = archives_.find(request.matches[1]);
      // An ID without an archive answers 404, which is how the tests get a failed download.
      if (found == archives_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(found->second, "application/octet-stream");
    });
    service_.Start();
    ::setenv("QUORVANE_DISCLOSURE_API_URL", service_.BaseUrl().c_str(), 1);
    ::setenv("QUORVANE_DISCLOSURE_DOC_URL", service_.BaseUrl().c_str(), 1);
    window_.SetExeDir(folder_.Path());
    window_.SetReportSettings({.SubscriptionKey = "sub-key", .ReportPrompt = ""});
    window_.FApiKey = "sk-report";
  }
  // Environment variables outlive the fixture, and later tests would otherwise see the address of
  // a stopped service.
  void TearDown() override {
    ::unsetenv("QUORVANE_DISCLOSURE_API_URL");
    ::unsetenv("QUORVANE_DISCLOSURE_DOC_URL");
  }

  std::string Output() const { return folder_.Path() + "output/"; }
  std::vector<std::string> Log() const { return window_.MemoLogLines(); }

  FakeService service_;
  test_support::FakeChatServer chat_;
  std::map<std::string, std::string> lists_;
  std::map<std::string, std::string> archives_;
  int listStatus_ = 200;
  TempFolder folder_;
  aigen::ReportWindowCore window_;
};

TEST_F(DisclosureTest, FindsTheFirstFilerContainingTheTextAndKeepsACopy) {
  // Searching for "ABC" passes over the number 1, the name "Abc" because case counts, and the
  // entry with an empty docID. S3 is the first hit, and the exact name in S4 does not go before
  // it.
  lists_["2024-06-03"] =
      R"({"results":[1,{"filerName":"株式会社Abc","docID":"S1"},{"filerName":"株式会社ABC","docID":""},)"
      R"({"filerName":"ABC商事","docID":"S3"},{"filerName":"ABC","docID":"S4"},{"filerName":null,"docID":"S5"}]})";
  EXPECT_EQ(window_.FindDisclosure("ABC", "2024-06-03"), "S3");
  EXPECT_EQ(window_.FindDisclosure("nu", "2024-06-03"), "S5");  // a null name reads "null"
  EXPECT_EQ(window_.FindDisclosure("", "2024-06-03"), "");
  const auto seen = service_.Seen();
  // The empty search text finds nothing, yet its list was requested and a copy was kept like the
  // others.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/v2/documents.json?date=2024-06-03&type=2&Subscription-Key=sub-key");
  EXPECT_EQ(seen[0].headers.find("User-Agent")->second, "EDINET-DEMO/1.0");
  const auto copies = FilesUnder(Output());
  ASSERT_EQ(copies.size(), 3u);
  for (const std::string& name : copies) EXPECT_TRUE(name.starts_with("edinet_2024-06-03_")) << name;
  // Names sort by time first, so the ABC copy leads. If the three copies fall into one
  // millisecond, the name without a suffix sorts ahead of it, hence the second place.
  EXPECT_TRUE(copies[0].ends_with("_ABC.json") || copies[1].ends_with("_ABC.json"));
  // The count is 7 for "edinet_", 10 for the date, 1 + 6 + 1 + 3 for the time with its underscores
  // and 5 for ".json", 33 in all. This is the copy of the empty search text.
  EXPECT_EQ(std::count_if(copies.begin(), copies.end(), [](const std::string& n) { return n.size() == 33; }), 1)
      << "one copy without a suffix: edinet_yyyy-mm-dd_hhnnss_zzz.json";
  EXPECT_EQ(ReadFile(Output() + copies[0]).substr(0, 3), "\xEF\xBB\xBF");
}

TEST_F(DisclosureTest, ErrorStatusesAndBadListsGiveNothing) {
  listStatus_ = 401;
  EXPECT_EQ(window_.FindDisclosure("A", "2024-06-03"), "");
  EXPECT_EQ(Log(), std::vector<std::string>{"EDINET HTTP=401"});
  // An error status keeps no copy and does not even create the output folder.
  EXPECT_FALSE(fs::exists(Output()));

  listStatus_ = 200;
  int round = 0;
  for (const std::string body : {"{}", "not json", R"({"results":{}})"}) {
    lists_["2024-06-03"] = body;
    // A search text of its own per round: copies of one millisecond share a name.
    EXPECT_EQ(window_.FindDisclosure("A" + std::to_string(++round), "2024-06-03"), "") << body;
  }
  // Unusable lists that arrive with status 200 add nothing to the log, but their copies are kept,
  // three by now.
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(FilesUnder(Output()).size(), 3u);

  ::setenv("QUORVANE_DISCLOSURE_API_URL", "http://127.0.0.1:1", 1);
  // Nothing is expected to listen at this address, so the connection fails. The failure is logged
  // and gives an empty ID instead of an exception.
  EXPECT_EQ(window_.FindDisclosure("A", "2024-06-03"), "");
  EXPECT_TRUE(Log().back().starts_with("EDINET err: ")) << Log().back();
}

TEST_F(DisclosureTest, DownloadUnpacksConvertsAndMergesEveryTextFile) {
  // Mixes what the unpacking must tell apart: a folder entry, nested files, an upper-case
  // extension, a byte order mark, a type that is not converted, and two names that point outside
  // the work folder.
  archives_["S100"] = BuildZip({{"XBRL/", ""},
                                {"XBRL/PublicDoc/a.htm", "<p>Alpha</p><p>&amp;lt;</p>"},
                                {"XBRL/PublicDoc/B.HTM", "\xEF\xBB\xBF<b>Beta</b>"},
                                {"c.html", "Gamma"},
                                {"d.xhtml", "Delta"},
                                {"../evil.htm", "Evil"},
                                {"/abs.htm", "Abs"}});
  const std::string merged = window_.DownloadAndMergeDocument("S100");
  EXPECT_EQ(merged, Output() + "S100.txt");
  EXPECT_EQ(service_.Seen().back().target, "/api/v2/documents/S100?type=1&Subscription-Key=sub-key");
  // The "../" name and the absolute name are left out of the unpacked files.
  EXPECT_EQ(FilesUnder(Output() + "S100/work"),
            (std::vector<std::string>{"XBRL/PublicDoc/B.HTM", "XBRL/PublicDoc/a.htm", "c.html", "d.xhtml"}));
  // The extension test ignores case but takes .htm and .html alone, so d.xhtml is unpacked and not
  // converted. ".txt" is added to the full name.
  EXPECT_EQ(FilesUnder(Output() + "S100/text"),
            (std::vector<std::string>{"XBRL/PublicDoc/B.HTM.txt", "XBRL/PublicDoc/a.htm.txt", "c.html.txt"}));
  EXPECT_FALSE(fs::exists(folder_.Path() + "evil.htm"));
  // The closing </p> gives the line break between the paragraphs, the doubly escaped sign ends as
  // "<", and the break at the end is trimmed.
  EXPECT_EQ(ReadFile(Output() + "S100/text/XBRL/PublicDoc/a.htm.txt"), "Alpha\n<");
  const std::string text = ReadFile(merged);
  // A part of the merged file is a line break, a heading with the relative path, the text and a
  // final line break.
  EXPECT_TRUE(text.starts_with("\r\n===== ")) << text;
  EXPECT_NE(text.find("\r\n===== XBRL/PublicDoc/a.htm.txt =====\r\nAlpha\n<\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n===== c.html.txt =====\r\nGamma\r\n"), std::string::npos) << text;
  // The mark of B.HTM is dropped in the conversion, and the merged file gets none of its own.
  EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);
  EXPECT_EQ(Log(), (std::vector<std::string>{"Extracted text to: " + Output() + "S100/text", "Merged to: " + merged}));

  // Each document is worked on in a fresh folder: nothing earlier is merged in.
  archives_["S200"] = BuildZip({{"e.htm", "Epsilon"}}, false);
  const std::string second = ReadFile(window_.DownloadAndMergeDocument("S200"));
  EXPECT_EQ(second.find("Alpha"), std::string::npos) << second;
  EXPECT_NE(second.find("Epsilon"), std::string::npos);
  // The same ID with other content: a.htm from the first download would be merged in again if the
  // old folder were kept.
  archives_["S100"] = BuildZip({{"f.htm", "Phi"}}, false);
  const std::string again = ReadFile(window_.DownloadAndMergeDocument("S100"));
  EXPECT_EQ(again.find("Alpha"), std::string::npos) << again;
  EXPECT_NE(again.find("Phi"), std::string::npos);
}

TEST_F(DisclosureTest, DownloadFailuresAreLoggedAndGiveNoPath) {
  EXPECT_EQ(window_.DownloadAndMergeDocument("MISSING"), "");
  EXPECT_EQ(Log().back(), "ZIP HTTP=404");
  EXPECT_FALSE(fs::exists(Output()));

  archives_["BAD"] = "not a zip";
  EXPECT_EQ(window_.DownloadAndMergeDocument("BAD"), "");
  EXPECT_TRUE(Log().back().starts_with("ZIP err: ")) << Log().back();
  // The download is saved before it is opened as an archive, so a bad one stays on disk.
  EXPECT_EQ(ReadFile(Output() + "BAD.zip"), "not a zip");

  // The unchanged count below shows that an ID with path characters is refused before a request is
  // sent.
  const std::size_t requests = service_.Seen().size();
  EXPECT_EQ(window_.DownloadAndMergeDocument("../x"), "");
  EXPECT_TRUE(Log().back().starts_with("ZIP err: ")) << Log().back();
  EXPECT_EQ(service_.Seen().size(), requests);
}

TEST_F(DisclosureTest, ReportRunFindsAnEarlierDaySummarisesAndSaves) {
  // The list is filled for two days ago alone, so the run misses today and yesterday before it
  // finds S9.
  lists_[aigen::FormatQueryDate(2)] = R"({"results":[{"filerName":"株式会社テスト","docID":"S9"}]})";
  archives_["S9"] = BuildZip({{"doc.htm", "<p>売上 \"増加\"</p>"}});
  chat_.SetBody(ChatReply(R"("要約です")"));
  window_.SetReportSettings({.SubscriptionKey = "sub-key", .ReportPrompt = "要約して"});
  std::ostringstream reportLog;
  window_.SetReportLog(&reportLog);
  // The blanks around the name are trimmed before the search.
  window_.SetEdit1Text("  テスト ");
  window_.btnRunClick();

  const std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 10u);
  EXPECT_EQ(log[0], "処理開始...");
  EXPECT_EQ(log[1], "当日ヒットなし → 前日検索");
  EXPECT_EQ(log[2], "前日ヒットなし → 前々日検索");
  EXPECT_EQ(log[3], "docID=S9");
  // Entries 4 and 5, not compared here, are the two lines that a successful download logs itself.
  EXPECT_EQ(log[6], "ZIP保存: " + Output() + "S9.txt");
  EXPECT_EQ(log[7], "ChatGPT_Prompt");
  EXPECT_EQ(log[8], "実行完了");
  EXPECT_EQ(log[9], "実行完了");
  // The file name carries the date on which the disclosure was found, not today's.
  ASSERT_TRUE(log.back().starts_with("保存しました:\n" + Output() + "res_" + aigen::FormatQueryDate(2) + "_"));
  // The message puts the path on its second line, so what follows the line break is the file to
  // read.
  const std::string summaryPath = log.back().substr(log.back().find('\n') + 1);
  EXPECT_EQ(ReadFile(summaryPath), "\xEF\xBB\xBF要約です");
  EXPECT_EQ(window_.ReportDate(), aigen::FormatQueryDate(2));

  const auto seen = chat_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-report");
  // Compared as raw text, so the spacing and the order of these fields are pinned as well.
  EXPECT_TRUE(seen[0].body.starts_with("{  \"model\":\"gpt-4o-mini\",  \"temperature\":0.2,  \"max_tokens\": 2000,"));
  const auto body = core::ParseJson(seen[0].body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(core::GetJsonStr(&(*body)["messages"][0], "content"), "要約して");
  // The prompt goes as the first message and the merged text as the second. The quotes in the page
  // text come back intact after parsing, so they were escaped when sent.
  EXPECT_EQ(core::GetJsonStr(&(*body)["messages"][1], "content"), "\r\n===== doc.htm.txt =====\r\n売上 \"増加\"\r\n");
  // E3 is the first UTF-8 byte of the search text, so this checks that the text is not added to
  // the list request.
  EXPECT_TRUE(service_.Seen()[0].target.find("_%E3") == std::string::npos);
  EXPECT_NE(reportLog.str().find(" 処理開始...\r\n"), std::string::npos);
}

// Before any page generation has set a key, the run uses the main window's.
TEST_F(DisclosureTest, ReportRunFallsBackToTheMainWindowsKey) {
  lists_[aigen::FormatQueryDate(0)] = R"({"results":[{"filerName":"X社","docID":"D1"}]})";
  archives_["D1"] = BuildZip({{"a.htm", "text"}});
  chat_.SetBody(ChatReply(R"("ok")"));
  window_.FApiKey.clear();
  window_.SetMainApiKey("sk-main");
  window_.SetEdit1Text("X");
  window_.btnRunClick();
  const auto seen = chat_.Requests();
  ASSERT_EQ(seen.size(), 1u) << testing::PrintToString(Log());
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-main");
}

// A page generation's key, failed or not, goes before the window's own.
TEST_F(DisclosureTest, ReportRunSendsTheKeyOfTheLastPageGeneration) {
  lists_[aigen::FormatQueryDate(0)] = R"({"results":[{"filerName":"X社","docID":"D1"}]})";
  archives_["D1"] = BuildZip({{"a.htm", "text"}});
  chat_.SetBody(ChatReply(R"("ok")"));
  window_.FApiKey = "sk-gen";
  // An empty image fails at the Base64 step, before the chat service is asked, yet the call still
  // records the key in use.
  WriteFile(folder_.Path("empty.png"), "");
  EXPECT_EQ(window_.RequestWebAppFromImage(folder_.Path("empty.png"), "", "", "t"),
            "[ERROR] 画像のBase64変換に失敗しました");
  // Changed after the generation and without effect on the run below, which sends sk-gen.
  window_.FApiKey = "sk-report";
  window_.SetEdit1Text("X");
  window_.btnRunClick();
  const auto seen = chat_.Requests();
  // One request in total: the report's own, none from the failed generation.
  ASSERT_EQ(seen.size(), 1u) << testing::PrintToString(Log());
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-gen");
}

TEST_F(DisclosureTest, ReportRunStopsWithItsMessages) {
  struct Case {
    std::string edit, list, archive;
    int chatStatus;
    std::string chatReply, last;
  };
  const std::string list = R"({"results":[{"filerName":"X社","docID":"D1"}]})";
  const std::string zip = BuildZip({{"a.htm", "text"}});
  // The cases stop at successive stages: a blank name, no matching filer, an archive without a
  // file to convert, a reply that cannot be read, and an error status whose body becomes the last
  // log line.
  for (const Case& c :
       {Case{" \t ", "", "", 200, "", "未入力"}, Case{"Y", list, "", 200, "", "該当開示が見つかりませんでした"},
        Case{"X", list, BuildZip({{"readme.xml", "x"}}), 200, "", "[ERROR] テキストが空です"},
        Case{"X", list, zip, 200, "not json", "[ERROR] 出力抽出に失敗しました"},
        Case{"X", list, zip, 429, "slow down", "slow down"}}) {
    // Files of the previous case must be gone, since the check for "res_" files looks at the whole
    // output folder.
    fs::remove_all(Output());
    lists_.clear();
    archives_.clear();
    if (!c.list.empty()) lists_[aigen::FormatQueryDate(0)] = c.list;
    if (!c.archive.empty()) archives_["D1"] = c.archive;
    chat_.SetStatus(c.chatStatus);
    chat_.SetBody(c.chatReply);
    window_.SetEdit1Text(c.edit);
    window_.btnRunClick();
    EXPECT_EQ(Log().back(), c.last) << c.edit << " " << c.chatReply;
    const std::vector<std::string> files = FilesUnder(Output());
    // A run that stops early saves no summary.
    EXPECT_TRUE(std::none_of(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("res_"); }));
  }
  // The loop ends with the 429 case, so the status line stands just before the logged body.
  EXPECT_EQ(Log()[Log().size() - 2], "[Chat Error] HTTP=429 Too Many Requests");
}

TEST_F(DisclosureTest, AFailedDownloadEndsInTheReadError) {
  // The filer is found but its archive is not served. The run goes on after the 404 and stops when
  // it tries to read the merged text, so the chat service is not asked.
  lists_[aigen::FormatQueryDate(0)] = R"({"results":[{"filerName":"X社","docID":"D1"}]})";
  window_.SetEdit1Text("X");
  window_.btnRunClick();
  const std::vector<std::string> log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "ZIP HTTP=404"), log.end());
  EXPECT_TRUE(log.back().starts_with("[ERROR] テキスト読込失敗: ")) << log.back();
  EXPECT_TRUE(chat_.Requests().empty());
}

}  // namespace
}  // namespace aigentest
