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

// [Mail] StartHidden for the entry point. Throws platform::IniError when the
// file exists but is unreadable or not valid UTF-8.
bool ReadStartHidden(const std::string& iniPath);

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

// A saved place is kept whenever enough of the window's title bar (its top
// kTitleBarHeight rows) lies on one of `screens` for the mouse to grab it:
// at least kGrabWidth by kGrabHeight pixels. Otherwise (a place saved by a
// run without a display, or on a screen since removed) the window is centred.
inline constexpr int kTitleBarHeight = 30;
inline constexpr int kGrabWidth = 100;
inline constexpr int kGrabHeight = 8;
WindowPlacement KeepOnScreen(WindowPlacement placement, const std::vector<ScreenArea>& screens);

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
