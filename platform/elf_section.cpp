/*
 * Finds where a named section's bytes lie in an open ELF file. The search goes from the file
 * header to the first section header, then to the whole header table and the table of names, each
 * step supplying the offsets for the next. Offsets and sizes taken from the file are held against
 * its length before they steer a read or an allocation. The first failed step sets the error text
 * and ends the search.
 */
#include "platform/elf_section.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace platform {
namespace {

// The section-name table of a real program is a few hundred bytes.
constexpr std::uint64_t kMaxNameTableBytes = std::uint64_t{1} << 20;
// Checked before the count is multiplied by the header size, so the product cannot wrap; the
// header table stays near 4 MB at most.
constexpr std::uint64_t kMaxSections = 65535;

// pread may deliver less than asked, so it is repeated from where it stopped. Reaching the end of
// the file early is a failure, just like a read error.
bool ReadExactly(int fd, std::uint64_t offset, void* buffer, std::size_t count) {
  auto* to = static_cast<char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pread(fd, to, count, static_cast<off_t>(offset));
    if (n <= 0) return false;
    to += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// offset + size lies within a file of fileSize bytes (no overflow).
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  // Subtracting avoids the sum, which could wrap for a huge size. With a file of 100 bytes, offset
  // 90 and size 20 fail because 20 > 10; size 10 just fits.
  return offset <= fileSize && size <= fileSize - offset;
}

// The header fields are used as they lie in memory, without byte swapping, so another class or
// byte order has to be refused here.
bool IsNativeElf64(const Elf64_Ehdr& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_ident[EI_VERSION] == EV_CURRENT;
}

}  // namespace

std::optional<ElfSection> FindElfSection(int fd, std::string_view name, std::string& error) {
  struct stat st {};
  Elf64_Ehdr header{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadExactly(fd, 0, &header, sizeof header) ||
      !IsNativeElf64(header)) {
    error = "not a 64-bit little-endian ELF file";
    return std::nullopt;
  }
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  // The table is read straight into an array of Elf64_Shdr, which works only if the file's entries
  // have exactly that size.
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    error = "the ELF file has no section headers";
    return std::nullopt;
  }
  // Past 0xff00 sections the count and the name table's index live in the
  // first section header.
  Elf64_Shdr first{};
  if (!Within(header.e_shoff, sizeof first, fileSize) || !ReadExactly(fd, header.e_shoff, &first, sizeof first)) {
    error = "the ELF section headers lie outside the file";
    return std::nullopt;
  }
  // A zero e_shnum and an index of SHN_XINDEX are the marks that the real values are in the first
  // header.
  const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  const std::uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
  if (count > kMaxSections || !Within(header.e_shoff, count * sizeof(Elf64_Shdr), fileSize)) {
    error = "the ELF section headers lie outside the file";
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(static_cast<std::size_t>(count));
  if (!ReadExactly(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    error = "the ELF section headers cannot be read";
    return std::nullopt;
  }
  // Also catches a count of zero, as no index is below it.
  if (namesIndex >= count) {
    error = "the ELF file has no section-name table";
    return std::nullopt;
  }
  const Elf64_Shdr& namesHeader = sections[static_cast<std::size_t>(namesIndex)];
  // The size cap comes before the string is allocated.
  if (namesHeader.sh_type != SHT_STRTAB || namesHeader.sh_size > kMaxNameTableBytes ||
      !Within(namesHeader.sh_offset, namesHeader.sh_size, fileSize)) {
    error = "the ELF section-name table is broken";
    return std::nullopt;
  }
  std::string names(static_cast<std::size_t>(namesHeader.sh_size), '\0');
  if (!ReadExactly(fd, namesHeader.sh_offset, names.data(), names.size())) {
    error = "the ELF section-name table cannot be read";
    return std::nullopt;
  }
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= names.size()) continue;
    // A name runs from sh_name to the next zero byte and must match in full: ".text" does not find
    // ".text.hot". Names may share storage, so sh_name can point into the middle of a longer one.
    const std::size_t end = names.find('\0', section.sh_name);
    if (end == std::string::npos || std::string_view(names).substr(section.sh_name, end - section.sh_name) != name)
      continue;
    // The first section of that name decides; a SHT_NOBITS one, such as .bss, takes no room in the
    // file and ends the search with an error.
    if (section.sh_type == SHT_NOBITS || !Within(section.sh_offset, section.sh_size, fileSize)) {
      error = "the ELF section " + std::string(name) + " has no bytes in the file";
      return std::nullopt;
    }
    return ElfSection{section.sh_offset, section.sh_size};
  }
  error = "the ELF file has no section " + std::string(name);
  return std::nullopt;
}

}  // namespace platform
