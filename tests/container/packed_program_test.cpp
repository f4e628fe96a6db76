// The built program carries its web application as a container in a section
// of its own that opens the way the program opens it, also after the strips
// a packager runs.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "app/section_file_system.h"
#include "app/web_container.h"
#include "container/single_file_system.h"
#include "platform/elf_section.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::TempFolder;

// The section's bytes as a container file of their own.
fs::path ExtractSection(const fs::path& executable, const fs::path& folder) {
  const platform::UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  std::string error;
  const std::optional<platform::ElfSection> section = platform::FindElfSection(fd.Get(), app::kWebContainerSection, error);
  if (!section) {
    ADD_FAILURE() << error;
    return {};
  }
  const std::string bytes = ReadFile(executable).substr(section->offset, section->size);
  const fs::path file = folder / "www.container";
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

TEST(PackedProgram, HoldsEveryWwwFileUnderTheProgramPassword) {
  const TempFolder temp;
  const fs::path file = ExtractSection(QUORVANE_EXE, temp.Root());
  ASSERT_FALSE(file.empty());
  sfs::TSingleFileSystem container(platform::Utf8ToUtf16(file.string()), sfs::fmOpenRead, true,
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
    EXPECT_EQ(bytes.Bytes(), ReadFile(entry.path())) << name;
  }
  EXPECT_GE(files, 4u);
  EXPECT_TRUE(container.FileExists(u"\\index.html"));
  EXPECT_TRUE(container.FileExists(u"\\404.html"));
}

TEST(PackedProgram, OpensThroughTheServedContainerAndRefusesOtherPasswords) {
  const auto served = app::OpenWebContainer(QUORVANE_EXE);
  ASSERT_TRUE(served->IsOpen());
  EXPECT_TRUE(served->DirectoryExists(u"\\css"));
  EXPECT_EQ(served->ExportToString(u"/INDEX.HTML"), ReadFile(fs::path(WWW_DIR) / "index.html"));
  try {
    served->ExportToString(u"\\missing.html");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  const TempFolder temp;
  const fs::path file = ExtractSection(QUORVANE_EXE, temp.Root());
  EXPECT_THROW(sfs::TSingleFileSystem(platform::Utf8ToUtf16(file.string()), sfs::fmOpenRead, true, u"0", u"", u"",
                                      sfs::sfsNone, 4096, 8, -1),
               sfs::Exception);
}

// What a distribution's packaging does to an executable: each keeps the
// program whole.
TEST(PackedProgram, ServesItsStartPageAfterEveryStripAPackagerRuns) {
  const std::string index = ReadFile(fs::path(WWW_DIR) / "index.html");
  for (const char* strip : {"strip --remove-section=.comment --remove-section=.note", "strip --strip-all",
                            "strip --strip-unneeded", "objcopy --strip-debug", "objcopy --compress-debug-sections"}) {
    const TempFolder temp;
    const fs::path copy = temp.Root() / "quorvane";
    fs::copy_file(QUORVANE_EXE, copy);
    const std::string command = std::string(strip) + " '" + copy.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_LT(fs::file_size(copy), fs::file_size(QUORVANE_EXE)) << strip << " did not strip";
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
  const fs::path removed = temp.Root() / "removed";
  const std::string command = "objcopy --remove-section=" + std::string(app::kWebContainerSection) + " '" +
                              std::string(QUORVANE_EXE) + "' '" + removed.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path text = temp.Root() / "text";
  std::ofstream(text) << "not a program\n";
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

// The section is read where the executable holds it: what the container is
// given is the packed bytes exactly, at any offset, and nothing past them.
TEST(PackedProgram, TheSectionReadInPlaceIsThePackedBytes) {
  const platform::UniqueFd fd(::open(QUORVANE_EXE, O_RDONLY | O_CLOEXEC));
  std::string error;
  const std::optional<platform::ElfSection> section = platform::FindElfSection(fd.Get(), app::kWebContainerSection, error);
  ASSERT_TRUE(section) << error;
  // The mapping starts on a page; the section need not.
  const std::string packed = ReadFile(QUORVANE_EXE).substr(section->offset, section->size);
  app::SectionFileSystem files(fd.Get(), *section, "www");
  const auto file = files.Open("www", sfs::TFileSystem::OpenMode::Read);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Size(), static_cast<std::int64_t>(packed.size()));
  std::string whole(packed.size(), '\0');
  ASSERT_EQ(file->ReadAt(0, whole.data(), whole.size()), static_cast<std::int64_t>(packed.size()));
  EXPECT_TRUE(whole == packed);
  // Across a page boundary, and running past the end.
  std::vector<char> piece(5000);
  const std::int64_t from = static_cast<std::int64_t>(packed.size()) - 1000;
  ASSERT_EQ(file->ReadAt(4000, piece.data(), piece.size()), 5000);
  EXPECT_EQ(std::string(piece.data(), 5000), packed.substr(4000, 5000));
  ASSERT_EQ(file->ReadAt(from, piece.data(), piece.size()), 1000);
  EXPECT_EQ(std::string(piece.data(), 1000), packed.substr(packed.size() - 1000));
  EXPECT_EQ(file->ReadAt(static_cast<std::int64_t>(packed.size()), piece.data(), piece.size()), 0);

  // Nothing else is there, and nothing can be changed.
  EXPECT_EQ(files.Open("www-journal", sfs::TFileSystem::OpenMode::Read), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(files.Open("www", sfs::TFileSystem::OpenMode::ReadWrite), nullptr);
  EXPECT_EQ(errno, EROFS);
  const iovec one{piece.data(), 1};
  EXPECT_EQ(file->WriteAt(0, &one, 1), -1);
  EXPECT_FALSE(file->Truncate(0));
  EXPECT_FALSE(file->LockRange(0, 1, sfs::TLockKind::Exclusive));
  EXPECT_FALSE(files.Remove("www"));
  EXPECT_TRUE(files.Exists("www"));
}

// A section said to run past the end of the file, and a container cut short
// in its section: each is refused with its cause, nothing read past the file.
TEST(PackedProgram, ATruncatedSectionIsAClearError) {
  const platform::UniqueFd fd(::open(QUORVANE_EXE, O_RDONLY | O_CLOEXEC));
  const auto size = static_cast<std::uint64_t>(fs::file_size(QUORVANE_EXE));
  for (const platform::ElfSection outside : {platform::ElfSection{size - 100, 200}, platform::ElfSection{size + 1, 0},
                                             platform::ElfSection{100, ~std::uint64_t{0} - 50}}) {
    try {
      app::SectionFileSystem files(fd.Get(), outside, "www");
      ADD_FAILURE() << outside.offset << " + " << outside.size << " mapped";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("runs past the end of the file"), std::string::npos) << e.what();
    }
  }

  const TempFolder temp;
  const fs::path whole = ExtractSection(QUORVANE_EXE, temp.Root());
  ASSERT_FALSE(whole.empty());
  const std::string packed = ReadFile(whole);
  for (const std::size_t kept : {std::size_t{0}, std::size_t{100}, packed.size() / 2, packed.size() - 1}) {
    const fs::path cut = temp.Root() / "cut";
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << packed.substr(0, kept);
    const fs::path program = temp.Root() / "quorvane";
    const std::string command = "objcopy --update-section " + std::string(app::kWebContainerSection) + "='" +
                                cut.string() + "' '" + std::string(QUORVANE_EXE) + "' '" + program.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    try {
      const auto served = app::OpenWebContainer(program.string());
      EXPECT_GT(kept, 100u) << "a container without its header opened";
      // Opened from what is left: a file is its bytes, or refused.
      for (const char* name : {"index.html", "img/logo.png", "css/style.css"}) {
        std::string path = std::string("\\") + name;
        std::replace(path.begin(), path.end(), '/', '\\');
        try {
          EXPECT_EQ(served->ExportToString(platform::Utf8ToUtf16(path)), ReadFile(fs::path(WWW_DIR) / name)) << kept;
        } catch (const std::exception& e) {
          EXPECT_NE(std::string(e.what()), "") << kept;
        }
      }
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()), "") << kept;
    }
  }
}

}  // namespace
