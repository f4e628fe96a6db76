#include "core/config.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "core/protected_setting.h"

namespace core {

bool ReadStartHidden(const std::string& iniPath) {
  try {
    return platform::IniFile(iniPath).ReadBool("Mail", "StartHidden", false);
  } catch (const platform::IniError&) {
    return false;
  }
}

Settings DefaultSettings() { return Settings{.DevToolsPort = 9222, .ShowBrowserWindow = 1}; }

void ReadSettings(platform::IniFile& ini, Settings& settings) {
  const Settings defaults = DefaultSettings();
  const std::string protectedApiKey = ini.ReadString("ChatGPT", "apiKey", "");
  settings.ChatModel = ini.ReadString("ChatGPT", "model", defaults.ChatModel);
  DecryptProtectedSetting(protectedApiKey, settings.ApiKey);  // a failure leaves it as it was

  settings.DevToolsPort = ini.ReadInteger("Browser", "Port", defaults.DevToolsPort);
  settings.Timeout = ini.ReadInteger("Browser", "Timeout", defaults.Timeout);
  settings.ShowBrowserWindow = ini.ReadInteger("Browser", "ShowBrowserWindow", defaults.ShowBrowserWindow);
  settings.DefaultSleep = ini.ReadInteger("Browser", "DefaultSleep", defaults.DefaultSleep);
  SetSaveLog(ini.ReadInteger("Browser", "SaveLog", 0));
  settings.Quit = ini.ReadInteger("Browser", "Quit", defaults.Quit);

  if (!ini.ValueExists("Browser", "UserAgent")) {
    // A file the program may not change (or that is full) still gives its
    // settings.
    try {
      ini.WriteString("Browser", "UserAgent", "");
    } catch (const platform::IniError& e) {
      Log(std::string("ReadSettings - cannot add [Browser] UserAgent: ") + e.what(), LogKind::Failure);
    }
  }

  settings.LoadEndJS = ini.ReadString("Browser", "LoadEndJS", defaults.LoadEndJS);
  settings.DbHostName = ini.ReadString("database", "HostName", defaults.DbHostName);
  settings.DbDatabase = ini.ReadString("database", "Database", defaults.DbDatabase);
  settings.DbUserName = ini.ReadString("database", "UserName", defaults.DbUserName);
  settings.DbPassword = ini.ReadString("database", "Password", defaults.DbPassword);
}

WindowPlacement ReadWindowPlacement(const platform::IniFile& ini) {
  WindowPlacement placement;
  placement.Width = ini.ReadInteger("Position", "Width", 1000);
  placement.Height = ini.ReadInteger("Position", "Height", 800);
  if (ini.ValueExists("Position", "Top") && ini.ValueExists("Position", "Left")) {
    placement.Centred = false;
    placement.Top = ini.ReadInteger("Position", "Top", 0);
    placement.Left = ini.ReadInteger("Position", "Left", 0);
  }
  return placement;
}

namespace {

// The screen on which the mouse can grab most of the window's title bar (its
// top kTitleBarHeight rows), at least kGrabWidth by kGrabHeight pixels of it;
// none when no screen holds that much.
const ScreenArea* ScreenOfTitleBar(const WindowPlacement& placement, const std::vector<ScreenArea>& screens) {
  const ScreenArea* best = nullptr;
  std::int64_t bestArea = 0;
  // In 64 bits: a saved place and size may each be as large as an int.
  using Wide = std::int64_t;
  for (const ScreenArea& screen : screens) {
    const Wide width = std::min(Wide{placement.Left} + placement.Width, Wide{screen.Left} + screen.Width) -
                       std::max(placement.Left, screen.Left);
    const Wide height = std::min(Wide{placement.Top} + kTitleBarHeight, Wide{screen.Top} + screen.Height) -
                        std::max(placement.Top, screen.Top);
    if (width < kGrabWidth || height < kGrabHeight) continue;
    const Wide area = width * height;
    if (area > bestArea) {
      best = &screen;
      bestArea = area;
    }
  }
  return best;
}

int Within(int value, int low, int high) { return std::max(low, std::min(value, high)); }

}  // namespace

WindowPlacement FitOnScreen(WindowPlacement placement, const std::vector<ScreenArea>& screens) {
  if (screens.empty()) return placement;
  // A size no one can use is raised first: the title bar it would have is
  // what decides whether the saved place is kept.
  placement.Width = std::max(placement.Width, kMinWidth);
  placement.Height = std::max(placement.Height, kMinHeight);
  const ScreenArea* screen = placement.Centred ? nullptr : ScreenOfTitleBar(placement, screens);
  if (screen == nullptr) {
    placement.Centred = true;
    screen = &screens.front();
  }
  // A window the user can reach and move stays where it was saved, even partly
  // off the screen.
  if (!placement.Centred && placement.Width <= screen->Width && placement.Height <= screen->Height) return placement;
  placement.Width = Within(placement.Width, std::min(kMinWidth, screen->Width), screen->Width);
  placement.Height = Within(placement.Height, std::min(kMinHeight, screen->Height), screen->Height);
  if (placement.Centred) {
    placement.Left = screen->Left + (screen->Width - placement.Width) / 2;
    placement.Top = screen->Top + (screen->Height - placement.Height) / 2;
    placement.Centred = false;
  } else {
    placement.Left = Within(placement.Left, screen->Left, screen->Left + screen->Width - placement.Width);
    placement.Top = Within(placement.Top, screen->Top, screen->Top + screen->Height - placement.Height);
  }
  return placement;
}

void SaveWindowPosition(platform::IniFile& ini, const WindowGeometry& geometry) {
  // One replacement: a close cut short leaves the old place or the new one,
  // never half of each, and costs one sync, not four.
  const std::string top = std::to_string(geometry.Top);
  const std::string left = std::to_string(geometry.Left);
  const std::string width = std::to_string(geometry.Width);
  const std::string height = std::to_string(geometry.Height);
  ini.WriteStrings("Position", {{"Top", top}, {"Left", left}, {"Width", width}, {"Height", height}});
}

}  // namespace core
