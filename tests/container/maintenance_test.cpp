// Whole-file operations on containers: part chains, stub programs in front,
// and the password facts of the header.
#include "container/maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "tests/container/maintenance_fixture.h"

namespace {

using maintenance_test::Get;
using maintenance_test::Message;
using maintenance_test::Open;
using maintenance_test::Put;
using maintenance_test::RandomBytes;
using maintenance_test::ReadAll;
using maintenance_test::StatusOf;
using maintenance_test::TempFolder;
using maintenance_test::WriteAll;
namespace fs = std::filesystem;

// 150000 bytes need at least five parts of 32768 bytes, since four hold 131072.
const std::string kLarge = RandomBytes(150000, 7);

// A container split into parts of 32 KiB, holding one large file.
void MakeMultiPart(const std::u16string& name) {
  // The container closes on return, so the part files are complete before a test copies or renames
  // them.
  sfs::TSingleFileSystem c(name, sfs::fmCreate, false, u"", u"", u"", sfs::sfsNone, 4096, 8, 32768);
  ASSERT_TRUE(Put(c, u"\\資料\\large.bin", kLarge));
}

// Counts by name prefix, the first file included. A test must not keep other files whose names
// begin the same way, or they are counted as parts.
std::size_t PartsOf(const TempFolder& folder, const std::string& name) {
  std::size_t parts = 0;
  for (const auto& entry : fs::directory_iterator(folder.Root()))
    if (entry.path().filename().string().starts_with(name)) ++parts;
  return parts;
}

TEST(WholeContainerFile, CopyRenameAndDeleteActOnEveryPart) {
  TempFolder folder;
  MakeMultiPart(folder.Path16("a.sfs"));
  const std::size_t parts = PartsOf(folder, "a.sfs");
  // With fewer parts, an operation that handled just the first file or two could still pass.
  ASSERT_GT(parts, 2u);

  ASSERT_TRUE(sfs::CopySFS(folder.Path16("a.sfs"), folder.Path16("b.sfs")));
  EXPECT_EQ(PartsOf(folder, "b.sfs"), parts);
  // A copy onto itself is refused before the file is emptied.
  EXPECT_FALSE(sfs::CopySFS(folder.Path16("b.sfs"), folder.Path16("b.sfs")));
  // Read after the refused copy onto itself, so this checks both the copied chain and that the
  // refusal left it whole.
  EXPECT_EQ(Get(*Open(folder.Path16("b.sfs"), sfs::fmOpenRead), u"\\資料\\large.bin"), kLarge);
  ASSERT_TRUE(sfs::RenameSFS(folder.Path16("b.sfs"), folder.Path16("c.sfs")));
  // No file under the old name may stay behind; a forgotten part would show here even if the new
  // chain reads well.
  EXPECT_EQ(PartsOf(folder, "b.sfs"), 0u);
  EXPECT_EQ(PartsOf(folder, "c.sfs"), parts);
  // The renamed chain opens and reads through all its parts.
  EXPECT_EQ(Get(*Open(folder.Path16("c.sfs"), sfs::fmOpenRead), u"\\資料\\large.bin"), kLarge);

  ASSERT_TRUE(sfs::DeleteSFS(folder.Path16("c.sfs")));
  EXPECT_EQ(PartsOf(folder, "c.sfs"), 0u);
  // The source was never touched.
  EXPECT_EQ(Get(*Open(folder.Path16("a.sfs"), sfs::fmOpenRead), u"\\資料\\large.bin"), kLarge);
}

TEST(WholeContainerFile, IsSFSFileTellsContainersFromOtherFiles) {
  TempFolder folder;
  // Creating and closing at once leaves an empty container, which must already be recognised.
  Open(folder.Path16("plain.sfs"), sfs::fmCreate).reset();
  WriteAll(folder.Path("text.txt"), "not a container");
  WriteAll(folder.Path("empty"), "");
  WriteAll(folder.Path("stub"), RandomBytes(5000, 1));
  // program begins with 5000 bytes of stub, so a check of the file's first bytes alone wouldn't
  // find the container behind them.
  sfs::MakeSFX(folder.Path16("plain.sfs"), folder.Path16("stub"), folder.Path16("program"));
  const struct {
    const char* name;
    bool container;
  } cases[] = {{"plain.sfs", true}, {"program", true}, {"text.txt", false}, {"empty", false}, {"missing", false}};
  // Empty and missing files must give false; an exception here would fail the test.
  for (const auto& c : cases) EXPECT_EQ(sfs::IsSFSFile(folder.Path16(c.name)), c.container) << c.name;
}

// Each case is refused with its own code and message. The inputs are shared by the cases, so a
// refusal that came after writing would also spoil the later ones.
TEST(MakeSFX, RefusesBadInputBeforeWritingAnything) {
  TempFolder folder;
  Open(folder.Path16("c.sfs"), sfs::fmCreate).reset();
  WriteAll(folder.Path("stub"), "stub bytes");
  // Kept to show at the end that naming the container as the output didn't change it.
  const std::string container = ReadAll(folder.Path("c.sfs"));
  WriteAll(folder.Path("junk"), "no container");
  const struct {
    std::string container, stub, output, message;
    std::int32_t code;
  } cases[] = {
      {"c.sfs", "", "out", "MakeSFX - SFXStub file name is blank", sfs::errMissingArgument},
      {"c.sfs", "missing", "out", "MakeSFX - Cannot open file " + folder.Path("missing"), sfs::errFileSystem},
      {"missing", "stub", "out", "MakeSFX - Cannot open file " + folder.Path("missing"), sfs::errFileSystem},
      {"junk", "stub", "out", "MakeSFX - Cannot open file " + folder.Path("junk"), sfs::errNotWholeContainer},
      {"c.sfs", "stub", "stub", "MakeSFX - the output file is one of the input files: " + folder.Path("stub"),
       sfs::errNameRefused},
      {"c.sfs", "stub", "c.sfs", "MakeSFX - the output file is one of the input files: " + folder.Path("c.sfs"),
       sfs::errNameRefused},
  };
  for (const auto& c : cases) {
    // A blank stub name is passed on as blank. Joined to the folder it would become a path, and
    // the blank-name check wouldn't be reached.
    const std::u16string stub = c.stub.empty() ? u"" : folder.Path16(c.stub);
    const sfs::TStatus refusal =
        StatusOf([&] { sfs::MakeSFX(folder.Path16(c.container), stub, folder.Path16(c.output)); });
    EXPECT_EQ(refusal.Code(), c.code) << c.message;
    EXPECT_EQ(refusal.Text(), c.message);
    EXPECT_FALSE(fs::exists(folder.Path("out")));
  }
  // In the last two cases the output is an input, so a missing out file proves nothing for them;
  // the inputs' own bytes do.
  EXPECT_EQ(ReadAll(folder.Path("stub")), "stub bytes");
  EXPECT_EQ(ReadAll(folder.Path("c.sfs")), container);
}

TEST(MakeSFX, OutputIsTheStubFollowedByTheSameContainer) {
  TempFolder folder;
  const std::string stub = RandomBytes(70000, 3);
  WriteAll(folder.Path("stub"), stub);
  {
    // The block closes the container, so MakeSFX reads a finished file.
    auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate, u"合言葉");
    ASSERT_TRUE(Put(*c, u"\\index.html", "<html>トップ</html>"));
    ASSERT_TRUE(Put(*c, u"\\img\\logo.png", kLarge));
  }
  sfs::MakeSFX(folder.Path16("c.sfs"), folder.Path16("stub"), folder.Path16("program"));

  EXPECT_EQ(ReadAll(folder.Path("program")).substr(0, stub.size()), stub);
  // The last argument opens the container in memory, so this also covers loading one that starts
  // 70000 bytes into its file.
  auto opened = Open(folder.Path16("program"), sfs::fmOpenRead, u"合言葉", true);
  EXPECT_EQ(Get(*opened, u"\\index.html"), "<html>トップ</html>");
  // Stored as \img\logo.png: lookup ignores letter case and takes either slash.
  EXPECT_EQ(Get(*opened, u"\\IMG/logo.png"), kLarge);
  // The password still guards the container behind the stub.
  EXPECT_THROW(Open(folder.Path16("program"), sfs::fmOpenRead, u"違う"), sfs::Exception);
}

TEST(MakeSFX2, AppendsTheObjectAndLeavesItUsable) {
  TempFolder folder;
  // An in-memory container: its name never becomes a file, as the last check confirms.
  auto c = Open(folder.Path16("memory.sfs"), sfs::fmCreate, u"鍵", true);
  ASSERT_TRUE(Put(*c, u"\\a.txt", "first"));
  sfs::TMemoryStream stub("#!stub program bytes");
  stub.SetPosition(2);  // copied from its position on

  sfs::MakeSFX2(*c, stub, folder.Path16("program"));

  // The first two characters, #!, lie before the stream's position and are left out of the
  // program.
  EXPECT_TRUE(ReadAll(folder.Path("program")).starts_with("stub program bytes"));
  EXPECT_EQ(Get(*Open(folder.Path16("program"), sfs::fmOpenRead, u"鍵"), u"\\a.txt"), "first");
  // Written after the append, to show that the object still takes new files and keeps the old one.
  ASSERT_TRUE(Put(*c, u"\\b.txt", "second"));
  EXPECT_EQ(Get(*c, u"\\a.txt"), "first");
  EXPECT_EQ(Get(*c, u"\\b.txt"), "second");
  EXPECT_FALSE(fs::exists(folder.Path("memory.sfs")));
}

// A password header keeps the first n bytes of an n-unit text's UTF-16 form:
// of an even-length text, its first half.
constexpr char16_t kStoredQuestion[] = u"好きな";

TEST(HeaderFacts, ReadWithoutThePassword) {
  TempFolder folder;
  Open(folder.Path16("plain.sfs"), sfs::fmCreate).reset();
  // A temporary object: it is destroyed at the end of the statement, which closes the file before
  // it is read below.
  sfs::TSingleFileSystem(folder.Path16("asked.sfs"), sfs::fmCreate, u"パスワード", u"好きな色は？", u"青",
                         sfs::sfsNone);
  Open(folder.Path16("silent.sfs"), sfs::fmCreate, u"パスワード").reset();
  // The question has 6 UTF-16 units, 12 bytes, of which the header keeps 6 bytes: its first 3
  // units. A container without a question gives an empty text, encrypted or not.
  const struct {
    const char* name;
    bool encrypted;
    std::u16string question;
  } cases[] = {{"plain.sfs", false, u""}, {"asked.sfs", true, kStoredQuestion}, {"silent.sfs", true, u""}};
  for (const auto& c : cases) {
    EXPECT_EQ(sfs::IsSingleFileEncrypted(folder.Path16(c.name)), c.encrypted) << c.name;
    EXPECT_EQ(sfs::GetControlQuestion(folder.Path16(c.name)), c.question) << c.name;
  }
  // A missing file is an error with the system's ENOENT, not an answer of "not encrypted".
  const sfs::TStatus missing = StatusOf([&] { sfs::IsSingleFileEncrypted(folder.Path16("missing.sfs")); });
  EXPECT_EQ(missing.Code(), sfs::errFileSystem);
  EXPECT_EQ(missing.Errno(), ENOENT);
  EXPECT_EQ(missing.Text(), "File '" + folder.Path("missing.sfs") + "' not found");
}

TEST(HeaderFacts, ControlAnswerRecoversThePassword) {
  TempFolder folder;
  sfs::TSingleFileSystem(folder.Path16("asked.sfs"), sfs::fmCreate, u"秘密の合言葉", u"好きな色は？", u"青",
                         sfs::sfsNone);
  std::u16string password = u"unchanged";
  // A wrong answer returns false and leaves the caller's text as it was.
  EXPECT_FALSE(sfs::RestorePasswordByControlAnswer(folder.Path16("asked.sfs"), u"赤", password));
  EXPECT_EQ(password, u"unchanged");
  EXPECT_TRUE(sfs::RestorePasswordByControlAnswer(folder.Path16("asked.sfs"), u"青", password));
  // The password is cut by the same rule as the question: 6 units in, 6 of its 12 bytes kept, 3
  // units back.
  EXPECT_EQ(password, u"秘密の");
}

TEST(TemporaryDirectory, EndsWithSeparator) {
  const std::u16string folder = sfs::GetTemporaryDirectory();
  ASSERT_FALSE(folder.empty());
  // Callers can append a file name directly.
  EXPECT_EQ(folder.back(), u'/');
  EXPECT_TRUE(fs::is_directory(platform::Utf16ToUtf8(folder)));
}

}  // namespace
