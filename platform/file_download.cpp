/*
 * Runs one URL download on a thread of its own and files the result as an outcome. The constructor
 * starts the thread; Transfer sets up curl, Drive pumps it, and the body passes through WriteBody
 * into a TargetFile, which is committed only after a successful transfer and otherwise cleans up
 * after itself. The owner and the thread share a State: a mutex guards the done flag and the curl
 * handle, while cancellation is an atomic flag plus a wake-up. The outcome may be read once done
 * is seen.
 */
#include "platform/file_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>

#include "platform/https_client.h"

namespace platform {

// Held by both the FileDownload and its thread. The request and the callback are const, so the
// thread reads them without the lock; the cancel flag is atomic because the write path tests it
// without the lock too.
struct FileDownload::State {
  const DownloadRequest request;
  const std::function<void()> finished;
  std::atomic<bool> cancelled{false};

  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  bool done = false;     // under mutex
  CURLM* multi = nullptr;  // under mutex while the transfer runs
  DownloadOutcome outcome;  // written before done is set

  State(DownloadRequest r, std::function<void()> f) : request(std::move(r)), finished(std::move(f)) {}
};

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// Where the body goes: created when the first bytes arrive, so a request
// that gets no answer leaves nothing behind.
class TargetFile {
 public:
  // Keeps only a reference to the cancel flag, so the State that holds it must outlive this
  // object.
  TargetFile(std::string target, const std::atomic<bool>& cancelled)
      : target_(std::move(target)), cancelled_(cancelled) {}
  // Removes whatever was not committed. After a successful Commit there is no descriptor and no
  // temporary name left, so it does nothing.
  ~TargetFile() { Discard(); }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Opens the file on first use and repeats partial writes until every byte is taken. False means
  // the error text is set and the transfer should end.
  bool Write(const char* data, std::size_t size) {
    if (fd_ < 0 && !Open()) return false;
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        // A pipe whose reader is slow: wait for room, but not past a cancel.
        pollfd room{fd_, POLLOUT, 0};
        // This thread is inside curl's write callback here, so waking curl's poll would not help;
        // the flag is tested before each wait of at most 100 ms.
        if (cancelled_.load()) return Fail("cannot write", ECANCELED);
        ::poll(&room, 1, 100);
      } else {
        // A write that takes nothing and reports no error is treated as a full disk, which keeps
        // the loop from spinning.
        return Fail("cannot write", n < 0 ? errno : ENOSPC);
      }
    }
    return true;
  }

  // Makes the target hold what was written: an empty body still makes it.
  bool Commit() {
    // With an empty body Write is never called, so the file is still to be opened.
    if (fd_ < 0 && !Open()) return false;
    // Syncing before the rename keeps a crash from leaving the target's name on a file whose data
    // never reached the disk. Devices and pipes skip it, as many cannot be synced.
    if (!direct_ && ::fsync(fd_) != 0) return Fail("cannot write", errno);
    const int fd = fd_;
    // Given up before close, so Discard cannot close the same number again if close reports an
    // error.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Fail("cannot write", errno);
    if (direct_) return true;
    // The temporary file is in the same directory, so the rename replaces the target in one step.
    // If it fails, temp_ is still set and the destructor removes the file.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return Fail("cannot write", errno);
    temp_.clear();
    return true;
  }

  const std::string& Error() const { return error_; }

 private:
  // Chooses between three ways: an existing regular file is replaced through a temporary one,
  // another existing non-directory is written directly, and a missing target gets a new file.
  bool Open() {
    struct stat info {};
    if (::stat(target_.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return Fail("cannot create", EISDIR);
      if (!S_ISREG(info.st_mode)) return OpenInPlace();
      // A link's target is what gets replaced; the file keeps its mode.
      char resolved[PATH_MAX];
      if (::realpath(target_.c_str(), resolved) == nullptr) return Fail("cannot create", errno);
      // A rename needs write permission on the directory only, so without this test a read-only
      // file would be replaced.
      if (::access(resolved, W_OK) != 0) return Fail("cannot create", errno);
      path_ = resolved;
      // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
      return OpenTemporary() && KeepMode(info.st_mode & 07777);
    }
    if (errno != ENOENT) return Fail("cannot create", errno);
    path_ = target_;
    return OpenTemporary();
  }

  // A device or a pipe cannot be swapped for a file: it takes the bytes as
  // they come. A pipe without a reader fails at once instead of blocking.
  bool OpenInPlace() {
    // Since the descriptor does not block, Write has to handle EAGAIN.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return Fail("cannot create", errno);
    direct_ = true;
    return true;
  }

  // "<target>.download.XXXXXX" beside it, never a name someone else holds,
  // made as the program makes every file: the umask takes its share.
  bool OpenTemporary() {
    constexpr int kTries = 100;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      std::string name = path_ + ".download." + RandomSuffix();
      // O_EXCL makes checking and claiming the name a single step, so two downloads cannot get the
      // same file.
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        temp_ = std::move(name);
        return true;
      }
      // Only a name already taken is worth another try; other errors would come back with any
      // suffix.
      if (errno != EEXIST) return Fail("cannot create", errno);
    }
    return Fail("cannot create", EEXIST);
  }

  // A file that is replaced keeps its mode.
  bool KeepMode(mode_t mode) {
    // fchmod is not subject to the umask, so the old mode is taken over exactly.
    if (::fchmod(fd_, mode) != 0) return Fail("cannot create", errno);
    return true;
  }

  static std::string RandomSuffix() {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    std::string suffix(6, ' ');
    for (char& letter : suffix) letter = kLetters[pick(random)];
    return suffix;
  }

  // Keeps the first error, since later ones tend to follow from it. Always answers false, so
  // callers can return its result directly.
  bool Fail(const char* what, int error) {
    if (error_.empty()) error_ = std::string(what) + " " + target_ + ": " + ErrnoText(error);
    return false;
  }

  // Only a temporary file is unlinked; a target opened in place never sets temp_ and stays.
  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  const std::string target_;
  const std::atomic<bool>& cancelled_;
  std::string path_;  // the file the rename replaces: the target, links resolved
  std::string temp_;
  std::string error_;
  int fd_ = -1;
  bool direct_ = false;
};

struct CurlEasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// curl takes a count other than the one it passed as a write error and ends the transfer, which is
// how a failed Write stops the download.
std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* file = static_cast<TargetFile*>(user);
  const std::size_t bytes = size * count;
  return file->Write(data, bytes) ? bytes : 0;
}

// curl keeps bare pointers to the file and the error buffer, so both must live until the transfer
// is over.
void SetOptions(CURL* curl, const DownloadRequest& request, TargetFile& file, char* errorText) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (!request.userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // An error page is not the file asked for: it ends the transfer unwritten.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // The protocols of a URL download; never local files.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  // No limit is set on the total time, so a large file may take as long as it needs; with the
  // default values, under 1024 bytes a second for 30 seconds ends it.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.stallBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.stallSeconds);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &file);
}

// Drives the transfer until it ends or is cancelled; a cancel wakes the
// poll at once.
CURLcode Drive(FileDownload::State& state, CURLM* multi) {
  int running = 1;
  while (!state.cancelled.load()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    // Returns on socket activity, on a wake-up or after a second. A wake-up sent just before the
    // call still counts, so a cancel between the loop's test and this line is not lost.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  int left = 0;
  // A finished transfer leaves a message with its result; a cancelled one leaves none and falls
  // through to the code below.
  while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return CURLE_ABORTED_BY_CALLBACK;
}

DownloadOutcome Transfer(FileDownload::State& state) {
  const DownloadRequest& request = state.request;
  InitCurlOnce();
  // Declared before the easy handle, so it is destroyed after it.
  const std::unique_ptr<CURLM, CurlMultiCleanup> multi(curl_multi_init());
  const std::unique_ptr<CURL, CurlEasyCleanup> curl(curl_easy_init());
  DownloadOutcome outcome;
  if (!multi || !curl) {
    outcome.end = DownloadEnd::NoAnswer;
    outcome.reason = "the HTTP client could not be set up";
    return outcome;
  }
  TargetFile file(request.target, state.cancelled);
  char errorText[CURL_ERROR_SIZE] = {};
  SetOptions(curl.get(), request, file, errorText);
  curl_multi_add_handle(multi.get(), curl.get());
  {
    // From here on Cancel can wake the poll. An earlier cancel has only set the flag, which Drive
    // tests before doing anything.
    std::lock_guard lock(state.mutex);
    state.multi = multi.get();
  }
  const CURLcode code = Drive(state, multi.get());
  {
    // Withdrawn under the lock, so Cancel cannot be using the handle when it is destroyed.
    std::lock_guard lock(state.mutex);
    state.multi = nullptr;
  }
  curl_multi_remove_handle(multi.get(), curl.get());

  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
  curl_off_t received = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
  outcome.bytes = static_cast<std::uint64_t>(received);
  const std::string curlText = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);

  // The order of these tests matters. A cancel can also show up as a write error, so it is tested
  // first; the file's own error comes next, being more exact than curl's. A 404 then ends as
  // HttpError with "HTTP 404", and a failure with status 0 as NoAnswer, so a timeout reaching its
  // own branch had an answer begun. Commit runs last, only when all else went well; a cancel
  // arriving after the first test no longer changes the result.
  if (state.cancelled.load()) {
    outcome.end = DownloadEnd::Cancelled;
    outcome.reason = "cancelled";
  } else if (!file.Error().empty()) {
    outcome.end = DownloadEnd::WriteFailed;
    outcome.reason = file.Error();
  } else if (code == CURLE_HTTP_RETURNED_ERROR && outcome.status >= 400) {
    outcome.end = DownloadEnd::HttpError;
    outcome.reason = "HTTP " + std::to_string(outcome.status);
  } else if (code != CURLE_OK && outcome.status == 0) {
    outcome.end = DownloadEnd::NoAnswer;
    outcome.reason = curlText;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    outcome.end = DownloadEnd::ReadFailed;
    outcome.reason = "the transfer stalled: fewer than " + std::to_string(request.stallBytesPerSecond) +
                     " bytes a second for " + std::to_string(request.stallSeconds) + " s";
  } else if (code != CURLE_OK) {
    outcome.end = DownloadEnd::ReadFailed;
    outcome.reason = curlText;
  } else if (!file.Commit()) {
    outcome.end = DownloadEnd::WriteFailed;
    outcome.reason = file.Error();
  } else {
    outcome.end = DownloadEnd::Whole;
  }
  return outcome;
}

}  // namespace

FileDownload::FileDownload(DownloadRequest request, std::function<void()> finished)
    : state_(std::make_shared<State>(std::move(request), std::move(finished))) {
  // The thread holds its own reference to the State. The callback runs outside the lock, so it may
  // call Finished or Outcome, but it must not destroy the FileDownload: the destructor would then
  // join its own thread.
  thread_ = std::thread([state = state_] {
    DownloadOutcome outcome = Transfer(*state);
    {
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
      state->done = true;
    }
    state->ended.notify_all();
    if (state->finished) state->finished();
  });
}

FileDownload::~FileDownload() {
  Cancel();
  // Also waits for the finished callback to return.
  thread_.join();
}

bool FileDownload::Finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

// Does nothing once the outcome is in. Holding the lock keeps the multi handle alive during the
// wake-up.
void FileDownload::Cancel() {
  std::lock_guard lock(state_->mutex);
  if (state_->done) return;
  state_->cancelled.store(true);
  if (state_->multi != nullptr) curl_multi_wakeup(state_->multi);
}

bool FileDownload::WaitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wake-ups and a download that ended before the call.
  return state_->ended.wait_for(lock, limit, [this] { return state_->done; });
}

// Read without the lock: seeing done through Finished or WaitFor orders the thread's write before
// this read, and the outcome is not written again.
const DownloadOutcome& FileDownload::Outcome() const { return state_->outcome; }

}  // namespace platform
