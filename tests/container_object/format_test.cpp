// The stored bytes checked from outside the container object: what it writes
// must read back through the format's own rules, not only through itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "container/cipher.h"
#include "container/password_header.h"
#include "object_fixture.h"

namespace object_test {
namespace {

using storage_test::Container;

// A file with a password of its own, in a container without one: its data
// pages are sealed with the file's key bytes exactly as they are.
TEST(StoredFormat, OwnPasswordPagesDecryptWithTheRawKeyBytes) {
  TempFolder dir;
  const std::u16string path = dir.File16("c.sfs");
  const std::string content = RandomBytes(3000, 5);
  std::string key;
  std::u16string name;
  {
    auto c = Open(path, sfs::fmCreate);
    // A key with bytes of 0x80 and above, which no text form keeps as they are.
    for (int k = 0; k < 20; ++k) {
      name = u"own" + platform::Utf8ToUtf16(std::to_string(k));
      ASSERT_TRUE(Put(*c, name, content, u"filepw"));
      sfs::TPasswordHeader header{};
      ASSERT_TRUE(c->GetPasswordHeader(name, header));
      ASSERT_TRUE(sfs::CheckPassword(header, "filepw", key));
      if (std::any_of(key.begin(), key.end(), [](char b) { return static_cast<std::uint8_t>(b) >= 0x80; })) break;
    }
    ASSERT_TRUE(std::any_of(key.begin(), key.end(), [](char b) { return static_cast<std::uint8_t>(b) >= 0x80; }));
  }
  Container c = Container::Make(path, storage_test::kReadOnly);
  const std::int32_t no = c.dir->FindByName(name);
  ASSERT_GE(no, 0);
  sfs::TDirectoryElement element;
  c.dir->ReadItem(no, element);
  sfs::TIntegerArray pages;
  ASSERT_TRUE(c.ufm->GetPages(element, 0, static_cast<std::int64_t>(content.size()), false, pages));
  sfs::TFFPage page;
  c.pfm->AllocPageBuffer(page);
  ASSERT_TRUE(c.pfm->ReadPage(page, pages[0], -1, u"", true));
  ASSERT_EQ(page.PageHeader.EncType, 1);
  sfs::TCipher_Rijndael cipher{std::string_view(key)};
  cipher.DecodeBuffer(page.pData.data(), page.pData.data(), static_cast<std::int64_t>(page.pData.size()));
  EXPECT_EQ(std::string(page.pData.begin(), page.pData.begin() + static_cast<std::ptrdiff_t>(content.size())), content);
}

// tests/container_object/fixtures/make_fixtures.py builds plain.sfs from the
// format's layouts alone: 1024-byte pages, 8 pages an extent, no password,
// one file "a.txt" of 1500 bytes with fixed times.
constexpr std::int64_t kFixtureTimes[3] = {133000000000000000, 133000000010000000, 133000000020000000};

std::string FixtureContent() {
  std::string content(1500, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  return content;
}

TEST(StoredFormat, HandBuiltContainerReads) {
  auto c = Open(platform::Utf8ToUtf16(FIXTURE_DIR "/plain.sfs"), sfs::fmOpenRead);
  EXPECT_EQ(Get(*c, u"a.txt"), FixtureContent());
  EXPECT_EQ(c->DiskSize(), 9 * 1024);
}

TEST(StoredFormat, SameContentWritesTheHandBuiltBytes) {
  TempFolder dir;
  const std::u16string path = dir.File16("c.sfs");
  {
    sfs::TSingleFileSystem c(path, sfs::fmCreate, false, u"", u"", u"", sfs::sfsNone, 1024, 8, 1 << 30);
    ASSERT_TRUE(Put(c, u"a.txt", FixtureContent()));
  }
  {
    // The times are the clock's; the fixture's are fixed.
    Container c = Container::Make(path, storage_test::kReadWrite, u"", 1024, 8, 1 << 30);
    sfs::TDirectoryElement e;
    c.dir->ReadItem(0, e);
    e.CreationTime = kFixtureTimes[0];
    e.LastModifiedTime = kFixtureTimes[1];
    e.LastAccessTime = kFixtureTimes[2];
    c.dir->WriteItem(0, e);
  }
  EXPECT_TRUE(ReadAll(platform::Utf16ToUtf8(path)) == ReadAll(FIXTURE_DIR "/plain.sfs"));
}

}  // namespace
}  // namespace object_test
