// The page generator's request and result against a fake chat service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "aigen/report_window.h"
#include "core/json.h"
#include "core/memo.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/temp_folder.h"

namespace aigentest {

using test_support::ChatReply;
using test_support::ReadFile;
using test_support::TempFolder;
using test_support::WriteFile;

namespace {

// Checks the page generator from the image and prompt it sends to the files, members and step
// lines it leaves behind. The first two tests cover the helpers for MIME types and JSON text; the
// rest run a window core inside a temporary folder against a fake chat service. A test sets the
// service's reply, asks for a page, then compares the recorded request, the output folder and the
// last step in the memo. Most failures are told apart by that last step.
TEST(MimeTypeTest, ChosenByTheLastExtensionIgnoringCase) {
  const std::pair<const char*, const char*> cases[] = {{"a.png", "image/png"},
                                                       {"a.JPEG", "image/jpeg"},
                                                       {"a.jpg", "image/jpeg"},
                                                       {"x.webp", "image/webp"},
                                                       {"d.b/a.gif", "image/gif"},
                                                       {"a.bmp", "application/octet-stream"},
                                                       {"noext", "application/octet-stream"},
                                                       {"dir.png/file", "application/octet-stream"}};
  for (const auto& [path, type] : cases) EXPECT_EQ(aigen::MimeTypeFromExtension(path), type) << path;
}

TEST(ChatContentTest, ContentAndMembersReadAsText) {
  EXPECT_EQ(aigen::ExtractChatContent(ChatReply(R"("hi")")), "hi");
  // A null content comes back as the text "null", while a missing one comes back empty.
  EXPECT_EQ(aigen::ExtractChatContent(ChatReply("null")), "null");
  EXPECT_EQ(aigen::ExtractChatContent(R"({"choices":[]})"), "");
  EXPECT_EQ(aigen::ExtractChatContent(R"({"choices":[{"message":"x"}]})"), "");
  EXPECT_EQ(aigen::ExtractChatContent("not json"), "");
  EXPECT_EQ(aigen::JsonStringValue(R"({"a":12,"b":true,"c":{"x":1},"d":"t\"x"})", "a"), "12");
  EXPECT_EQ(aigen::JsonStringValue(R"({"a":12,"b":true})", "b"), "true");
  // Numbers and booleans read as their text, but an object has no text form here and gives an
  // empty string.
  EXPECT_EQ(aigen::JsonStringValue(R"({"c":{"x":1}})", "c"), "");
  EXPECT_EQ(aigen::JsonStringValue(R"({"d":"t\"x"})", "d"), "t\"x");
  // The code fence around the object makes the whole text invalid JSON, so no member is found.
  EXPECT_EQ(aigen::JsonStringValue("```json\n{\"html\":\"x\"}\n```", "html"), "");
}

// Sets up a window with a key, the card layout, an existing page folder and a small image; a test
// then changes only what it is about.
class PageGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the generator's output folder under the temporary folder, where OutputFiles looks for
    // it.
    window_.SetExeDir(folder_.Path());
    window_.SetLogMemo(&memo_);
    window_.FApiKey = "sk-gen";
    window_.FHtmlFolder = folder_.Path() + "www/fmt/";
    window_.FLayout = "card";
    // The generator does not create this folder itself; without it the page cannot be written.
    std::filesystem::create_directories(window_.FHtmlFolder);
    // The upper-case extension also checks that the image type is found regardless of case.
    image_ = folder_.Path() + "screen.PNG";
    WriteFile(image_, "\x89PNG-bytes");
  }

  // Parses the latest request, so it can be called again after each send. Null means that nothing
  // was sent or that the body is not JSON.
  std::unique_ptr<core::JsonDocument> SentBody() {
    const auto seen = service_.Requests();
    if (seen.empty()) return nullptr;
    return core::ParseJson(seen.back().body);
  }
  std::vector<std::string> StepMessages() const {
    std::vector<std::string> messages;
    // The time takes 8 characters and the two spaces after it bring the message to index 10. A
    // line shorter than 10 would make substr throw.
    for (const std::string& line : memo_.Lines()) messages.push_back(line.substr(10));  // "hh:nn:ss  "
    return messages;
  }
  std::vector<std::string> OutputFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.Path() + "output", error)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is not fixed, so the names are sorted for tests that use their index.
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::FakeChatServer service_;
  TempFolder folder_;
  // Declared before window_, which holds its address, so the memo is destroyed after the window.
  core::Memo memo_;
  aigen::ReportWindowCore window_;
  std::string image_;
};

TEST_F(PageGeneratorTest, RequestCarriesModelPromptWithPlaceholdersAndTheImage) {
  // The error status ends the run right after sending, which is enough to look at the request.
  service_.SetStatus(500);
  service_.SetBody("down");
  const std::string templatePath = folder_.Path() + "tmp.html";
  // Every control character is escaped, or the request is not JSON.
  WriteFile(templatePath, "<p>\"one\"\f\x01\\n</p>");
  // The blanks and the tab around the model name must be gone in the body, which holds "gpt-x".
  window_.FModel = "  gpt-x \t";
  const std::string reply = window_.RequestWebAppFromImage(
      image_, "file *****FileName***** table *****TableName***** tpl *****template*****", templatePath, "item");
  EXPECT_EQ(reply, "[Chat Error] HTTP=500 Internal Server Error\ndown");
  const auto seen = service_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-gen");
  EXPECT_EQ(seen[0].headers.count("User-Agent"), 0u);
  EXPECT_TRUE(seen[0].body.starts_with("{  \"model\":\"gpt-x\",  \"temperature\":0.2,  \"max_tokens\":4000,"));
  const auto body = SentBody();
  ASSERT_NE(body, nullptr);
  const core::JsonValue& content = (*body)["messages"][0]["content"];
  // In the card layout "item" gives item.html and wdb_item. The template text goes in with a CRLF
  // added at its end, and its control characters survive the trip through JSON.
  EXPECT_EQ(core::GetJsonStr(&content[0], "text"), "file item.html table wdb_item tpl <p>\"one\"\f\x01\\n</p>\r\n");
  EXPECT_EQ(core::GetJsonStr(core::GetJsonObject(&content[1], "image_url"), "url"),
            "data:image/png;base64,iVBORy1ieXRlcw==");
  EXPECT_EQ(StepMessages().back(), "APIエラー発生");
  EXPECT_EQ(window_.ChatApiKey(), "sk-gen");
}

TEST_F(PageGeneratorTest, ListLayoutDefaultModelAndOtherLayoutsDropThePrompt) {
  service_.SetStatus(400);
  window_.FLayout = "list";
  window_.RequestWebAppFromImage(image_, "*****FileName*****|*****template*****", folder_.Path() + "none.html", "item");
  auto body = SentBody();
  ASSERT_NE(body, nullptr);
  // FModel was not set in this test, so the default model is sent.
  EXPECT_EQ(core::GetJsonStr(body.get(), "model"), "gpt-4.1-mini");
  // The list layout adds "list" to the file name, and a template file that does not exist counts
  // as empty text.
  EXPECT_EQ(core::GetJsonStr(&(*body)["messages"][0]["content"][0], "text"), "itemlist.html|");

  window_.FLayout = "";
  window_.RequestWebAppFromImage(image_, "anything", "", "item");
  body = SentBody();
  ASSERT_NE(body, nullptr);
  // With no layout the given prompt is not used, yet the request still goes out with an empty
  // text.
  EXPECT_EQ(core::GetJsonStr(&(*body)["messages"][0]["content"][0], "text"), "");
}

TEST_F(PageGeneratorTest, RefusesWithoutKeyOrImageBytesBeforeSending) {
  // An empty file exists but has no bytes to encode, so the run stops after the step that starts
  // reading the image.
  WriteFile(image_, "");
  EXPECT_EQ(window_.RequestWebAppFromImage(image_, "", "", "item"), "[ERROR] 画像のBase64変換に失敗しました");
  EXPECT_EQ(StepMessages(), std::vector<std::string>{"画像読込開始"});
  EXPECT_EQ(window_.ChatApiKey(), "sk-gen") << "a failed request keeps the key it copied";

  // The image is still empty here, so the key message shows that the key is checked first.
  window_.FApiKey = "";
  EXPECT_EQ(window_.RequestWebAppFromImage(image_, "", "", "item"), "[ERROR] OPENAI_API_KEY 未設定");
  EXPECT_EQ(window_.ChatApiKey(), "");
  EXPECT_EQ(memo_.Lines().size(), 1u) << "no step is logged without a key";
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(PageGeneratorTest, SuccessfulGenerationWritesThePageTheRecordsAndTheMembers) {
  // The content is itself JSON text inside a JSON string, so QuoteJson wraps the object once
  // before ChatReply puts it into the reply.
  service_.SetBody(ChatReply(core::QuoteJson(
      R"x({"html":"<h1>品目</h1>","sql":"CREATE TABLE wdb_item(a)","field1_caption":12,"field1_name":"a"})x")));
  // A value left from an earlier run has to be emptied when the new reply lacks that member.
  window_.FField2Name = "old";
  ASSERT_TRUE(window_.GenerateWebAppFromImage(image_, "p", "", "item"));
  // The page is written with a UTF-8 byte order mark in front.
  EXPECT_EQ(ReadFile(window_.FHtmlFolder + "item.html"), "\xEF\xBB\xBF<h1>品目</h1>");
  EXPECT_EQ(window_.FSql, "CREATE TABLE wdb_item(a)");
  // The reply gives this caption as the number 12, and it is stored as text.
  EXPECT_EQ(window_.FField1Caption, "12");
  EXPECT_EQ(window_.FField1Name, "a");
  EXPECT_EQ(window_.FField2Name, "");
  EXPECT_EQ(window_.MemoLogLines().size(), 1u);
  const auto files = OutputFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].starts_with("webapp_from_image_") && files[0].ends_with("_response.json")) << files[0];
  // The 37 characters are the 18 of "webapp_from_image_" and the 19 that follow it.
  EXPECT_EQ(files[0].substr(0, 37), files[1].substr(0, 37));  // one stamp for both
  // This file keeps the service's whole reply, not just the content taken from it.
  EXPECT_EQ(ReadFile(folder_.Path() + "output/" + files[0]), "\xEF\xBB\xBF" + service_.Body());
  EXPECT_EQ(StepMessages().back(), "完了");
  EXPECT_EQ(window_.StatusText(), "完了");
}

TEST_F(PageGeneratorTest, FailuresStopWithTheirStepLine) {
  struct Case {
    // An empty lastStep marks the case that ends in an exception line, whose wording after the
    // prefix is not compared.
    std::string image, layout, reply, lastStep;
    std::size_t outputFiles;
  };
  const std::string missing = folder_.Path() + "missing.png";
  // The cases are ordered by how far the run gets. A bad path, a missing image or a reply without
  // content leaves no output files; once the content is read both files are written, even if html
  // and sql are missing or the layout "grid" is refused.
  for (const Case& c : {Case{"  \t", "card", "", "画像パスが空です", 0},
                        Case{missing, "card", "", "画像ファイルが存在しません: " + missing, 0},
                        Case{image_, "card", R"({"choices":[]})", "本文抽出失敗", 0},
                        Case{image_, "card", ChatReply(R"("{}")"), "応答に html と sql がありません", 2},
                        Case{image_, "grid", ChatReply(core::QuoteJson(R"({"html":"x","sql":"y"})")), "", 2}}) {
    memo_.Clear();
    // Files from the case before would spoil the count; the generator creates the folder again
    // when it needs it.
    std::filesystem::remove_all(folder_.Path() + "output");
    service_.SetBody(c.reply);
    window_.FLayout = c.layout;
    EXPECT_FALSE(window_.GenerateWebAppFromImage(c.image, "", "", "item")) << c.image;
    if (c.lastStep.empty()) {
      EXPECT_TRUE(StepMessages().back().starts_with("例外: ")) << StepMessages().back();
    } else {
      EXPECT_EQ(StepMessages().back(), c.lastStep);
    }
    EXPECT_EQ(OutputFiles().size(), c.outputFiles) << c.lastStep;
  }
}

TEST_F(PageGeneratorTest, AFencedContentIsNoObjectSoNoPageIsWritten) {
  service_.SetBody(ChatReply(core::QuoteJson("```json\n{\"html\":\"x\",\"sql\":\"y\"}\n```")));
  // The content is a string, but its fence keeps it from parsing as an object, so html and sql are
  // not found although both stand in the text.
  EXPECT_FALSE(window_.GenerateWebAppFromImage(image_, "", "", "item"));
  EXPECT_FALSE(std::filesystem::exists(window_.FHtmlFolder + "item.html"));
  EXPECT_EQ(window_.FSql, "");
  EXPECT_EQ(StepMessages().back(), "応答に html と sql がありません");
}

TEST_F(PageGeneratorTest, AMissingHtmlFolderIsReportedAsAnException) {
  service_.SetBody(ChatReply(core::QuoteJson(R"({"html":"x","sql":"y"})")));
  // The parent folder is missing too, so opening the page file must fail.
  window_.FHtmlFolder = folder_.Path() + "no/such/";
  EXPECT_FALSE(window_.GenerateWebAppFromImage(image_, "", "", "item"));
  EXPECT_TRUE(StepMessages().back().starts_with("例外: ")) << StepMessages().back();
  // Both output files are there because they are written before the page.
  EXPECT_EQ(OutputFiles().size(), 2u);
}

}  // namespace
}  // namespace aigentest
