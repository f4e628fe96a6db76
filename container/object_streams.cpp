// The streams' constructors on a container object. They belong to the face:
// only the object may hand out its engine.
#include "container/file_stream.h"
#include "container/single_file_system.h"

namespace sfs {

// Lets callers build a stream from a container object, although the streams themselves work on its
// engine. All three constructors fetch the engine with EngineOf and delegate to the constructor of
// the same class that takes an engine, so opening, password handling and checks happen in one
// place. The other arguments pass through unchanged.
TSFSUserFileStream::TSFSUserFileStream(TSingleFileSystem* singleFileSystem, const std::u16string& fileName,
                                       std::uint16_t mode, const std::u16string& password,
                                       const std::u16string& question, const std::u16string& answer)
    : TSFSUserFileStream(TSingleFileSystem::EngineOf(singleFileSystem), fileName, mode, password, question, answer) {}

TSFSAdvancedFileStream::TSFSAdvancedFileStream(TSingleFileSystem* singleFileSystem, const std::u16string& fileName,
                                               std::uint16_t mode, const std::u16string& password,
                                               const std::u16string& question, const std::u16string& answer,
                                               TSFSCompressionLevel compressLevel)
    : TSFSAdvancedFileStream(TSingleFileSystem::EngineOf(singleFileSystem), fileName, mode, password, question, answer,
                             compressLevel) {}

// The engine is fetched before the delegated constructor starts. A new parameter has to be added
// to both constructors and passed on here, or it is lost.
TSFSFileStream::TSFSFileStream(TSingleFileSystem* singleFileSystem, const std::u16string& fileName,
                               std::uint16_t mode, const std::u16string& password, const std::u16string& question,
                               const std::u16string& answer, TSFSCompressionLevel compressLevel)
    : TSFSFileStream(TSingleFileSystem::EngineOf(singleFileSystem), fileName, mode, password, question, answer,
                     compressLevel) {}

}  // namespace sfs
