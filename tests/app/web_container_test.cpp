// The program's own container as the server sees it: each file decrypted once
// and its bytes shared by every answer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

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

// What the server asks once a request, whether the answer is remembered yet
// or not.
TEST(WebContainerTest, FileBytesGiveFilesOnlyAndShareThem) {
  const auto served = app::OpenWebContainer(QUORVANE_EXE);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(served->FileBytes(u"\\css"), nullptr) << round;
    EXPECT_EQ(served->FileBytes(u"\\missing.html"), nullptr) << round;
  }
  const auto page = served->FileBytes(u"\\index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(*page, ReadAll(std::filesystem::path(WWW_DIR) / "index.html"));
  EXPECT_EQ(served->FileBytes(u"/INDEX.HTML"), page);
  EXPECT_EQ(served->ExportShared(u"\\index.html"), page);
  const auto exported = served->ExportShared(u"\\404.html");
  EXPECT_EQ(served->FileBytes(u"\\404.html"), exported);
}

// Missing paths cost a remembered answer each, as a client asking for
// endless names would: past the bound the least recently asked go.
TEST(WebContainerTest, RemembersWithinItsBoundTheMostRecentlyAsked) {
  const auto served = app::OpenWebContainer(QUORVANE_EXE, 16 << 10);
  const auto lookUpMissing = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      EXPECT_FALSE(served->FileExists(u"\\missing-" + std::u16string(3, static_cast<char16_t>(u'a' + i % 26)) +
                                      static_cast<char16_t>(u'0' + i / 26) + u".html"));
    }
  };
  // Held by nobody but the container while it remembers them.
  const std::weak_ptr<const std::string> page = served->ExportShared(u"\\index.html");
  // Asked for now and then, it stays however many others come and go.
  for (int round = 0; round < 20; ++round) {
    lookUpMissing(round * 10, 10);
    EXPECT_TRUE(served->ExportShared(u"\\index.html")) << round;
    EXPECT_FALSE(page.expired()) << round;
  }
  // Left alone, it goes, and its bytes with it; they come again from a new
  // decryption.
  lookUpMissing(0, 200);
  EXPECT_TRUE(page.expired());
  EXPECT_EQ(*served->ExportShared(u"\\index.html"), ReadAll(std::filesystem::path(WWW_DIR) / "index.html"));
}

TEST(WebContainerTest, AFileOverAQuarterOfTheBoundIsDecryptedEachTime) {
  // index.html is 2057 bytes, 404.html 643.
  const auto served = app::OpenWebContainer(QUORVANE_EXE, 4096);
  const auto large = served->ExportShared(u"\\index.html");
  EXPECT_EQ(*large, ReadAll(std::filesystem::path(WWW_DIR) / "index.html"));
  EXPECT_NE(served->ExportShared(u"\\index.html"), large);
  const auto small = served->ExportShared(u"\\404.html");
  EXPECT_EQ(served->ExportShared(u"\\404.html"), small);
}

TEST(WebContainerTest, ManyThreadsAskAtOnce) {
  // Room for both files, while the missing names push them out again and again.
  const auto served = app::OpenWebContainer(QUORVANE_EXE, 10 << 10);
  const std::string index = ReadAll(std::filesystem::path(WWW_DIR) / "index.html");
  const std::string css = ReadAll(std::filesystem::path(WWW_DIR) / "css" / "style.css");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (*served->ExportShared(i % 2 == 0 ? u"/INDEX.html" : u"\\index.html") != index) ++wrong;
        if (*served->ExportShared(u"\\css\\style.css") != css) ++wrong;
        if (!served->DirectoryExists(u"\\css") || served->FileExists(u"\\gone-" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                                                                   static_cast<char16_t>(0x4E00 + i))) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace apptest
