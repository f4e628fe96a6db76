// Functions on a container file as a whole, without opening a container
// object: rename, copy and delete every part of it, tell whether a file is a
// container, put a stub program in front of one, and read the password facts
// of its header.
#pragma once

#include <string>

#include "container/file_system.h"

namespace sfs {

// Each acts on every part of the container; false when the part-file layer
// refuses (a missing file included).
bool RenameSFS(const std::u16string& fileName, const std::u16string& newName,
               TFileSystem& fileSystem = PosixFileSystem());
bool CopySFS(const std::u16string& fileName, const std::u16string& newName,
             TFileSystem& fileSystem = PosixFileSystem());
bool DeleteSFS(const std::u16string& fileName, TFileSystem& fileSystem = PosixFileSystem());

// True when the file opens as a container: a container file, or one that
// follows a stub program.
bool IsSFSFile(const std::u16string& fileName);

// Writes the stub file followed by the container file into outputFile.
// Throws with "MakeSFX - " in front of the reason; refuses an output file
// that is one of the inputs before touching anything. MakeSFX2, the same
// from an open container object, is the object's (single_file_system.h).
void MakeSFX(const std::u16string& containerFileName, const std::u16string& stubFileName,
             const std::u16string& outputFileName);
// Header facts, read without the container's password: a missing file or a
// damaged header throws. The password receives the recovered text only when
// the answer opens it; a container without password gives true.
bool RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                    std::u16string& password);
// Empty for a container without password or without control question.
std::u16string GetControlQuestion(const std::u16string& fileName);
bool IsSingleFileEncrypted(const std::u16string& fileName);

// The system's folder for temporary files, ending with "/".
std::u16string GetTemporaryDirectory();

}  // namespace sfs
