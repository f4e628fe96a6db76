/*
 * Checks INI reading and writing down to the exact bytes. The fixture's tests put given bytes into
 * a file in a temporary folder, act through an IniFile on its path and compare the values read or
 * the raw file afterwards. Two rules run through them: a read falls back to the caller's default
 * when the key is absent or its value does not fit, and a refused write throws IniError and leaves
 * an existing file as it was.
 */
#include "platform/ini.h"
#include "platform/regular_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include "tests/support/temp_folder.h"

namespace platform {
namespace {

using test_support::TempFolder;

TEST(IniInteger, ParsesDecimalAndHexadecimal) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // Hexadecimal digits fill 32 bits: 0xFFFFFFFF is -1, and 0x100000000, one bit longer, gives no
  // value. Decimal text is held to the range of int, so 2147483648 gives none either. A sign goes
  // with decimal only, and one stray character spoils the whole text, as in 12a.
  const std::vector<Case> cases{
      {"0x2406", 9222},       {"0X1f", 31},           {"$FF", 255},
      {"42", 42},             {"+7", 7},              {"-20", -20},
      {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"0xFFFFFFFF", -1},
      {"2147483648", {}},     {"0x100000000", {}},    {"abc", {}},
      {"", {}},               {"0x", {}},             {"$", {}},
      {"-", {}},              {"12a", {}},            {"1.5", {}},
      {"-0x10", {}},          {"0xG", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIniInteger(c.text), c.value) << c.text;
}

class IniTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  // Must stay below folder_, because members are initialised in the order they are declared and
  // this one calls folder_.Path. The file itself does not exist until a test writes it.
  std::string path_ = folder_.Path("config.ini");
};

TEST_F(IniTest, ReadsByFirstOccurrenceWithoutCase) {
  folder_.Write("config.ini",
                "\xEF\xBB\xBF"
                "orphan=1\r\n"
                "[Browser]\r\n"
                "  Port = 0x2406 \r\n"
                "port=1\r\n"
                "Timeout=abc\r\n"
                "ShowBrowserWindow=\r\n"
                "SaveLog=2\r\n"
                "Quit=$1F\r\n"
                "not a key line\r\n"
                "[ ChatGPT ]\r\n"
                "model = \"gpt 'x'\"\r\n"
                "single='abc'\r\n"
                "mismatch=\"abc'\r\n"
                "lone=\"\r\n"
                "inner=a\"b\"c\r\n"
                "empty=\r\n"
                "text=日本語 = ok\r\n"
                "[browser]\r\n"
                "Timeout=5\r\n"
                "Extra=x\r\n"
                "[Position]\r\n"
                "Top=-20");
  const IniFile ini(path_);
  struct IntCase {
    const char* section;
    const char* key;
    int value;
  };
  // The default 7 occurs nowhere in the file, so a 7 here means that the read fell back: for abc,
  // for an empty value, and for orphan, which stands before the first section and cannot be
  // reached under an empty section name.
  const std::vector<IntCase> integers{
      {"Browser", "Port", 9222},           {"BROWSER", "PORT", 9222},
      {"Browser", "Timeout", 7},           // abc, the first occurrence, wins over 5
      {"Browser", "ShowBrowserWindow", 7}, {"Browser", "SaveLog", 2},
      {"Browser", "Quit", 31},             {"Position", "Top", -20},
      {"Position", "Left", 7},             {"Nowhere", "Port", 7},
      {"", "orphan", 7},
  };
  for (const IntCase& c : integers) {
    EXPECT_EQ(ini.ReadInteger(c.section, c.key, 7), c.value) << c.section << "/" << c.key;
  }
  struct TextCase {
    const char* key;
    const char* value;
  };
  // Quotes come off only as a matching pair around the whole value, and only once: model keeps its
  // inner single quotes. The value starts after the first equals sign, so text keeps its second
  // one. An empty value is returned as it is, without the fallback.
  const std::vector<TextCase> texts{
      {"model", "gpt 'x'"}, {"single", "abc"}, {"mismatch", "\"abc'"}, {"lone", "\""},
      {"inner", "a\"b\"c"}, {"empty", ""},     {"text", "日本語 = ok"}, {"missing", "fallback"},
  };
  for (const TextCase& c : texts) EXPECT_EQ(ini.ReadString("chatgpt", c.key, "fallback"), c.value) << c.key;

  EXPECT_EQ(ini.ReadString("Browser", "Extra", ""), "x");  // a later section of the same name still counts
  EXPECT_TRUE(ini.ValueExists("ChatGPT", "empty"));
  EXPECT_TRUE(ini.ValueExists("position", "TOP"));
  EXPECT_FALSE(ini.ValueExists("Position", "Left"));
  // SaveLog is 2, so true is not limited to 1. Timeout is abc, no number, so its check below gets
  // the default.
  EXPECT_TRUE(ini.ReadBool("Browser", "SaveLog", false));
  EXPECT_FALSE(ini.ReadBool("Browser", "Nothing", false));
  EXPECT_TRUE(ini.ReadBool("Browser", "Timeout", true));
}

TEST_F(IniTest, MissingFileReadsAsEmpty) {
  const IniFile ini(path_);
  EXPECT_EQ(ini.ReadString("A", "b", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("A", "b", 9222), 9222);
  EXPECT_FALSE(ini.ValueExists("A", "b"));
}

TEST_F(IniTest, InvalidUtf8FailsAtTheFirstReadAndIsNeverWritten) {
  const std::string bytes = "[Mail]\r\nStartHidden=1\r\nName=\xFF\xFE\r\n";
  folder_.Write("config.ini", bytes);
  // Constructing does not throw, the first read does. StartHidden is plain ASCII ahead of the bad
  // bytes and is still refused, since the file is judged as a whole.
  IniFile ini(path_);
  EXPECT_THROW(ini.ReadBool("Mail", "StartHidden", false), IniError);
  EXPECT_THROW(ini.ValueExists("Mail", "StartHidden"), IniError);
  EXPECT_THROW(ini.WriteString("Mail", "StartHidden", "0"), IniError);
  EXPECT_EQ(folder_.Read("config.ini"), bytes);
}

// A write killed between its temporary file and the rename leaves the
// temporary behind; the next write takes such leftovers away, and nothing else.
TEST_F(IniTest, AWriteRemovesTemporariesOfInterruptedWrites) {
  folder_.Write("config.ini", "[A]\r\nk=1\r\n");
  // The first two names go and the other three stay: config.ini.backup although its ending also
  // has six letters, config.ini.tmp.x with an ending of one, and other.ini.Zx81Qa, which belongs
  // to another file.
  for (const char* name : {"config.ini.tmp.abcdef", "config.ini.aB3dE9", "config.ini.backup", "config.ini.tmp.x",
                           "other.ini.Zx81Qa"}) {
    folder_.Write(name, "left");
  }
  IniFile ini(path_);
  ini.WriteString("A", "k", "2");
  EXPECT_EQ(ini.ReadString("A", "k", ""), "2");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.ini", "config.ini.backup", "config.ini.tmp.x", "other.ini.Zx81Qa"}));
}

TEST_F(IniTest, Utf16WithoutBomIsNotUtf8AndIsNeverWritten) {
  std::string bytes;
  // A zero byte after each ASCII character makes little-endian UTF-16. Taken byte by byte this is
  // still well-formed UTF-8, so the refusal has to rest on the zero bytes.
  for (const char c : std::string("[Browser]\r\nSaveLog=1\r\n")) {
    bytes += c;
    bytes += '\0';
  }
  folder_.Write("config.ini", bytes);
  IniFile ini(path_);
  EXPECT_THROW(ini.ReadBool("Browser", "SaveLog", false), IniError);
  EXPECT_THROW(ini.WriteString("Browser", "UserAgent", ""), IniError);
  EXPECT_EQ(folder_.Read("config.ini"), bytes);
}

TEST_F(IniTest, WriteChangesOneLineAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // A replaced line is rewritten whole in the caller's spelling: "  top = 5 " becomes Top=10,
  // while left=3 keeps its trailing blank. A new key goes below the section's last line that is
  // not blank. Line breaks follow the file's own, and are CRLF where it has none. Text without a
  // final break gets one first, or UserAgent would run on from Port=1.
  const std::vector<Case> cases{
      {"new file", "", "Browser", "UserAgent", "", "[Browser]\r\nUserAgent=\r\n"},
      {"replace, LF file", "; note\n[Position]\n  top = 5 \nleft=3 \n\n[Other]\nTop=1\n", "Position", "Top",
       "10", "; note\n[Position]\nTop=10\nleft=3 \n\n[Other]\nTop=1\n"},
      {"first duplicate only", "[P]\r\nTop=1\r\nTop=2\r\n", "p", "TOP", "3", "[P]\r\nTOP=3\r\nTop=2\r\n"},
      {"into section, before its blank lines", "[Browser]\nPort=1\n\n[X]\nk=v\n", "Browser", "UserAgent", "",
       "[Browser]\nPort=1\nUserAgent=\n\n[X]\nk=v\n"},
      {"into last section without final break", "[Browser]\r\nPort=1", "Browser", "UserAgent", "",
       "[Browser]\r\nPort=1\r\nUserAgent=\r\n"},
      {"new section after text without final break", "[A]\na=1", "Position", "Left", "-20",
       "[A]\na=1\n[Position]\nLeft=-20\n"},
      {"CR line breaks", "[A]\ra=1\r", "A", "b", "2", "[A]\ra=1\rb=2\r"},
      {"byte-order mark kept", "\xEF\xBB\xBF[A]\r\n", "A", "k", "v", "\xEF\xBB\xBF[A]\r\nk=v\r\n"},
      {"byte-order mark only", "\xEF\xBB\xBF", "A", "k", "v", "\xEF\xBB\xBF[A]\r\nk=v\r\n"},
      {"into the first of two same-named sections", "[A]\nx=1\n[B]\n[a]\ny=1\n", "A", "z", "2",
       "[A]\nx=1\nz=2\n[B]\n[a]\ny=1\n"},
  };
  for (const Case& c : cases) {
    if (c.before.empty()) {
      std::filesystem::remove(path_);
    } else {
      folder_.Write("config.ini", c.before);
    }
    IniFile ini(path_);
    ini.WriteString(c.section, c.key, c.value);
    EXPECT_EQ(folder_.Read("config.ini"), c.after) << c.name;
    EXPECT_EQ(ini.ReadString(c.section, c.key, "missing"), c.value) << c.name;
  }
}

TEST_F(IniTest, RefusesWritesThatWouldBreakTheLineStructure) {
  const std::string bytes = "[A]\r\nk=v\r\n";
  folder_.Write("config.ini", bytes);
  IniFile ini(path_);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  };
  // Written as given, these would read back as something else: k=j with v makes the line k=j=v,
  // which is key k with value j=v; a key in brackets becomes a section header; and the byte FF
  // would make the whole file unreadable.
  const std::vector<Case> cases{
      {"A", "k", "x\r\n[B]"}, {"A", "k=j", "v"}, {"A", "[B]", "v"}, {"A]", "k", "v"},
      {"", "k", "v"},         {"A", "", "v"},    {"A", " k", "v"},  {"A", "k", "\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), IniError) << c.section << "/" << c.key;
  }
  EXPECT_EQ(folder_.Read("config.ini"), bytes);
}

// Several keys go in one replacement: each lands as a single write would
// put it, and one key that cannot be written stops them all.
TEST_F(IniTest, SeveralKeysAreWrittenTogetherOrNotAtAll) {
  folder_.Write("config.ini", "[Position]\nleft=3\n\n[Other]\nTop=1\n");
  IniFile ini(path_);
  // Top goes in below left=3, ahead of the blank line; Left then replaces left=3 where it stands,
  // and Width lands under Top.
  ini.WriteStrings("Position", {{"Top", "10"}, {"Left", "-20"}, {"Width", "800"}});
  EXPECT_EQ(folder_.Read("config.ini"), "[Position]\nLeft=-20\nTop=10\nWidth=800\n\n[Other]\nTop=1\n");
  // Reading takes the first occurrence, so 700 shows that the second pair replaced the line of the
  // first instead of adding another.
  ini.WriteStrings("Size", {{"Height", "600"}, {"Height", "700"}});
  EXPECT_EQ(ini.ReadInteger("Size", "Height", 0), 700);

  const std::string before = folder_.Read("config.ini");
  // Top is valid and comes first, so the unchanged file shows that nothing is saved before the
  // later key has been checked.
  EXPECT_THROW(ini.WriteStrings("Position", {{"Top", "1"}, {"Left", "x\n[B]"}}), IniError);
  EXPECT_EQ(folder_.Read("config.ini"), before);
}

TEST_F(IniTest, WriteFailureThrowsAndCreatesNothing) {
  IniFile ini(folder_.Path("no-such-folder/config.ini"));
  EXPECT_THROW(ini.WriteInteger("Position", "Top", 1), IniError);
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("no-such-folder")));
}

// A file just under the size a read takes: a write that fits is made, one
// that would push it over is refused and the file stays readable.
TEST_F(IniTest, WriteNeverGrowsTheFilePastWhatAReadTakes) {
  const std::string head = "[Browser]\r\nSaveLog=1\r\n;";
  const std::string filler(platform::kMaxTextFileBytes - head.size() - 2 - 6, 'x');
  const std::string bytes = head + filler + "\r\n";  // 6 bytes under the cap
  folder_.Write("config.ini", bytes);
  IniFile ini(path_);
  // "UserAgent=" and its line break need 12 bytes where 6 are free.
  EXPECT_THROW(ini.WriteString("Browser", "UserAgent", ""), IniError);
  EXPECT_EQ(folder_.Read("config.ini"), bytes);
  EXPECT_EQ(ini.ReadInteger("Browser", "SaveLog", 0), 1);
  ini.WriteString("Browser", "A", "");  // "A=" and its line break: 4 bytes
  EXPECT_EQ(folder_.Read("config.ini").size(), platform::kMaxTextFileBytes - 2);
  EXPECT_EQ(ini.ReadString("Browser", "A", "missing"), "");
}

TEST_F(IniTest, WriteKeepsTheFileModeAndWritesThroughALink) {
  folder_.Write("real.ini", "[A]\nk=1\n");
  ASSERT_EQ(::chmod(folder_.Path("real.ini").c_str(), 0600), 0);
  std::filesystem::create_symlink("real.ini", path_);
  // Renaming a new file onto the link's own path would put a regular file in place of the link, so
  // the write has to go to the file it points to.
  IniFile(path_).WriteString("A", "k", "2");
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(folder_.Read("real.ini"), "[A]\nk=2\n");
  struct stat info {};
  ASSERT_EQ(::stat(folder_.Path("real.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.Path("")), {}), 2);  // no temporary left
}

}  // namespace
}  // namespace platform
