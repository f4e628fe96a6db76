/*
 * Checks how settings and the window position pass between an INI file and their structures, and
 * how a saved window is fitted to the screens present. The ConfigTest cases write exact bytes to a
 * temporary config.ini, read them through an IniFile and often compare the file afterwards,
 * because reading settings may itself add a key. The FitOnScreenTest cases need no file: they pass
 * a placement and a list of screens and check the result. The log level is shared by the whole
 * process, so the fixture resets it around each test.
 */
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

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Settings and outside the unnamed one. It gives readable fields when a comparison fails.
void PrintTo(const Settings& s, std::ostream* out) {
  *out << "{ApiKey=" << s.ApiKey << " ChatModel=" << s.ChatModel << " DevToolsPort=" << s.DevToolsPort
       << " Timeout=" << s.Timeout << " ShowBrowserWindow=" << s.ShowBrowserWindow
       << " DefaultSleep=" << s.DefaultSleep << " Quit=" << s.Quit << " LoadEndJS=" << s.LoadEndJS
       << " Db=" << s.DbHostName << "/" << s.DbDatabase << "/" << s.DbUserName << "/" << s.DbPassword << "}";
}

namespace {

using test_support::TempFolder;

// path_ is initialised from folder_, so folder_ must be declared first.
class ConfigTest : public ::testing::Test {
 protected:
  // Pointing XDG_CONFIG_HOME into the temporary folder keeps per-user files that follow it out of
  // the real configuration. ReadSettings can change the log level, so it is put back to 0 here and
  // again in TearDown.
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
  EXPECT_EQ(settings, DefaultSettings());
  // Spells the defaults out, since the comparison with DefaultSettings() would still hold if both
  // changed together.
  EXPECT_EQ(settings, (Settings{.DevToolsPort = 9222, .ShowBrowserWindow = 1}));
  EXPECT_EQ(SaveLog(), 0);
  // Reading wrote this: a missing UserAgent key is added with an empty value, which creates the
  // file if need be.
  EXPECT_EQ(folder_.Read("config.ini"), "[Browser]\r\nUserAgent=\r\n");

  const WindowPlacement placement = ReadWindowPlacement(ini);
  EXPECT_EQ(placement.Width, 1000);
  EXPECT_EQ(placement.Height, 800);
  EXPECT_TRUE(placement.Centred);

  SaveWindowPosition(ini, {.Top = -20, .Left = 30, .Width = 640, .Height = 480});
  EXPECT_EQ(folder_.Read("config.ini"),
            "[Browser]\r\nUserAgent=\r\n[Position]\r\nTop=-20\r\nLeft=30\r\nWidth=640\r\nHeight=480\r\n");
  const WindowPlacement saved = ReadWindowPlacement(ini);
  // Top and Left are now in the file, so the window is no longer centred. Negative coordinates are
  // valid places and come back unchanged.
  EXPECT_FALSE(saved.Centred);
  EXPECT_EQ(saved.Top, -20);
  EXPECT_EQ(saved.Left, 30);
  EXPECT_EQ(saved.Width, 640);
  EXPECT_EQ(saved.Height, 480);
}

TEST_F(ConfigTest, ReadsEveryKeyAndLeavesAFileWithUserAgentUntouched) {
  // The key must be stored in protected form to be read back. The non-ASCII characters check that
  // its bytes survive the round trip.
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
  // Port is given in hexadecimal: 0x2406 is 9222. The single quotes around after.js and the double
  // quotes around "p w" are not part of the values.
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
  // UserAgent is present, though empty, so nothing is added, and the bare line feeds stay as they
  // were.
  EXPECT_EQ(folder_.Read("config.ini"), bytes);
}

TEST_F(ConfigTest, BadValuesTakeTheirDefaults) {
  folder_.Write("config.ini",
                "[ChatGPT]\napiKey=sk-plain-unprotected\n"
                "[Browser]\nPort=abc\nShowBrowserWindow=\nUserAgent=x\n");
  platform::IniFile ini(path_);
  Settings settings;
  ReadSettings(ini, settings);
  // A key that is not in protected form reads as empty and is not passed on as it stands.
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
  // Whether the two keys exist decides the placement, not whether their values are numbers: "Top="
  // with "Left=x" still places the window, at 0, 0. Width reads 0x10 as 16, and the absent Height
  // falls back to 800.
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

TEST(FitOnScreenTest, SavedPlaceWithAGrabbableTitleBarIsKeptAsItIs) {
  // A wide screen (its bottom 40 rows a panel), a taller one to its right,
  // one to the left of the origin.
  const std::vector<ScreenArea> desktop{{0, 0, 1920, 1040}, {1920, 0, 1280, 1440}, {-1280, 200, 1280, 1024}};
  // The window is 700 x 500; its title bar is 30 rows tall. Each place leaves
  // at least 100 x 8 pixels of the bar on one screen, however much of the
  // window lies off it.
  for (const auto& [left, top] : {std::pair{0, 0}, {-20, -20}, {1919 - 99, 1039 - 7}, {1920, 1200},
                                  {-1280, 200}, {-1, 200}, {-1281, 500}, {-500, 199}, {-600, -22}, {3000, 10}}) {
    // A placement lists width, height, centred, top, left, so top comes before left here, unlike
    // in ScreenArea. The place -600, -22 is exactly at the limit: columns 0 to 99 and rows 0 to 7
    // of the bar are on the primary screen.
    const WindowPlacement fitted = FitOnScreen({700, 500, false, top, left}, desktop);
    EXPECT_FALSE(fitted.Centred);
    EXPECT_EQ(fitted.Left, left) << left << "," << top;
    EXPECT_EQ(fitted.Top, top) << left << "," << top;
    EXPECT_EQ(fitted.Width, 700);
    EXPECT_EQ(fitted.Height, 500);
  }
  // Too little of the bar on any screen (7 rows, 99 columns, none), or no
  // place saved: centred on the primary screen.
  for (const auto& [left, top] : {std::pair{100, -23}, {-601, 100}, {1000, 1040 - 7}, {-100, -100}, {100, 1040},
                                  {3200 - 99, 10}, {-2000, 200}, {-1000, 1224 - 7}}) {
    const WindowPlacement fitted = FitOnScreen({700, 500, false, top, left}, desktop);
    // The first screen in the list serves as the primary: (1920 - 700) / 2 = 610 and (1040 - 500)
    // / 2 = 270. A place of 100, -23 ends here because just rows 0 to 6 of the bar are visible.
    EXPECT_EQ(fitted.Left, 610) << left << "," << top;
    EXPECT_EQ(fitted.Top, 270) << left << "," << top;
  }
  // The saved coordinates do not count when the placement is marked as centred.
  const WindowPlacement centred = FitOnScreen({700, 500, true, -5000, -5000}, desktop);
  EXPECT_EQ(centred.Left, 610);
  EXPECT_EQ(centred.Top, 270);
  const WindowPlacement unknown = FitOnScreen({700, 500, false, 10, 10}, {});
  EXPECT_EQ(unknown.Left, 10) << "no screen: nothing to fit to";
}

// The default 1000 x 800 on a 1366 x 768 screen, saved sizes too large for
// it, and sizes no one can use: a window fitted lies wholly on the screen, at
// a usable size.
TEST(FitOnScreenTest, SizeIsHeldBetweenAMinimumAndTheScreen) {
  const std::vector<ScreenArea> laptop{{0, 0, 1366, 768}};
  struct Case {
    const char* what;
    WindowPlacement saved;
    WindowPlacement fitted;
  };
  // The size is limited first and the place settled after it. The default 1000 x 800 becomes 1000
  // x 768, centred at left (1366 - 1000) / 2 = 183 and top 0. An unusable place for 800 x 600
  // gives left 283 and top 84. The extreme integers check that adding a size to a coordinate does
  // not overflow into a place that looks valid.
  const Case cases[] = {
      {"the default", {1000, 800, true, 0, 0}, {1000, 768, false, 0, 183}},
      {"wider and taller than the screen", {1700, 1200, false, 40, 30}, {1366, 768, false, 0, 0}},
      {"zero", {0, 0, false, 40, 30}, {kMinWidth, kMinHeight, false, 40, 30}},
      {"negative", {-5, -5, true, 0, 0}, {kMinWidth, kMinHeight, false, 234, 483}},
      {"the largest integer", {2147483647, 2147483647, false, 40, 30}, {1366, 768, false, 0, 0}},
      {"the largest place", {800, 600, false, 2147483647, 2147483647}, {800, 600, false, 84, 283}},
      {"the smallest place", {800, 600, false, -2147483647 - 1, -2147483647 - 1}, {800, 600, false, 84, 283}},
      {"running off the bottom right, its title bar on the screen: kept", {800, 600, false, 700, 1000},
       {800, 600, false, 700, 1000}},
      {"wider than the screen, partly off it: cut and moved no further than it takes", {1700, 600, false, 100, -50},
       {1366, 600, false, 100, 0}},
      {"taller than the screen, its top off it", {700, 1000, false, -20, -20}, {700, 768, false, 0, 0}},
  };
  for (const Case& c : cases) {
    const WindowPlacement fitted = FitOnScreen(c.saved, laptop);
    EXPECT_EQ(fitted.Width, c.fitted.Width) << c.what;
    EXPECT_EQ(fitted.Height, c.fitted.Height) << c.what;
    EXPECT_EQ(fitted.Left, c.fitted.Left) << c.what;
    EXPECT_EQ(fitted.Top, c.fitted.Top) << c.what;
    EXPECT_FALSE(fitted.Centred) << c.what;
  }
  // A screen smaller than the minimum: the screen wins.
  const WindowPlacement tiny = FitOnScreen({0, 0, true, 0, 0}, {{0, 0, 320, 240}});
  EXPECT_EQ(tiny.Width, 320);
  EXPECT_EQ(tiny.Height, 240);
}

// A config.ini the program may not change, or one that adding UserAgent
// would push past the size a read takes: the failure is logged, every
// setting is read all the same and the file stays as it was.
TEST_F(ConfigTest, UserAgentThatCannotBeAddedIsLoggedAndTheReadingGoesOn) {
  // The text ends in a semicolon, so the filler that follows is one long comment line. The section
  // name in lower case must still be matched.
  const std::string head = "[Browser]\r\nSaveLog=1\r\n[database]\r\nHostName=db\r\n;";
  const std::string nearlyFull = head + std::string(platform::kMaxTextFileBytes - head.size() - 8, 'x') + "\r\n";
  folder_.Write("config.ini", nearlyFull);
  // Six bytes are left below the limit, while the line "UserAgent=" with its line end needs
  // twelve, so the key cannot be added.
  ASSERT_EQ(nearlyFull.size(), platform::kMaxTextFileBytes - 6);
  platform::IniFile ini(path_);
  Settings settings;
  ASSERT_TRUE(OpenLogFile(folder_.Path("log.txt")));
  ReadSettings(ini, settings);
  CloseLogFile();
  // HostName comes after the failed addition in the reading and is still picked up.
  EXPECT_EQ(settings, (Settings{.DevToolsPort = 9222, .ShowBrowserWindow = 1, .DbHostName = "db"}));
  EXPECT_EQ(SaveLog(), 1);
  EXPECT_NE(folder_.Read("log.txt").find("ReadSettings - cannot add [Browser] UserAgent: "), std::string::npos)
      << folder_.Read("log.txt");
  EXPECT_EQ(folder_.Read("config.ini"), nearlyFull);

  platform::IniFile missingFolder(folder_.Path("missing-folder/config.ini"));
  Settings defaults;
  ReadSettings(missingFolder, defaults);
  EXPECT_EQ(defaults, (Settings{.DevToolsPort = 9222, .ShowBrowserWindow = 1}));
  // Reading from a folder that does not exist falls back to defaults, but saving there throws, so
  // a caller that saves has to handle IniError.
  EXPECT_THROW(SaveWindowPosition(missingFolder, {}), platform::IniError);
}

TEST_F(ConfigTest, StartHiddenIsABooleanAndFalseWhenTheFileCannotBeRead) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"StartHidden=1", true}, {"StartHidden=2", true}, {"StartHidden=0", false},
      {"StartHidden=", false}, {"StartHidden=yes", false}, {"", false},
  };
  for (const auto& [line, hidden] : cases) {
    // The byte order mark stands right before the section header, which must be recognised all the
    // same.
    folder_.Write("config.ini", std::string("\xEF\xBB\xBF[Mail]\r\n") + line + "\r\n");
    EXPECT_EQ(ReadStartHidden(path_), hidden) << line;
  }
  EXPECT_FALSE(ReadStartHidden(folder_.Path("absent.ini")));
  // The bytes 93 FA are not valid UTF-8, so the whole file is refused and the setting counts as
  // false although it says 1.
  folder_.Write("config.ini", "[Mail]\r\nStartHidden=1\r\nNote=\x93\xFA\r\n");
  EXPECT_FALSE(ReadStartHidden(path_));
}

}  // namespace
}  // namespace core
