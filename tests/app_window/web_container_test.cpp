// The program's own container as the server sees it: each file decrypted once
// and its bytes shared by every answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/web_container.h"

namespace apptest {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebContainerTest, EveryAnswerSharesTheBytesOfOneDecryption) {
  const auto served = app::OpenWebContainer(QUORVANE_EXE);
  ASSERT_TRUE(served->IsOpen());
  const auto first = served->ExportShared(u"\\index.html");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, ReadAll(std::filesystem::path(WWW_DIR) / "index.html"));
  EXPECT_EQ(served->ExportShared(u"\\index.html"), first);
  // Another spelling of the same file holds no second copy.
  EXPECT_EQ(served->ExportShared(u"/INDEX.HTML"), first);
  EXPECT_NE(served->ExportShared(u"\\404.html"), first);

  EXPECT_TRUE(served->FileExists(u"\\css"));
  EXPECT_TRUE(served->DirectoryExists(u"\\css"));
  EXPECT_FALSE(served->FileExists(u"\\missing.html"));
  // A failure is not remembered as an answer: it fails again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(served->ExportShared(u"\\missing.html"), std::exception) << attempt;
  }
}

}  // namespace
}  // namespace apptest
