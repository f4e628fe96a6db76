// Program entry. `--protect-setting` prints the protected form of a value read
// on standard input, for apiKey in config.ini. The main window arrives with
// the application shell; until then the program says so and ends.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string_view>

#include "app/protected_setting.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--protect-setting") {
    if (::isatty(STDIN_FILENO)) std::cerr << "Type the value, then Enter and Ctrl-D:\n";
    return app::RunProtectSetting(std::cin, std::cout, std::cerr);
  }
  std::puts("Quorvane: the main window is not built yet; run scripts/test for the test suite.");
  return 0;
}
