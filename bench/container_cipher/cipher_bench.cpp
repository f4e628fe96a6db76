// Page coding with the container cipher against OpenSSL's AES-256-CBC on
// the same 4096-byte pages; prints the throughput ratios at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/crypto/cipher.h"
#include "container/crypto/rijndael_core.h"

namespace {

// Both contenders transform the same static 1 MiB of pages in place, page by page, and set a byte
// count after their loop from which the library derives bytes per second. The reporter keeps that
// rate by benchmark name while the console table prints, and main divides the kept rates in pairs
// at the end. Since the pages are shared and overwritten, a run starts from whatever bytes the
// previous one left; the contents are not checked.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kPages = 256;  // 1 MiB per iteration

std::vector<std::uint8_t>& Pages() {
  static std::vector<std::uint8_t> pages = [] {
    std::vector<std::uint8_t> v(kPage * kPages);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
  }();
  return pages;
}

const std::string kContentKey(32, '\x5A');

// As the page layer does it: a cipher made from the content key per page.
// `path` narrows the AES path, to see what processors without the wider
// instructions get.
void ContainerCipher(benchmark::State& state, bool encode, sfs::rijndael::Path path) {
  // A path above the widest one this processor has ends the run before its loop, so it reports no
  // rate and main prints no ratio line for it.
  if (path > sfs::rijndael::WidestPath()) {
    state.SkipWithError("the processor lacks this path");
    return;
  }
  sfs::rijndael::LimitPath(path);
  auto& pages = Pages();
  for (auto _ : state) {
    for (std::size_t p = 0; p < kPages; ++p) {
      // The braces matter: with parentheses around kContentKey this would declare a function
      // instead of a cipher.
      sfs::TCipher_Rijndael cipher(std::string_view{kContentKey});
      std::uint8_t* page = pages.data() + p * kPage;
      if (encode)
        cipher.EncodeBuffer(page, page, kPage);
      else
        cipher.DecodeBuffer(page, page, kPage);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages.size()));
  // Lifts the limit again, so that a run narrowed to AesNi or Tables does not slow the runs after
  // it.
  sfs::rijndael::LimitPath(sfs::rijndael::Path::Vaes512);
}

void OpenSslCbc(benchmark::State& state, bool encode) {
  auto& pages = Pages();
  const std::vector<std::uint8_t> key(32, 0x5A), iv(16, 0xA5);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encode ? 1 : 0);
  // A page is 256 whole blocks of 16 bytes, so no padding is needed. With it on, decryption would
  // hold back the last block and one update would not yield all 4096 bytes.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::vector<std::uint8_t> out(kPage);
  for (auto _ : state) {
    for (std::size_t p = 0; p < kPages; ++p) {
      // Null cipher and key and a direction of -1 keep what was set before the loop; only the IV
      // starts afresh, so each page is its own chain.
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data(), -1);
      int n = 0;
      std::uint8_t* page = pages.data() + p * kPage;
      EVP_CipherUpdate(ctx.get(), out.data(), &n, page, static_cast<int>(kPage));
      std::copy(out.begin(), out.end(), page);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages.size()));
}

using sfs::rijndael::Path;
BENCHMARK_CAPTURE(ContainerCipher, encode, true, Path::Vaes512);
BENCHMARK_CAPTURE(OpenSslCbc, encode, true);
BENCHMARK_CAPTURE(ContainerCipher, decode, false, Path::Vaes512);
BENCHMARK_CAPTURE(OpenSslCbc, decode, false);
BENCHMARK_CAPTURE(ContainerCipher, decode_aesni, false, Path::AesNi);
BENCHMARK_CAPTURE(ContainerCipher, decode_tables, false, Path::Tables);

// Keeps each run's bytes per second for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each line: the container's run, and OpenSSL's run it is measured against.
  const std::pair<const char*, const char*> lines[] = {
      {"encode", "encode"}, {"decode", "decode"}, {"decode_aesni", "decode"}, {"decode_tables", "decode"}};
  for (const auto& [what, against] : lines) {
    // Looking up a run that was filtered out or skipped inserts 0, which the test below turns into
    // no line.
    const double mine = reporter.rates["ContainerCipher/" + std::string(what)];
    const double theirs = reporter.rates["OpenSslCbc/" + std::string(against)];
    if (mine > 0 && theirs > 0)
      std::printf("%s: container %.0f MB/s, OpenSSL AES-256-CBC %.0f MB/s, ratio %.2f\n", what, mine / 1e6,
                  theirs / 1e6, mine / theirs);
  }
  benchmark::Shutdown();
  return 0;
}
