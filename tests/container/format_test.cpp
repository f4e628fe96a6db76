// The stored bytes checked from outside the container object: what it writes
// must read back through the format's own rules, not only through itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "container/crypto/cipher.h"
#include "container/crypto/password_header.h"
#include "object_fixture.h"

namespace object_test {
namespace {

using storage_test::Container;

// A file with a password of its own, in a container without one: its data
// pages are sealed with the file's key bytes exactly as they are.
TEST(StoredFormat, OwnPasswordPagesDecryptWithTheRawKeyBytes) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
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

// tests/container/fixtures/make_fixtures.py builds plain.sfs from the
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

// The file times of element 0 set to the fixtures'.
void SetFixtureTimes(const std::u16string& path, const std::u16string& password = u"") {
  Container c = Container::Make(path, storage_test::kReadWrite, password, 1024, 8, 1 << 30);
  sfs::TDirectoryElement e;
  c.dir->ReadItem(0, e);
  e.CreationTime = kFixtureTimes[0];
  e.LastModifiedTime = kFixtureTimes[1];
  e.LastAccessTime = kFixtureTimes[2];
  c.dir->WriteItem(0, e);
}

// own-password.sfs: the same file as "b.bin" with the password "filepw" of
// its own, its key sealed in the element and its data pages encrypted.
TEST(StoredFormat, HandBuiltFileWithItsOwnPasswordReads) {
  auto c = Open(platform::Utf8ToUtf16(FIXTURE_DIR "/own-password.sfs"), sfs::fmOpenRead);
  EXPECT_TRUE(c->IsFileEncrypted(u"b.bin"));
  const std::int32_t h = c->FileOpen(u"b.bin", sfs::fmOpenRead, u"filepw", u"", u"");
  ASSERT_GE(h, 0);
  std::string read(1500, '\0');
  EXPECT_EQ(c->FileRead(h, read.data(), 1500), 1500);
  c->FileClose(h);
  EXPECT_EQ(read, FixtureContent());
}

// With the fixture's key material in place of a fresh random key, the
// library writes the fixture's bytes.
TEST(StoredFormat, SameKeyWritesTheHandBuiltEncryptedBytes) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  const std::u16string fixture = platform::Utf8ToUtf16(FIXTURE_DIR "/own-password.sfs");
  sfs::TPasswordHeader header{};
  ASSERT_TRUE(Open(fixture, sfs::fmOpenRead)->GetPasswordHeader(u"b.bin", header));
  {
    sfs::TSingleFileSystem c(path, sfs::fmCreate, false, u"", u"", u"", sfs::sfsNone, 1024, 8, 1 << 30);
    ASSERT_EQ(c.FileCreate(u"b.bin", u"filepw", u"", u""), 0);
    c.SetPasswordHeader(u"b.bin", header);
    const std::int32_t h = c.FileOpen(u"b.bin", sfs::fmOpenReadWrite, u"filepw", u"", u"");
    ASSERT_GE(h, 0);
    const std::string content = FixtureContent();
    EXPECT_EQ(c.FileWrite(h, content.data(), 1500), 1500);
    c.FileClose(h);
  }
  SetFixtureTimes(path);
  EXPECT_TRUE(ReadAll(platform::Utf16ToUtf8(path)) == ReadAll(FIXTURE_DIR "/own-password.sfs"));
}

TEST(StoredFormat, SameContentWritesTheHandBuiltBytes) {
  TempFolder dir;
  const std::u16string path = dir.Path16("c.sfs");
  {
    sfs::TSingleFileSystem c(path, sfs::fmCreate, false, u"", u"", u"", sfs::sfsNone, 1024, 8, 1 << 30);
    ASSERT_TRUE(Put(c, u"a.txt", FixtureContent()));
  }
  // The times are the clock's; the fixture's are fixed.
  SetFixtureTimes(path);
  EXPECT_TRUE(ReadAll(platform::Utf16ToUtf8(path)) == ReadAll(FIXTURE_DIR "/plain.sfs"));
}

// container-password.sfs: plain.sfs under the container password "cpw".
TEST(StoredFormat, HandBuiltContainerWithPasswordReads) {
  auto c = Open(platform::Utf8ToUtf16(FIXTURE_DIR "/container-password.sfs"), sfs::fmOpenRead, u"cpw");
  EXPECT_EQ(Get(*c, u"a.txt"), FixtureContent());
}

TEST(StoredFormat, SameContainerKeyWritesTheHandBuiltEncryptedBytes) {
  TempFolder dir;
  const std::string path = dir.Path("c.sfs");
  {
    const sfs::TSingleFileSystem c(platform::Utf8ToUtf16(path), sfs::fmCreate, false, u"cpw", u"", u"", sfs::sfsNone,
                                   1024, 8, 1 << 30);
  }
  // The fixture's sealed key in place of the fresh one.
  const std::string fixture = ReadAll(FIXTURE_DIR "/container-password.sfs");
  std::string bytes = ReadAll(path);
  sfs::TSingleFileHeader header;
  std::memcpy(&header, bytes.data() + sfs::kPartitionHeaderSize, sizeof header);
  std::memcpy(&header.PasswordHeader, fixture.data() + sfs::kPartitionHeaderSize + 52, sizeof header.PasswordHeader);
  header.CRC = sfs::HeaderChecksum(header);
  std::memcpy(bytes.data() + sfs::kPartitionHeaderSize, &header, sizeof header);
  WriteAll(path, bytes);
  {
    sfs::TSingleFileSystem c(platform::Utf8ToUtf16(path), sfs::fmOpenReadWrite, false, u"cpw", u"", u"", sfs::sfsNone,
                             1024, 8, 1 << 30);
    ASSERT_TRUE(Put(c, u"a.txt", FixtureContent()));
  }
  SetFixtureTimes(platform::Utf8ToUtf16(path), u"cpw");
  EXPECT_TRUE(ReadAll(path) == fixture);
}

}  // namespace
}  // namespace object_test
