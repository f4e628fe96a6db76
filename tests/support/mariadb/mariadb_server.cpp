/*
 * Brings up a throwaway MariaDB server and takes it down again. Start() makes a folder, lets
 * RunInstallDb() fill its data directory, then spawns the server on up to three ports in turn,
 * while WaitUntilReady() judges each attempt by whether a query succeeds. pid_ is positive only
 * while a spawned server has not been reaped, and both Start() and Stop() go by that. Logs live in
 * the folder that Stop() deletes, so failure messages copy their last part into error_.
 */
#include "tests/support/mariadb/mariadb_server.h"

#include <fcntl.h>
#include <mysql.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

extern char** environ;

namespace testsupport {
namespace {

pid_t Spawn(const std::vector<std::string>& args, const std::string& outputFile) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier attempts, since Start() may spawn the server several
  // times with the same file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn() does not search the PATH, so the first argument must be a full path. It returns
  // an error number, with 0 for success.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for `pid` at most `seconds`; true when it has ended (status in *status).
bool WaitFor(pid_t pid, int seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // True also means that the child has been reaped, so the caller must not wait for it again.
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The end of a log file, for a failure message (the folder is removed on Stop).
std::string LastLines(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kKeep = 1500;
  // A log of 2000 bytes loses its first 500; one of 1500 or fewer is returned whole.
  return text.size() > kKeep ? text.substr(text.size() - kKeep) : text;
}

// The server's --user: whoever runs the tests. The server takes --user from
// root only (and refuses root without it); anyone else it runs as.
std::string UserOption() {
  const passwd* user = getpwuid(geteuid());
  // A user id without an entry in the user database is passed as a number.
  return "--user=" + std::string(user != nullptr ? user->pw_name : std::to_string(geteuid()));
}

}  // namespace

MariaDbServer::~MariaDbServer() { Stop(); }

bool MariaDbServer::RunInstallDb() {
  const pid_t pid = Spawn({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + folder_ + "/data",
                           UserOption(), "--auth-root-authentication-method=normal", "--skip-test-db",
                           "--tmpdir=" + folder_},
                          folder_ + "/install.log");
  int status = 0;
  // Only a normal exit with code 0 within 60 seconds counts as success; death by a signal is a
  // failure too.
  if (pid < 0 || !WaitFor(pid, 60, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    error_ = "mariadb-install-db failed: " + LastLines(folder_ + "/install.log");
    return false;
  }
  return true;
}

bool MariaDbServer::Start() {
  char pattern[] = "/tmp/quorvane-mariadb-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    error_ = "no temporary folder";
    return false;
  }
  folder_ = pattern;
  // The path stays short, 40 characters here, because Linux limits a Unix socket's path to 108
  // bytes.
  socket_ = folder_ + "/mysqld.sock";
  // Done once: every attempt below starts on the same data directory.
  if (!RunInstallDb()) return false;
  // The free port can be taken by another test process before the server
  // binds it; the server then ends at once and another port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = static_cast<unsigned>(test_support::FreePort());
    pid_ = Spawn({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + folder_ + "/data", "--socket=" + socket_,
                  "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", UserOption(), "--tmpdir=" + folder_,
                  "--pid-file=" + folder_ + "/mariadbd.pid", "--skip-log-bin", "--innodb-buffer-pool-size=16M",
                  "--log-error=" + folder_ + "/error.log"},
                 folder_ + "/server.log");
    if (pid_ < 0) {
      error_ = "mariadbd did not start";
      return false;
    }
    if (WaitUntilReady()) return true;
    // WaitUntilReady() sets pid_ to -1 when the server has ended. A positive value means it timed
    // out; another attempt would overwrite the id, and Stop() could no longer end that process.
    if (pid_ > 0) return false;  // still running but not answering
  }
  return false;
}

bool MariaDbServer::WaitUntilReady() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looking for an ended server before each query lets Start() move on to another port at once
    // instead of waiting out the 60 seconds.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "mariadbd ended: " + LastLines(folder_ + "/error.log");
      return false;
    }
    // Failed tries leave their connection error in error_, and a later success does not clear it,
    // so Error() has a meaning only after a call returned false.
    if (Query("SELECT 1")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "mariadbd not ready within 60 s: " + LastLines(folder_ + "/error.log");
  return false;
}

bool MariaDbServer::Query(const std::string& sql, std::string* firstValue) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return false;
  // A null host with a socket path connects through the Unix socket. Each call opens its own
  // connection, so session settings and temporary tables do not carry over to the next.
  bool ok = mysql_real_connect(mysql, nullptr, "root", "", nullptr, 0, socket_.c_str(), 0) != nullptr &&
            mysql_query(mysql, sql.c_str()) == 0;
  if (ok) {
    // Statements such as CREATE or INSERT produce no result set; the value is then emptied, so
    // nothing is left from an earlier query.
    if (MYSQL_RES* result = mysql_store_result(mysql)) {
      MYSQL_ROW row = mysql_fetch_row(result);
      // No row and an SQL NULL both become "". The text is copied here because freeing the result
      // frees the row.
      if (firstValue != nullptr) *firstValue = row != nullptr && row[0] != nullptr ? row[0] : "";
      mysql_free_result(result);
    } else if (firstValue != nullptr) {
      firstValue->clear();
    }
  } else {
    // The message belongs to the connection handle and must be copied before the close.
    error_ = mysql_error(mysql);
  }
  mysql_close(mysql);
  return ok;
}

void MariaDbServer::Stop() {
  if (pid_ > 0) {
    int status = 0;
    // SIGTERM lets the server shut down in order; SIGKILL follows only after 30 seconds.
    kill(pid_, SIGTERM);
    if (!WaitFor(pid_, 30, &status)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    // With the name cleared and pid_ at -1, a second Stop(), such as the destructor's, does
    // nothing.
    folder_.clear();
  }
}

}  // namespace testsupport
