// Small-file writes (create, write, close: each call its own change) on the
// disk of the work folder: the container (its journal synced as it is now,
// and with every sync skipped; syncs_per_file counts the file and folder
// syncs it asks for) beside SQLite doing
// the same inserts one transaction each, in WAL mode with synchronous=NORMAL
// (consistent after a power cut, durable at a checkpoint) and in rollback
// mode with synchronous=FULL (durable at each commit).
// Run by hand: container_durability_bench [--benchmark_repetitions=5]
// (QUORVANE_BENCH_DIR picks the folder; the default is the system's temp,
// often a tmpfs, where a sync costs nothing).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "container/file_system.h"
#include "container/single_file_system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 4096;

// The benchmark library may call a benchmark several times while it settles the iteration count,
// so each call must start empty: a leftover s.db would make CREATE TABLE fail. Only the
// quorvane-durability subfolder is wiped, not the folder that the variable names.
fs::path WorkFolder() {
  const char* chosen = std::getenv("QUORVANE_BENCH_DIR");
  const fs::path folder = (chosen != nullptr ? fs::path(chosen) : fs::temp_directory_path()) / "quorvane-durability";
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::string Payload() {
  // The fixed seed gives every contender the same bytes in every run.
  std::mt19937 rng(7);
  std::string bytes(kFileSize, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// The system's files, counting the syncs (of files and of folders) and,
// when told, skipping them.
class CountingFileSystem final : public sfs::TFileSystem {
  class File final : public sfs::TOSFile {
   public:
    File(std::unique_ptr<sfs::TOSFile> file, CountingFileSystem& owner) : file_(std::move(file)), owner_(owner) {}
    std::int64_t ReadAt(std::int64_t o, void* b, std::size_t n) override { return file_->ReadAt(o, b, n); }
    std::int64_t WriteAt(std::int64_t o, const iovec* p, int n) override { return file_->WriteAt(o, p, n); }
    std::int64_t Size() override { return file_->Size(); }
    bool Truncate(std::int64_t size) override { return file_->Truncate(size); }
    int Allocate(std::int64_t o, std::int64_t n) override { return file_->Allocate(o, n); }
    bool Sync() override {
      ++owner_.syncs;
      // The count goes up before this test, so a skipped sync is still counted, and the caller is
      // told it succeeded.
      return owner_.skipSyncs_ || file_->Sync();
    }
    bool Lock(bool exclusive) override { return file_->Lock(exclusive); }
    bool LockRange(std::int64_t o, std::int64_t n, sfs::TLockKind kind) override { return file_->LockRange(o, n, kind); }
    bool WriteLockedElsewhere(std::int64_t o, std::int64_t n) override { return file_->WriteLockedElsewhere(o, n); }
    bool FactsAtOpen(sfs::TFileFacts& facts) const override { return file_->FactsAtOpen(facts); }

   private:
    std::unique_ptr<sfs::TOSFile> file_;
    CountingFileSystem& owner_;
  };

 public:
  explicit CountingFileSystem(bool skipSyncs) : skipSyncs_(skipSyncs) {}
  std::unique_ptr<sfs::TOSFile> Open(const std::string& path, OpenMode mode) override {
    auto file = sfs::PosixFileSystem().Open(path, mode);
    // A failed open stays null, as the wrapped system reported it; a File around a null pointer
    // would crash at its first call.
    return file ? std::make_unique<File>(std::move(file), *this) : nullptr;
  }
  bool Rename(const std::string& from, const std::string& to) override { return sfs::PosixFileSystem().Rename(from, to); }
  bool RenameNoReplace(const std::string& from, const std::string& to) override {
    return sfs::PosixFileSystem().RenameNoReplace(from, to);
  }
  bool Remove(const std::string& path) override { return sfs::PosixFileSystem().Remove(path); }
  bool Exists(const std::string& path) override { return sfs::PosixFileSystem().Exists(path); }
  bool Look(const std::string& path, sfs::TFileFacts& facts) override { return sfs::PosixFileSystem().Look(path, facts); }
  bool List(const std::string& folder, std::vector<std::string>& names) override {
    return sfs::PosixFileSystem().List(folder, names);
  }
  std::string Resolve(const std::string& path) override { return sfs::PosixFileSystem().Resolve(path); }
  bool SyncFolder(const std::string& path) override {
    // Folder syncs go into the same counter as file syncs, so syncs_per_file is the sum of both.
    ++syncs;
    return skipSyncs_ || sfs::PosixFileSystem().SyncFolder(path);
  }

  std::int64_t syncs = 0;

 private:
  bool skipSyncs_;
};

void ContainerWrites(benchmark::State& state, bool synced) {
  const fs::path folder = WorkFolder();
  // Declared before the container so that it is destroyed after it: each File holds a reference to
  // this object and its counter.
  CountingFileSystem files(!synced);
  sfs::TSingleFileSystem c(platform::Utf8ToUtf16((folder / "c.sfs").string()), sfs::fmCreate, false, u"", u"", u"",
                           sfs::sfsNone, 4096, 8, -1, files);
  const std::string bytes = Payload();
  std::int64_t n = 0;
  // Syncs made while creating the container are left out of the per-file figure.
  const std::int64_t syncsBefore = files.syncs;
  for (auto _ : state) {
    // The counter n restarts at 0 with each call, which is fine as the folder is new; within a
    // call no name repeats.
    const std::int32_t h = c.FileOpen(u"f" + platform::Utf8ToUtf16(std::to_string(n++)), sfs::fmCreate, u"", u"", u"");
    // A negative handle or a short write throws, and nothing here catches it, so a failing store
    // ends the program instead of giving a figure.
    if (h < 0 || c.FileWrite(h, bytes.data(), kFileSize) != static_cast<std::int64_t>(kFileSize))
      throw std::runtime_error("container write");
    c.FileClose(h);
  }
  state.SetItemsProcessed(state.iterations());
  // 300 syncs over 100 iterations give 3.00; the lower bound of 1 avoids a division by zero. The
  // container is still open here, so syncs made by closing it do not count.
  state.counters["syncs_per_file"] =
      static_cast<double>(files.syncs - syncsBefore) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void SqliteWrites(benchmark::State& state, const char* journalMode, const char* synchronous) {
  const fs::path folder = WorkFolder();
  sqlite3* db = nullptr;
  if (sqlite3_open((folder / "s.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  const auto exec = [&](const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
  };
  exec(std::string("PRAGMA journal_mode=") + journalMode);
  exec(std::string("PRAGMA synchronous=") + synchronous);
  exec("CREATE TABLE blobs(name TEXT PRIMARY KEY, data BLOB)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO blobs(name, data) VALUES(?, ?)", -1, &insert, nullptr);
  const std::string bytes = Payload();
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string name = "f" + std::to_string(n++);
    // The name dies with the iteration while the binding lives on, so SQLite must take a copy; the
    // payload outlives the loop and is bound without one.
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    // No BEGIN was issued, so this step commits by itself and its time includes the commit.
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    // A statement that has been stepped must be reset before it can be bound again.
    sqlite3_reset(insert);
  }
  // sqlite3_close refuses while a statement is still open, so the statement goes first. Both calls
  // fall outside the timed loop, and so does the checkpoint WAL makes at the last close.
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(ContainerWrites, journal_synced, true)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
// The false here is `synced`, which ContainerWrites turns round into skipSyncs.
BENCHMARK_CAPTURE(ContainerWrites, syncs_skipped, false)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK_CAPTURE(SqliteWrites, wal_normal, "WAL", "NORMAL")->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK_CAPTURE(SqliteWrites, rollback_full, "DELETE", "FULL")->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
