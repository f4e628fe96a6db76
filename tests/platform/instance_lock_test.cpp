#include "platform/instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/messages.h"

namespace platform {
namespace {

std::string UniqueName() { return "quorvane-test-" + std::to_string(::getpid()); }

// A lock file outlives its lock by design; the tests remove theirs.
class InstanceLockFiles : public testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& name : {UniqueName(), UniqueName() + "-other"}) {
      ::unlink(InstanceLock::LockPath(name).c_str());
    }
  }
};

TEST(InstanceLock, NameIsTheLowerCasedFileNameWithoutItsLastExtension) {
  EXPECT_EQ(InstanceLock::NameForExecutable("/opt/x/Tool.Main.EXE"), "tool.main");
  EXPECT_EQ(InstanceLock::NameForExecutable("/usr/bin/quorvane"), "quorvane");
  EXPECT_EQ(InstanceLock::NameForExecutable("/a.b/Prog"), "prog");
}

TEST_F(InstanceLockFiles, SecondHolderIsRefusedUntilRelease) {
  InstanceLock first;
  InstanceLock second;
  ASSERT_TRUE(first.Acquire(UniqueName()));
  EXPECT_FALSE(second.Acquire(UniqueName()));
  EXPECT_TRUE(second.Acquire(UniqueName() + "-other"));  // another executable name
  first.Release();
  EXPECT_TRUE(second.Acquire(UniqueName()));
}

TEST_F(InstanceLockFiles, ControlSocketPostsOnlyKnownMessages) {
  UiLoop loop;
  std::vector<unsigned> received;
  loop.SetWindowProc([&](WindowMessage& m) { received.push_back(m.message); });
  InstanceLock lock;
  ASSERT_TRUE(lock.Acquire(UniqueName()));
  ASSERT_TRUE(lock.StartControlSocket(loop.Poster()));

  struct stat info{};
  ASSERT_EQ(::stat(InstanceLock::SocketPath(UniqueName()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_TRUE(InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP"));
  EXPECT_FALSE(InstanceLock::PostToRunningInstance(UniqueName(), "WM_CLOSE"));
  EXPECT_FALSE(InstanceLock::PostToRunningInstance(UniqueName() + "-none", "WM_APP_INITCDP"));
  const auto start = std::chrono::steady_clock::now();
  while (received.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    loop.WaitMessages(50);
  }
  EXPECT_EQ(received, std::vector<unsigned>{WM_APP_INITCDP});
  lock.Release();
  EXPECT_FALSE(InstanceLock::PostToRunningInstance(UniqueName(), "WM_APP_INITCDP"));
}

}  // namespace
}  // namespace platform
