// Finding a named section of an ELF file by its section headers. The
// program's executable carries its web application in a section of its own:
// strip keeps a section it does not know but may move it, so the bytes are
// found by name, never at a fixed place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ElfSection {
  std::uint64_t offset = 0;  // in the file
  std::uint64_t size = 0;
};

// The section `name` of the 64-bit little-endian ELF file open as `fd` (read
// with pread; the file position is left alone). Nothing, with `error` saying
// why, when the file is no such ELF file, its headers point outside it, or it
// has no section of that name with bytes in the file.
std::optional<ElfSection> FindElfSection(int fd, std::string_view name, std::string& error);

}  // namespace platform
