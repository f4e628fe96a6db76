// Bulk import of a folder of small files: the container's ImportFiles into a
// new container against SQLite reading the same files into a table in one
// transaction (rollback journal, synchronous=FULL: durable at its commit, as
// the import is at its end). The two alternate over the rounds; it prints
// the minimum and median of each and their ratios.
// Run by hand: container_import_bench [--files 10000] [--rounds 5]
//   [--encrypted] [work folder]
#include <sqlite3.h>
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
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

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

// Files of 100 to 4000 bytes, the same in every run.
void MakeSource(const fs::path& folder, int files) {
  fs::create_directories(folder);
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    std::string bytes(100 + rng() % 3900, '\0');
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

void ImportIntoSqlite(const fs::path& source, const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
  const auto exec = [&](const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); };
  exec("PRAGMA synchronous=FULL");
  exec("CREATE TABLE files(name TEXT PRIMARY KEY, content BLOB)");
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

}  // namespace

int main(int argc, char** argv) {
  int files = 10000;
  int rounds = 5;
  bool encrypted = false;
  std::string work;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc)
      files = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--encrypted")
      encrypted = true;
    else
      work = arg;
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
    const std::string container = (fs::path(work) / "c.sfs").string();
    const std::string db = (fs::path(work) / "files.db").string();
    MakeSource(source, files);
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      const auto runOurs = [&] { ours.push_back(Seconds([&] { ImportIntoContainer(source, container, encrypted); })); };
      const auto runTheirs = [&] { theirs.push_back(Seconds([&] { ImportIntoSqlite(source, db); })); };
      if (r % 2 == 0) runOurs(), runTheirs();
      else runTheirs(), runOurs();
      fs::remove(container);
      fs::remove(db);
    }
    std::printf("%d files, %s container, %d rounds\n", files, encrypted ? "encrypted" : "plain", rounds);
    std::printf("container import  min %7.3f s  median %7.3f s\n", *std::min_element(ours.begin(), ours.end()),
                Median(ours));
    std::printf("sqlite one txn    min %7.3f s  median %7.3f s\n", *std::min_element(theirs.begin(), theirs.end()),
                Median(theirs));
    std::printf("ratio  min %.2fx  median %.2fx\n",
                *std::min_element(ours.begin(), ours.end()) / *std::min_element(theirs.begin(), theirs.end()),
                Median(ours) / Median(theirs));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "container_import_bench: %s\n", e.what());
    status = 1;
  }
  if (ownWork) fs::remove_all(work);
  return status;
}
