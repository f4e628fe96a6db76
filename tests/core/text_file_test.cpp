/*
 * Exercises reading and writing of text files in a scratch folder made for each test. Reading
 * turns several encodings and line breaks into UTF-8 with CR LF, whereas writing adds a mark and
 * leaves the breaks alone. Anything but a regular text file within the size cap is refused with a
 * reason. Chat logs take their names from the clock, which a test replaces and TearDown puts back.
 */
#include "core/text_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/clock.h"
#include "platform/regular_file.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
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
  // LF, a lone CR and CR LF all become CR LF, and a last line without a break gains one, but an
  // empty file stays empty. A byte order mark is dropped, and bytes that are not valid UTF-8 are
  // read as CP932.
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

// Script and settings files are read only when they are regular files of
// text within the cap: a FIFO, a device or a huge file never stalls or
// exhausts the reader, and the reason is given.
TEST_F(TextFileTest, OnlyRegularTextFilesWithinTheCapAreRead) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Path("zero"));
  fs::create_directory(Path("folder"));
  // One byte over the cap, while "full" below is exactly at it, so both sides of the limit are
  // covered.
  ASSERT_TRUE(WriteFileAtomically(Path("large"), std::string(platform::kMaxTextFileBytes + 1, '\n')));
  // UTF-16 without its mark: the zero bytes make it count as not text, though the marked form is
  // read in the test above.
  ASSERT_TRUE(WriteFileAtomically(Path("utf16"), std::string("a\0\n\0", 4)));
  ASSERT_TRUE(WriteFileAtomically(Path("full"), std::string(platform::kMaxTextFileBytes, 'x')));
  const struct {
    const char* name;
    std::string error;
  } refused[] = {
      {"fifo", "fifo\" is not a regular file"},
      {"zero", "zero\" is not a regular file"},
      {"folder", "folder\" is not a regular file"},
      {"large", "large\" is larger than 4194304 bytes"},
      {"utf16", "utf16\" is not text"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      ReadTextFile(Path(c.name));
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      // Only the ending is compared, because the folder in the path changes with the process id.
      EXPECT_TRUE(std::string(e.what()).ends_with(c.error)) << e.what();
    }
    EXPECT_EQ(ReadUtf8File(Path(c.name)), "");
    if (c.error.ends_with("not text")) continue;  // bytes, but not text
    std::string bytes = "kept";
    std::string error;
    EXPECT_FALSE(ReadFileBytes(Path(c.name), bytes, &error, platform::kMaxTextFileBytes));
    EXPECT_TRUE(error.ends_with(c.error)) << error;
    EXPECT_EQ(bytes, "kept");
  }
  // A missing file is no error: the result is empty instead of an exception.
  EXPECT_EQ(ReadTextFile(Path("missing")), std::nullopt);
  EXPECT_EQ(ReadTextFile(Path("full"))->size(), platform::kMaxTextFileBytes) << "the cap itself is allowed";
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(Path("large"), bytes)) << "data files have a cap of their own";
  // Files under /proc report a size of zero, so reading must go on to the end of the data and not
  // trust the reported size.
  EXPECT_TRUE(ReadFileBytes("/proc/self/status", bytes)) << "a file that reports no size";
  EXPECT_NE(bytes.find("Name:"), std::string::npos);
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
  // The stamp has 17 digits, 4 + 2 + 2 for the date, 2 + 2 + 2 for the time and 3 for
  // milliseconds; ".txt" adds 4.
  EXPECT_EQ(name.size(), std::string("RiskCheck_ChatGPT_").size() + 17 + 4);
  EXPECT_EQ(Bytes(dir + "/" + name), "line1\nline2\r\n");
  // No folder can be made under /proc, which forces the failure even for a privileged user.
  EXPECT_THROW(SaveChatLog("/proc/no-such-dir", "x", "y"), std::runtime_error);
}

}  // namespace
}  // namespace core
