// A file system over the real one for storage fault tests. It counts the
// calls that change the disk (a write, a new size, a sync, a new, renamed or
// removed file, a folder sync) and can fail them from call N on (a process
// killed there) or fail call N alone (a failing disk, an error or a short
// write). It logs every change, from which PowerCut rebuilds what the disk
// holds after a power cut at any call: what was synced, and any choice of
// what was written since.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "container/file_system.h"

namespace object_test {

class FaultFileSystem final : public sfs::TFileSystem {
 public:
  enum class Fault { None, KillFrom, ErrorAt, ShortWriteAt, DataFailsFrom };

  // Calls from n on are refused, as after a kill (or call n alone fails;
  // or, DataFailsFrom, the writes, sizes and syncs of files from n on fail
  // while names still change, as on a disk whose blocks went bad).
  void Arm(Fault fault, long n, int error = EIO) {
    fault_ = fault;
    at_ = n;
    error_ = error;
  }
  void Disarm() { fault_ = Fault::None; }
  long Calls() const { return calls_; }
  bool Killed() const { return fault_ == Fault::KillFrom && calls_ >= at_; }
  // Syncs return at once: a killed process loses nothing a sync would keep.
  bool skipSyncs = false;
  // A full disk: no file grows beyond this many bytes (ENOSPC); -1 for none.
  std::int64_t fullAt = -1;
  // The bytes free on the disk, -1 for no bound: a file that grows takes
  // them (ENOSPC when too few are left), one that shrinks or goes gives them
  // back.
  std::int64_t freeBytes = -1;
  // A write this says yes to fails with EIO, whatever the count.
  std::function<bool(const std::string& path, std::int64_t offset, const std::string& bytes)> failWrite;
  // A read this says yes to fails with EIO, as on a disk whose blocks went bad.
  std::function<bool(const std::string& path, std::int64_t offset, std::size_t size)> failRead;
  // A rename (replacing) onto a name this says yes to fails with EACCES.
  std::function<bool(const std::string& to)> failRename;

  // --- Power cuts -----------------------------------------------------------
  // Files in folder as they are now are taken as synced; the log starts.
  void StartLog(const std::filesystem::path& folder) {
    log_.clear();
    baseFiles_.clear();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      baseFiles_[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    logging_ = true;
  }
  std::size_t LogSize() const { return log_.size(); }
  // Writes into `to` (emptied first; names kept, folder replaced) the files
  // after the first `ops` logged changes and a power cut: each write or new
  // size since its file's last sync is kept when keep(index) says so. Names
  // are taken as durable when made (the folder's own sync is not modelled).
  void PowerCut(std::size_t ops, const std::function<bool(std::size_t)>& keep, const std::filesystem::path& to) const {
    struct File {
      std::string synced;
      std::vector<std::size_t> pending;  // indexes into log_
    };
    std::map<std::string, File> files;  // by name
    for (const auto& [name, bytes] : baseFiles_) files[name].synced = bytes;
    for (std::size_t i = 0; i < ops && i < log_.size(); ++i) {
      const Op& op = log_[i];
      switch (op.kind) {
        case Op::Write:
        case Op::Size:
          files[op.path].pending.push_back(i);
          break;
        case Op::Sync: {
          File& f = files[op.path];
          for (std::size_t p : f.pending) Apply(log_[p], f.synced);
          f.pending.clear();
          break;
        }
        case Op::Make:
          files.try_emplace(op.path);
          break;
        case Op::Rename: {
          File moved = files[op.path];
          files.erase(op.path);
          files[op.to] = std::move(moved);
          break;
        }
        case Op::Remove:
          files.erase(op.path);
          break;
      }
    }
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    for (const auto& [name, f] : files) {
      std::string bytes = f.synced;
      for (std::size_t p : f.pending)
        if (keep(p)) Apply(log_[p], bytes);
      std::ofstream(to / std::filesystem::path(name).filename(), std::ios::binary) << bytes;
    }
  }

  // --- sfs::TFileSystem -----------------------------------------------------
  std::unique_ptr<sfs::TOSFile> Open(const std::string& path, OpenMode mode) override {
    const bool made =
        mode == OpenMode::CreateNew || (mode == OpenMode::Create && !std::filesystem::exists(path));
    if (made && !Permit(false)) return nullptr;
    auto file = sfs::PosixFileSystem().Open(path, mode);
    if (file && made) Log({Op::Make, path});
    return file ? std::make_unique<File>(*this, path, std::move(file)) : nullptr;
  }
  bool Rename(const std::string& from, const std::string& to) override {
    if (failRename && failRename(to)) {
      errno = EACCES;
      return false;
    }
    if (!Permit(false) || !sfs::PosixFileSystem().Rename(from, to)) return false;
    Log({Op::Rename, from, to});
    return true;
  }
  bool RenameNoReplace(const std::string& from, const std::string& to) override {
    if (!Permit(false) || !sfs::PosixFileSystem().RenameNoReplace(from, to)) return false;
    Log({Op::Rename, from, to});
    return true;
  }
  bool Remove(const std::string& path) override {
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
    if (!Permit(false) || !sfs::PosixFileSystem().Remove(path)) return false;
    if (freeBytes >= 0 && !ec) freeBytes += size;
    Log({Op::Remove, path});
    return true;
  }
  bool Exists(const std::string& path) override { return sfs::PosixFileSystem().Exists(path); }
  bool Look(const std::string& path, sfs::TFileFacts& facts) override { return sfs::PosixFileSystem().Look(path, facts); }
  // Every folder listed, in order; a listing fails while failLists is set.
  std::vector<std::string> listed;
  bool failLists = false;
  bool List(const std::string& folder, std::vector<std::string>& names) override {
    listed.push_back(folder);
    if (failLists) {
      errno = EIO;
      return false;
    }
    return sfs::PosixFileSystem().List(folder, names);
  }
  std::string Resolve(const std::string& path) override { return sfs::PosixFileSystem().Resolve(path); }
  bool SyncFolder(const std::string& path) override {
    return Permit(false) && (skipSyncs || sfs::PosixFileSystem().SyncFolder(path));
  }

 private:
  struct Op {
    enum Kind { Write, Size, Sync, Make, Rename, Remove };
    Op(Kind k, std::string p, std::string t = {}, std::int64_t o = 0, std::string b = {})
        : kind(k), path(std::move(p)), to(std::move(t)), offset(o), bytes(std::move(b)) {}
    Kind kind;
    std::string path;
    std::string to;       // Rename
    std::int64_t offset;  // Write; the new size for Size
    std::string bytes;
  };

  static void Apply(const Op& op, std::string& bytes) {
    if (op.kind == Op::Size) {
      bytes.resize(static_cast<std::size_t>(op.offset));
      return;
    }
    const auto end = static_cast<std::size_t>(op.offset) + op.bytes.size();
    if (bytes.size() < end) bytes.resize(end);
    bytes.replace(static_cast<std::size_t>(op.offset), op.bytes.size(), op.bytes);
  }

  void Log(Op op) {
    if (logging_) log_.push_back(std::move(op));
  }

  // Counts a changing call, of a file's bytes (data) or of names: false
  // when it is to fail (errno set).
  bool Permit(bool data = true) {
    ++calls_;
    const bool fails = (fault_ == Fault::KillFrom && calls_ >= at_) ||
                       (fault_ == Fault::ErrorAt && calls_ == at_) ||
                       (fault_ == Fault::DataFailsFrom && data && calls_ >= at_);
    if (fails) errno = error_;
    return !fails;
  }
  // False, with errno ENOSPC, when a file of size bytes may not reach `end`;
  // otherwise the growth is taken from the free bytes.
  bool Room(std::int64_t end, std::int64_t size) {
    const bool fits = fullAt < 0 || end <= fullAt;
    if (fits && (freeBytes < 0 || end - size <= freeBytes)) {
      if (freeBytes >= 0 && end > size) freeBytes -= end - size;
      return true;
    }
    errno = ENOSPC;
    return false;
  }
  static std::size_t Total(const iovec* pieces, int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    return total;
  }
  bool ShortWriteNow() const { return fault_ == Fault::ShortWriteAt && calls_ == at_; }

  class File final : public sfs::TOSFile {
   public:
    File(FaultFileSystem& owner, std::string path, std::unique_ptr<sfs::TOSFile> file)
        : owner_(owner), path_(std::move(path)), file_(std::move(file)) {}
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::size_t size) override {
      if (owner_.failRead && owner_.failRead(path_, offset, size)) {
        errno = EIO;
        return -1;
      }
      return file_->ReadAt(offset, buffer, size);
    }
    std::int64_t WriteAt(std::int64_t offset, const iovec* pieces, int count) override {
      if (!owner_.Permit()) return -1;
      if (!owner_.Room(offset + static_cast<std::int64_t>(Total(pieces, count)), file_->Size())) return -1;
      std::string bytes;
      for (int i = 0; i < count; ++i) bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
      if (owner_.failWrite && owner_.failWrite(path_, offset, bytes)) {
        errno = EIO;
        return -1;
      }
      // A disk that fills up takes half.
      if (owner_.ShortWriteNow()) {
        bytes.resize(bytes.size() / 2);
        errno = ENOSPC;
      }
      const iovec whole{bytes.data(), bytes.size()};
      const std::int64_t n = bytes.empty() ? 0 : file_->WriteAt(offset, &whole, 1);
      if (n > 0) owner_.Log({Op::Write, path_, "", offset, bytes.substr(0, static_cast<std::size_t>(n))});
      return n;
    }
    std::int64_t Size() override { return file_->Size(); }
    bool Truncate(std::int64_t size) override {
      const std::int64_t before = file_->Size();
      if (!owner_.Permit() || !file_->Truncate(size)) return false;
      if (owner_.freeBytes >= 0 && before > size) owner_.freeBytes += before - size;
      owner_.Log({Op::Size, path_, "", size, ""});
      return true;
    }
    int Allocate(std::int64_t offset, std::int64_t length) override {
      if (!owner_.Permit()) return errno;
      if (!owner_.Room(offset + length, file_->Size())) return ENOSPC;
      const std::int64_t before = file_->Size();
      const int error = file_->Allocate(offset, length);
      if (error == 0 && offset + length > before) owner_.Log({Op::Size, path_, "", offset + length, ""});
      return error;
    }
    bool Sync() override {
      if (!owner_.Permit() || (!owner_.skipSyncs && !file_->Sync())) return false;
      owner_.Log({Op::Sync, path_});
      return true;
    }
    bool Lock(bool exclusive) override { return file_->Lock(exclusive); }
    bool LockRange(std::int64_t offset, std::int64_t length, sfs::TLockKind kind) override {
      return file_->LockRange(offset, length, kind);
    }
    bool WriteLockedElsewhere(std::int64_t offset, std::int64_t length) override {
      return file_->WriteLockedElsewhere(offset, length);
    }
    bool FactsAtOpen(sfs::TFileFacts& facts) const override { return file_->FactsAtOpen(facts); }

   private:
    FaultFileSystem& owner_;
    std::string path_;
    std::unique_ptr<sfs::TOSFile> file_;
  };

  Fault fault_ = Fault::None;
  long at_ = 0;
  int error_ = EIO;
  long calls_ = 0;
  bool logging_ = false;
  std::vector<Op> log_;
  std::map<std::string, std::string> baseFiles_;
};

}  // namespace object_test
