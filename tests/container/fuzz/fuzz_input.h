// The fuzz input as a container file on disk, for the container fuzzers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "container/storage/page_file.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace fuzz_input {

inline constexpr std::size_t kContainerHeaderAt = sfs::kPartitionHeaderSize;

// Mutations that keep the header's checksum right reach the layers behind it.
inline void FixHeaderChecksum(std::string& bytes) {
  if (bytes.size() < kContainerHeaderAt + sizeof(sfs::TSingleFileHeader)) return;
  sfs::TSingleFileHeader header;
  std::memcpy(&header, bytes.data() + kContainerHeaderAt, sizeof header);
  header.CRC = sfs::HeaderChecksum(header);
  std::memcpy(bytes.data() + kContainerHeaderAt + 8, &header.CRC, 4);
}

// Writes the input, its header checksum mended, to this process's container
// file and returns that file's path.
inline std::u16string WriteContainer(const std::uint8_t* data, std::size_t size) {
  // This process's folder, removed when the process ends normally (a fuzzing
  // run ends so).
  static const test_support::TempFolder folder;
  static const std::u16string path = folder.Path16("c.sfs");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FixHeaderChecksum(bytes);
  std::ofstream out(platform::Utf16ToUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace fuzz_input
