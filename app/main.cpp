// Program entry. The main window arrives with the application shell; until
// then the program says so and ends.
#include <cstdio>

int main() {
  std::puts("Quorvane: the main window is not built yet; run scripts/test for the test suite.");
  return 0;
}
