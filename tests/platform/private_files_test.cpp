// The user's private files and folders: what is closed up and what is left,
// and a temporary folder that is private from its making to its removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/private_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// lstat reports a link itself and not what it points to. The mask keeps the permission bits and
// drops the file type, so 0100644 comes back as 0644; a path that cannot be read gives 0, the same
// as a file without rights.
mode_t ModeOf(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class PrivateFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvane-private-test-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so the pattern has to be a writable
    // array and not a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // With an error code to fill, a removal that fails does not throw out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string root_;
};

TEST_F(PrivateFilesTest, AnOpenFileOfThisUserLosesTheRightsOfOthersThroughItsDescriptor) {
  // The rights expected are the old ones & 0700: 0755 gives 0700, and 0200 stays 0200, so the user
  // gains no right either.
  const struct {
    const char* what;
    mode_t before;
    mode_t after;
  } cases[] = {
      {"readable by all", 0644, 0600},
      {"writable by the group", 0660, 0600},
      {"executable by all", 0755, 0700},
      {"the user's alone already", 0600, 0600},
      {"unreadable even by the user", 0200, 0200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = root_ + "/file";
    std::ofstream(path) << "token=secret\n";
    // Set apart from the creation, whose mode the umask would cut.
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    // Opened for writing, since the 0200 case gives an ordinary user no right to read.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name now leads elsewhere: the descriptor's file is closed up.
    fs::rename(path, root_ + "/moved");
    // A closing that went by name would hit this file and fail the 0644 check below.
    std::ofstream(path) << "another\n";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    CloseToOthers(fd);
    ::close(fd);
    EXPECT_EQ(ModeOf(root_ + "/moved"), c.after);
    EXPECT_EQ(ModeOf(path), 0644u);
    fs::remove(path);
    fs::remove(root_ + "/moved");
  }
  // Not a regular file: left as it is.
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const mode_t devNull = ModeOf("/dev/null");
  CloseToOthers(fd);
  ::close(fd);
  EXPECT_EQ(ModeOf("/dev/null"), devNull);
}

TEST_F(PrivateFilesTest, ATemporaryFolderIsPrivateAndGoesWithAllItHolds) {
  const std::string parent = root_ + "/run";
  std::string error;
  std::optional<PrivateTempFolder> folder = PrivateTempFolder::Make(parent, "browser-", error);
  ASSERT_TRUE(folder) << error;
  EXPECT_EQ(ModeOf(parent), 0700u) << "the missing parent is made for the user alone";
  EXPECT_EQ(fs::path(folder->Path()).parent_path(), parent);
  EXPECT_TRUE(fs::path(folder->Path()).filename().string().starts_with("browser-"));
  EXPECT_EQ(ModeOf(folder->Path()), 0700u);
  // The temporary lives until the end of this statement; the string outlives it and names a folder
  // that must be gone by then.
  const std::string second = PrivateTempFolder::Make(parent, "browser-", error)->Path();
  EXPECT_NE(second, folder->Path());
  EXPECT_FALSE(fs::exists(second)) << "removed as the temporary went";

  fs::create_directories(folder->Path() + "/deep/er");
  std::ofstream(folder->Path() + "/deep/er/file") << "x";
  const std::string path = folder->Path();
  PrivateTempFolder moved = std::move(*folder);
  folder.reset();
  EXPECT_TRUE(fs::exists(path + "/deep/er/file")) << "a moved-from folder removes nothing";
  moved = std::move(*PrivateTempFolder::Make(parent, "browser-", error));
  EXPECT_FALSE(fs::exists(path)) << "the folder it held goes when another takes its place";
}

TEST_F(PrivateFilesTest, NoTemporaryFolderInAParentThatIsNotTheUsersAlone) {
  const struct {
    const char* what;
    std::string parent;
    std::string said;
  } cases[] = {
      {"open to others", root_ + "/open", " is not a folder of this user closed to others (open to others, mode 0755)"},
      {"a link", root_ + "/link", " is not a folder of this user closed to others (a link)"},
      {"a file", root_ + "/file", " is not a folder of this user closed to others (not a folder)"},
  };
  ASSERT_EQ(::mkdir((root_ + "/open").c_str(), 0755), 0);
  // mkdir's mode is cut by the umask: under 077 the folder would be 0700 and the mode 0755 named
  // in the expected message would not be there.
  ASSERT_EQ(::chmod((root_ + "/open").c_str(), 0755), 0);
  // The link's target is itself closed to others, so the refusal has to come from the link alone.
  ASSERT_EQ(::mkdir((root_ + "/private").c_str(), 0700), 0);
  fs::create_directory_symlink(root_ + "/private", root_ + "/link");
  std::ofstream(root_ + "/file") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(PrivateTempFolder::Make(c.parent, "browser-", error));
    EXPECT_EQ(error, c.parent + c.said);
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/open"));
  EXPECT_TRUE(fs::is_empty(root_ + "/private")) << "nothing is made through the link";
}

}  // namespace
}  // namespace platform
