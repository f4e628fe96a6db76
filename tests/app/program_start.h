// Starting the program as the whole-program tests do: a config of their own,
// its start awaited, then told to open its browser.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/app/process.h"
#include "tests/support/free_port.h"

namespace apptest {

// Starts the program with `config` lines added to its [Browser] section and
// connects it to its browser.
inline Process StartConnected(const ProgramFolder& folder, const std::string& config,
                              const std::map<std::string, std::string>& env = {}) {
  WriteFile(folder.Path("config.ini"), "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\nTimeout=20000\r\nPort=" +
                                           std::to_string(test_support::FreePort()) + "\r\n" + config);
  Process program = folder.Start({}, {}, env);
  EXPECT_TRUE(folder.WaitForLog("起動完了")) << ReadFile(folder.Path("output.txt"));
  EXPECT_EQ(folder.Run({"--post", "WM_APP_INITCDP"}), 0) << folder.LogTail();
  return program;
}

}  // namespace apptest
