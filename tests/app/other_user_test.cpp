// The single-instance lock and the control socket against another local
// user, who runs as a user made for the test.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/app/process.h"

namespace apptest {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

// A system user that exists for the test's lifetime.
class OtherUser {
 public:
  OtherUser() : name_("qvpeer" + std::to_string(::getpid())) {
    const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_;
    if (std::system(add.c_str()) != 0) return;
    if (const passwd* entry = ::getpwnam(name_.c_str())) uid_ = entry->pw_uid;
  }
  ~OtherUser() {
    if (uid_ >= 0) std::system(("userdel " + name_).c_str());
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  int Uid() const { return uid_; }
  // Runs python3 code as this user.
  Process Python(const std::string& code, const std::string& outputFile) const {
    Process process;
    process.Start({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                   "--clear-groups", "/usr/bin/python3", "-c", code},
                  {{"PATH", "/usr/bin:/bin"}}, outputFile);
    return process;
  }

 private:
  std::string name_;
  int uid_ = -1;
};

class OtherUserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a user needs root";
    ASSERT_GE(peer_.Uid(), 0) << "useradd failed";
    // A shared temporary folder the other user can reach, and no runtime
    // folder: the program falls back to <temp>/quorvane-<uid>.
    fs::permissions(folder_.Dir(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directory(sharedTmp_);
    fs::permissions(sharedTmp_, fs::perms::all | fs::perms::sticky_bit);
  }

  std::map<std::string, std::string> Env() const { return {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", sharedTmp_}}; }
  std::string PrivateDir() const { return sharedTmp_ + "/quorvane-" + std::to_string(::getuid()); }
  // Runs the program to its end; its exit code, and its standard error in `output`.
  std::optional<int> Run(const std::vector<std::string>& args, std::string& output) const {
    Process process = folder_.Start(args, {}, Env());
    const std::optional<int> code = process.Wait(seconds(20));
    output = ReadFile(folder_.Path("output.txt"));
    return code;
  }

  OtherUser peer_;
  ProgramFolder folder_;
  const std::string sharedTmp_ = folder_.Path("tmp");
};

TEST_F(OtherUserTest, AFolderPlantedByAnotherUserIsRefusedAloud) {
  // The other user plants the folder before the program's first start.
  Process plant = peer_.Python("import os; os.mkdir('" + PrivateDir() + "', 0o777); os.chmod('" + PrivateDir() +
                                   "', 0o777); open('" + PrivateDir() + "/quorvane.lock', 'w')",
                               folder_.Path("plant.txt"));
  ASSERT_EQ(plant.Wait(seconds(20)), 0) << ReadFile(folder_.Path("plant.txt"));

  std::string output;
  EXPECT_EQ(Run({}, output), 1) << "a start that could not start";
  EXPECT_NE(output.find("no single-instance lock"), std::string::npos) << output;
  EXPECT_NE(output.find(PrivateDir() + " is not a folder of this user closed to others"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(folder_.Path("log"))) << "the program started anyway";

  EXPECT_EQ(Run({"--post", "WM_APP_INITCDP"}, output), 1);
  EXPECT_NE(output.find(PrivateDir() + " is not a folder of this user closed to others (owned by user "),
            std::string::npos)
      << output;
}

TEST_F(OtherUserTest, PostNeverTalksToAnotherUsersListener) {
  // The other user listens on a socket of its own, which then appears where
  // the running instance's socket belongs.
  const std::string peerDir = sharedTmp_ + "/peer";
  const std::string heard = peerDir + "/heard";
  Process listener = peer_.Python(
      "import os, socket\n"
      "os.mkdir('" + peerDir + "', 0o755)\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind('" + peerDir + "/sock')\n"
      "os.chmod('" + peerDir + "/sock', 0o777)\n"
      "s.listen(1)\n"
      "c, _ = s.accept()\n"
      "open('" + heard + "', 'wb').write(c.recv(64))\n"
      "c.sendall(b'ok\\n')\n",
      folder_.Path("listener.txt"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(peerDir + "/sock"); }, seconds(20)))
      << ReadFile(folder_.Path("listener.txt"));
  ASSERT_EQ(::mkdir(PrivateDir().c_str(), 0700), 0);
  fs::rename(peerDir + "/sock", PrivateDir() + "/quorvane.sock");

  std::string output;
  EXPECT_EQ(Run({"--post", "WM_APP_INITCDP"}, output), 1);
  EXPECT_NE(output.find("the control socket's listener is not this user's"), std::string::npos) << output;
  // The connection shows whose socket it is; the message never leaves.
  listener.Wait(seconds(5));
  EXPECT_EQ(fs::exists(heard) ? ReadFile(heard) : "", "") << "the message reached the other user";
}

TEST_F(OtherUserTest, TheControlSocketRefusesAnotherUsersMessage) {
  Process program = folder_.Start({}, {}, Env());
  const std::string socket = PrivateDir() + "/quorvane.sock";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket); }, seconds(30))) << ReadFile(folder_.Path("output.txt"));
  EXPECT_EQ(fs::status(PrivateDir()).permissions(), fs::perms::owner_all);
  // Opened up under the running program, the socket still answers only
  // processes of its own user.
  fs::permissions(PrivateDir(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(socket, fs::perms::all);
  Process sender = peer_.Python(
      "import socket\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect('" + socket + "')\n"
      "s.sendall(b'WM_APP_INITCDP\\n')\n"
      "print(s.recv(64).decode().strip())\n",
      folder_.Path("sender.txt"));
  EXPECT_EQ(sender.Wait(seconds(20)), 0);
  EXPECT_EQ(ReadFile(folder_.Path("sender.txt")), "refused\n");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(seconds(10)), 0);
  EXPECT_EQ(folder_.Log().find("WM_APP_INITCDP"), std::string::npos) << folder_.Log();
}

}  // namespace
}  // namespace apptest
