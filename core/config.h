// Reading config.ini into the main window's settings, and writing the two
// things the program writes there: the missing UserAgent key and the
// window's place on close. No window needed: the window applies what these
// return.
#pragma once

#include <string>
#include <vector>

#include "platform/ini.h"

namespace core {

// The main window's configuration members. They start zero and empty, not
// at their defaults: a read that stops half-way leaves the rest so.
struct Settings {
  std::string ApiKey{};  // plain, from the protected apiKey
  std::string ChatModel{};
  int DevToolsPort = 0;
  int Timeout = 0;
  int ShowBrowserWindow = 0;
  int DefaultSleep = 0;
  int Quit = 0;
  std::string LoadEndJS{};
  std::string DbHostName{};
  std::string DbDatabase{};
  std::string DbUserName{};
  std::string DbPassword{};

  bool operator==(const Settings&) const = default;
};

// [Mail] StartHidden for the entry point; false when the file cannot be read
// (the main window's reading of it reports why).
bool ReadStartHidden(const std::string& iniPath);

// Every setting at its default: what a config.ini without the keys gives, and
// what the program runs with when the file cannot be read at all.
Settings DefaultSettings();

// The settings of sections ChatGPT, Browser and database in their fixed
// order, each into `settings` as soon as it is read, apiKey through
// DecryptProtectedSetting (left as it was when that fails); [Browser] SaveLog
// goes to SetSaveLog. Writes [Browser] UserAgent= when that key is missing;
// when that write fails it is logged and the reading goes on. Throws
// platform::IniError when the file cannot be read; what was read before
// stays in `settings`.
void ReadSettings(platform::IniFile& ini, Settings& settings);

// Outer size of the main window and, when [Position] holds both Top and
// Left, its place; otherwise it is centred on the screen.
struct WindowPlacement {
  int Width = 1000;
  int Height = 800;
  bool Centred = true;
  int Top = 0;
  int Left = 0;
};
WindowPlacement ReadWindowPlacement(const platform::IniFile& ini);

// A screen's rectangle on the desktop.
struct ScreenArea {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

// Where the window goes on `screens` (their available areas, the primary
// first), moving only a window the user could not reach. Its size is never
// smaller than kMinWidth by kMinHeight unless the screen is. A saved place is kept as it is, partly
// off the screen or not, while the mouse could grab at least kGrabWidth by
// kGrabHeight pixels of the window's title bar (its top kTitleBarHeight rows)
// on one screen and the window is no larger than that screen; one larger is
// cut to the screen that holds most of its title bar and moved as little as
// it takes to lie wholly on it. A window without such a screen (a place saved
// by a run without a display, or on a screen since removed) is centred on the
// primary screen, cut to it. The result is never Centred; with no screen the
// placement is returned as it is.
inline constexpr int kTitleBarHeight = 30;
inline constexpr int kGrabWidth = 100;
inline constexpr int kGrabHeight = 8;
inline constexpr int kMinWidth = 400;
inline constexpr int kMinHeight = 300;
WindowPlacement FitOnScreen(WindowPlacement placement, const std::vector<ScreenArea>& screens);

// Writes [Position] Top, Left, Width and Height in that order. Throws
// platform::IniError when the file cannot be written.
struct WindowGeometry {
  int Top = 0;
  int Left = 0;
  int Width = 0;
  int Height = 0;
};
void SaveWindowPosition(platform::IniFile& ini, const WindowGeometry& geometry);

}  // namespace core
