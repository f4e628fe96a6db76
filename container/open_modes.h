// The numbers callers pass to the container object and its streams: how a
// container or a file is opened, the compression levels of files, what a
// transfer does with a file that exists, and the attribute bits.
// Shared with the rooms below that act on them.
#pragma once

#include <cstdint>

namespace sfs {

// The low two bits give the access; fmCreate makes a new file.
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmOpenWrite = 0x0001;
inline constexpr std::uint16_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint16_t fmShareExclusive = 0x0010;
inline constexpr std::uint16_t fmShareDenyWrite = 0x0020;
inline constexpr std::uint16_t fmCreate = 0xFF00;

enum TSFSCompressionLevel1 : std::uint8_t {
  sfsNone = 0,
  zlibFastest = 1,
  zlibNormal = 2,
  ppmNormal = 3,
  ppmMax = 4,
  zlibMax = 5,
  ppmFastest = 6,
  bzipFastest = 7,
  bzipNormal = 8,
  bzipMax = 9,
};
using TSFSCompressionLevel = TSFSCompressionLevel1;

enum TSFSOverwriteMode : std::uint8_t { omAlways = 0, omNever = 1, omPrompt = 2 };

// Attribute bits of files and folders as the search reports them;
// faAnyFile: every kind of entry.
inline constexpr std::uint32_t faReadOnly = 0x01;
inline constexpr std::uint32_t faHidden = 0x02;
inline constexpr std::uint32_t faSysFile = 0x04;
inline constexpr std::uint32_t faVolumeID = 0x08;
inline constexpr std::uint32_t faDirectory = 0x10;
inline constexpr std::uint32_t faArchive = 0x20;
inline constexpr std::uint32_t faAnyFile = 0x1FF;

}  // namespace sfs
