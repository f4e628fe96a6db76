// The command file: one line at a time, and whole files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "platform/text.h"
#include "runner/command_file.h"
#include "tests/support/log_capture.h"

namespace runner {
namespace {

using enum StepKind;

namespace fs = std::filesystem;

// One input line and the steps it must give when the default pause is 0.
struct LineCase {
  std::string line;
  std::vector<Step> steps;
};

// The line with its control and non-ASCII bytes written as \xNN.
void PrintTo(const LineCase& c, std::ostream* out) {
  *out << '"';
  // The byte must be unsigned: a negative char would pass a negative index to the digit table. A
  // tab comes out as \x09, and 0xE3 as \xE3 (14 is E, 3 is 3).
  for (const unsigned char byte : c.line) {
    if (byte >= 0x20 && byte < 0x7f) {
      *out << byte;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      *out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xf];
    }
  }
  *out << '"';
}

// The case's number and the line's words: "3_comment", "14_sleep_10", "0_blank".
std::string LineName(const testing::TestParamInfo<LineCase>& info) {
  // GoogleTest needs unique names, and different lines can hold the same words, so the index comes
  // first.
  std::string name = std::to_string(info.index);
  bool inWord = false;
  // isalnum is defined for unsigned char values, not for negative ones, hence the type. An
  // underscore is added where a word begins, so "sleep -30" ends in _sleep_30: the space and the
  // minus sign together give one.
  for (const unsigned char byte : info.param.line) {
    const bool word = std::isalnum(byte) != 0;
    if (word && !inWord) name += '_';
    if (word) name += static_cast<char>(byte);
    inWord = word;
  }
  // No underscore means the line had no letter or digit, as with the empty line or one of spaces
  // and tabs.
  return name.find('_') == std::string::npos ? name + "_blank" : name;
}

class CommandLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(CommandLineTest, ParsesOneLine) {
  std::vector<Step> steps;
  // A default pause of 0 adds no extra steps, so the result is the line's own step or nothing.
  ParseCmdLine(GetParam().line, steps, 0);
  EXPECT_EQ(steps, GetParam().steps) << GetParam().line;
}

// The cases fix these rules: an address must open the line, in either case of letters, and keeps
// its inner spaces. A pause that is not a whole number or does not fit an int becomes 0, but a
// negative one is kept. Quotes around an include name go only as a matching pair. A keyword must
// stand as a whole word, so "sleeps" and "sleep:" are scripts. A # starts a comment only at the
// front, and the ideographic space is not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    testing::Values(
        LineCase{"", {}}, LineCase{" \t ", {}}, LineCase{"# comment", {}}, LineCase{"  \t# indented comment", {}},
        LineCase{"https://example.com/a b", {{Url, "https://example.com/a b", 0}}},
        LineCase{"  HTTP://Example.COM/  ", {{Url, "HTTP://Example.COM/", 0}}},
        LineCase{"go('http://x')", {{CallJS, "go('http://x')", 0}}},
        LineCase{"sleep 1000", {{Sleep, "", 1000}}}, LineCase{"SLEEP\t200", {{Sleep, "", 200}}},
        LineCase{"sleep", {{Sleep, "", 0}}}, LineCase{"sleep abc", {{Sleep, "", 0}}},
        LineCase{"sleep 1.5", {{Sleep, "", 0}}}, LineCase{"sleep -30", {{Sleep, "", -30}}},
        LineCase{"sleep 99999999999", {{Sleep, "", 0}}},
        LineCase{"sleeps 10", {{CallJS, "sleeps 10", 0}}}, LineCase{"sleep: 10", {{CallJS, "sleep: 10", 0}}},
        LineCase{"include a.js", {{Include, "a.js", 0}}}, LineCase{"Include 'a b.js'", {{Include, "a b.js", 0}}},
        LineCase{"include \"sub/c.js\"", {{Include, "sub/c.js", 0}}},
        LineCase{"include \"x.js'", {{Include, "\"x.js'", 0}}}, LineCase{"include ''", {{Include, "", 0}}},
        LineCase{"include '", {{Include, "'", 0}}}, LineCase{"include", {{Include, "", 0}}},
        LineCase{"x = 1; # not a comment", {{CallJS, "x = 1; # not a comment", 0}}},
        LineCase{"\u3000alert(1)", {{CallJS, "\u3000alert(1)", 0}}}),
    LineName);

TEST(AddStepTest, PutsTheDefaultPauseAfterEveryStepButAPause) {
  std::vector<Step> steps;
  // Three lines give five steps: the address and the script are each followed by a 500 pause,
  // while the written pause of 1000 gets none after it.
  for (const char* line : {"https://a/", "sleep 1000", "f()"}) ParseCmdLine(line, steps, 500);
  const std::vector<Step> expected = {
      {Url, "https://a/", 0}, {Sleep, "", 500}, {Sleep, "", 1000}, {CallJS, "f()", 0}, {Sleep, "", 500}};
  EXPECT_EQ(steps, expected);

  // A default of zero or less adds no pause step at all.
  for (const int none : {0, -5}) {
    std::vector<Step> plain;
    AddStep(plain, Step{Include, "a.js", 0}, none);
    EXPECT_EQ(plain.size(), 1u) << none;
  }
}

class CommandFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder,
    // which TearDown deletes whole.
    dir_ = fs::temp_directory_path() / ("quorvane-cmd-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode matters here, since the tests are about exact line ends and encodings. The name is
  // fixed, so a second call in a test replaces the first file.
  std::string Write(const std::string& bytes) {
    const fs::path path = dir_ / "cmd.txt";
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  fs::path dir_;
  // GoogleTest builds a new fixture object for each test, so the captured lines are the test's
  // own.
  conn_test::LogCapture log_;
};

TEST_F(CommandFileTest, ReadsEveryLineEndAndSkipsTheByteOrderMark) {
  std::vector<Step> steps = {{CallJS, "old", 0}};
  int stepIndex = 7;
  // CR LF, a lone CR and a lone LF each end a line, and the last line needs no end. The old step
  // is replaced, and the index goes from 7 back to -1, ready for a new run.
  LoadCmdFile(Write("\xEF\xBB\xBFhttps://a/\r\nsleep 5\rinclude x.js\n\n# c\n  \ndone()"), 0, steps, stepIndex);
  const std::vector<Step> expected = {{Url, "https://a/", 0}, {Sleep, "", 5}, {Include, "x.js", 0}, {CallJS, "done()", 0}};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(stepIndex, -1);
}

TEST_F(CommandFileTest, CommentsAndBlankLinesGiveNoSteps) {
  std::vector<Step> steps;
  int stepIndex = -1;
  // The pause of 300 follows a step, so a file without steps gets no pause either.
  LoadCmdFile(Write("\n   \n\t#x\n# y\r\n"), 300, steps, stepIndex);
  EXPECT_TRUE(steps.empty());
}

TEST_F(CommandFileTest, UnreadableFileIsLoggedAndLeavesNoSteps) {
  std::vector<Step> steps = {{CallJS, "old", 0}};
  int stepIndex = 3;
  LoadCmdFile((dir_ / "missing.txt").string(), 0, steps, stepIndex);
  EXPECT_TRUE(steps.empty());
  // A failed read still empties the steps but leaves the index alone; it goes back to -1 only
  // after a successful load.
  EXPECT_EQ(stepIndex, 3);
  EXPECT_TRUE(log_.HasPrefix("LoadCmdFile - Error ")) << testing::PrintToString(log_.Lines());
}

// One file in many encodings: UTF-8 is run, whatever its line ends; any
// other text runs no step and names the first byte that is not UTF-8.
struct EncodingCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::string bytes;
  std::string refusal;  // empty: the two steps below are read
};

// Prints the name instead of the bytes, many of which are not readable text.
void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }

const std::string kLines = "https://a/\r\nalert('\u65E5\u672C\u8A9E')\r\n";
// Must match kLines step for step, because each accepted encoding is compared with it.
const std::vector<Step> kSteps = {{Url, "https://a/", 0}, {CallJS, "alert('\u65E5\u672C\u8A9E')", 0}};

// Gives no byte-order mark; the cases put one in front where they want it. Big-endian swaps each
// pair, so "h" changes from 68 00 to 00 68.
std::string Utf16(std::string_view utf8, bool bigEndian) {
  std::string bytes = platform::Utf16LeBytes(platform::Utf8ToUtf16(utf8));
  if (bigEndian) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
  }
  return bytes;
}

// CommandFileTest already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class CommandFileEncodingTest : public CommandFileTest, public testing::WithParamInterface<EncodingCase> {};

TEST_P(CommandFileEncodingTest, RunsUtf8AndRefusesEveryOtherText) {
  const EncodingCase& c = GetParam();
  std::vector<Step> steps = {{CallJS, "old", 0}};
  int stepIndex = 7;
  const std::string path = Write(c.bytes);
  LoadCmdFile(path, 0, steps, stepIndex);
  if (c.refusal.empty()) {
    EXPECT_EQ(steps, kSteps);
    EXPECT_EQ(stepIndex, -1);
    EXPECT_FALSE(log_.HasPrefix("LoadCmdFile")) << testing::PrintToString(log_.Lines());
  } else {
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(stepIndex, 7);
    // Compares the whole log, so a refusal must write exactly this one line.
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"LoadCmdFile - Error \"" + path + "\" is not UTF-8 text (" +
                                                     c.refusal + "); save it as UTF-8"});
  }
}

// Offsets count from the start of the file, byte-order mark included: 10 bytes of address, 2 of
// line end and 7 of alert(' give 19, while 3 of mark and 7 give 10. A broken sequence is named by
// its first byte, so the cut-off character reports 0xE6. A zero byte is refused too, which catches
// UTF-16 without a mark at offset 1, after the "h".
INSTANTIATE_TEST_SUITE_P(
    Encodings, CommandFileEncodingTest,
    testing::Values(
        EncodingCase{"Utf8WithByteOrderMark", "\xEF\xBB\xBF" + kLines, ""},
        EncodingCase{"Utf8WithoutByteOrderMark", kLines, ""},
        EncodingCase{"Utf8WithLineFeeds", platform::ReplaceAll(kLines, "\r\n", "\n"), ""},
        EncodingCase{"Utf8WithCarriageReturns", platform::ReplaceAll(kLines, "\r\n", "\r"), ""},
        EncodingCase{"Utf8WithMixedLineEnds", "https://a/\ralert('\u65E5\u672C\u8A9E')\n", ""},
        // alert('日本語') in Shift-JIS: its first byte is 0x93.
        EncodingCase{"ShiftJis", "https://a/\r\nalert('\x93\xFA\x96\x7B\x8C\xEA')\r\n", "byte 0x93 at offset 19"},
        EncodingCase{"ShiftJisAfterUtf8ByteOrderMark", "\xEF\xBB\xBF" "alert('\x93\xFA')", "byte 0x93 at offset 10"},
        EncodingCase{"Utf16LittleEndianWithByteOrderMark", "\xFF\xFE" + Utf16(kLines, false),
                     "byte 0xFF at offset 0, a UTF-16 byte-order mark"},
        EncodingCase{"Utf16BigEndianWithByteOrderMark", "\xFE\xFF" + Utf16(kLines, true),
                     "byte 0xFE at offset 0, a UTF-16 byte-order mark"},
        EncodingCase{"Utf16WithoutByteOrderMark", Utf16(kLines, false), "byte 0x00 at offset 1"},
        EncodingCase{"Utf8CutShortAtTheEnd", "alert('\xE6\x97')", "byte 0xE6 at offset 7"},
        EncodingCase{"Utf8EncodedSurrogate", "alert('\xED\xA0\x80')", "byte 0xED at offset 7"}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace runner
