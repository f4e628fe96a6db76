/*
 * Keeps one process per name and user with an exclusive flock on a file, and lets another process
 * hand it a message through a Unix socket beside that file. After Acquire, StartListening opens
 * the socket and starts a thread that serves one client at a time: one line in with the message
 * name, one line out with "ok", "refused" or "failed" and a reason. PostToRunningInstance is the
 * client's side of that exchange. Release ends the thread and removes the socket before it gives
 * up the lock, because holding the lock is what entitles a process to the socket's path.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "platform/messages.h"
#include "platform/private_files.h"
#include "platform/text.h"

namespace platform {
namespace {

std::string ErrorText(int error) { return std::system_category().message(error); }

// Where lock and socket live, before any check.
std::string CandidateDir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ignored;
  std::string temp = std::filesystem::temp_directory_path(ignored).string();
  if (temp.empty()) temp = "/tmp";
  return temp + "/quorvane-" + std::to_string(::getuid());
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so one exactly as long as sun_path is refused;
  // the copy below includes that NUL.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when the process at the other end of a Unix socket runs as this user.
bool PeerIsThisUser(int fd) {
  // The kernel supplies these credentials, not the peer, so nothing the other end sends can alter
  // them.
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == ::getuid();
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return; a plain send would raise
    // SIGPIPE, which ends the process by default. A failure is not reported to the caller.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one line (without its LF), at most `limit` bytes, waiting up to
// `firstMs` for its first byte and 2 s for each further one.
std::string ReadLine(int fd, std::size_t limit = 64, int firstMs = 2000) {
  // A time-out, a closed connection and an error all return what has arrived so far, perhaps
  // nothing. Callers compare the line with exact words, so a line cut short does not match them.
  std::string line;
  char c = 0;
  while (line.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, line.empty() ? firstMs : 2000) <= 0) break;
    if (::recv(fd, &c, 1, 0) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// Lower case by Unicode's full mapping: each character through the C.UTF-8
// locale, and U+0130, the one whose lower case is two characters, to "i̇". A
// byte that is no UTF-8 becomes U+FFFD.
std::string Utf8Lower(std::string_view text) {
  // Plain ASCII, as a program's name mostly is, needs no locale loaded.
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(text.begin(), text.end(), ascii)) return AsciiLower(text);
  // Loaded once and kept for the life of the process. Where the locale does not exist, ASCII
  // letters alone are lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8 == nullptr) return AsciiLower(text);
  // uselocale changes the locale of this thread only; the previous one must be put back before
  // returning.
  const locale_t previous = ::uselocale(utf8);
  std::string lowered;
  std::mbstate_t state{};
  while (!text.empty()) {
    wchar_t c = 0;
    std::size_t length = std::mbrtowc(&c, text.data(), text.size(), &state);
    // The two values mean an invalid sequence and one cut off by the end of the text. One byte is
    // then consumed, and the state is reset because a failed conversion leaves it unusable.
    if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
      state = {};
      c = 0xFFFD;
      length = 1;
    } else if (length == 0) {
      // mbrtowc reports 0 for a NUL character; without a length of 1 the loop would never move
      // past it.
      length = 1;  // U+0000
    }
    text.remove_prefix(length);
    if (c == 0x130) {
      lowered += "i\u0307";
      continue;
    }
    char bytes[MB_LEN_MAX];
    std::mbstate_t out{};
    const std::size_t written = std::wcrtomb(bytes, static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))), &out);
    if (written != static_cast<std::size_t>(-1)) lowered.append(bytes, written);
  }
  ::uselocale(previous);
  return lowered;
}

}  // namespace

struct InstanceLock::Private {
  // -1 means that the lock is not held; Held() looks at nothing else.
  int lock_fd = -1;
  std::string name;
  std::string error;
  int listen_fd = -1;
  // StopListener writes one byte that nobody reads, so the read end stays readable and both waits,
  // in Listen and in AnswerOf, can see the same stop.
  int stop_pipe[2] = {-1, -1};
  std::thread listener;

  // The thread is joined before the descriptors are closed; otherwise it could poll a number that
  // has since been reused. `name` must still be set here, since the socket's path is made from it.
  void StopListener() {
    if (listener.joinable()) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
      listener.join();
    }
    // Remembered before the loop resets the descriptor: the socket file is removed only if this
    // object opened it.
    const bool listened = listen_fd >= 0;
    for (int* fd : {&listen_fd, &stop_pipe[0], &stop_pipe[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (listened) ::unlink(SocketPath(name).c_str());
  }

  // The handler's answer to `message`, run on the UI thread; a stop asked
  // for meanwhile, or a loop that ended before running it, is a refusal.
  std::string AnswerOf(const LoopLink& loop, const ControlHandler& handler, unsigned message) {
    // Shared, since a std::function must be copyable and a promise is not. The queued call also
    // holds its own copy of the handler, so it may still run after this function has given up
    // waiting.
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> outcome = answer->get_future();
    const bool queued = loop.invoke([answer, handler, message] {
      std::string failure;
      try {
        failure = handler(message);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      answer->set_value(failure);
    });
    if (!queued) return "refused";
    answer.reset();  // only the queued call holds it now: a dropped call breaks the promise
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    // Waits in slices of 100 ms to notice a stop. Without that, a UI thread joining this thread in
    // StopListener would wait for an answer that only the UI thread can produce, until the
    // deadline. A refusal here does not withdraw the queued call.
    while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      pollfd stop{stop_pipe[0], POLLIN, 0};
      if (::poll(&stop, 1, 0) > 0 || std::chrono::steady_clock::now() > deadline) return "refused";
    }
    try {
      const std::string failure = outcome.get();
      // The client recognises a failure by the prefix "failed " and takes the rest as the reason,
      // so both sides must change together.
      return failure.empty() ? "ok" : "failed " + failure;
    } catch (const std::exception&) {
      // Reached when the loop dropped the call without running it: get() then throws for the
      // broken promise.
      return "refused";
    }
  }

  void Listen(const LoopLink& loop, const ControlHandler& handler) {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop is looked at before the new connection, so no further client is accepted once it
      // has been asked for.
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The socket's mode already keeps others out; this holds even when
      // the folder or the mode was changed under us.
      std::string answer = "refused";
      // The line is read whoever sent it: closing on unread bytes would reset
      // the connection before the refusal arrives.
      const unsigned message = MessageByName(ReadLine(client));
      if (PeerIsThisUser(client)) {
        // With a handler, "ok" means that it ran and returned an empty string; without one, only
        // that the message was posted.
        if (message != 0 && handler) {
          answer = AnswerOf(loop, handler, message);
        } else if (message != 0 && loop.post(message)) {
          answer = "ok";
        }
      }
      // A reason is one line.
      for (char& c : answer) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      WriteAll(client, answer + "\n");
      ::close(client);
    }
  }
};

InstanceLock::InstanceLock() : d_(std::make_unique<Private>()) {}

InstanceLock::~InstanceLock() { Release(); }

std::string InstanceLock::NameForExecutable(std::string_view exePath) {
  const std::size_t slash = exePath.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? exePath : exePath.substr(slash + 1);
  // Only the last extension goes: "/opt/App.1.bin" gives "app.1".
  if (const std::size_t dot = file.find_last_of('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return Utf8Lower(file);
}

std::optional<std::string> InstanceLock::PrivateDir(std::string& error) {
  return CheckedPrivateFolder(CandidateDir(), error);
}

// The path is built from the unchecked folder; Acquire and PostToRunningInstance call PrivateDir
// before they use it.
std::string InstanceLock::LockPath(const std::string& name) { return CandidateDir() + "/" + name + ".lock"; }

std::string InstanceLock::SocketPath(const std::string& name) { return CandidateDir() + "/" + name + ".sock"; }

InstanceLock::Outcome InstanceLock::Acquire(const std::string& name) {
  // Any lock held before is given up first, so after a failed call this object holds none.
  Release();
  d_->error.clear();
  if (!PrivateDir(d_->error)) return Outcome::Failed;
  const std::string path = LockPath(name);
  // O_CLOEXEC matters for the lock itself: a flock belongs to the open file, and a child program
  // that inherited the descriptor would keep it locked after this process ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    d_->error = "cannot open the lock " + path + ": " + ErrorText(errno);
    return Outcome::Failed;
  }
  struct stat info{};
  // The check is made on the open descriptor, not on the path, so it concerns the very file that
  // gets locked.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
    ::close(fd);
    d_->error = "the lock " + path + " is not a file of this user";
    return Outcome::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // Another holder is a normal outcome and sets no error text.
    if (error == EWOULDBLOCK) return Outcome::HeldElsewhere;
    d_->error = "cannot lock " + path + ": " + ErrorText(error);
    return Outcome::Failed;
  }
  d_->lock_fd = fd;
  d_->name = name;
  return Outcome::Acquired;
}

void InstanceLock::Release() {
  d_->StopListener();
  // Closing the descriptor drops the lock. The file stays: were it deleted, one process could hold
  // the old file and another a new one of the same name.
  if (d_->lock_fd >= 0) ::close(d_->lock_fd);
  d_->lock_fd = -1;
  d_->name.clear();
}

bool InstanceLock::Held() const { return d_->lock_fd >= 0; }

const std::string& InstanceLock::Error() const { return d_->error; }

bool InstanceLock::OpenControlSocket() {
  if (!Held()) return false;
  // A repeated call keeps the open socket. Clients that connect before the listener thread starts
  // wait in the backlog.
  if (d_->listen_fd >= 0) return true;
  const std::string path = SocketPath(d_->name);
  const auto fail = [&](const std::string& why) {
    d_->error = "no control socket " + path + ": " + why;
    return false;
  };
  sockaddr_un address{};
  if (!MakeAddress(path, address)) return fail("the path is too long");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorText(errno));
  ::unlink(path.c_str());  // left by an earlier run; we hold the lock
  // bind() creates the socket file, and this mask gives it mode 0600 from its first moment. The
  // umask belongs to the whole process, so it is restored at once.
  const mode_t old_mask = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(ErrorText(error));
  }
  d_->listen_fd = fd;
  return true;
}

bool InstanceLock::StartListening(LoopLink loop, ControlHandler handler) {
  if (!Held() || d_->listener.joinable() || !OpenControlSocket()) return false;
  // If this fails, the socket stays open, and a later call can use it again.
  if (::pipe2(d_->stop_pipe, O_CLOEXEC) != 0) {
    d_->error = "no control socket " + SocketPath(d_->name) + ": " + ErrorText(errno);
    return false;
  }
  // The thread uses `this`, so it must end before the object does; the destructor sees to that
  // through Release.
  d_->listener = std::thread([this, loop = std::move(loop), handler = std::move(handler)] { d_->Listen(loop, handler); });
  return true;
}

InstanceLock::PostOutcome InstanceLock::PostToRunningInstance(const std::string& name, std::string_view messageName,
                                                              std::string* reason) {
  // An unknown name is turned down here, without contacting the other process.
  if (MessageByName(messageName) == 0) return PostOutcome::UnknownMessage;
  std::string why;
  if (!PrivateDir(why)) {
    // What is there tells whether an instance could be listening at all.
    struct stat socket{};
    if (::lstat(SocketPath(name).c_str(), &socket) != 0) why += "; no control socket is there, so no instance runs";
    if (reason != nullptr) *reason = why;
    return PostOutcome::FolderNotPrivate;
  }
  sockaddr_un address{};
  if (!MakeAddress(SocketPath(name), address)) return PostOutcome::NoInstance;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PostOutcome::NoInstance;
  PostOutcome outcome = PostOutcome::NoInstance;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Checked before anything is sent, so another user's process listening there does not get the
    // message.
    if (!PeerIsThisUser(fd)) {
      outcome = PostOutcome::NotOurs;
    } else {
      WriteAll(fd, std::string(messageName) + "\n");
      // Waits 5 s longer than the listener waits for its handler, so that the listener's own
      // refusal can arrive before this side gives up. No answer at all also ends as Refused.
      const std::string answer = ReadLine(fd, 4096, kAnswerWaitMs + 5000);
      if (answer == "ok") {
        outcome = PostOutcome::Delivered;
      } else if (answer.starts_with("failed ")) {
        outcome = PostOutcome::Failed;
        if (reason != nullptr) *reason = answer.substr(7);
      } else {
        outcome = PostOutcome::Refused;
      }
    }
  }
  ::close(fd);
  return outcome;
}

unsigned InstanceLock::MessageByName(std::string_view messageName) {
  // The match is exact, including case; 0 stands for an unknown name, and both callers test for
  // it.
  return messageName == "WM_APP_INITCDP" ? WM_APP_INITCDP : 0;
}

}  // namespace platform
