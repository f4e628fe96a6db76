// Open the web application of an executable and serve its start page, as the
// server's first answer does: for the program as built, and for a copy that
// carries 32 MiB more of site (incompressible files). The ratio of the two is
// how start-up grows with the site's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/web_container.h"

namespace {

namespace fs = std::filesystem;

// The copy with the larger site, made once, removed at exit.
class LargeCopy {
 public:
  LargeCopy() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-open-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    fs::copy(WWW_DIR, dir_ / "www", fs::copy_options::recursive);
    fs::create_directory(dir_ / "www" / "bulk");
    std::mt19937_64 random(7);
    std::string bytes(1 << 20, '\0');
    for (int part = 0; part < 32; ++part) {
      for (char& c : bytes) c = static_cast<char>(random());
      std::ofstream(dir_ / "www" / "bulk" / ("part-" + std::to_string(part) + ".bin"), std::ios::binary) << bytes;
    }
    fs::copy_file(QUORVANE_EXE, Exe());
    const std::string command = std::string(PACK_TOOL) + " '" + Exe() + "' '" + (dir_ / "www").string() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
  }
  ~LargeCopy() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Exe() const { return (dir_ / "quorvane").string(); }

 private:
  fs::path dir_;
};

void OpenAndServeTheStartPage(benchmark::State& state, const std::string& exe) {
  for (auto _ : state) {
    const auto served = app::OpenWebContainer(exe);
    benchmark::DoNotOptimize(served->ExportShared(u"\\index.html"));
  }
  state.counters["exe_bytes"] = static_cast<double>(fs::file_size(exe));
}

void BM_ShippedSite(benchmark::State& state) { OpenAndServeTheStartPage(state, QUORVANE_EXE); }

void BM_With32MiBMoreSite(benchmark::State& state) {
  static const LargeCopy copy;
  OpenAndServeTheStartPage(state, copy.Exe());
}

BENCHMARK(BM_ShippedSite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_With32MiBMoreSite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
