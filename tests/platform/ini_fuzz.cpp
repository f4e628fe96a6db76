// Any file content: reading never crashes, a write reads back as written and
// never touches a file that is not valid UTF-8.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/ini.h"

namespace {

std::string FilePath() { return "/tmp/quorvane-ini-fuzz-" + std::to_string(::getpid()) + ".ini"; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = FilePath();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  platform::IniFile ini(path);
  try {
    ini.ReadString("A", "k", "");
    ini.ReadInteger("Position", "Top", 0);
    ini.ValueExists("b", "X");
  } catch (const platform::IniError&) {
    // Not UTF-8: a write must fail too and leave the file as it was.
    try {
      ini.WriteString("A", "k", "v");
      std::abort();
    } catch (const platform::IniError&) {
    }
    if (ReadAll(path) != bytes) std::abort();
    ::unlink(path.c_str());
    return 0;
  }
  ini.WriteString("A", "k", "written");
  ini.WriteInteger("New", "n", -5);
  if (ini.ReadString("a", "K", "") != "written" || ini.ReadInteger("new", "N", 0) != -5) std::abort();
  ::unlink(path.c_str());
  return 0;
}
