// Folder trees between disk and container, programs out of the container,
// and re-encryption.
#include "container/bulk_transfer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <thread>

#include "container/maintenance.h"
#include "tests/container/maintenance_fixture.h"

namespace {

using maintenance_test::Get;
using maintenance_test::Open;
using maintenance_test::Put;
using maintenance_test::RandomBytes;
using maintenance_test::ReadAll;
using maintenance_test::TempFolder;
using maintenance_test::TemporaryFolderIn;
using maintenance_test::WriteAll;
namespace fs = std::filesystem;

std::u16string U16(const std::string& text) { return platform::Utf8ToUtf16(text); }

// A folder tree as relative path -> content ("/" for a folder).
using Tree = std::map<std::string, std::string>;

// Folders get an entry of their own, so comparing two trees also notices a missing empty folder.
// Keys are relative to root, which lets a source and its exported copy compare equal although they
// lie in different places.
Tree ReadTree(const fs::path& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    tree[name] = entry.is_directory() ? "/" : ReadAll(entry.path().string());
  }
  return tree;
}

void WriteTree(const fs::path& root, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    if (content == "/") {
      fs::create_directories(root / name);
    } else {
      // A tree may name a file without listing its folder, as "sub/c.txt" does in the mask test,
      // so the parent is created here.
      fs::create_directories((root / name).parent_path());
      WriteAll((root / name).string(), content);
    }
  }
}

// Four files and four folders, with each folder on the way listed: ReadTree reports "a", "a/b" and
// "a/b/c" too, so leaving one out would break the comparison after an export. The empty file, the
// empty folder, the dot name and the non-ASCII names are the edge cases.
const Tree kTree = {
    {"報告書.txt", "売上報告\n"},
    {"空のフォルダ", "/"},
    {"a", "/"},
    {"a/空.txt", ""},
    {"a/b", "/"},
    {"a/b/c", "/"},
    {"a/b/c/深い階層の資料.bin", RandomBytes(20000, 11)},
    {".設定", "hidden"},
};

TEST(BulkTransfer, ImportThenExportGivesTheTreeBackByteIdentical) {
  TempFolder folder;
  WriteTree(folder.Root() / "src", kTree);
  const fs::path cwd = fs::current_path();
  {
    // The enclosing block destroys the writing object before the container is opened again, so the
    // checks below read what was saved and not what an open object still holds.
    auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
    // Every file and every folder is one entry.
    EXPECT_EQ(c->ImportFiles(folder.Path16("src/*.*"), u"\\", sfs::faAnyFile, true, sfs::omAlways, false),
              static_cast<std::int32_t>(kTree.size()));
    // The import went down to a/b/c, yet the container's current folder is still the root.
    EXPECT_EQ(c->GetCurrentDir(), u"\\");
  }
  auto c = Open(folder.Path16("c.sfs"), sfs::fmOpenRead);
  // Stored as a/b/c and asked for as A\B\C: lookup inside the container ignores case.
  EXPECT_EQ(Get(*c, u"\\A\\B\\C\\深い階層の資料.bin"), kTree.at("a/b/c/深い階層の資料.bin"));
  // Export counts files only, so the eight entries imported come back as 4, while the tree
  // comparison below proves that the folders came along, the empty one included.
  EXPECT_EQ(c->ExportFiles(u"\\*.*", folder.Path16("dst"), sfs::faAnyFile, true, sfs::omAlways), 4);
  EXPECT_EQ(ReadTree(folder.Root() / "dst"), kTree);
  // Walking the disk tree must not leave the process in another working directory, which would
  // affect relative paths elsewhere.
  EXPECT_EQ(fs::current_path(), cwd);
  // The disk dates travel with the files.
  const auto apart =
      fs::last_write_time(folder.Root() / "dst/報告書.txt") - fs::last_write_time(folder.Root() / "src/報告書.txt");
  // Disk times can be finer than the 100 ns steps kept in the container, so the two may differ by
  // less than one step; exact equality would fail on such a file system.
  EXPECT_LT(std::chrono::abs(apart), std::chrono::microseconds(1)) << "kept to 100 ns";
}

TEST(BulkTransfer, FolderImportAndExportTakeTheFolderItself) {
  TempFolder folder;
  WriteTree(folder.Root() / "ウェブ", kTree);
  auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
  // The trailing slash does not change the meaning: the folder itself is imported, so its files
  // land below \取込\ウェブ and not directly below \取込.
  EXPECT_GT(c->ImportFolder(folder.Path16("ウェブ/"), u"\\取込", true, sfs::omAlways, false), 0);
  EXPECT_TRUE(c->FileExists(u"\\取込\\ウェブ\\報告書.txt"));
  EXPECT_EQ(c->ExportFolder(u"\\取込\\ウェブ", folder.Path16("out"), true, sfs::omAlways), 4);
  EXPECT_EQ(ReadTree(folder.Root() / "out/ウェブ"), kTree);
  // A source that does not exist gives a count of 0 in both directions, not an exception.
  EXPECT_EQ(c->ImportFolder(folder.Path16("missing"), u"", true, sfs::omAlways, false), 0);
  EXPECT_EQ(c->ExportFolder(u"\\missing", folder.Path16("out"), true, sfs::omAlways), 0);
}

TEST(BulkTransfer, MaskAndAttributesChooseTheEntries) {
  TempFolder folder;
  WriteTree(folder.Root() / "src", {{"a.txt", "a"}, {"b.bin", "b"}, {".hidden.txt", "h"}, {"sub/c.txt", "c"}});
  // Attributes of 0 admit plain entries only: the second row loses the dot file, which counts as
  // hidden, and everything under "sub", because folders are not taken either. With faAnyFile the
  // same mask finds all four.
  const struct {
    const char* mask;
    std::uint32_t attr;
    std::vector<std::u16string> present;
  } cases[] = {
      // "sub" does not match "*.txt": the folder is not entered.
      {"*.txt", sfs::faAnyFile, {u"\\a.txt", u"\\.hidden.txt"}},
      {"*.*", 0, {u"\\a.txt", u"\\b.bin"}},
      {"*.*", sfs::faAnyFile, {u"\\a.txt", u"\\b.bin", u"\\.hidden.txt", u"\\sub\\c.txt"}},
  };
  for (const auto& row : cases) {
    // Each row needs an empty container. The second row expects .hidden.txt to be absent although
    // the first row imported it, so create mode has to discard the earlier content at the same
    // path.
    auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
    c->ImportFiles(folder.Path16(std::string("src/") + row.mask), u"", row.attr, true, sfs::omAlways, false);
    std::size_t files = 0;
    for (const auto* name : {u"\\a.txt", u"\\b.bin", u"\\.hidden.txt", u"\\sub\\c.txt"}) {
      const bool expected = std::find(row.present.begin(), row.present.end(), name) != row.present.end();
      EXPECT_EQ(c->FileExists(name), expected) << row.mask << " " << platform::Utf16ToUtf8(name);
      files += expected;
    }
    // Guards the table itself: a name in a row that is not among the four probed would never be
    // looked up, and the row would pass while checking less than it says.
    EXPECT_EQ(files, row.present.size());
  }
}

TEST(BulkTransfer, ExistingFilesAreKeptUnlessOverwriteIsAllowed) {
  TempFolder folder;
  WriteTree(folder.Root() / "src", {{"a.txt", "new"}});
  fs::create_directories(folder.Root() / "dst");
  auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
  bool asked = false;
  // The flag parameter arrives as false and is left alone, so the omPrompt row expects the same
  // result as omNever.
  c->OnOverwritePrompt = [&](sfs::TSingleFileSystem&, const std::u16string&, const std::u16string&, bool&) {
    asked = true;  // and leaves the answer "no"
  };
  const struct {
    sfs::TSFSOverwriteMode mode;
    const char* kept;
  } cases[] = {{sfs::omNever, "old"}, {sfs::omPrompt, "old"}, {sfs::omAlways, "new"}};
  for (const auto& row : cases) {
    // Puts the old content back, since a row that overwrites would otherwise decide what the next
    // one starts from.
    ASSERT_TRUE(Put(*c, u"\\a.txt", "old"));
    // The count is 1 in every mode: a file that was found but kept because overwriting was refused
    // still counts. Only the content tells the modes apart.
    EXPECT_EQ(c->ImportFiles(folder.Path16("src/*.*"), u"", sfs::faAnyFile, true, row.mode, false), 1);
    EXPECT_EQ(Get(*c, u"\\a.txt"), row.kept) << row.mode;

    WriteAll(folder.Path("dst/a.txt"), "disk");
    EXPECT_EQ(c->ExportFiles(u"\\*.*", folder.Path16("dst"), sfs::faAnyFile, true, row.mode), 1);
    // When overwriting is allowed the disk file receives what the container holds by then, which
    // is the "new" just imported; in the other modes "disk" survives.
    EXPECT_EQ(ReadAll(folder.Path("dst/a.txt")), row.mode == sfs::omAlways ? row.kept : "disk") << row.mode;
  }
  EXPECT_TRUE(asked);
}

TEST(BulkTransfer, ImportShrinksOneFileAndAddsAnotherInOneCall) {
  // The new file takes the pages the shrunk one gave up at the end of the
  // container, in the same change.
  TempFolder folder;
  WriteTree(folder.Root() / "src", {{"big.bin", RandomBytes(500, 41)}, {"new.bin", RandomBytes(150000, 42)}});
  {
    auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"\\keep.txt", "kept"));
    ASSERT_TRUE(Put(*c, u"\\big.bin", RandomBytes(200000, 40)));
    EXPECT_EQ(c->ImportFiles(folder.Path16("src/*.*"), u"", sfs::faAnyFile, false, sfs::omAlways, false), 2);
    EXPECT_EQ(Get(*c, u"\\new.bin"), RandomBytes(150000, 42));
  }
  // Reading again through a new object shows that the reused pages were saved consistently.
  // keep.txt was not part of the import, so its content shows that no page of a neighbour was
  // taken.
  auto c = Open(folder.Path16("c.sfs"), sfs::fmOpenRead);
  EXPECT_EQ(Get(*c, u"\\big.bin"), RandomBytes(500, 41));
  EXPECT_EQ(Get(*c, u"\\new.bin"), RandomBytes(150000, 42));
  EXPECT_EQ(Get(*c, u"\\keep.txt"), "kept");
}

// A tree of many files in folders: sizes from none to a few pages, names
// enough for many directory pages.
Tree ManyFiles(unsigned seed, int files) {
  // Both folders are listed although WriteTree would create them anyway, because ReadTree reports
  // them and the import counts them: 120 files make 122 entries.
  Tree tree = {{"一", "/"}, {"一/二", "/"}};
  for (int i = 0; i < files; ++i) {
    // Spreads the files in turn over the root, the first folder and the nested one: f0 goes to the
    // root, f1 to 一, f2 to 一/二.
    const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "一/" : "一/二/";
    // Sizes stay below 9000 bytes and jump about: with seed 1, f9 has 8924 bytes and f10 has 901.
    // Another seed shifts each size by 131 per step, modulo 9000, so f0 grows from 131 to 262
    // bytes and overwriting never meets an equal size between seeds 1 and 2.
    const auto size = static_cast<std::size_t>((i * 977 + seed * 131) % 9000);
    // Each file has its own random seed, 1000 to 1119 in the first call and 2000 to 2159 in the
    // second, so content that ended up under the wrong name or stayed from the earlier call is
    // noticed.
    tree[folder + "f" + std::to_string(i) + ".bin"] = RandomBytes(size, seed * 1000 + static_cast<unsigned>(i));
  }
  return tree;
}

TEST(BulkTransfer, ManyFilesInFoldersReadBackAfterReopenAcrossCalls) {
  // Over a container that holds a file and a deleted slot; the second call
  // overwrites every file of the first with another size and adds more.
  TempFolder folder;
  {
    auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
    ASSERT_TRUE(Put(*c, u"\\old.txt", "old"));
    ASSERT_TRUE(Put(*c, u"\\gone.txt", "gone"));
    ASSERT_TRUE(c->DeleteFile(u"\\gone.txt"));
  }
  int call = 0;
  for (const Tree& tree : {ManyFiles(1, 120), ManyFiles(2, 160)}) {
    SCOPED_TRACE("call " + std::to_string(++call));
    const std::string source = "src" + std::to_string(call);
    WriteTree(folder.Root() / source, tree);
    {
      auto c = Open(folder.Path16("c.sfs"), sfs::fmOpenReadWrite);
      EXPECT_EQ(c->ImportFiles(folder.Path16(source + "/*.*"), u"\\", sfs::faAnyFile, true, sfs::omAlways, false),
                static_cast<std::int32_t>(tree.size()));
    }
    auto c = Open(folder.Path16("c.sfs"), sfs::fmOpenRead);
    const std::string target = "dst" + std::to_string(call);
    c->ExportFiles(u"\\*.*", folder.Path16(target), sfs::faAnyFile, true, sfs::omAlways);
    // The second tree has f0 to f159 and so covers every name of the first, f0 to f119. That is
    // why the current tree plus old.txt is the whole expected content after either call.
    Tree expected = tree;
    expected["old.txt"] = "old";
    EXPECT_EQ(ReadTree(folder.Root() / target), expected);
    EXPECT_FALSE(c->FileExists(u"\\gone.txt"));
  }
}

TEST(BulkTransfer, ExportNeverWritesOutsideTheTargetFolder) {
  TempFolder folder;
  fs::create_directories(folder.Root() / "dst");
  auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
  ASSERT_TRUE(Put(*c, u"\\ok.txt", "ok"));
  // Names a path lookup takes as folder steps, whether or not the
  // directory lets them be stored.
  for (const auto* name : {u"\\..", u"\\.", u"..", u"\\sub\\.."})
    c->FileClose(c->FileOpen(name, sfs::fmCreate, u"", u"", u""));
  // Only ok.txt is counted, whatever became of the four odd names above.
  EXPECT_EQ(c->ExportFiles(u"\\*.*", folder.Path16("dst"), sfs::faAnyFile, true, sfs::omAlways), 1);
  // Reads from the parent of dst, because a file that escaped through ".." would appear there and
  // not inside the target.
  const Tree written = ReadTree(folder.Root());
  // The container and, while it is open for writing, its journal.
  for (const auto& [name, content] : written)
    EXPECT_TRUE(name == "c.sfs" || name == "c.sfs-journal" || name.starts_with("dst")) << name;
  EXPECT_EQ(written.at("dst/ok.txt"), "ok");
}

// Polls for at most 200 times 25 ms, about five seconds, since a started program runs on its own.
// The last look after the loop also catches a file that appeared during the final sleep.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 200 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return fs::exists(path);
}

std::size_t EntriesIn(const std::string& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ProgramsFromTheContainer, RunApplicationStartsAPrivateCopy) {
  TempFolder folder;
  const std::string temporary = folder.Path("tmp");
  fs::create_directory(temporary);
  // Private copies are made below this folder while the object lives, which lets the test count
  // what was left behind. It has to exist before the first run.
  const TemporaryFolderIn redirect(temporary);
  auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
  // The program writes where it runs from and its argument.
  ASSERT_TRUE(Put(*c, u"\\bin\\tool.sh",
                  "#!/bin/sh\nprintf '%s\\n%s' \"$(dirname \"$0\")\" \"$1\" > \"$2.tmp\"\n"
                  "mv \"$2.tmp\" \"$2\"\n"));
  ASSERT_TRUE(Put(*c, u"\\bin\\hidden.sh", "#!/bin/sh\n"));
  c->FileSetAttr(u"\\bin\\hidden.sh", sfs::faHidden);
  ASSERT_TRUE(Put(*c, u"\\bin\\data.bin", RandomBytes(100, 2)));

  const std::string report = folder.Path("report.txt");
  // The quotes keep the blank inside one argument: the script sees "一 二" as $1 and the report path
  // as $2.
  ASSERT_TRUE(c->RunApplication(u"\\bin\\tool.sh", U16("\"一 二\" " + report), u"", 1));
  // The script writes report.txt.tmp and then renames it, so once the final name exists the
  // content is complete and can be read without another wait.
  ASSERT_TRUE(WaitForFile(report));
  const std::string text = ReadAll(report);
  // The first line is the folder the script ran from, the second its argument.
  const std::string runFolder = text.substr(0, text.find('\n'));
  EXPECT_EQ(text.substr(text.find('\n') + 1), "一 二");
  struct stat st {};
  ASSERT_EQ(::stat(runFolder.c_str(), &st), 0) << runFolder;
  // The copy may have come from an encrypted container, so its folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  EXPECT_FALSE(c->RunApplication(u"\\bin\\hidden.sh", u"", u"", 1));
  EXPECT_FALSE(c->RunApplication(u"\\bin\\missing.sh", u"", u"", 1));
  EXPECT_FALSE(c->RunApplication(u"\\bin\\data.bin", u"", u"", 1)) << "not a program";
  // A copy that did start stays on disk, so the test removes it here; otherwise the count of
  // leftovers below could not be zero.
  fs::remove_all(runFolder);
  // The program itself is fine this time; the missing working folder makes the start fail after
  // the container has accepted the file.
  EXPECT_FALSE(c->RunApplication(u"\\bin\\tool.sh", u"", folder.Path16("no-such-folder"), 1));
  EXPECT_EQ(EntriesIn(temporary), 0u) << "a copy that did not run is removed";
  // Each run has its own folder.
  ASSERT_TRUE(c->RunApplication(u"\\bin\\tool.sh", U16("x " + folder.Path("second.txt")), u"", 1));
  ASSERT_TRUE(WaitForFile(folder.Path("second.txt")));
  // The line break belongs to the comparison, so a folder whose name merely continues the first
  // one counts as different.
  EXPECT_NE(ReadAll(folder.Path("second.txt")).substr(0, runFolder.size() + 1), runFolder + "\n");
}

TEST(ProgramsFromTheContainer, LoadLibraryLoadsTheExportedCopy) {
  Dl_info info{};
  // Asks the loader which file holds dlopen, to find the system's library folder without a fixed
  // path that differs between distributions.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &info), 0);
  // Another system library that sits beside the C library.
  const fs::path libm = fs::path(info.dli_fname).parent_path() / "libm.so.6";
  if (!fs::exists(libm)) GTEST_SKIP() << "no " << libm;
  TempFolder folder;
  const std::string temporary = folder.Path("tmp");
  fs::create_directory(temporary);
  const TemporaryFolderIn redirect(temporary);
  auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
  ASSERT_TRUE(Put(*c, u"\\lib\\libm.so.6", ReadAll(libm.string())));
  ASSERT_TRUE(Put(*c, u"\\lib\\not-a-library.so", "text"));

  void* handle = c->LoadLibrary(u"\\lib\\libm.so.6");
  ASSERT_NE(handle, nullptr);
  // Finding a symbol shows that the handle belongs to a working library and is more than just
  // non-null.
  EXPECT_NE(::dlsym(handle, "cos"), nullptr);
  ::dlclose(handle);
  EXPECT_EQ(c->LoadLibrary(u"\\lib\\not-a-library.so"), nullptr);
  EXPECT_EQ(c->LoadLibrary(u"\\lib\\missing.so"), nullptr);
  // Linux keeps a mapped library usable after its file is unlinked, so even the successful load
  // need not leave a copy; the two failed ones must not either.
  EXPECT_EQ(EntriesIn(temporary), 0u) << "no copy outlives its loading";
}

// --- re-encryption ---------------------------------------------------------

const std::map<std::u16string, std::string> kFiles = {
    {u"\\報告\\売上.csv", RandomBytes(9000, 21)},
    {u"\\空.txt", ""},
    {u"\\index.html", "<p>トップ</p>"},
};

// Opens the container anew, so it checks what is on disk under the given password. Callers close
// their own writing object first.
void ExpectAllFiles(const std::u16string& path, const std::u16string& password) {
  auto c = Open(path, sfs::fmOpenRead, password);
  for (const auto& [name, bytes] : kFiles) EXPECT_EQ(Get(*c, name), bytes) << platform::Utf16ToUtf8(name);
}

TEST(ReEncryption, RoundTripKeepsEveryFile) {
  TempFolder folder;
  const std::u16string path = folder.Path16("c.sfs");
  {
    auto c = Open(path, sfs::fmCreate);
    for (const auto& [name, bytes] : kFiles) ASSERT_TRUE(Put(*c, name, bytes));
  }
  // Each step starts from the password of the one before: encrypt a plain container, change the
  // key, change only question and answer, and remove the encryption. The questions have six
  // characters, so three are readable from outside: 好きな for the first, 生まれ for the second.
  const struct {
    std::u16string password, question, answer;
  } steps[] = {
      {u"最初の鍵", u"", u""},
      {u"second key", u"好きな色は？", u"青"},
      // The same password with another question keeps the pages readable.
      {u"second key", u"生まれた町は", u"港町"},
      {u"", u"", u""},
  };
  std::u16string current;
  for (const auto& step : steps) {
    {
      auto c = Open(path, sfs::fmOpenReadWrite, current);
      bool reachedEnd = false;
      // Assigned on each call and not merely set once, so the last report has to be exactly 100.
      c->OnProgress = [&](sfs::TSingleFileSystem&, double percent, bool&) { reachedEnd = percent == 100; };
      ASSERT_TRUE(c->ChangeEncryption(step.password, step.question, step.answer));
      EXPECT_TRUE(reachedEnd);
      EXPECT_EQ(c->Password(), step.password);
      EXPECT_EQ(Get(*c, u"\\index.html"), "<p>トップ</p>") << "the object reads on at once";
    }
    current = step.password;
    EXPECT_EQ(sfs::IsSingleFileEncrypted(path), !current.empty());
    // The header keeps the first half of an even-length question.
    EXPECT_EQ(sfs::GetControlQuestion(path), step.question.substr(0, step.question.size() / 2));
    // Without encryption there is no password to refuse, so the final step leaves this out.
    if (!current.empty()) {
      EXPECT_FALSE(sfs::IsPasswordValid(path, u"wrong"));
    }
    ExpectAllFiles(path, current);
  }
  // Needs all objects closed, because a container open for writing has its journal beside it.
  for (const auto& entry : fs::directory_iterator(folder.Root()))
    EXPECT_EQ(entry.path().filename(), "c.sfs") << "a backup or rebuilt file stayed";
}

TEST(ReEncryption, FileWithItsOwnPasswordStaysReadable) {
  TempFolder folder;
  const std::u16string path = folder.Path16("c.sfs");
  const std::string own = RandomBytes(5000, 22);
  auto c = Open(path, sfs::fmCreate, u"最初の鍵");
  ASSERT_TRUE(Put(*c, u"\\個別\\秘密.bin", own, u"個別の鍵"));
  ASSERT_TRUE(Put(*c, u"\\index.html", "<p>トップ</p>"));

  // Going from one container password to another works without the file's own password being
  // supplied.
  ASSERT_TRUE(c->ChangeEncryption(u"次の鍵", u"", u""));
  // Without its password the file's key is out of reach: the container
  // keeps its encryption rather than lose the file.
  const std::string before = ReadAll(folder.Path("c.sfs"));
  EXPECT_FALSE(c->ChangeEncryption(u"", u"", u""));
  EXPECT_EQ(ReadAll(folder.Path("c.sfs")), before);
  // Closes the writing object first: a plain assignment would open the second one before
  // destroying the first.
  c.reset();

  c = Open(path, sfs::fmOpenRead, u"次の鍵");
  EXPECT_EQ(Get(*c, u"\\index.html"), "<p>トップ</p>");
  // The container's new password does not open the file; its own, unchanged through the
  // re-encryption, still does.
  EXPECT_FALSE(c->IsPasswordValid(u"\\個別\\秘密.bin", u"次の鍵"));
  sfs::TSFSFileStream file(c.get(), u"\\個別\\秘密.bin", sfs::fmOpenRead, u"個別の鍵", u"", u"", sfs::sfsNone);
  std::string bytes(own.size(), '\0');
  file.ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(bytes, own);
}

TEST(ReEncryption, RefusedForAContainerOpenedForReading) {
  TempFolder folder;
  // Leaves a valid empty container on disk, created and closed at once.
  Open(folder.Path16("c.sfs"), sfs::fmCreate).reset();
  const std::string before = ReadAll(folder.Path("c.sfs"));
  EXPECT_FALSE(Open(folder.Path16("c.sfs"), sfs::fmOpenRead)->ChangeEncryption(u"鍵", u"", u""));
  EXPECT_EQ(ReadAll(folder.Path("c.sfs")), before);
}

TEST(ReEncryption, FilesOfTheMaskGetTheirOwnNewPassword) {
  TempFolder folder;
  auto c = Open(folder.Path16("c.sfs"), sfs::fmCreate);
  // Four cases for one mask: a.txt has no password yet, b.txt has the old one, c.bin fails the
  // mask, and d.txt fits the mask but lies outside the folder.
  ASSERT_TRUE(Put(*c, u"\\sub\\a.txt", "a"));
  ASSERT_TRUE(Put(*c, u"\\sub\\b.txt", "b", u"古い"));
  ASSERT_TRUE(Put(*c, u"\\sub\\c.bin", "c"));
  ASSERT_TRUE(Put(*c, u"\\d.txt", "d"));

  EXPECT_FALSE(c->ChangeFilesEncryption(u"\\sub\\*.none", u"", u"新しい", u"", u""));
  // The old password is needed for b.txt alone; a.txt, which has none, is accepted in the same
  // call.
  EXPECT_TRUE(c->ChangeFilesEncryption(u"\\sub\\*.txt", u"古い", u"新しい", u"", u""));

  for (const auto* name : {u"\\sub\\a.txt", u"\\sub\\b.txt"}) {
    EXPECT_TRUE(c->IsFileEncrypted(name));
    EXPECT_FALSE(c->IsPasswordValid(name, u"古い"));
    EXPECT_TRUE(c->IsPasswordValid(name, u"新しい"));
  }
  for (const auto* name : {u"\\sub\\c.bin", u"\\d.txt"}) EXPECT_FALSE(c->IsFileEncrypted(name));
  // Reads the content through the new password, since a valid password alone would not show that
  // the data still decrypts to "b".
  sfs::TSFSFileStream b(c.get(), u"\\sub\\b.txt", sfs::fmOpenRead, u"新しい", u"", u"", sfs::sfsNone);
  std::string bytes(1, '\0');
  EXPECT_EQ(b.Read(bytes.data(), 1), 1);
  EXPECT_EQ(bytes, "b");
}

}  // namespace
