// What the container's bulk operations (folder import and export, programs
// started out of the container, re-encryption, repair) share with their
// callers: the attribute bits of the file search and the splitting of a
// program's parameter text. The operations themselves are members of
// TSingleFileSystem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sfs {

// Attribute bits as the search reports them. On disk a name starting with
// "." counts as hidden and a file its owner may not write as read-only.
inline constexpr std::uint32_t faReadOnly = 0x01;
inline constexpr std::uint32_t faHidden = 0x02;
inline constexpr std::uint32_t faSysFile = 0x04;
inline constexpr std::uint32_t faVolumeID = 0x08;
inline constexpr std::uint32_t faArchive = 0x20;
// An entry is taken when none of these bits of its own lies outside the
// attribute mask asked for.
inline constexpr std::uint32_t faSpecialAttributes = 0x1E;

}  // namespace sfs
