#include "core/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/clock.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvane-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetClockForTesting(nullptr);
    fs::remove_all(dir_);
  }
  std::string Path(const char* name) { return (dir_ / name).string(); }
  std::string Bytes(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(path, bytes));
    return bytes;
  }

  fs::path dir_;
};

TEST_F(TextFileTest, ReadNormalisesLineBreaksAndEncodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases{
      {"lf", "a\nb", "a\r\nb\r\n"},
      {"bom", "\xEF\xBB\xBF" "あ\r\n", "あ\r\n"},
      {"cr", "a\rb\r\n", "a\r\nb\r\n"},
      {"cp932", "\x93\xFA\x96\x7B\n", "日本\r\n"},
      {"utf16le", std::string("\xFF\xFE" "a\0\n\0", 6), "a\r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    ASSERT_TRUE(WriteFileAtomically(path, c.bytes));
    EXPECT_EQ(ReadUtf8File(path), c.text) << c.name;
  }
  EXPECT_EQ(ReadUtf8File(Path("missing")), "");
}

TEST_F(TextFileTest, WriteAddsTheBomAndNothingElse) {
  const std::string path = Path("out.txt");
  ASSERT_TRUE(WriteUtf8File(path, ""));
  EXPECT_EQ(Bytes(path), "\xEF\xBB\xBF");
  ASSERT_TRUE(WriteUtf8File(path, "a\nb"));
  EXPECT_EQ(Bytes(path), "\xEF\xBB\xBF" "a\nb");
  EXPECT_FALSE(WriteUtf8File(Path("no/such/folder/x.txt"), "x"));
}

TEST_F(TextFileTest, ChatLogCreatesItsFolderAndNamesByMillisecond) {
  SetClockForTesting([] { return std::chrono::system_clock::from_time_t(0) + std::chrono::milliseconds(42); });
  const std::string dir = Path("log_chatgpt");
  SaveChatLog(dir, "RiskCheck_ChatGPT", "first");
  SaveChatLog(dir, "RiskCheck_ChatGPT", "line1\nline2");  // same millisecond: replaces
  const std::string name = "RiskCheck_ChatGPT_" + FormatLocalTime(Now(), "yyyymmddhhnnsszzz") + ".txt";
  EXPECT_EQ(name.size(), std::string("RiskCheck_ChatGPT_").size() + 17 + 4);
  EXPECT_EQ(Bytes(dir + "/" + name), "line1\nline2\r\n");
  EXPECT_THROW(SaveChatLog("/proc/no-such-dir", "x", "y"), std::runtime_error);
}

}  // namespace
}  // namespace core
