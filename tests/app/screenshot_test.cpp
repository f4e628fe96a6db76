// The main window on a real X display: a screenshot that shows the start page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/process.h"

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

  // The page is painted some time after it was served: shoot until the
  // start page's background and header colours fill large areas (an error
  // text on white would show neither).
  const std::string shot = SCREENSHOT_DIR "/main_window.png";
  const auto run = [&](const std::vector<std::string>& argv, const std::string& name) {
    Process process;
    process.Start(argv, {{"PATH", "/usr/bin:/bin"}}, folder.Path(name + "-run.txt"));
    EXPECT_EQ(process.Wait(std::chrono::seconds(20)), 0) << ReadFile(folder.Path(name + "-run.txt"));
  };
  const auto painted = [&] {
    std::filesystem::remove(shot);
    run({"import", "-display", xvfb.Display(), "-window", "root", shot}, "capture");
    run({"sh", "-c", "convert '" + shot + "' -format %c histogram:info:- > '" + folder.Path("histogram.txt") + "'"},
        "histogram");
    const std::string colours = ReadFile(folder.Path("histogram.txt"));
    return PixelsOf(colours, "#E6EAEE") > 10000 && PixelsOf(colours, "#2F3B46") > 10000;
  };
  EXPECT_TRUE(WaitUntil(painted, std::chrono::seconds(30))) << ReadFile(folder.Path("histogram.txt"));

  // A blank screen has one colour; the window, its status bar and the page
  // bring many.
  run({"sh", "-c", "identify -format %k '" + shot + "' > '" + folder.Path("colours.txt") + "'"}, "identify");
  EXPECT_GT(std::stoi(ReadFile(folder.Path("colours.txt"))), 16);
  EXPECT_EQ(CloseProgram(program), 0);
}

}  // namespace
}  // namespace apptest
