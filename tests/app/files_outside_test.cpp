// What the program writes outside its own folder is what the README's table
// of such files says: a run on a display that drives the browser through a
// page and a download leaves nothing else in the home and runtime folders,
// and everything the table gives for such a run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app/process.h"
#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"

namespace apptest {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

struct Documented {
  std::string path;  // relative to the home or runtime folder; a prefix when it ended in "…"
  bool runtime = false;
  std::string when;
};

// The first column's path and the last column of each row of the table.
std::vector<Documented> ReadmeTable() {
  const std::string readme = ReadFile(README);
  std::istringstream lines(readme.substr(readme.find("### Files outside the program's folder")));
  std::vector<Documented> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(lines, line)) {
    if (!line.starts_with("| `")) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    const std::size_t open = line.find('`');
    std::string path = line.substr(open + 1, line.find('`', open + 1) - open - 1);
    Documented row;
    row.when = line.substr(line.rfind('|', line.size() - 2) + 2);
    row.when = row.when.substr(0, row.when.find(" |"));
    if (path.starts_with("~/")) {
      path = path.substr(2);
    } else if (path.starts_with("$XDG_RUNTIME_DIR/")) {
      path = path.substr(std::string("$XDG_RUNTIME_DIR/").size());
      row.runtime = true;
    }
    if (const std::size_t ellipsis = path.find("…"); ellipsis != std::string::npos) path.resize(ellipsis);
    if (path.ends_with('/')) path.pop_back();
    row.path = path;
    rows.push_back(row);
  }
  return rows;
}

// Every file and folder under `root`, relative to it.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; it != end; it.increment(error)) {
    found.push_back(fs::relative(it->path(), root).string());
  }
  return found;
}

// A documented path holds `entry` (or is it, or lies under it as a folder of
// the way).
bool Covered(const std::string& entry, bool runtime, const std::vector<Documented>& rows) {
  for (const Documented& row : rows) {
    if (row.runtime != runtime) continue;
    if (entry.starts_with(row.path) || row.path.starts_with(entry + "/")) return true;
  }
  return false;
}

TEST(FilesOutsideTest, WhatARunWritesOutsideItsFolderIsWhatTheReadmeSays) {
  ASSERT_FALSE(PortAccepts(8080)) << "port 8080 is in use by another program";
  const std::vector<Documented> rows = ReadmeTable();
  ASSERT_GE(rows.size(), 5u);
  test_support::LoopbackServer site;
  site.Http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html><title>p</title><p>page</p>", "text/html");
  });
  site.Http().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"got.bin\"");
    res.set_content("downloaded\n", "application/octet-stream");
  });
  site.Start();
  Xvfb xvfb(1366, 768);
  ASSERT_FALSE(xvfb.Display().empty());
  ProgramFolder folder;
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n");
  WriteFile(folder.Path("cmd.txt"), site.Url("/") + "\r\nlocation.href = '" + site.Url("/file") + "'\r\n");
  Process program = folder.Start({}, {}, {{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb"}});
  ASSERT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  ASSERT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0);
  const std::string downloaded = folder.Path("home/Downloads/got.bin");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(downloaded) == "downloaded\n"; }, seconds(30))) << folder.Log();
  EXPECT_EQ(CloseProgram(program), 0);

  const std::string home = folder.Path("home");
  const std::string runtime = folder.Path("run");
  for (const std::string& entry : Tree(home)) EXPECT_TRUE(Covered(entry, false, rows)) << "~/" << entry;
  for (const std::string& entry : Tree(runtime)) {
    EXPECT_TRUE(Covered(entry, true, rows)) << "$XDG_RUNTIME_DIR/" << entry;
  }
  // What every such run leaves, as the table says.
  for (const Documented& row : rows) {
    const bool expected = row.when == "every start" || row.when == "every start of the controlled browser" ||
                          row.when == "a step that downloads" || row.when == "first start";
    if (!expected) continue;
    EXPECT_TRUE(fs::exists((row.runtime ? runtime : home) + "/" + row.path)) << row.path << " (" << row.when << ")";
  }
  EXPECT_FALSE(fs::exists(runtime + "/quorvane.sock")) << "the socket outlived the program";
}

}  // namespace
}  // namespace apptest
