// The main window on a real X display: a screenshot that shows the start page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/app_window/process.h"

namespace apptest {
namespace {

// Pixels of one colour in an ImageMagick histogram ("  count: (r,g,b) #RRGGBB ...").
long PixelsOf(const std::string& histogram, const std::string& colour) {
  const std::size_t at = histogram.find(") " + colour);
  if (at == std::string::npos) return 0;
  const std::size_t line = histogram.rfind('\n', at);
  return std::stol(histogram.substr(line == std::string::npos ? 0 : line + 1));
}

TEST(ScreenshotTest, MainWindowIsNotBlank) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  Xvfb xvfb(1280, 900);
  ASSERT_FALSE(xvfb.Display().empty());
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"),
            "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n[Position]\r\nTop=20\r\nLeft=20\r\nWidth=1000\r\nHeight=700\r\n");
  Process program = folder.Start(
      {}, {}, {{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb"}, {"QUORVANE_TRACE", "1"}});
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  // The start page and its image came from the program's own container.
  const auto served = [&] {
    return ReadFile(folder.Path("output.txt")).find("HTTP GET OK File=[\\img\\logo.png]") != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(served, std::chrono::seconds(30))) << ReadFile(folder.Path("output.txt"));
  // Time for the page to be painted.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const std::string shot = SCREENSHOT_DIR "/main_window.png";
  std::filesystem::remove(shot);
  Process capture;
  capture.Start({"import", "-display", xvfb.Display(), "-window", "root", shot}, {{"PATH", "/usr/bin:/bin"}},
                folder.Path("capture.txt"));
  ASSERT_EQ(capture.Wait(std::chrono::seconds(20)), 0) << ReadFile(folder.Path("capture.txt"));

  // A blank screen has one colour; the window, its status bar and the page
  // bring many.
  Process count;
  count.Start({"sh", "-c", "identify -format %k '" + shot + "' > '" + folder.Path("colours.txt") + "'"},
              {{"PATH", "/usr/bin:/bin"}}, folder.Path("identify.txt"));
  ASSERT_EQ(count.Wait(std::chrono::seconds(20)), 0) << ReadFile(folder.Path("identify.txt"));
  EXPECT_GT(std::stoi(ReadFile(folder.Path("colours.txt"))), 16);

  // The start page's background and header colours fill large areas; an
  // error text on white would show neither.
  Process histogram;
  histogram.Start(
      {"sh", "-c", "convert '" + shot + "' -format %c histogram:info:- > '" + folder.Path("histogram.txt") + "'"},
      {{"PATH", "/usr/bin:/bin"}}, folder.Path("histogram-run.txt"));
  ASSERT_EQ(histogram.Wait(std::chrono::seconds(20)), 0) << ReadFile(folder.Path("histogram-run.txt"));
  const std::string colours = ReadFile(folder.Path("histogram.txt"));
  for (const char* colour : {"#E6EAEE", "#2F3B46"}) EXPECT_GT(PixelsOf(colours, colour), 10000) << colour;
  EXPECT_EQ(CloseProgram(program), 0);
}

}  // namespace
}  // namespace apptest
