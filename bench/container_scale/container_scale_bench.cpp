// How the container's directory scales: builds containers of 1k, 10k and
// 100k small files (all in one folder, and ten to a folder with the same
// names in every folder) beside an SQLite table of the same paths with an
// index, and prints the container's create rate, the time to open it with
// its directory indexed, the time of a fresh open that reads one file (or
// finds a name missing) and each lookup's time, as ratios to SQLite's (its
// lookups in one read transaction). Container and SQLite alternate over
// several rounds; the ratios are of the medians.
// Run by hand: container_scale_bench [--sizes 1000,10000,100000]
//   [--layouts flat,folders] [--rounds 5] [--encrypted] [--keep] [work folder]
// --keep leaves the files built in the work folder and takes them again on
// the next run with the same folder (creating 100k files takes minutes).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/single_file_system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kFilesPerFolder = 10;
constexpr int kLookups = 20000;
// Fresh opens that read one file, per round: each asks for another file.
constexpr int kOpensPerRound = 20;
constexpr const char16_t* kPassword = u"bench password";
const std::string kContent(100, 'x');

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The paths of one container: folders first, then files.
struct Layout {
  std::string name;
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

Layout MakeLayout(const std::string& kind, std::int32_t count) {
  Layout l;
  l.name = kind;
  if (kind == "flat") {
    l.folders.push_back("site");
    for (std::int32_t i = 0; i < count; ++i) l.files.push_back("site/page" + std::to_string(i) + ".html");
  } else {
    // Every folder holds index.html and the same nine other names.
    for (std::int32_t d = 0; d < count / kFilesPerFolder; ++d) {
      const std::string folder = "d" + std::to_string(d);
      l.folders.push_back(folder);
      l.files.push_back(folder + "/index.html");
      for (std::int32_t j = 1; j < kFilesPerFolder; ++j) l.files.push_back(folder + "/p" + std::to_string(j) + ".html");
    }
  }
  return l;
}

// --- container ----------------------------------------------------------------

std::unique_ptr<sfs::TSingleFileSystem> OpenContainer(const std::string& path, std::uint16_t mode, bool encrypted) {
  return std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(path), mode, false,
                                                  encrypted ? kPassword : u"", u"", u"", sfs::sfsNone, 4096, 8, -1);
}

void BuildContainer(const std::string& path, const Layout& l, bool encrypted) {
  auto c = OpenContainer(path, sfs::fmCreate, encrypted);
  for (const auto& folder : l.folders) Check(c->ForceDirectories(platform::Utf8ToUtf16(folder)), "folder");
  for (const auto& file : l.files) {
    const std::int32_t h = c->FileOpen(platform::Utf8ToUtf16(file), sfs::fmCreate, u"", u"", u"");
    Check(h >= 0, "create");
    Check(c->FileWrite(h, kContent.data(), static_cast<std::int64_t>(kContent.size())) ==
              static_cast<std::int64_t>(kContent.size()),
          "write");
    c->FileClose(h);
  }
}

// --- SQLite -------------------------------------------------------------------

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) { Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open"); }
  ~Db() { sqlite3_close(db); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  void Exec(const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
};

struct Statement {
  sqlite3_stmt* st = nullptr;
  Statement(sqlite3* db, const char* sql) { Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, sql); }
  ~Statement() { sqlite3_finalize(st); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

void BuildDb(const std::string& path, const Layout& l) {
  Db d(path);
  d.Exec("PRAGMA journal_mode=WAL");
  d.Exec("CREATE TABLE files(path TEXT NOT NULL, data BLOB)");
  d.Exec("CREATE UNIQUE INDEX files_path ON files(path COLLATE NOCASE)");
  d.Exec("BEGIN");
  Statement insert(d.db, "INSERT INTO files(path, data) VALUES(?, ?)");
  for (const auto& file : l.files) {
    sqlite3_bind_text(insert.st, 1, file.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert.st, 2, kContent.data(), static_cast<int>(kContent.size()), SQLITE_STATIC);
    Check(sqlite3_step(insert.st) == SQLITE_DONE, "sqlite insert");
    sqlite3_reset(insert.st);
  }
  d.Exec("COMMIT");
}

// --- the sweep ----------------------------------------------------------------

struct Probe {
  std::string label;
  std::vector<std::string> paths;
  bool present;
};

std::vector<Probe> MakeProbes(const Layout& l) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> any(0, l.files.size() - 1);
  Probe hit{"hit", {}, true};
  Probe miss{"miss", {}, false};
  for (int i = 0; i < kLookups; ++i) {
    hit.paths.push_back(l.files[any(rng)]);
    miss.paths.push_back(l.folders[any(rng) % l.folders.size()] + "/none" + std::to_string(i) + ".html");
  }
  std::vector<Probe> probes{hit, miss};
  if (l.name == "folders") {
    // The same name in many folders.
    Probe index{"dN/index.html", {}, true};
    for (int i = 0; i < kLookups; ++i) index.paths.push_back(l.folders[any(rng) % l.folders.size()] + "/index.html");
    probes.push_back(index);
  }
  return probes;
}

// A fresh open that reads one whole file: the container's, then SQLite's.
std::int64_t ReadOneFromContainer(const std::string& container, const std::u16string& path, bool encrypted) {
  auto c = OpenContainer(container, sfs::fmOpenRead, encrypted);
  const std::int32_t h = c->FileOpen(path, sfs::fmOpenRead, u"", u"", u"");
  Check(h >= 0, "container open of one file");
  char buffer[256];
  const std::int64_t got = c->FileRead(h, buffer, sizeof buffer);
  c->FileClose(h);
  return got;
}

std::int64_t ReadOneFromDb(const std::string& db, const std::string& path) {
  Db d(db);
  Statement select(d.db, "SELECT data FROM files WHERE path = ? COLLATE NOCASE");
  sqlite3_bind_text(select.st, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
  Check(sqlite3_step(select.st) == SQLITE_ROW, "sqlite read of one row");
  char buffer[256];
  const int size = std::min(sqlite3_column_bytes(select.st, 0), static_cast<int>(sizeof buffer));
  std::memcpy(buffer, sqlite3_column_blob(select.st, 0), static_cast<std::size_t>(size));
  return size;
}

void RunOne(const std::string& work, const Layout& l, int rounds, bool encrypted, bool keep) {
  const std::string stem =
      work + "/scale-" + l.name + "-" + std::to_string(l.files.size()) + (encrypted ? "-encrypted" : "");
  const std::string container = stem + ".sfs";
  const std::string db = stem + ".db";
  const auto removeBoth = [&] {
    fs::remove(container);
    fs::remove(db);
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
  };
  const auto n = static_cast<double>(l.files.size());
  if (keep && fs::exists(container) && fs::exists(db)) {
    std::printf("%-8s %7zu files  create: taken from %s\n", l.name.c_str(), l.files.size(), stem.c_str());
  } else {
    removeBoth();
    const double createContainer = Seconds([&] { BuildContainer(container, l, encrypted); });
    const double createDb = Seconds([&] { BuildDb(db, l); });
    std::printf("%-8s %7zu files  create: container %8.2f s (%7.1f us/file)  sqlite %6.3f s (%5.2f us/row)\n",
                l.name.c_str(), l.files.size(), createContainer, createContainer / n * 1e6, createDb,
                createDb / n * 1e6);
  }
  {
    // SQLite at its fastest to open: its default rollback journal, whose
    // open takes no write-ahead log and no shared-memory file.
    Db settle(db);
    settle.Exec("PRAGMA journal_mode=DELETE");
  }
  std::fflush(stdout);

  std::vector<double> openTimes;
  const std::vector<Probe> probes = MakeProbes(l);
  std::vector<std::vector<double>> containerTimes(probes.size()), dbTimes(probes.size());
  std::vector<std::u16string> wide;
  std::mt19937 pick(11);
  std::uniform_int_distribution<std::size_t> anyFile(0, l.files.size() - 1);
  std::vector<double> readOneContainer, readOneDb, missContainer, missDb;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < kOpensPerRound; ++k) {
      const std::string& file = l.files[anyFile(pick)];
      const std::u16string wideFile = platform::Utf8ToUtf16(file);
      const auto size = static_cast<std::int64_t>(kContent.size());
      readOneContainer.push_back(Seconds([&] {
        Check(ReadOneFromContainer(container, wideFile, encrypted) == size, "container read of one file");
      }));
      readOneDb.push_back(Seconds([&] { Check(ReadOneFromDb(db, file) == size, "sqlite read of one row"); }));
    }
    // A name that is not there: nothing found early ends the search.
    const std::u16string missing = platform::Utf8ToUtf16(l.folders.front() + "/none.html");
    missContainer.push_back(Seconds([&] {
      Check(!OpenContainer(container, sfs::fmOpenRead, encrypted)->FileExists(missing), "container miss");
    }));
    missDb.push_back(Seconds([&] {
      Db d(db);
      Statement select(d.db, "SELECT 1 FROM files WHERE path = ? COLLATE NOCASE");
      const std::string path = l.folders.front() + "/none.html";
      sqlite3_bind_text(select.st, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
      Check(sqlite3_step(select.st) == SQLITE_DONE, "sqlite miss");
    }));
    std::unique_ptr<sfs::TSingleFileSystem> c;
    // The directory is read at the first lookup that needs it: a folder's
    // test reads and indexes it whole, as the lookups below find it.
    openTimes.push_back(Seconds([&] {
      c = OpenContainer(container, sfs::fmOpenRead, encrypted);
      Check(c->DirectoryExists(platform::Utf8ToUtf16(l.folders.front())), "folder");
    }));
    Db d(db);
    Statement select(d.db, "SELECT 1 FROM files WHERE path = ? COLLATE NOCASE");
    for (std::size_t p = 0; p < probes.size(); ++p) {
      const Probe& probe = probes[p];
      wide.clear();
      for (const auto& path : probe.paths) wide.push_back(platform::Utf8ToUtf16(path));
      containerTimes[p].push_back(Seconds([&] {
        for (const auto& path : wide) Check(c->FileExists(path) == probe.present, "container lookup");
      }));
      dbTimes[p].push_back(Seconds([&] {
        // One read transaction: the locks are taken once, not per lookup.
        d.Exec("BEGIN");
        for (const auto& path : probe.paths) {
          sqlite3_bind_text(select.st, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_STATIC);
          Check((sqlite3_step(select.st) == SQLITE_ROW) == probe.present, "sqlite lookup");
          sqlite3_reset(select.st);
        }
        d.Exec("COMMIT");
      }));
    }
  }
  std::printf("%-8s %7zu files  open + index: container median %8.2f ms, min %8.2f ms\n", l.name.c_str(),
              l.files.size(), Median(openTimes) * 1e3, *std::min_element(openTimes.begin(), openTimes.end()) * 1e3);
  // The container's time depends on where the name stands in its directory:
  // the least and the most of the files picked go with the median.
  const auto openRow = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
    const auto [least, most] = std::minmax_element(ours.begin(), ours.end());
    std::printf("%-8s %7zu files  %-20s container median %7.3f ms (%7.3f to %7.3f)  sqlite median %6.3f ms"
                "  ratio %6.1fx\n",
                l.name.c_str(), l.files.size(), what, Median(ours) * 1e3, *least * 1e3, *most * 1e3,
                Median(theirs) * 1e3, Median(ours) / Median(theirs));
  };
  openRow("open + read one file", readOneContainer, readOneDb);
  openRow("open + find no file", missContainer, missDb);
  for (std::size_t p = 0; p < probes.size(); ++p) {
    const double cUs = Median(containerTimes[p]) / kLookups * 1e6;
    const double dUs = Median(dbTimes[p]) / kLookups * 1e6;
    std::printf("%-8s %7zu files  lookup %-14s container %8.3f us  sqlite %6.3f us  ratio %6.2fx\n", l.name.c_str(),
                l.files.size(), probes[p].label.c_str(), cUs, dUs, cUs / dUs);
  }
  std::fflush(stdout);
  if (!keep) removeBoth();
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
    parts.push_back(text.substr(from, comma - from));
  parts.push_back(text.substr(from));
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes{"1000", "10000", "100000"};
  std::vector<std::string> layouts{"flat", "folders"};
  int rounds = 5;
  bool encrypted = false;
  bool keep = false;
  std::string work;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc)
      sizes = Split(argv[++i]);
    else if (arg == "--layouts" && i + 1 < argc)
      layouts = Split(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--encrypted")
      encrypted = true;
    else if (arg == "--keep")
      keep = true;
    else
      work = arg;
  }
  const bool ownWork = work.empty();
  if (keep && ownWork) {
    std::fprintf(stderr, "container_scale_bench: --keep needs a work folder\n");
    return 2;
  }
  if (ownWork) {
    std::string pattern = (fs::temp_directory_path() / "container_scale_XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    work = pattern;
  }
  int status = 0;
  try {
    std::printf("container %s, %d rounds, %d lookups a round\n", encrypted ? "encrypted" : "plain", rounds,
                kLookups);
    for (const auto& size : sizes)
      for (const auto& kind : layouts) RunOne(work, MakeLayout(kind, std::stoi(size)), rounds, encrypted, keep);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "container_scale_bench: %s\n", e.what());
    status = 1;
  }
  if (ownWork) fs::remove_all(work);
  return status;
}
