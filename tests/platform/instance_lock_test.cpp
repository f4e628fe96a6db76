#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <utility>
#include <vector>
#include <thread>

#include "platform/messages.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Outcome = InstanceLock::Outcome;
using PostOutcome = InstanceLock::PostOutcome;

std::string UniqueName() { return "quorvane-test-" + std::to_string(::getpid()); }

// Lock and socket go to a runtime folder of the test's own.
class InstanceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvane-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtime_ = root_ + "/run";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  std::string root_;
  std::string runtime_;
};

TEST(InstanceLockName, IsTheLowerCasedFileNameWithoutItsLastExtension) {
  EXPECT_EQ(InstanceLock::NameForExecutable("/opt/x/Tool.Main.EXE"), "tool.main");
  EXPECT_EQ(InstanceLock::NameForExecutable("/usr/bin/quorvane"), "quorvane");
  EXPECT_EQ(InstanceLock::NameForExecutable("/a.b/Prog"), "prog");
  // Beyond ASCII each character takes its Unicode lower case; one becomes two.
  EXPECT_EQ(InstanceLock::NameForExecutable("/opt/ÄRGER.Ωmega.bin"), "ärger.ωmega");
  EXPECT_EQ(InstanceLock::NameForExecutable("/opt/ＡＢＣ日本"), "ａｂｃ日本");
  EXPECT_EQ(InstanceLock::NameForExecutable("/opt/İx"), "i\u0307x");
  EXPECT_EQ(InstanceLock::NameForExecutable("/opt/A\xff" "B"), "a\uFFFDb");
}

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilRelease) {
  InstanceLock first;
  InstanceLock second;
  ASSERT_EQ(first.Acquire(UniqueName()), Outcome::Acquired);
  EXPECT_EQ(second.Acquire(UniqueName()), Outcome::HeldElsewhere);
  EXPECT_EQ(second.Acquire(UniqueName() + "-other"), Outcome::Acquired);  // another executable name
  first.Release();
  EXPECT_EQ(second.Acquire(UniqueName()), Outcome::Acquired);
}

// Without a runtime folder the lock lives in <temp>/quorvane-<uid>, which
// must be a folder of this user closed to others; a planted one is refused
// with the reason.
TEST_F(InstanceLockTest, TheFolderMustBeThisUsersAndPrivate) {
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", root_.c_str(), 1);
  const std::string dir = root_ + "/quorvane-" + std::to_string(::getuid());
  {
    InstanceLock lock;
    ASSERT_EQ(lock.Acquire(UniqueName()), Outcome::Acquired) << lock.Error();
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_EQ(InstanceLock::LockPath(UniqueName()), dir + "/" + UniqueName() + ".lock");
  }
  // A post says what is wrong with the folder, and whether an instance could
  // be listening there at all.
  const auto refused = [&](const std::string& found) {
    SCOPED_TRACE(found);
    InstanceLock lock;
    EXPECT_EQ(lock.Acquire(UniqueName()), Outcome::Failed);
    const std::string why = dir + " is not a folder of this user closed to others (" + found + ")";
    EXPECT_EQ(lock.Error(), why);
    std::string reason;
    EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP", &reason),
              PostOutcome::FolderNotPrivate);
    EXPECT_EQ(reason, why + "; no control socket is there, so no instance runs");
  };
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  refused("open to others, mode 0755");
  // Opened under a running instance: its socket is there.
  {
    const int socket = ::open(InstanceLock::SocketPath(UniqueName()).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(socket, 0);
    ::close(socket);
    std::string reason;
    EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP", &reason),
              PostOutcome::FolderNotPrivate);
    EXPECT_EQ(reason, dir + " is not a folder of this user closed to others (open to others, mode 0755)");
  }
  fs::remove_all(dir);
  fs::create_directory(runtime_ + "/elsewhere");
  fs::permissions(runtime_ + "/elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(runtime_ + "/elsewhere", dir);
  refused("a link");
  fs::remove(dir);
  if (::geteuid() != 0) return;  // only root can give a folder away
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  refused("owned by user 65534");
}

TEST_F(InstanceLockTest, ControlSocketPostsOnlyKnownMessages) {
  UiLoop loop;
  std::vector<unsigned> received;
  loop.SetWindowProc([&](WindowMessage& m) { received.push_back(m.message); });
  InstanceLock lock;
  EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP"), PostOutcome::NoInstance);
  ASSERT_EQ(lock.Acquire(UniqueName()), Outcome::Acquired);
  EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP"), PostOutcome::NoInstance)
      << "locked, but not listening yet";
  ASSERT_TRUE(lock.StartControlSocket(loop.Poster())) << lock.Error();

  struct stat info{};
  ASSERT_EQ(::stat(InstanceLock::SocketPath(UniqueName()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP"), PostOutcome::Delivered);
  EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName(), "WM_CLOSE"), PostOutcome::UnknownMessage);
  EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName() + "-none", "WM_APP_INITCDP"), PostOutcome::NoInstance);
  const auto start = std::chrono::steady_clock::now();
  while (received.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    loop.WaitMessages(50);
  }
  EXPECT_EQ(received, std::vector<unsigned>{WM_APP_INITCDP});
  lock.Release();
  EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP"), PostOutcome::NoInstance);
}

// Between taking the lock and running its loop the program is starting: a
// message sent then waits for the loop rather than finding no instance, and
// one still waiting when the start is given up is refused, not left hanging.
TEST_F(InstanceLockTest, AMessageSentWhileTheProgramStartsWaitsForItsLoop) {
  UiLoop loop;
  std::vector<unsigned> received;
  loop.SetWindowProc([&](WindowMessage& m) { received.push_back(m.message); });
  InstanceLock lock;
  ASSERT_EQ(lock.Acquire(UniqueName()), Outcome::Acquired);
  ASSERT_TRUE(lock.OpenControlSocket()) << lock.Error();
  ASSERT_TRUE(lock.OpenControlSocket()) << "opening again keeps the socket";
  auto early = std::async(std::launch::async,
                          [] { return InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP"); });
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "answered before anyone listened";
  ASSERT_TRUE(lock.StartControlSocket(loop.Poster())) << lock.Error();
  EXPECT_EQ(early.get(), PostOutcome::Delivered);
  const auto start = std::chrono::steady_clock::now();
  while (received.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    loop.WaitMessages(50);
  }
  EXPECT_EQ(received, std::vector<unsigned>{WM_APP_INITCDP});
  lock.Release();

  ASSERT_EQ(lock.Acquire(UniqueName()), Outcome::Acquired);
  ASSERT_TRUE(lock.OpenControlSocket()) << lock.Error();
  auto abandoned = std::async(std::launch::async,
                              [] { return InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP"); });
  // Connected or not by then, the sender ends without a delivery.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.Release();
  EXPECT_NE(abandoned.get(), PostOutcome::Delivered);
}

// With a handler the sender waits for the outcome: done, or the reason it
// could not be done, on one line.
TEST_F(InstanceLockTest, AHandlerTellsTheSenderWhatCameOfTheMessage) {
  UiLoop loop;
  InstanceLock lock;
  ASSERT_EQ(lock.Acquire(UniqueName()), Outcome::Acquired);
  std::string failure;
  std::vector<unsigned> handled;
  ASSERT_TRUE(lock.StartControlSocket(loop.Poster(), [&](unsigned message) {
    handled.push_back(message);
    return failure;
  })) << lock.Error();
  // The handler runs on this thread, so the sender is another.
  const auto post = [&] {
    std::string reason = "untouched";
    auto sent = std::async(std::launch::async, [&] {
      return InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP", &reason);
    });
    while (sent.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) loop.WaitMessages(20);
    return std::pair(sent.get(), reason);
  };
  EXPECT_EQ(post(), std::pair(PostOutcome::Delivered, std::string("untouched")));
  failure = "no browser\n\nset ChromeExe";
  EXPECT_EQ(post(), std::pair(PostOutcome::Failed, std::string("no browser  set ChromeExe")));
  EXPECT_EQ(handled, (std::vector<unsigned>{WM_APP_INITCDP, WM_APP_INITCDP}));
  EXPECT_EQ(InstanceLock::PostToRunningInstance(UniqueName(), "WM_CLOSE"), PostOutcome::UnknownMessage);
}

}  // namespace
}  // namespace platform
