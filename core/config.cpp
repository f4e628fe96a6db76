#include "core/config.h"

#include <algorithm>

#include "core/log.h"
#include "core/protected_setting.h"

namespace core {

bool ReadStartHidden(const std::string& iniPath) {
  return platform::IniFile(iniPath).ReadBool("Mail", "StartHidden", false);
}

void ReadSettings(platform::IniFile& ini, Settings& settings) {
  const std::string protectedApiKey = ini.ReadString("ChatGPT", "apiKey", "");
  settings.ChatModel = ini.ReadString("ChatGPT", "model", "");
  DecryptProtectedSetting(protectedApiKey, settings.ApiKey);  // a failure leaves it as it was

  settings.DevToolsPort = ini.ReadInteger("Browser", "Port", 9222);
  settings.Timeout = ini.ReadInteger("Browser", "Timeout", 0);
  settings.ShowBrowserWindow = ini.ReadInteger("Browser", "ShowBrowserWindow", 1);
  settings.DefaultSleep = ini.ReadInteger("Browser", "DefaultSleep", 0);
  SetSaveLog(ini.ReadInteger("Browser", "SaveLog", 0));
  settings.Quit = ini.ReadInteger("Browser", "Quit", 0);

  if (!ini.ValueExists("Browser", "UserAgent")) {
    // A file the program may not change (or that is full) still gives its
    // settings.
    try {
      ini.WriteString("Browser", "UserAgent", "");
    } catch (const platform::IniError& e) {
      Log(std::string("ReadSettings - cannot add [Browser] UserAgent: ") + e.what());
    }
  }

  settings.LoadEndJS = ini.ReadString("Browser", "LoadEndJS", "");
  settings.DbHostName = ini.ReadString("database", "HostName", "");
  settings.DbDatabase = ini.ReadString("database", "Database", "");
  settings.DbUserName = ini.ReadString("database", "UserName", "");
  settings.DbPassword = ini.ReadString("database", "Password", "");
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

WindowPlacement KeepOnScreen(WindowPlacement placement, const std::vector<ScreenArea>& screens) {
  // The title bar: the window's top strip, as tall as a frame's caption.
  const int barLeft = placement.Left;
  const int barRight = placement.Left + placement.Width;
  const int barTop = placement.Top;
  const int barBottom = placement.Top + kTitleBarHeight;
  const auto grabbable = [&](const ScreenArea& screen) {
    const int width = std::min(barRight, screen.Left + screen.Width) - std::max(barLeft, screen.Left);
    const int height = std::min(barBottom, screen.Top + screen.Height) - std::max(barTop, screen.Top);
    return width >= kGrabWidth && height >= kGrabHeight;
  };
  if (!placement.Centred && std::ranges::none_of(screens, grabbable)) placement.Centred = true;
  return placement;
}

void SaveWindowPosition(platform::IniFile& ini, const WindowGeometry& geometry) {
  ini.WriteInteger("Position", "Top", geometry.Top);
  ini.WriteInteger("Position", "Left", geometry.Left);
  ini.WriteInteger("Position", "Width", geometry.Width);
  ini.WriteInteger("Position", "Height", geometry.Height);
}

}  // namespace core
