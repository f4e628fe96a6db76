/*
 * Moves bytes through streams that each keep one position. Size and the exact-count ReadBuffer and
 * WriteBuffer rest on the virtual Read, Write and Seek, so they serve memory and files alike, and
 * the chunk loops need nothing else of a stream. Read and Write may do less than asked and tell it
 * only by their count; code that cannot go on with less has to use the buffer forms, which throw.
 */
#include "container/stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "container/checksum.h"
#include "container/errors.h"

namespace sfs {

// Finds the end by seeking there and back, so the position is restored but moves in between. A
// refused seek to the end gives -1.
std::int64_t TStream::Size() {
  const std::int64_t here = Position();
  const std::int64_t end = Seek(0, SeekOrigin::End);
  Seek(here, SeekOrigin::Begin);
  return end;
}

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
  if (count > 0 && Read(buffer, count) != count) throw EStatus(TStatus(errStreamShort, 0, "Stream read error"));
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EStatus(TStatus(errStreamShort, 0, "Stream write error"));
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  const auto size = static_cast<std::int64_t>(data_.size());
  // A position past the end makes size - position_ negative; the clamp turns that, and a negative
  // count, into 0 bytes.
  const std::int64_t n = std::clamp<std::int64_t>(std::min(count, size - position_), 0, size);
  if (n > 0) std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const auto end = static_cast<std::size_t>(position_ + count);
  const auto* bytes = static_cast<const char*>(buffer);
  if (static_cast<std::size_t>(position_) == data_.size()) {
    // Appending copies once, without clearing the new room first.
    data_.append(bytes, static_cast<std::size_t>(count));
  } else {
    // A write past the end fills the gap with zeros: with 3 bytes held, position 5 and count 2
    // resize to 7 and leave bytes 3 and 4 zero.
    if (end > data_.size()) data_.resize(end);
    std::memcpy(data_.data() + position_, bytes, static_cast<std::size_t>(count));
  }
  position_ += count;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
  const std::int64_t base = origin == SeekOrigin::Begin     ? 0
                            : origin == SeekOrigin::Current ? position_
                                                            : static_cast<std::int64_t>(data_.size());
  // A target before the start lands on 0 here, while TFileStream refuses it with -1 and stays
  // where it was.
  position_ = std::max<std::int64_t>(0, base + offset);
  return position_;
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

TFileStream::TFileStream(const std::string& path, Mode mode, TFileSystem& fileSystem) {
  using Open = TFileSystem::OpenMode;
  file_ = fileSystem.Open(path, mode == Mode::OpenRead ? Open::Read : mode == Mode::OpenReadWrite ? Open::ReadWrite : Open::Create);
  if (file_ && mode == Mode::Create && !file_->Truncate(0)) file_.reset();
  if (!file_) {
    const int error = errno;
    throw EStatus(TStatus(errFileSystem, error, "Cannot open file \"" + path + "\". " + std::strerror(error)));
  }
  if (TFileFacts facts; mode == Mode::OpenRead && file_->FactsAtOpen(facts)) endAtOpen_ = facts.Size;
}

TFileStream::~TFileStream() = default;

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    // One call may deliver less than asked, so the loop goes on until count is met. A negative
    // result ends it just as 0 does, and shows only as a smaller count.
    const std::int64_t n = file_->ReadAt(position_, static_cast<char*>(buffer) + done, static_cast<std::size_t>(count - done));
    if (n <= 0) break;
    done += n;
    position_ += n;
  }
  return done;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    const iovec piece{const_cast<char*>(static_cast<const char*>(buffer)) + done, static_cast<std::size_t>(count - done)};
    const std::int64_t n = file_->WriteAt(position_, &piece, 1);
    if (n <= 0) break;
    done += n;
    position_ += n;
  }
  return done;
}

std::int64_t TFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
  // With endAtOpen_ set, a file that grows after opening keeps its old end for this seek, though
  // Read is not held to it.
  const std::int64_t base = origin == SeekOrigin::Begin     ? 0
                            : origin == SeekOrigin::Current ? position_
                            : endAtOpen_ >= 0               ? endAtOpen_
                                                            : file_->Size();
  if (base < 0 || base + offset < 0) return -1;
  position_ = base + offset;
  return position_;
}

bool TFileStream::Sync() { return file_->Sync(); }

void CopyChunks(TStream& source, TStream& target, std::int64_t count) {
  constexpr std::int64_t kCopyChunk = 1048576;
  // A small copy takes a buffer of its own size; the lower bound of 1 keeps that size valid for a
  // zero or negative count. 2.5 MiB goes as 1, 1 and 0.5 MiB.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 1, kCopyChunk)));
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t n = source.Read(chunk.data(), std::min<std::int64_t>(kCopyChunk, count - done));
    if (n <= 0) break;
    target.WriteBuffer(chunk.data(), n);
    done += n;
  }
}

void CodeInChunks(TStream* source, TStream* dest, std::int64_t size, bool write, const void* sender,
                  const std::function<void(std::uint8_t* chunk, std::int64_t n)>& code) {
  if (source == nullptr) return;
  if (dest == nullptr) dest = source;
  if (size < 0) {
    source->SetPosition(0);
    size = source->Size();
  }
  constexpr std::int64_t kChunk = 4096;
  std::int64_t readPos = source->Position();
  std::int64_t writePos = dest->Position();
  std::array<std::uint8_t, kChunk> chunk{};
  DoProgress(sender, 0, size);
  try {
    std::int64_t done = 0;
    while (done < size) {
      // With one stream as source and dest, reading 4096 bytes at 0 leaves the position at 4096,
      // and the write has to go back to 0 to replace them; hence a seek before both. 10000 bytes
      // take chunks of 4096, 4096 and 1808.
      source->SetPosition(readPos);
      const std::int64_t n = source->Read(chunk.data(), std::min(kChunk, size - done));
      if (n <= 0) break;
      readPos += n;
      code(chunk.data(), n);
      if (write) {
        dest->SetPosition(writePos);
        dest->WriteBuffer(chunk.data(), n);
        writePos += n;
      }
      done += n;
      DoProgress(sender, done, size);
    }
  } catch (...) {
    // Chunks written before the exception stay written; only the progress is reset.
    DoProgress(sender, 0, 0);
    throw;
  }
  DoProgress(sender, 0, 0);
}

}  // namespace sfs
