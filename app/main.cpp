// Program entry. `--protect-setting` prints the protected form of a value read
// on standard input, for apiKey in config.ini; everything else is the program.
#include <unistd.h>

#include <iostream>
#include <string_view>

#include "app/program.h"
#include "core/protected_setting.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--protect-setting") {
    if (::isatty(STDIN_FILENO)) std::cerr << "Type the value, then Enter and Ctrl-D:\n";
    return core::RunProtectSetting(std::cin, std::cout, std::cerr);
  }
  return app::RunProgram(argc, argv);
}
