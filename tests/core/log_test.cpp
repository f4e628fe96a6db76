#include "core/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "core/text_file.h"
#include "platform/ui_loop.h"

namespace core {
namespace {

namespace fs = std::filesystem;

TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvane-log-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "20260102.txt").string();
    SetLogStatusSink([this](const std::string& s) { status_ = s; });
  }
  void TearDown() override {
    CloseLogFile();
    SetSaveLog(0);
    SetLogStatusSink(nullptr);
    SetClockForTesting(nullptr);
    fs::remove_all(dir_);
  }
  std::string FileText() {
    std::string bytes;
    ReadFileBytes(path_, bytes);
    return bytes;
  }

  fs::path dir_;
  std::string path_;
  std::string status_;
};

TEST_F(LogTest, LineFormatAndDayFileName) {
  const TimePoint when = LocalTime(2026, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(FormatLogLine(when, "msg"), "2026/01/02 03:04:05:006 msg\r\n");
  EXPECT_EQ(LogFileName(when), "20260102.txt");
}

TEST_F(LogTest, AppendsToAnEarlierRunsFileWhileSaveLogIsOn) {
  WriteFileAtomically(path_, "old line\r\n");
  SetClockForTesting([] { return LocalTime(2026, 1, 2, 23, 59, 59, 999); });
  ASSERT_TRUE(OpenLogFile(path_));
  SetSaveLog(1);
  Log("TForm1 - Error 日本語\nsecond line");
  Log("");
  SetSaveLog(0);
  Log("not written");
  EXPECT_EQ(status_, "not written");
  EXPECT_EQ(FileText(),
            "old line\r\n"
            "2026/01/02 23:59:59:999 TForm1 - Error 日本語\nsecond line\r\n"
            "2026/01/02 23:59:59:999 \r\n");
}

// A page may send a payload of any size, and the log quotes payloads: the
// line keeps the head and names the size.
TEST_F(LogTest, ALongMessageKeepsItsHeadAndItsSize) {
  SetClockForTesting([] { return LocalTime(2026, 1, 2, 3, 4, 5, 6); });
  ASSERT_TRUE(OpenLogFile(path_));
  SetSaveLog(1);
  Log("p = " + std::string(10 * 1024 * 1024, 'x'));
  Log(std::string(kMaxLogMessageBytes, 'y'));
  const std::string head = "p = " + std::string(kMaxLogMessageBytes - 4, 'x') + "\u2026 (10485764 bytes)";
  EXPECT_EQ(status_, std::string(kMaxLogMessageBytes, 'y')) << "at the limit, whole";
  EXPECT_EQ(FileText(), FormatLogLine(Now(), head) + FormatLogLine(Now(), std::string(kMaxLogMessageBytes, 'y')));
}

// A flood of messages fills the file to its bound and no further: its last
// line says so, and a later run on the same day's file adds nothing.
TEST_F(LogTest, TheFileStopsAtItsBoundWithALineThatSaysSo) {
  SetClockForTesting([] { return LocalTime(2026, 1, 2, 3, 4, 5, 6); });
  ASSERT_TRUE(OpenLogFile(path_));
  SetSaveLog(1);
  const std::string message(kMaxLogMessageBytes, 'm');
  const std::size_t lines = kMaxLogFileBytes / FormatLogLine(Now(), message).size() + 10;
  for (std::size_t i = 0; i < lines; ++i) Log(message);
  Log("after");
  EXPECT_EQ(status_, "after") << "the status bar still shows every message";
  const std::string full = FormatLogLine(Now(), kLogFullMessage);
  const std::size_t size = fs::file_size(path_);
  EXPECT_LE(size, kMaxLogFileBytes);
  EXPECT_GT(size, kMaxLogFileBytes - 2 * FormatLogLine(Now(), message).size());
  std::string tail(full.size(), '\0');
  {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(size - full.size()));
    file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  EXPECT_EQ(tail, full);

  CloseLogFile();
  ASSERT_TRUE(OpenLogFile(path_));
  Log("next run");
  EXPECT_EQ(fs::file_size(path_), size);
}

// A file that an earlier run left with a little room takes short lines up
// to its bound and the last line.
TEST_F(LogTest, AFileNearItsBoundTakesWhatFitsAndTheLastLine) {
  SetClockForTesting([] { return LocalTime(2026, 1, 2, 3, 4, 5, 6); });
  WriteFileAtomically(path_, "old\r\n");
  const std::size_t start = kMaxLogFileBytes - 4096 - 500;
  fs::resize_file(path_, start);
  ASSERT_TRUE(OpenLogFile(path_));
  SetSaveLog(1);
  Log("a");
  EXPECT_EQ(fs::file_size(path_), start + FormatLogLine(Now(), "a").size());
  for (int i = 0; i < 200; ++i) Log(std::string(100, 'b'));
  EXPECT_LE(fs::file_size(path_), kMaxLogFileBytes);
  EXPECT_EQ(FileText().substr(fs::file_size(path_) - FormatLogLine(Now(), kLogFullMessage).size()),
            FormatLogLine(Now(), kLogFullMessage));
}

// The log quotes what pages send, tokens among them: its user's alone, and
// a file an older version left readable by all is closed up. Whatever else
// the name leads to keeps its mode.
TEST_F(LogTest, TheFileIsForItsUserAloneAndAnOpenOneIsClosedUp) {
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE(OpenLogFile(path_));
  EXPECT_EQ(fs::status(path_).permissions(), ownerOnly) << "made new";
  CloseLogFile();
  fs::permissions(path_, ownerOnly | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(OpenLogFile(path_));
  EXPECT_EQ(fs::status(path_).permissions(), ownerOnly) << "left 0644 by an older version";
  CloseLogFile();

  const fs::perms device = fs::status("/dev/null").permissions();
  const std::string link = (dir_ / "device.txt").string();
  fs::create_symlink("/dev/null", link);
  ASSERT_TRUE(OpenLogFile(link));
  EXPECT_EQ(fs::status("/dev/null").permissions(), device);
}

// A log folder on a full disk: the first line that cannot be written is
// said once, on standard error and as a failure for the status bar; the
// lines go on being shown.
TEST_F(LogTest, ALogThatCannotBeWrittenIsSaidOnceOnStandardErrorAndInTheStatusBar) {
  std::vector<std::pair<std::string, LogKind>> shown;
  SetLogKindSink([&](const std::string& line, LogKind kind) { shown.emplace_back(line, kind); });
  fs::create_symlink("/dev/full", path_);
  ASSERT_TRUE(OpenLogFile(path_));
  SetSaveLog(1);
  testing::internal::CaptureStderr();
  Log("first");
  Log("second", LogKind::Failure);
  Log("third");
  const std::string said = LogWriteFailureText(path_, std::strerror(ENOSPC));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane: " + said + "\n");
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, LogKind>>{{"first", LogKind::Detail},
                                                                  {said, LogKind::Failure},
                                                                  {"second", LogKind::Failure},
                                                                  {"third", LogKind::Detail}}));
  EXPECT_NE(said.find(path_), std::string::npos);
}

TEST_F(LogTest, AfterCloseOnlyTheStatusChanges) {
  ASSERT_TRUE(OpenLogFile(path_));
  SetSaveLog(1);
  CloseLogFile();
  Log("late");
  EXPECT_EQ(status_, "late");
  EXPECT_EQ(FileText(), "");
}

TEST_F(LogTest, CallsFromOtherThreadsWriteWholeLinesAndStatusOnTheUiThread) {
  platform::UiLoop loop;
  bool status_off_thread = false;
  SetLogStatusSink([&](const std::string& s) {
    status_off_thread |= !loop.IsUiThread();
    status_ = s;
  });
  ASSERT_TRUE(OpenLogFile(path_));
  SetSaveLog(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) Log(std::string(100, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  loop.ProcessMessages();
  EXPECT_FALSE(status_off_thread);
  EXPECT_EQ(status_, std::string(100, 'x'));
  const std::string text = FileText();
  std::size_t lines = 0;
  for (std::size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  EXPECT_EQ(lines, 800u);
  EXPECT_EQ(text.size(), 800u * FormatLogLine(Now(), std::string(100, 'x')).size());
}

}  // namespace
}  // namespace core
