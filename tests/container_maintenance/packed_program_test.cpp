// The built program carries its web application as an appended container
// that opens the way the program opens it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/web_container.h"
#include "container/single_file_system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PackedProgram, HoldsEveryWwwFileUnderTheProgramPassword) {
  sfs::TSingleFileSystem container(platform::Utf8ToUtf16(QUORVANE_EXE), sfs::fmOpenRead, true,
                                   app::WebContainerPassword(), u"", u"", sfs::sfsNone, 4096, 8, -1);
  EXPECT_TRUE(container.Encrypted());
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(WWW_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string name = "\\" + fs::relative(entry.path(), WWW_DIR).string();
    for (char& c : name) c = c == '/' ? '\\' : c;
    sfs::TMemoryStream bytes;
    container.ExportToStream(platform::Utf8ToUtf16(name), bytes);
    EXPECT_EQ(bytes.Bytes(), ReadAll(entry.path())) << name;
  }
  EXPECT_GE(files, 4u);
  EXPECT_TRUE(container.FileExists(u"\\index.html"));
  EXPECT_TRUE(container.FileExists(u"\\404.html"));
}

TEST(PackedProgram, OpensThroughTheServedContainerAndRefusesOtherPasswords) {
  const auto served = app::OpenWebContainer(QUORVANE_EXE);
  ASSERT_TRUE(served->IsOpen());
  EXPECT_TRUE(served->DirectoryExists(u"\\css"));
  EXPECT_EQ(served->ExportToString(u"/INDEX.HTML"), ReadAll(fs::path(WWW_DIR) / "index.html"));
  try {
    served->ExportToString(u"\\missing.html");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  EXPECT_THROW(sfs::TSingleFileSystem(platform::Utf8ToUtf16(QUORVANE_EXE), sfs::fmOpenRead, true, u"0", u"", u"",
                                      sfs::sfsNone, 4096, 8, -1),
               sfs::Exception);
}

}  // namespace
