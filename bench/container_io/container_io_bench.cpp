// Writes and reads back one 100 MiB file and 2,000 files of 1-50 KB through
// the container (plain and encrypted, on disk and in memory), through plain
// files in a folder and through an SQLite table of blobs (one transaction,
// WAL), and prints MB/s, files/s and the container's ratios to both peers.
// Run by hand: container_io_bench [work folder]
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/single_file_system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

// One generated workload goes through each way of storing, and each yields a Result with the
// seconds of four steps: large write, large read, small write, small read. Plain files and SQLite
// run first because the four container variants are printed as ratios to them. Rates are worked
// out only when printing. Reads are checked by size alone, and nothing empties the page cache
// between writing and reading, so the system may serve reads from memory.
constexpr std::int64_t kLargeSize = 100LL << 20;
constexpr std::int64_t kChunk = 1 << 20;
constexpr int kSmallCount = 2000;
constexpr const char16_t* kPassword = u"bench password";

struct Workload {
  std::string large;
  std::vector<std::string> small;
  // Sum of the sizes in `small`, needed to turn the small-file read time into MB/s.
  std::int64_t smallBytes = 0;
};

// Fixed seed, so runs built with the same standard library store the same bytes. The random data
// also keeps a store from gaining by compression.
Workload MakeWorkload() {
  Workload w;
  std::mt19937_64 rng(42);
  w.large.resize(static_cast<std::size_t>(kLargeSize));
  // Fills eight bytes at a time; 100 MiB is a multiple of 8, so no tail is left as zeros.
  for (std::size_t i = 0; i + 8 <= w.large.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(w.large.data() + i, &v, 8);
  }
  std::uniform_int_distribution<int> size(1024, 50 * 1024);
  for (int i = 0; i < kSmallCount; ++i) {
    const auto n = static_cast<std::size_t>(size(rng));
    // Small files are slices of the large one, starting 4096 bytes apart: file 3 starts at 12288.
    // The remainder keeps start plus length inside the buffer; with the present constants even
    // file 1999 starts at 8187904, far below the limit. Slices longer than 4096 bytes overlap the
    // next one.
    w.small.push_back(w.large.substr(static_cast<std::size_t>(i) * 4096 % (w.large.size() - n), n));
    w.smallBytes += static_cast<std::int64_t>(n);
  }
  return w;
}

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Spreads the files over 20 folders of 100 each: 41 gives d1/f41.bin. The loops that create the
// folders count to the same 20, so the numbers must change together.
std::string SmallName(int i) { return "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin"; }

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Figures of one way of storing: seconds for each step.
struct Result {
  double largeWrite = 0, largeRead = 0, smallWrite = 0, smallRead = 0;
};

// --- container ----------------------------------------------------------------

std::unique_ptr<sfs::TSingleFileSystem> OpenContainer(const std::string& path, std::uint16_t mode, bool encrypted,
                                                      bool inMemory) {
  return std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(path), mode, inMemory,
                                                  encrypted ? kPassword : u"", u"", u"", sfs::sfsNone, 4096, 8, -1);
}

void WriteWhole(sfs::TSingleFileSystem& c, const std::string& name, const std::string& bytes) {
  const std::int32_t h = c.FileOpen(platform::Utf8ToUtf16(name), sfs::fmCreate, u"", u"", u"");
  Check(h >= 0, "container open");
  // Pieces of at most 1 MiB: the large file takes 100 writes, a small one a single write. An empty
  // string would leave the file created and empty.
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(bytes.size()); at += kChunk) {
    const std::int64_t n = std::min<std::int64_t>(kChunk, static_cast<std::int64_t>(bytes.size()) - at);
    Check(c.FileWrite(h, bytes.data() + at, n) == n, "container write");
  }
  c.FileClose(h);
}

// Two separate containers are used, one for the large file and one for the small ones, so neither
// step works on a container filled by the other.
Result RunContainer(const Workload& w, const fs::path& folder, bool encrypted, bool inMemory) {
  Result r;
  const std::string large = (folder / "large.sfs").string();
  const std::string small = (folder / "small.sfs").string();
  // Clears what an earlier variant left under the same name; a file that is not there is no error.
  fs::remove(large);
  fs::remove(small);
  // In memory: made in memory and saved, then read from a read-only
  // in-memory open as the program reads its own container.
  r.largeWrite = Seconds([&] {
    // The container is destroyed inside the timed function, so the cost of closing it belongs to
    // the write figure.
    auto c = OpenContainer(large, sfs::fmCreate, encrypted, inMemory);
    WriteWhole(*c, "large.bin", w.large);
    if (inMemory) c->SaveToFile(platform::Utf8ToUtf16(large));
  });
  r.smallWrite = Seconds([&] {
    auto c = OpenContainer(small, sfs::fmCreate, encrypted, inMemory);
    // The folders are part of the timed work here, whereas the plain-file contender makes its own
    // beforehand.
    for (int i = 0; i < 20; ++i) c->CreateDir(u"d" + platform::Utf8ToUtf16(std::to_string(i)));
    for (int i = 0; i < kSmallCount; ++i) WriteWhole(*c, SmallName(i), w.small[static_cast<std::size_t>(i)]);
    if (inMemory) c->SaveToFile(platform::Utf8ToUtf16(small));
  });
  {
    // Opened outside the timed function, so the figure covers opening and reading the file within
    // the container, not opening the container.
    auto c = OpenContainer(large, sfs::fmOpenRead, encrypted, inMemory);
    std::vector<char> buffer(kChunk);
    r.largeRead = Seconds([&] {
      const std::int32_t h = c->FileOpen(u"large.bin", sfs::fmOpenRead, u"", u"", u"");
      std::int64_t total = 0;
      // Stops at 0 or at a negative result alike; the total checked below tells a finished read
      // from a broken one.
      for (std::int64_t n; (n = c->FileRead(h, buffer.data(), kChunk)) > 0;) total += n;
      c->FileClose(h);
      Check(total == kLargeSize, "container large read");
    });
  }
  {
    auto c = OpenContainer(small, sfs::fmOpenRead, encrypted, inMemory);
    r.smallRead = Seconds([&] {
      for (int i = 0; i < kSmallCount; ++i) {
        sfs::TMemoryStream out;
        c->ExportToStream(platform::Utf8ToUtf16(SmallName(i)), out);
        Check(out.Bytes().size() == w.small[static_cast<std::size_t>(i)].size(), "container export");
      }
    });
  }
  return r;
}

// --- plain files ------------------------------------------------------------------

void WriteFile(const fs::path& path, const std::string& bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "file open");
  // The whole content goes out in one call, and a short write counts as a failure.
  Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "file write");
  if (sync) ::fsync(fd);
  ::close(fd);
}

std::string ReadFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0, "file open");
  // The buffer gets the file's size up front, so a single read has to fill it completely.
  std::string out(static_cast<std::size_t>(fs::file_size(path)), '\0');
  Check(::read(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()), "file read");
  ::close(fd);
  return out;
}

Result RunPlainFiles(const Workload& w, const fs::path& folder) {
  Result r;
  const fs::path files = folder / "files";
  fs::remove_all(files);
  for (int i = 0; i < 20; ++i) fs::create_directories(files / ("d" + std::to_string(i)));
  // The large file is synced on its own before the clock stops.
  r.largeWrite = Seconds([&] { WriteFile(files / "large.bin", w.large, true); });
  r.smallWrite = Seconds([&] {
    // The small files are not synced one by one; a single sync after the loop, still timed, covers
    // them all.
    for (int i = 0; i < kSmallCount; ++i) WriteFile(files / SmallName(i), w.small[static_cast<std::size_t>(i)], false);
    ::sync();
  });
  std::vector<char> buffer(kChunk);
  r.largeRead = Seconds([&] {
    const int fd = ::open((files / "large.bin").c_str(), O_RDONLY | O_CLOEXEC);
    std::int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    ::close(fd);
    // Also catches a failed open: reading from descriptor -1 gives -1, so the total stays 0.
    Check(total == kLargeSize, "file large read");
  });
  r.smallRead = Seconds([&] {
    for (int i = 0; i < kSmallCount; ++i)
      Check(ReadFile(files / SmallName(i)).size() == w.small[static_cast<std::size_t>(i)].size(), "file read");
  });
  return r;
}

// --- SQLite ----------------------------------------------------------------------------

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
    Exec("PRAGMA journal_mode=WAL");
  }
  ~Db() { sqlite3_close(db); }
  // The SQL text doubles as the error message when a statement fails.
  void Exec(const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
};

// Rows carry pointers to the contents, so 100 MiB need not be copied to build the list; the
// strings must outlive the call. All rows go into one transaction, without which each insert would
// commit by itself.
void Insert(Db& d, const std::vector<std::pair<std::string, const std::string*>>& rows) {
  d.Exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d.db, "INSERT INTO blobs(name, data) VALUES(?, ?)", -1, &st, nullptr);
  for (const auto& [name, bytes] : rows) {
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    // Bound without a copy, which holds because the caller's strings stay unchanged until the
    // statement is finalized.
    sqlite3_bind_blob64(st, 2, bytes->data(), bytes->size(), SQLITE_STATIC);
    Check(sqlite3_step(st) == SQLITE_DONE, "sqlite insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  d.Exec("COMMIT");
}

Result RunSqlite(const Workload& w, const fs::path& folder) {
  Result r;
  const std::string path = (folder / "blobs.db").string();
  // The -wal and -shm files belong to the database and must go with it, or a new database would
  // start beside an old log.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  Db d(path);
  d.Exec("CREATE TABLE blobs(name TEXT PRIMARY KEY, data BLOB)");
  r.largeWrite = Seconds([&] { Insert(d, {{"large.bin", &w.large}}); });
  r.smallWrite = Seconds([&] {
    std::vector<std::pair<std::string, const std::string*>> rows;
    // Building this list of names and pointers is inside the timed step.
    for (int i = 0; i < kSmallCount; ++i) rows.emplace_back(SmallName(i), &w.small[static_cast<std::size_t>(i)]);
    Insert(d, rows);
  });
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d.db, "SELECT data FROM blobs WHERE name = ?", -1, &st, nullptr);
  const auto get = [&](const std::string& name) {
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(st) == SQLITE_ROW, "sqlite select");
    // The column's memory is valid only until the statement is reset or stepped, so it is copied
    // out first; that copy is part of the read time.
    std::string out(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                    static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_reset(st);
    return out;
  };
  r.largeRead = Seconds([&] { Check(get("large.bin").size() == w.large.size(), "sqlite large"); });
  r.smallRead = Seconds([&] {
    for (int i = 0; i < kSmallCount; ++i)
      Check(get(SmallName(i)).size() == w.small[static_cast<std::size_t>(i)].size(), "sqlite small");
  });
  // Must come before `d` goes out of scope, as its destructor closes the database and cannot do so
  // with a statement open.
  sqlite3_finalize(st);
  return r;
}

// --- report -----------------------------------------------------------------------------

void Print(const char* name, const Result& r, const Workload& w, const Result* files, const Result* sqlite) {
  // MB here means a million bytes, so 100 MiB counts as 104.9 MB; written in 0.05 s that prints as
  // 2097 MB/s.
  const double mb = static_cast<double>(kLargeSize) / 1e6;
  const double smallMb = static_cast<double>(w.smallBytes) / 1e6;
  std::printf("%-28s large write %8.0f MB/s  read %8.0f MB/s | small write %8.0f files/s  read %8.0f files/s (%6.0f MB/s)\n",
              name, mb / r.largeWrite, mb / r.largeRead, kSmallCount / r.smallWrite, kSmallCount / r.smallRead,
              smallMb / r.smallRead);
  // Peer seconds divided by this result's seconds, so above 1 the container is faster: 0.6 s
  // against 0.3 s prints 2.00x.
  const auto ratios = [&](const char* peer, const Result& p) {
    std::printf("%-28s   vs %-12s large write %5.2fx read %5.2fx | small write %5.2fx read %5.2fx\n", "", peer,
                p.largeWrite / r.largeWrite, p.largeRead / r.largeRead, p.smallWrite / r.smallWrite,
                p.smallRead / r.smallRead);
  };
  if (files != nullptr) ratios("plain files", *files);
  if (sqlite != nullptr) ratios("SQLite", *sqlite);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quorvane-container-io-bench";
  fs::create_directories(folder);
  const Workload w = MakeWorkload();
  std::printf("100 MiB file, %d files of 1-50 KB (%.1f MB) in %s\n", kSmallCount,
              static_cast<double>(w.smallBytes) / 1e6, folder.c_str());
  // Both peers are measured before any container, since each container line needs their results.
  const Result files = RunPlainFiles(w, folder);
  const Result sqlite = RunSqlite(w, folder);
  Print("plain files", files, w, nullptr, nullptr);
  Print("SQLite (WAL)", sqlite, w, nullptr, nullptr);
  for (const bool encrypted : {false, true}) {
    for (const bool inMemory : {false, true}) {
      const Result r = RunContainer(w, folder, encrypted, inMemory);
      const std::string name = std::string("container ") + (encrypted ? "encrypted" : "plain") +
                               (inMemory ? " in memory" : " on disk");
      Print(name.c_str(), r, w, &files, &sqlite);
    }
  }
  fs::remove_all(folder);
  return 0;
}
