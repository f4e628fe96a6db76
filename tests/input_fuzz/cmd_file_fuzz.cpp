// Any cmd.txt: every line becomes steps or nothing, and a file that cannot
// be read leaves no steps.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runner/command_file.h"

namespace {

std::string FilePath() { return "/tmp/quorvane-cmd-fuzz-" + std::to_string(::getpid()) + ".txt"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool cleanup = [] { return std::atexit([] { ::unlink(FilePath().c_str()); }) == 0; }();
  (void)cleanup;
  const std::string path = FilePath();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  std::vector<runner::Step> steps;
  int stepIndex = 7;
  for (const int defaultSleep : {0, 300}) {
    runner::LoadCmdFile(path, defaultSleep, steps, stepIndex);
  }
  return 0;
}
