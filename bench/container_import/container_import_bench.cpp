// Bulk import of a folder of small files, side by side in one run: the
// container's ImportFiles into a new container, plain and encrypted, against
// the sqlite3 shell reading the same folder into a table in one transaction
// with its default durability (rollback journal, synchronous=FULL: durable
// at its commit, as the import is at its end), and SQLite's library doing the
// same in this process (the shell's start and file listing aside). The
// contenders take turns, in a new order each round; it prints the minimum and
// median of each and the container's ratios to the shell.
// Run by hand: container_import_bench [--files 10000] [--size 1024]
//   [--mixed] [--rounds 5] [work folder]
// --mixed makes files of 100 to 4000 bytes instead of --size each.
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/single_file_system.h"
#include "platform/process.h"
#include "platform/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The table both SQLite contenders fill.
constexpr const char* kCreateTable = "CREATE TABLE files(name TEXT PRIMARY KEY, content BLOB)";

void Check(bool ok, const std::string& what) {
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

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Files of size bytes (of 100 to 4000 bytes when size is 0), the same in
// every run.
void MakeSource(const fs::path& folder, int files, int size) {
  fs::create_directories(folder);
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 100 + rng() % 3900, '\0');
    for (char& c : bytes) c = static_cast<char>('a' + rng() % 26);
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.txt", i);
    std::ofstream(folder / name, std::ios::binary) << bytes;
  }
}

void ImportIntoContainer(const fs::path& source, const std::string& path, bool encrypted) {
  sfs::TSingleFileSystem c(platform::Utf8ToUtf16(path), sfs::fmCreate, false, encrypted ? u"bench password" : u"",
                           u"", u"", sfs::sfsNone, 4096, 8, -1);
  c.ImportFiles(platform::Utf8ToUtf16((source / "*.*").string()), u"", sfs::faAnyFile, false, sfs::omAlways, false);
}

// The shell as a user runs it: its own file listing and reading, no pragmas.
void ImportWithShell(const std::string& shell, const fs::path& source, const std::string& path) {
  std::string folder = source.string();
  std::string quoted;
  for (const char ch : folder) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  const std::string sql = std::string(kCreateTable) +
                          "; BEGIN; INSERT INTO files SELECT name, data FROM fsdir('" + quoted +
                          "') WHERE lsmode(mode) LIKE '-%'; COMMIT;";
  std::vector<std::string> args = {shell, "-bail", path, sql};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Check(::posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv.data(), environ) == 0, "cannot start " + shell);
  int status = 0;
  Check(::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, shell + " failed");
}

void ImportIntoSqlite(const fs::path& source, const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
  const auto exec = [&](const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
  exec("PRAGMA synchronous=FULL");
  exec(kCreateTable);
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO files VALUES(?, ?)", -1, &insert, nullptr) == SQLITE_OK, "prepare");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(source)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const std::string name = file.filename().string();
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec("COMMIT");
  sqlite3_close(db);
}

struct Contender {
  const char* name;
  std::function<void()> run;
  std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  int files = 10000;
  int size = 1024;
  int rounds = 5;
  std::string work;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc)
      files = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--size" && i + 1 < argc)
      size = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--mixed")
      size = 0;
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      work = arg;
  }
  const std::string shell = platform::FindOnPath("sqlite3");
  if (shell.empty()) {
    std::fprintf(stderr, "container_import_bench: the sqlite3 shell is not on the PATH (Debian package sqlite3)\n");
    return 1;
  }
  const bool ownWork = work.empty();
  if (ownWork) {
    std::string pattern = (fs::temp_directory_path() / "container_import_XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    work = pattern;
  }
  int status = 0;
  try {
    const fs::path source = fs::path(work) / "source";
    const std::string target = (fs::path(work) / "target").string();
    MakeSource(source, files, size);
    std::vector<Contender> contenders = {
        {"container plain", [&] { ImportIntoContainer(source, target, false); }, {}},
        {"container encrypted", [&] { ImportIntoContainer(source, target, true); }, {}},
        {"sqlite3 shell", [&] { ImportWithShell(shell, source, target); }, {}},
        {"sqlite library", [&] { ImportIntoSqlite(source, target); }, {}},
    };
    std::vector<std::size_t> order(contenders.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    for (int r = 0; r < rounds; ++r) {
      for (const std::size_t k : order) {
        Contender& c = contenders[k];
        c.seconds.push_back(Seconds(c.run));
        fs::remove(target);
      }
      std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    std::printf("%d files of %s, %d rounds\n", files, size > 0 ? (std::to_string(size) + " bytes").c_str()
                                                               : "100 to 4000 bytes", rounds);
    for (const Contender& c : contenders)
      std::printf("%-20s min %7.3f s  median %7.3f s\n", c.name, Min(c.seconds), Median(c.seconds));
    const Contender& peer = contenders[2];
    for (std::size_t k = 0; k < 2; ++k)
      std::printf("ratio %-20s to the shell: min %.2fx  median %.2fx\n", contenders[k].name,
                  Min(contenders[k].seconds) / Min(peer.seconds), Median(contenders[k].seconds) / Median(peer.seconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "container_import_bench: %s\n", e.what());
    status = 1;
  }
  if (ownWork) fs::remove_all(work);
  return status;
}
