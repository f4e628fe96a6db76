#include "core/config.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <ostream>

#include "core/log.h"
#include "core/protected_setting.h"
#include "platform/protected_data.h"
#include "platform/regular_file.h"
#include "tests/support/temp_folder.h"

namespace core {

void PrintTo(const Settings& s, std::ostream* out) {
  *out << "{ApiKey=" << s.ApiKey << " ChatModel=" << s.ChatModel << " DevToolsPort=" << s.DevToolsPort
       << " Timeout=" << s.Timeout << " ShowBrowserWindow=" << s.ShowBrowserWindow
       << " DefaultSleep=" << s.DefaultSleep << " Quit=" << s.Quit << " LoadEndJS=" << s.LoadEndJS
       << " Db=" << s.DbHostName << "/" << s.DbDatabase << "/" << s.DbUserName << "/" << s.DbPassword << "}";
}

namespace {

using test_support::TempFolder;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", folder_.Path("xdg").c_str(), 1);
    SetSaveLog(0);
  }
  void TearDown() override { SetSaveLog(0); }

  TempFolder folder_;
  std::string path_ = folder_.Path("config.ini");
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndGainsUserAgentThenPosition) {
  platform::IniFile ini(path_);
  Settings settings;
  ReadSettings(ini, settings);
  EXPECT_EQ(settings, (Settings{.DevToolsPort = 9222, .ShowBrowserWindow = 1}));
  EXPECT_EQ(SaveLog(), 0);
  EXPECT_EQ(folder_.Read("config.ini"), "[Browser]\r\nUserAgent=\r\n");

  const WindowPlacement placement = ReadWindowPlacement(ini);
  EXPECT_EQ(placement.Width, 1000);
  EXPECT_EQ(placement.Height, 800);
  EXPECT_TRUE(placement.Centred);

  SaveWindowPosition(ini, {.Top = -20, .Left = 30, .Width = 640, .Height = 480});
  EXPECT_EQ(folder_.Read("config.ini"),
            "[Browser]\r\nUserAgent=\r\n[Position]\r\nTop=-20\r\nLeft=30\r\nWidth=640\r\nHeight=480\r\n");
  const WindowPlacement saved = ReadWindowPlacement(ini);
  EXPECT_FALSE(saved.Centred);
  EXPECT_EQ(saved.Top, -20);
  EXPECT_EQ(saved.Left, 30);
  EXPECT_EQ(saved.Width, 640);
  EXPECT_EQ(saved.Height, 480);
}

TEST_F(ConfigTest, ReadsEveryKeyAndLeavesAFileWithUserAgentUntouched) {
  const std::string apiKey = ProtectSetting("sk-テスト", platform::DefaultProtectionKeyPath());
  const std::string bytes =
      "[ChatGPT]\n"
      "apiKey=" + apiKey + "\n"
      "model=gpt-4o\n"
      "[Browser]\n"
      "Port=0x2406\n"
      "Timeout=30000\n"
      "ShowBrowserWindow=0\n"
      "DefaultSleep=500\n"
      "SaveLog=2\n"
      "Quit=1\n"
      "UserAgent=\n"
      "LoadEndJS='after.js'\n"
      "[Database]\n"
      "HostName=db.local\n"
      "Database=shop\n"
      "UserName=ann\n"
      "Password=\"p w\"\n";
  folder_.Write("config.ini", bytes);
  platform::IniFile ini(path_);
  Settings settings;
  ReadSettings(ini, settings);
  EXPECT_EQ(settings, (Settings{.ApiKey = "sk-テスト",
                                .ChatModel = "gpt-4o",
                                .DevToolsPort = 9222,
                                .Timeout = 30000,
                                .ShowBrowserWindow = 0,
                                .DefaultSleep = 500,
                                .Quit = 1,
                                .LoadEndJS = "after.js",
                                .DbHostName = "db.local",
                                .DbDatabase = "shop",
                                .DbUserName = "ann",
                                .DbPassword = "p w"}));
  EXPECT_EQ(SaveLog(), 2);
  EXPECT_EQ(folder_.Read("config.ini"), bytes);
}

TEST_F(ConfigTest, BadValuesTakeTheirDefaults) {
  folder_.Write("config.ini",
                "[ChatGPT]\napiKey=sk-plain-unprotected\n"
                "[Browser]\nPort=abc\nShowBrowserWindow=\nUserAgent=x\n");
  platform::IniFile ini(path_);
  Settings settings;
  ReadSettings(ini, settings);
  EXPECT_EQ(settings.ApiKey, "");
  EXPECT_EQ(settings.DevToolsPort, 9222);
  EXPECT_EQ(settings.ShowBrowserWindow, 1);
}

TEST_F(ConfigTest, WindowIsPlacedOnlyWhenTopAndLeftBothExist) {
  struct Case {
    const char* position;
    bool centred;
    int top;
    int left;
  };
  const std::vector<Case> cases{
      {"", true, 0, 0},
      {"Top=10\n", true, 0, 0},
      {"Left=10\n", true, 0, 0},
      {"Top=-20\nLeft=-20\n", false, -20, -20},
      {"Top=\nLeft=x\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    folder_.Write("config.ini", std::string("[Position]\nWidth=0x10\n") + c.position);
    const WindowPlacement placement = ReadWindowPlacement(platform::IniFile(path_));
    EXPECT_EQ(placement.Centred, c.centred) << c.position;
    EXPECT_EQ(placement.Top, c.top) << c.position;
    EXPECT_EQ(placement.Left, c.left) << c.position;
    EXPECT_EQ(placement.Width, 16);
    EXPECT_EQ(placement.Height, 800);
  }
}

TEST(KeepOnScreenTest, SavedPlaceIsKeptWhileItsTitleBarCanBeGrabbed) {
  // A wide screen, a taller one to its right, one to the left of the origin.
  const std::vector<ScreenArea> desktop{{0, 0, 1920, 1080}, {1920, 0, 1280, 1440}, {-1280, 200, 1280, 1024}};
  struct Case {
    int left;
    int top;
    bool kept;
  };
  // The window is 700 wide; its title bar is 30 rows tall.
  for (const Case c : {Case{0, 0, true}, Case{-20, -20, true}, Case{1919 - 99, 1079 - 7, true},
                       Case{1920, 1200, true}, Case{-1280, 200, true}, Case{-1, 200, true},
                       Case{-1281, 500, true}, Case{-500, 199, true}, Case{-600, -22, true},
                       // Too little of the bar on any screen: 7 rows, 99 columns, none.
                       Case{100, -23, false}, Case{-601, 100, false}, Case{1000, 1080 - 7, false},
                       Case{-100, -100, false}, Case{100, 1080, false}, Case{3200, 10, false},
                       Case{-2000, 200, false}, Case{-1000, 1224 - 7, false}}) {
    const WindowPlacement placement = KeepOnScreen({700, 500, false, c.top, c.left}, desktop);
    EXPECT_EQ(placement.Centred, !c.kept) << c.left << "," << c.top;
    EXPECT_EQ(placement.Width, 700);
    EXPECT_EQ(placement.Height, 500);
    if (c.kept) {
      EXPECT_EQ(placement.Left, c.left);
    }
  }
  EXPECT_TRUE(KeepOnScreen({700, 500, false, 10, 10}, {}).Centred) << "no screen holds anything";
  EXPECT_TRUE(KeepOnScreen({700, 500, true, 0, 0}, desktop).Centred);
}

// A config.ini the program may not change, or one that adding UserAgent
// would push past the size a read takes: the failure is logged, every
// setting is read all the same and the file stays as it was.
TEST_F(ConfigTest, UserAgentThatCannotBeAddedIsLoggedAndTheReadingGoesOn) {
  const std::string head = "[Browser]\r\nSaveLog=1\r\n[database]\r\nHostName=db\r\n;";
  const std::string nearlyFull = head + std::string(platform::kMaxTextFileBytes - head.size() - 8, 'x') + "\r\n";
  folder_.Write("config.ini", nearlyFull);
  ASSERT_EQ(nearlyFull.size(), platform::kMaxTextFileBytes - 6);
  platform::IniFile ini(path_);
  Settings settings;
  ASSERT_TRUE(OpenLogFile(folder_.Path("log.txt")));
  ReadSettings(ini, settings);
  CloseLogFile();
  EXPECT_EQ(settings, (Settings{.DevToolsPort = 9222, .ShowBrowserWindow = 1, .DbHostName = "db"}));
  EXPECT_EQ(SaveLog(), 1);
  EXPECT_NE(folder_.Read("log.txt").find("ReadSettings - cannot add [Browser] UserAgent: "), std::string::npos)
      << folder_.Read("log.txt");
  EXPECT_EQ(folder_.Read("config.ini"), nearlyFull);

  platform::IniFile missingFolder(folder_.Path("missing-folder/config.ini"));
  Settings defaults;
  ReadSettings(missingFolder, defaults);
  EXPECT_EQ(defaults, (Settings{.DevToolsPort = 9222, .ShowBrowserWindow = 1}));
  EXPECT_THROW(SaveWindowPosition(missingFolder, {}), platform::IniError);
}

TEST_F(ConfigTest, StartHiddenIsABooleanAndInvalidUtf8StopsTheStart) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"StartHidden=1", true}, {"StartHidden=2", true}, {"StartHidden=0", false},
      {"StartHidden=", false}, {"StartHidden=yes", false}, {"", false},
  };
  for (const auto& [line, hidden] : cases) {
    folder_.Write("config.ini", std::string("\xEF\xBB\xBF[Mail]\r\n") + line + "\r\n");
    EXPECT_EQ(ReadStartHidden(path_), hidden) << line;
  }
  EXPECT_FALSE(ReadStartHidden(folder_.Path("absent.ini")));
  folder_.Write("config.ini", "[Mail]\r\nStartHidden=1\r\nNote=\x93\xFA\r\n");
  EXPECT_THROW(ReadStartHidden(path_), platform::IniError);
}

}  // namespace
}  // namespace core
