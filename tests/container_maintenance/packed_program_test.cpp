// The built program carries its web application as a container in a section
// of its own that opens the way the program opens it, also after the strips
// a packager runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/web_container.h"
#include "container/single_file_system.h"
#include "platform/elf_section.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;

// A path that cannot be opened yields an empty string, because the state of the stream is not
// checked.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of the test's own, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be
    // a writable string.
    std::string pattern = (fs::temp_directory_path() / "quorvane-packed-XXXXXX").string();
    // On failure path_ stays empty, and the destructor then removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // With an error code remove_all reports trouble there instead of throwing, which matters
    // because an exception leaving a destructor ends the program.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The section's bytes as a container file of their own.
fs::path ExtractSection(const fs::path& executable, const fs::path& folder) {
  // The descriptor serves only to locate the section; its bytes are read through a separate stream
  // below.
  const platform::UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  std::string error;
  const std::optional<platform::ElfSection> section = platform::FindElfSection(fd.Get(), app::kWebContainerSection, error);
  if (!section) {
    // ADD_FAILURE records the error and lets the function go on to return a value, which an ASSERT
    // macro could not do here. The empty path tells the caller that there is no file.
    ADD_FAILURE() << error;
    return {};
  }
  // Offset and size count bytes from the start of the executable, so the section is a plain slice
  // of the whole file.
  const std::string bytes = ReadAll(executable).substr(section->offset, section->size);
  const fs::path file = folder / "www.container";
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the caller opens the file.
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

TEST(PackedProgram, HoldsEveryWwwFileUnderTheProgramPassword) {
  const TempFolder temp;
  const fs::path file = ExtractSection(QUORVANE_EXE, temp.Path());
  ASSERT_FALSE(file.empty());
  sfs::TSingleFileSystem container(platform::Utf8ToUtf16(file.string()), sfs::fmOpenRead, true,
                                   app::WebContainerPassword(), u"", u"", sfs::sfsNone, 4096, 8, -1);
  EXPECT_TRUE(container.Encrypted());
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(WWW_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Names in the container start at the root and use backslashes: css/site.css below WWW_DIR
    // becomes \css/site.css here and \css\site.css after the loop.
    std::string name = "\\" + fs::relative(entry.path(), WWW_DIR).string();
    for (char& c : name) c = c == '/' ? '\\' : c;
    sfs::TMemoryStream bytes;
    container.ExportToStream(platform::Utf8ToUtf16(name), bytes);
    EXPECT_EQ(bytes.Bytes(), ReadAll(entry.path())) << name;
  }
  // The loop passes without comparing anything when the folder is empty, so the count has to show
  // that files were compared.
  EXPECT_GE(files, 4u);
  EXPECT_TRUE(container.FileExists(u"\\index.html"));
  EXPECT_TRUE(container.FileExists(u"\\404.html"));
}

TEST(PackedProgram, OpensThroughTheServedContainerAndRefusesOtherPasswords) {
  const auto served = app::OpenWebContainer(QUORVANE_EXE);
  ASSERT_TRUE(served->IsOpen());
  EXPECT_TRUE(served->DirectoryExists(u"\\css"));
  // Lookup has to accept a forward slash and ignore case: /INDEX.HTML must give the bytes of
  // index.html.
  EXPECT_EQ(served->ExportToString(u"/INDEX.HTML"), ReadAll(fs::path(WWW_DIR) / "index.html"));
  try {
    served->ExportToString(u"\\missing.html");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  const TempFolder temp;
  const fs::path file = ExtractSection(QUORVANE_EXE, temp.Path());
  // The arguments match those of the successful open in the first test except for the password, so
  // the refusal comes down to that.
  EXPECT_THROW(sfs::TSingleFileSystem(platform::Utf8ToUtf16(file.string()), sfs::fmOpenRead, true, u"0", u"", u"",
                                      sfs::sfsNone, 4096, 8, -1),
               sfs::Exception);
}

// What a distribution's packaging does to an executable: each keeps the
// program whole.
TEST(PackedProgram, ServesItsStartPageAfterEveryStripAPackagerRuns) {
  const std::string index = ReadAll(fs::path(WWW_DIR) / "index.html");
  for (const char* strip : {"strip --remove-section=.comment --remove-section=.note", "strip --strip-all",
                            "strip --strip-unneeded", "objcopy --strip-debug", "objcopy --compress-debug-sections"}) {
    // Each tool gets a fresh copy, so the effect of one does not carry over to the next and the
    // built program stays as it is.
    const TempFolder temp;
    const fs::path copy = temp.Path() / "quorvane";
    fs::copy_file(QUORVANE_EXE, copy);
    const std::string command = std::string(strip) + " '" + copy.string() + "'";
    // A tool that is not installed also ends the test here, since the shell then returns a status
    // other than zero.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Without a smaller file the checks below would only repeat the test on an unchanged program.
    ASSERT_LT(fs::file_size(copy), fs::file_size(QUORVANE_EXE)) << strip << " did not strip";
    // Catching inside the loop ties an exception to the tool that led to it and lets the remaining
    // tools run.
    try {
      const auto served = app::OpenWebContainer(copy.string());
      EXPECT_EQ(served->ExportToString(u"\\index.html"), index) << strip;
    } catch (const std::exception& e) {
      ADD_FAILURE() << strip << ": " << e.what();
    }
  }
}

// An executable whose section was removed, and a file that is no program,
// say what they lack rather than a container's broken header.
TEST(PackedProgram, ACopyWithoutItsSectionIsToldAsSuch) {
  const TempFolder temp;
  const fs::path removed = temp.Path() / "removed";
  // Given a second path, objcopy writes its result there and leaves the built program untouched.
  const std::string command = "objcopy --remove-section=" + std::string(app::kWebContainerSection) + " '" +
                              std::string(QUORVANE_EXE) + "' '" + removed.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path text = temp.Path() / "text";
  std::ofstream(text) << "not a program\n";
  // Both causes must appear behind the same general message: the first file is still an ELF
  // program but lacks the section, the second is 14 bytes of text and fails before any section can
  // be looked up.
  for (const auto& [file, cause] : {std::pair{removed, "has no section .quorvane.www"},
                                    std::pair{text, "not a 64-bit little-endian ELF file"}}) {
    try {
      app::OpenWebContainer(file.string());
      ADD_FAILURE() << file << " opened";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("carries no web application"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(cause), std::string::npos) << e.what();
    }
  }
}

}  // namespace
