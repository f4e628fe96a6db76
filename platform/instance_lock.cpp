#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <QString>

#include "platform/messages.h"

namespace platform {
namespace {

std::string RuntimeDir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::temp_directory_path().string();
}

bool RuntimeDirIsPrivate() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir != nullptr && *dir != '\0';
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one line (without its LF), at most 64 bytes, waiting up to 2 s.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    if (::recv(fd, &c, 1, 0) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

}  // namespace

struct InstanceLock::Private {
  int lock_fd = -1;
  std::string name;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread listener;

  void StopListener() {
    if (listener.joinable()) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
      listener.join();
    }
    for (int* fd : {&listen_fd, &stop_pipe[0], &stop_pipe[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (!name.empty()) ::unlink(SocketPath(name).c_str());
  }

  void Listen(MessagePoster poster) {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const unsigned message = MessageByName(ReadLine(client));
      const bool posted = message != 0 && poster.Post(message);
      WriteAll(client, posted ? "ok\n" : "refused\n");
      ::close(client);
    }
  }
};

InstanceLock::InstanceLock() : d_(std::make_unique<Private>()) {}

InstanceLock::~InstanceLock() { Release(); }

std::string InstanceLock::NameForExecutable(std::string_view exePath) {
  const std::size_t slash = exePath.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? exePath : exePath.substr(slash + 1);
  if (const std::size_t dot = file.find_last_of('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())).toLower().toStdString();
}

std::string InstanceLock::LockPath(const std::string& name) {
  const std::string suffix = RuntimeDirIsPrivate() ? "" : std::string("-").append(std::to_string(::getuid()));
  return RuntimeDir() + "/" + name + suffix + ".lock";
}

std::string InstanceLock::SocketPath(const std::string& name) {
  const std::string suffix = RuntimeDirIsPrivate() ? "" : std::string("-").append(std::to_string(::getuid()));
  return RuntimeDir() + "/" + name + suffix + ".sock";
}

bool InstanceLock::Acquire(const std::string& name) {
  Release();
  const int fd = ::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat info{};
  // In a shared temporary folder the file must be ours.
  if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  d_->lock_fd = fd;
  d_->name = name;
  return true;
}

void InstanceLock::Release() {
  d_->StopListener();
  if (d_->lock_fd >= 0) ::close(d_->lock_fd);
  d_->lock_fd = -1;
  d_->name.clear();
}

bool InstanceLock::Held() const { return d_->lock_fd >= 0; }

bool InstanceLock::StartControlSocket(MessagePoster poster) {
  if (!Held() || d_->listener.joinable()) return false;
  const std::string path = SocketPath(d_->name);
  sockaddr_un address{};
  if (!MakeAddress(path, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());  // left by an earlier run; we hold the lock
  const mode_t old_mask = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0 ||
      ::pipe2(d_->stop_pipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  d_->listen_fd = fd;
  d_->listener = std::thread([this, poster] { d_->Listen(poster); });
  return true;
}

bool InstanceLock::PostToRunningInstance(const std::string& name, std::string_view messageName) {
  if (MessageByName(messageName) == 0) return false;
  sockaddr_un address{};
  if (!MakeAddress(SocketPath(name), address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    WriteAll(fd, std::string(messageName) + "\n");
    ok = ReadLine(fd) == "ok";
  }
  ::close(fd);
  return ok;
}

unsigned InstanceLock::MessageByName(std::string_view messageName) {
  return messageName == "WM_APP_INITCDP" ? WM_APP_INITCDP : 0;
}

}  // namespace platform
