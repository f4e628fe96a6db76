// Finding a named section in ELF files built here byte by byte: a whole one,
// and one broken in each header field the lookup trusts.
#include "platform/elf_section.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/unique_fd.h"

namespace {

// Section headers refer to names by offset: the first byte is the empty name, .shstrtab starts at
// 1, .quorvane.www at 1 + 10 = 11 and .bss at 11 + 14 = 25. Changing a name shifts the offsets
// after it.
constexpr char kNames[] = "\0.shstrtab\0.quorvane.www\0.bss\0";
constexpr char kPayload[] = "the container's bytes";

// ELF header, name table, payload, then four section headers: none,
// .shstrtab, .quorvane.www over the payload, .bss without bytes.
struct TinyElf {
  // The object is written to the file as it lies in memory, so offsetof gives the file offsets
  // directly, padding included.
  Elf64_Ehdr header{};
  char names[sizeof kNames]{};
  // One byte shorter than the literal, because the closing NUL is not part of the section.
  char payload[sizeof kPayload - 1]{};
  Elf64_Shdr sections[4]{};

  // Builds a valid file; each case then damages its own copy. sections[0] stays zero, as ELF
  // requires of the first entry unless it carries an extended count or index.
  TinyElf() {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_shoff = offsetof(TinyElf, sections);
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 4;
    header.e_shstrndx = 1;
    std::memcpy(names, kNames, sizeof kNames);
    std::memcpy(payload, kPayload, sizeof payload);
    sections[1] = Section(1, SHT_STRTAB, offsetof(TinyElf, names), sizeof names);
    sections[2] = Section(11, SHT_PROGBITS, offsetof(TinyElf, payload), sizeof payload);
    // SHT_NOBITS takes no room in the file, so its size may exceed what the file holds.
    sections[3] = Section(25, SHT_NOBITS, offsetof(TinyElf, payload), 4096);
  }
  static Elf64_Shdr Section(Elf64_Word name, Elf64_Word type, Elf64_Off offset, std::uint64_t size) {
    Elf64_Shdr section{};
    section.sh_name = name;
    section.sh_type = type;
    section.sh_offset = offset;
    section.sh_size = size;
    return section;
  }
};

struct Case {
  const char* what;
  // Changes the image before it is written, so the damage is in the file the lookup reads.
  std::function<void(TinyElf&)> damage;
  const char* name;
  const char* error;  // nullptr: the payload is found
  // Bytes actually written; a smaller number cuts the file off without changing a field.
  std::size_t keepBytes = sizeof(TinyElf);
};

TEST(ElfSection, FindsANamedSectionAndSaysWhyWhenItCannot) {
  // An e_shnum of 0 moves the count to sections[0].sh_size, and SHN_XINDEX moves the table index
  // to its sh_link; both must still work. The wrap-around rows use values whose sum with a size
  // overflows to a small number, so adding first and comparing afterwards would accept them. A
  // name table cut to 20 bytes holds only ".quorvane" from offset 11, with no NUL before its end.
  const Case cases[] = {
      {"whole", [](TinyElf&) {}, ".quorvane.www", nullptr},
      {"extended section count", [](TinyElf& e) { e.header.e_shnum = 0, e.sections[0].sh_size = 4; }, ".quorvane.www",
       nullptr},
      {"extended name-table index", [](TinyElf& e) { e.header.e_shstrndx = SHN_XINDEX, e.sections[0].sh_link = 1; },
       ".quorvane.www", nullptr},
      {"another name", [](TinyElf&) {}, ".missing", "has no section .missing"},
      {"a prefix of a name", [](TinyElf&) {}, ".quorvane", "has no section .quorvane"},
      {"no bytes in the file", [](TinyElf&) {}, ".bss", "has no bytes in the file"},
      {"magic", [](TinyElf& e) { e.header.e_ident[EI_MAG1] = 'X'; }, ".quorvane.www", "not a 64-bit"},
      {"32-bit", [](TinyElf& e) { e.header.e_ident[EI_CLASS] = ELFCLASS32; }, ".quorvane.www", "not a 64-bit"},
      {"big-endian", [](TinyElf& e) { e.header.e_ident[EI_DATA] = ELFDATA2MSB; }, ".quorvane.www", "not a 64-bit"},
      {"shorter than its header", [](TinyElf&) {}, ".quorvane.www", "not a 64-bit", 40},
      {"no section headers", [](TinyElf& e) { e.header.e_shoff = 0; }, ".quorvane.www", "no section headers"},
      {"foreign header size", [](TinyElf& e) { e.header.e_shentsize = 40; }, ".quorvane.www", "no section headers"},
      {"headers past the end", [](TinyElf& e) { e.header.e_shoff = 1 << 20; }, ".quorvane.www", "outside the file"},
      {"headers wrap around", [](TinyElf& e) { e.header.e_shoff = ~Elf64_Off{0} - 8; }, ".quorvane.www",
       "outside the file"},
      {"more headers than the file holds", [](TinyElf& e) { e.header.e_shnum = 200; }, ".quorvane.www",
       "outside the file"},
      {"truncated headers", [](TinyElf&) {}, ".quorvane.www", "outside the file", sizeof(TinyElf) - 8},
      {"name-table index out of range", [](TinyElf& e) { e.header.e_shstrndx = 4; }, ".quorvane.www",
       "no section-name table"},
      {"name table not a string table", [](TinyElf& e) { e.sections[1].sh_type = SHT_PROGBITS; }, ".quorvane.www",
       "section-name table is broken"},
      {"name table past the end", [](TinyElf& e) { e.sections[1].sh_offset = 1 << 20; }, ".quorvane.www",
       "section-name table is broken"},
      {"name past its table", [](TinyElf& e) { e.sections[2].sh_name = 4096; }, ".quorvane.www",
       "has no section .quorvane.www"},
      {"name without its end", [](TinyElf& e) { e.sections[1].sh_size = 20; }, ".quorvane.www",
       "has no section .quorvane.www"},
      {"bytes past the end", [](TinyElf& e) { e.sections[2].sh_size = 1 << 20; }, ".quorvane.www",
       "has no bytes in the file"},
      {"bytes wrap around", [](TinyElf& e) { e.sections[2].sh_size = ~std::uint64_t{0}; }, ".quorvane.www",
       "has no bytes in the file"},
  };
  for (const Case& c : cases) {
    // A fresh image for each case, so damage does not add up.
    TinyElf elf;
    c.damage(elf);
    const platform::UniqueFd fd(::memfd_create("elf", MFD_CLOEXEC));
    ASSERT_GE(fd.Get(), 0);
    // Writing leaves the file position at the end, so the lookup cannot count on starting at 0.
    ASSERT_EQ(::write(fd.Get(), &elf, c.keepBytes), static_cast<ssize_t>(c.keepBytes));
    std::string error;
    const auto section = platform::FindElfSection(fd.Get(), c.name, error);
    if (c.error == nullptr) {
      ASSERT_TRUE(section.has_value()) << c.what << ": " << error;
      std::string bytes(section->size, '\0');
      // Reads the bytes at the returned offset, which proves that the place is right and not only
      // that something was found.
      ASSERT_EQ(::pread(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(section->offset)),
                static_cast<ssize_t>(bytes.size()));
      EXPECT_EQ(bytes, kPayload) << c.what;
    } else {
      EXPECT_FALSE(section.has_value()) << c.what;
      // Only a part of the message is compared, which leaves room for further detail around it.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
  }
}

TEST(ElfSection, FindsItInTheRunningProgramWithoutMovingTheFilePosition) {
  const platform::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.Get(), 0);
  // A position other than 0 shows both that the lookup does not start from it and that it is left
  // as it was.
  ASSERT_EQ(::lseek(fd.Get(), 7, SEEK_SET), 7);
  std::string error;
  EXPECT_TRUE(platform::FindElfSection(fd.Get(), ".text", error).has_value()) << error;
  EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 7);
  // The test program has no such section, so a sound ELF file without it must give no result.
  EXPECT_FALSE(platform::FindElfSection(fd.Get(), ".quorvane.www", error).has_value());
}

}  // namespace
