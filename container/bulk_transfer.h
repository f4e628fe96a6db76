// The container's bulk operations (folder import and export, programs
// started out of the container, re-encryption, repair), which callers reach
// as the members of TSingleFileSystem of the same names. They stand on the
// container's engine, move files through its streams and take the system's
// temporary folder from the whole-file operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/engine.h"

namespace sfs {

// On disk a name starting with "." counts as hidden (faHidden) and a file
// its owner may not write as read-only (faReadOnly). An entry is taken when
// none of its bits among these lies outside the attribute mask asked for.
inline constexpr std::uint32_t faSpecialAttributes = 0x1E;

// The work of the members of the same names (see there) on the engine c.
// Each gives back why it failed, with the code and errno that say it; the
// face decides how its caller sees that.
namespace bulk {

// The entries handled, and the failure of the entry that stopped the import.
TPartial<std::int32_t> ImportFiles(TEngine& c, const std::u16string& sourcePath, const std::u16string& destPath,
                                   std::uint32_t attr, bool recursive, TSFSOverwriteMode overwriteMode,
                                   bool encryptFiles);
TPartial<std::int32_t> ImportFolder(TEngine& c, const std::u16string& sourcePath, const std::u16string& destPath,
                                    bool recursive, TSFSOverwriteMode overwriteMode, bool encryptFiles);
TResult<std::int32_t> ExportFiles(TEngine& c, const std::u16string& sourcePath, const std::u16string& destPath,
                                  std::uint32_t attr, bool recursive, TSFSOverwriteMode overwriteMode);
TResult<std::int32_t> ExportFolder(TEngine& c, const std::u16string& sourcePath, const std::u16string& destPath,
                                   bool recursive, TSFSOverwriteMode overwriteMode);
void ExportToStream(TEngine& c, const std::u16string& sourcePath, TStream& stream);
// Why no program was started.
TStatus RunApplication(TEngine& c, const std::u16string& fileName, const std::u16string& parameters,
                       const std::u16string& directory);
TResult<void*> LoadLibrary(TEngine& c, const std::u16string& fileName);
TStatus ChangeEncryption(TEngine& c, const std::u16string& newPassword, const std::u16string& newQuestion,
                         const std::u16string& newAnswer);
TStatus ChangeFilesEncryption(TEngine& c, const std::u16string& fileMask, const std::u16string& oldPassword,
                              const std::u16string& newPassword, const std::u16string& newQuestion,
                              const std::u16string& newAnswer);
TStatus Repair(TEngine& c, std::string& log, bool deleteCorruptedFiles);
TStatus InternalRepair(TEngine& c, std::string& log, bool deleteCorruptedFiles, bool changeEncryption,
                       const std::u16string& newPassword, const std::u16string& newQuestion,
                       const std::u16string& newAnswer);

}  // namespace bulk

}  // namespace sfs
