#include "container/storage/page_file.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "container/checksum.h"
#include "container/crypto/cipher.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kHexTraceBytes = 64;

// A page the file did not give or take whole: error is the errno of the
// call that failed, 0 when the file just ended.
TStatus PageTransferFailure(std::int32_t code, std::int32_t pageNo, int error) {
  const bool reading = code == errPageHeaderRead || code == errPageDataRead;
  std::string text = "TPageFileManager - page " + std::to_string(pageNo) + (reading ? " could not be read" : " could not be written");
  if (error != 0) text += std::string(" (") + std::strerror(error) + ")";
  return TStatus(code, error, std::move(text));
}

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

const char* BoolText(bool value) { return value ? "True" : "False"; }

// What an open asks of the journal: the change a crashed writer left, put
// back before anything reads the container, through the file locked. Where
// it last looked goes to `seen`.
TContainerLock::TRecovery RecoveryOf(TFileSystem& fileSystem, const std::string& path, const std::string& resolved,
                                     std::string& seen) {
  using TFound = TContainerLock::TJournalFound;
  TContainerLock::TRecovery recovery;
  recovery.Look = [&fileSystem, path, resolved, &seen](const std::shared_ptr<TOSFile>& locked,
                                                       const TFileFacts& facts) {
    const TJournalPlace journal = FindJournal(fileSystem, resolved, facts, locked.get());
    seen = journal.Path;
    if (!journal.Found) return TFound::Nothing;
    TSFSHugeFile file(path, true, false, false, -1, fileSystem);
    // A chain that does not open is left to the put back, which says why.
    if (!file.Open(false, false, locked)) return journal.Foreign ? TFound::Nothing : TFound::Change;
    switch (TRollbackJournal::Look(fileSystem, journal.Path, file)) {
      case TRollbackJournal::TFound::Change:
        return TFound::Change;
      case TRollbackJournal::TFound::NotThisContainer:
        // Another file's journal, or a noted one in another folder, is
        // another container's to keep.
        if (journal.Foreign || fs::path(journal.Path).parent_path() != fs::path(resolved).parent_path())
          return TFound::Nothing;
        return TFound::NotThisContainer;
      case TRollbackJournal::TFound::Nothing:
        break;
    }
    return TFound::Nothing;
  };
  recovery.PutBack = [&fileSystem, path, resolved](const std::shared_ptr<TOSFile>& locked, const TFileFacts& facts) {
    TSFSHugeFile file(path, false, false, false, -1, fileSystem);
    if (!file.Open(false, false, locked))
      throw EStatus(TStatus(errFileSystem, errno,
                            "File " + fs::path(path).filename().string() +
                                " has an unfinished change and can not be opened for writing."));
    TRollbackJournal::RollBack(fileSystem, FindJournal(fileSystem, resolved, facts, locked.get()).Path, file);
  };
  return recovery;
}

TContainerLock::TShare ShareOf(std::uint16_t mode) {
  switch (mode & 0x70) {
    case 0x10:
    case 0x30:  // denying reads denies every open: each one reads
      return TContainerLock::TShare::DenyAll;
    case 0x20:
      return TContainerLock::TShare::DenyWrite;
    default:
      return TContainerLock::TShare::All;
  }
}

// Copies size bytes from source into the pieces, from byte skip of them on.
void CopyIntoPieces(const iovec* pieces, std::size_t count, std::int64_t skip, const std::uint8_t* source,
                    std::int64_t size) {
  for (std::size_t i = 0; i < count && size > 0; ++i) {
    const auto length = static_cast<std::int64_t>(pieces[i].iov_len);
    if (skip >= length) {
      skip -= length;
      continue;
    }
    const std::int64_t take = std::min(length - skip, size);
    std::memcpy(static_cast<std::uint8_t*>(pieces[i].iov_base) + skip, source, static_cast<std::size_t>(take));
    source += take;
    size -= take;
    skip = 0;
  }
}

// Appends the pieces' bytes one after another to target.
void AppendPieces(const iovec* pieces, std::size_t count, std::vector<std::uint8_t>& target) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto* const bytes = static_cast<const std::uint8_t*>(pieces[i].iov_base);
    target.insert(target.end(), bytes, bytes + pieces[i].iov_len);
  }
}

// Copies the pieces' bytes one after another into target.
void CopyFromPieces(const iovec* pieces, std::size_t count, std::uint8_t* target) {
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    std::memcpy(target, pieces[i].iov_base, pieces[i].iov_len);
    target += pieces[i].iov_len;
  }
}

void TraceHeaderLoad(const TSingleFileHeader& h, std::uint32_t computed) {
  if (!platform::TraceEnabled()) return;
  platform::Trace("Header signature HEX=" + TraceHex(h.Signature, 8) + "\r\nHeader signature TEXT=" +
                  std::string(h.Signature, 8) + "\r\nExpected HEX=" + TraceHex(SingleFileSystemSignature, 8) +
                  "\r\nExpected TEXT=" + SingleFileSystemSignature);
  if (std::memcmp(h.Signature, SingleFileSystemSignature, 8) != 0) return;
  platform::Trace("InternalLoadHeader:  StoredCRC=" + std::to_string(h.CRC) + " CalcCRC=" + std::to_string(computed) +
                  " SingleFileHeaderSize=256 SizeOf(TSingleFileHeader)=256 SizeOf(TPasswordHeader)=172 EncMethod=" +
                  std::to_string(h.EncMethod) + " CompressionLevel=" + std::to_string(h.CompressionLevel));
  platform::Trace("StructSizeCheck: SizeOf(Char)=2 SizeOf(TPasswordHeader)=172 SizeOf(TDirectoryElement)=512");
}

}  // namespace

std::string TraceHex(const void* data, std::size_t size) {
  if (data == nullptr) return "(nil)";
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 3);
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<const std::uint8_t*>(data)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

std::uint32_t PageChecksum(const void* data, std::int32_t size, std::uint8_t crcType) {
  return CountCRC(data, size, crcType);
}

std::uint32_t HeaderChecksum(const TSingleFileHeader& header) {
  return CountCRC(reinterpret_cast<const std::uint8_t*>(&header) + 12, sizeof header - 12, 0);
}

TPageFileManager::TPageFileManager(const std::u16string& fileName, std::uint16_t mode, const std::u16string& password,
                                   const std::u16string& question, const std::u16string& answer, bool isInMemory,
                                   std::int32_t pageSize, std::int32_t extentPageCount, std::int64_t partFileSize,
                                   TFileSystem& fileSystem, TContainerLock claim)
    : FFileName(fileName), FInMemory(isInMemory), FPassword(password), FJournal(fileSystem) {
  if (pageSize < MIN_PAGE_SIZE)
    throw EStatus(
        TStatus(errArgumentOutOfRange, 0,
                "TPageFileManager.Create - page size should be >= " + std::to_string(MIN_PAGE_SIZE) + "bytes ."));
  if (extentPageCount <= 0)
    throw EStatus(
        TStatus(errArgumentOutOfRange, 0, "TPageFileManager.Create - extent page count should be >= 1 Page."));
  const bool create = mode == fmCreate;
  FReadOnly = !create && (mode & 3) == 0;
  FExclusive = !create && (mode & 0x10) != 0;
  const std::string path = Utf8(fileName);
  if (create) {
    // A refused password leaves an older file of the name as it was.
    TPasswordHeader passwordHeader{};
    if (!password.empty()) CreatePasswordHeader(passwordHeader, password, question, answer);
    if (isInMemory)
      FJournalPath = JournalPath(fileSystem.Resolve(path));  // for a move to the disk
    else
      LockNew(fileSystem, path);
    SFSFile = std::make_unique<TSFSHugeFile>(path, FReadOnly, FExclusive, isInMemory, partFileSize, fileSystem);
    if (const TStatus made = SFSFile->Open(true, false, FLock.File()); !made)
      throw EStatus(Within(made, "TPageFileManager.Create - can not create file " + path));
    std::memcpy(FHeader.Signature, SingleFileSystemSignature, 8);
    FHeader.Version = kContainerVersion;
    FHeader.PageSize = pageSize;
    FHeader.ExtentPageCount = extentPageCount;
    FHeader.HDRPageCount = 1;
    FHeader.TOTALPageCount = 1;
    FHeader.EncMethod = 0;
    if (!password.empty()) {
      FHeader.EncMethod = 1;
      FHeader.PasswordHeader = passwordHeader;
    }
    SaveSFHeader();
  } else {
    if (!fileSystem.Exists(path)) throw EStatus(TStatus(errFileSystem, ENOENT, "File '" + path + "' not found"));
    const std::string resolved = fileSystem.Resolve(path);
    const bool writer = !FReadOnly && !isInMemory;
    const TContainerLock::TRecovery recovery = RecoveryOf(fileSystem, path, resolved, FJournalPath);
    if (claim.IsOpen() && writer) {
      claim.ShareAsWriter(ShareOf(mode));
      FLock = std::move(claim);
    } else {
      FLock.Open(fileSystem, path, writer, ShareOf(mode), recovery);
    }
    // A change journaled beside one name would be put back by none of the
    // others.
    if (const std::uint64_t links = FLock.Facts().Links; writer && links > 1) {
      FLock.Close();
      throw EStatus(
          TStatus(errContainerReadOnly, 0,
                  "File " + fs::path(path).filename().string() + " has " + std::to_string(links) +
                      " names (hard links): a change made under one of them could not be put back from the others "
                      "after a crash, so it can only be opened for reading."));
    }
    if (writer && FLock.IsOpen()) {
      // A journal of this file that names no change, left by a writer killed
      // between changes, is nobody's once this writer holds RESERVED. One
      // that stays (the removal refused) still names no change.
      const TJournalPlace left = FindJournal(fileSystem, resolved, FLock.Facts(), FLock.File().get());
      if (left.Found && !left.Foreign &&
          recovery.Look(FLock.File(), FLock.Facts()) == TContainerLock::TJournalFound::Nothing &&
          !fileSystem.Remove(left.Path))
        platform::Trace("Journal " + left.Path + " names no change but can not be removed");
      PlaceJournal(fileSystem, resolved);
    }
    SFSFile = std::make_unique<TSFSHugeFile>(path, FReadOnly, FExclusive, isInMemory, -1, fileSystem);
    if (TStatus opened = SFSFile->Open(false, true, FLock.File()); !opened) {
      SFSFile.reset();
      // Busy stays busy; any other failure is a file that is not a container.
      if (opened.Code() == errContainerBusy) ThrowOnFailure(std::move(opened));
      throw EStatus(
          TStatus(errDamagedStructure, 0, "File " + fs::path(path).filename().string() + " has corrupted header."));
    }
    // A container read into memory is the file as it is now: others may go on.
    if (isInMemory) FLock.Close();
    LoadSFHeader();
  }
  if (FHeader.EncMethod != 0 && !CheckPasswordCompatible(FHeader.PasswordHeader, password, FKey))
    throw EStatus(TStatus(errPasswordRefused, 0,
                          "TPageFileManager.Create - invalid password specified, file name = \"" + path + "\""));
}

TPageFileManager::~TPageFileManager() { CloseJournal(); }

void TPageFileManager::LockNew(TFileSystem& fileSystem, const std::string& path) {
  // Made when missing, never emptied before it is locked: of two creators
  // one has the name and the other is refused as busy. An older file of the
  // name goes only when nobody else has it open. Its locks are held until
  // the file is a container (Made).
  if (!fileSystem.Open(path, TFileSystem::OpenMode::Create))
    throw EStatus(TStatus(errFileSystem, errno, "TPageFileManager.Create - can not create file " + path));
  FLock.Open(fileSystem, path, true, TContainerLock::TShare::DenyAll);
  // The journal of the older content must not touch the new one; one that
  // another file wrote (a container renamed away mid-change) stays its own.
  const std::string resolved = fileSystem.Resolve(path);
  const TJournalPlace older = FindJournal(fileSystem, resolved, FLock.Facts(), FLock.File().get());
  if (older.Found && !older.Foreign && !fileSystem.Remove(older.Path)) {
    const int error = errno;
    FLock.Close();
    throw EStatus(TStatus(errFileSystem, error,
                          "TPageFileManager.Create - the journal " + older.Path + " of the older file can not be removed"));
  }
  PlaceJournal(fileSystem, resolved);
}

void TPageFileManager::PlaceJournal(TFileSystem& fileSystem, const std::string& resolved) {
  FJournalPath = WritersJournal(fileSystem, resolved, FLock.Facts(), FLock.File().get());
  FJournal.TieTo(FLock.Facts());
  NoteJournal(*FLock.File(), FLock.Facts(), FJournalPath);
}

bool TPageFileManager::PrepareChange() {
  if (!Journaled() || FJournal.Active()) return true;
  if (!FLock.BeginChange())
    throw EContainerBusy("File " + fs::path(Utf8(FFileName)).filename().string() +
                         " is being read by another process: the change was refused.");
  try {
    FJournal.Begin(FJournalPath, SFSFile->GetSize(), FHeader.PageSize, StoredHeaderChecksum());
  } catch (const Exception&) {
    FLock.EndChange();
    return false;
  }
  FZerosFrom = FJournal.OriginalSize();
  return true;
}

std::int64_t TPageFileManager::StoreBytes(std::int32_t pageNo, std::int64_t offset, const iovec* pieces,
                                         std::size_t count) {
  std::int64_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += static_cast<std::int64_t>(pieces[i].iov_len);
  if (Journaled()) {
    if (!PrepareChange()) return -1;
    const std::int64_t pageStart = PageNoToOffset(pageNo);
    // A page the change took again after it asked for a shorter file stays.
    if (FPendingSize >= 0) FPendingSize = std::max(FPendingSize, PageNoToOffset(pageNo + 1));
    NoteWritten(pageNo, static_cast<std::int32_t>(offset - pageStart + size));
    auto held = FHeld.find(pageNo);
    // Every page is held, also one added by the change or written out
    // already: written again and again in a long change (the header and the
    // folder's pages in an import), it goes out once per write of the held
    // pages instead of once per write of it.
    const std::int64_t end = offset + size;
    try {
      // Held before the file grows: bytes past its end are zeros, not read.
      if (held == FHeld.end() && !HoldPage(pageNo, offset == pageStart ? size : 0)) return -1;
      // The file covers every held byte, so that reads of it see them all.
      if (end > SFSFile->GetSize()) SFSFile->SetSize(end);
    } catch (const Exception&) {
      return -1;
    }
    held = FHeld.find(pageNo);
    std::vector<std::uint8_t>& bytes = held->second;
    const auto from = static_cast<std::size_t>(offset - pageStart);
    if (bytes.size() < from + static_cast<std::size_t>(size)) FHeldBytes += from + static_cast<std::size_t>(size) - bytes.size();
    if (from == 0 && bytes.empty()) {
      AppendPieces(pieces, count, bytes);
    } else {
      if (bytes.size() < from + static_cast<std::size_t>(size)) bytes.resize(from + static_cast<std::size_t>(size));
      CopyFromPieces(pieces, count, bytes.data() + from);
    }
    bool wroteOut = false;
    if (FHeldBytes > FHeldBytesBound) {
      if (!WriteHeldPages()) return -1;
      wroteOut = true;
    }
    // The pages a long change adds need no record: they go to the file
    // early, so that the memory they take stays small. A change of few
    // pages keeps them to its end, where it is sealed.
    if (!FSealable && FHeldAddedPages * static_cast<std::size_t>(FHeader.PageSize) > FHeldAddedBytesBound) {
      if (!WriteAddedPages()) return -1;
      wroteOut = true;
    }
    // The disk takes them while the change goes on: the sync at its end
    // then finds little left to write.
    if (wroteOut) SFSFile->StartWriteBack();
    return size;
  }
  SFSFile->Seek(offset, soFromBeginning);
  const std::int64_t wrote = SFSFile->WriteV(pieces, count);
  if (wrote > 0) FZerosFrom = std::max(FZerosFrom, offset + wrote);
  return wrote;
}

bool TPageFileManager::HoldPage(std::int32_t pageNo, std::int64_t replaced) {
  const std::int64_t start = PageNoToOffset(pageNo);
  const auto present = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(SFSFile->GetSize() - start, 0, FHeader.PageSize));
  const auto saved = static_cast<std::int32_t>(std::clamp<std::int64_t>(FJournal.OriginalSize() - start, 0, present));
  std::vector<std::uint8_t> bytes = SparePageBuffer();
  // What the file grew by in this change and nothing wrote since reads as
  // zeros: those bytes need no read.
  const auto stored = static_cast<std::int32_t>(std::clamp<std::int64_t>(FZerosFrom - start, 0, present));
  // A page the write replaces whole, with nothing to read or save, takes
  // the written bytes alone: no zeros go in first only to be overwritten.
  if (stored == 0 && saved == 0 && replaced >= present) {
    FHeld.emplace(pageNo, std::move(bytes));
    if (start >= FJournal.OriginalSize()) ++FHeldAddedPages;
    return true;
  }
  bytes.resize(static_cast<std::size_t>(present));
  if (stored > 0) {
    SFSFile->Seek(start, soFromBeginning);
    if (SFSFile->Read(bytes.data(), stored) != stored) return false;
  }
  // Bytes past the size the journal restores are cut off, not saved; a
  // page held before in the change has its record already.
  const bool record = saved > 0 && !FJournal.Holds(pageNo);
  if (record) FJournal.Save(pageNo, bytes.data(), saved);
  FHeldBytes += bytes.size() + (record ? static_cast<std::size_t>(saved) : 0);
  FHeld.emplace(pageNo, std::move(bytes));
  if (start >= FJournal.OriginalSize()) ++FHeldAddedPages;
  return true;
}

bool TPageFileManager::HeldCover(std::int64_t offset, std::int64_t size) const {
  if (FHeld.empty() || size <= 0) return false;
  const std::int64_t end = offset + size;
  auto it = FHeld.find(static_cast<std::int32_t>(offset / FHeader.PageSize));
  for (std::int64_t at = offset; at < end; ++it) {
    if (it == FHeld.end()) return false;
    const std::int64_t start = PageNoToOffset(it->first);
    if (start > at || start + static_cast<std::int64_t>(it->second.size()) < std::min(end, start + FHeader.PageSize))
      return false;
    at = start + FHeader.PageSize;
  }
  return true;
}

std::int64_t TPageFileManager::ReadBytes(std::int64_t offset, const iovec* pieces, std::size_t count) {
  std::int64_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += static_cast<std::int64_t>(pieces[i].iov_len);
  // Bytes the held pages hold all of come from them alone: the file has
  // them too, as it covers every held byte.
  if (HeldCover(offset, size)) {
    OverlayHeld(offset, offset + size, pieces, count);
    SFSFile->Seek(offset + size, soFromBeginning);
    return size;
  }
  SFSFile->Seek(offset, soFromBeginning);
  const std::int64_t got = SFSFile->ReadV(pieces, count);
  if (got > 0) OverlayHeld(offset, offset + got, pieces, count);
  if (got > 0 && FJournal.HasOriginals()) OverlayOriginals(offset, offset + got, pieces, count);
  return got;
}

void TPageFileManager::OverlayOriginals(std::int64_t offset, std::int64_t end, const iovec* pieces,
                                        std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (auto pageNo = static_cast<std::int32_t>(offset / FHeader.PageSize); PageNoToOffset(pageNo) < end; ++pageNo) {
    if (!FJournal.Original(pageNo, bytes)) continue;
    const std::int64_t start = PageNoToOffset(pageNo);
    const std::int64_t from = std::max(offset, start);
    const std::int64_t to = std::min(end, start + static_cast<std::int64_t>(bytes.size()));
    if (from < to) CopyIntoPieces(pieces, count, from - offset, bytes.data() + (from - start), to - from);
  }
}

void TPageFileManager::OverlayHeld(std::int64_t offset, std::int64_t end, const iovec* pieces,
                                   std::size_t count) const {
  // Also before the header is read, when the page size may be 0.
  if (FHeld.empty()) return;
  for (auto it = FHeld.lower_bound(static_cast<std::int32_t>(offset / FHeader.PageSize)); it != FHeld.end(); ++it) {
    const std::int64_t start = PageNoToOffset(it->first);
    if (start >= end) break;
    const std::int64_t from = std::max(offset, start);
    const std::int64_t to = std::min(end, start + static_cast<std::int64_t>(it->second.size()));
    if (from < to) CopyIntoPieces(pieces, count, from - offset, it->second.data() + (from - start), to - from);
  }
}

bool TPageFileManager::WriteHeldPages() noexcept {
  if (FHeld.empty()) return true;
  try {
    // The header these writes store ties the journal to the container too.
    const auto header = FHeld.find(0);
    if (header != FHeld.end())
      FJournal.NoteHeader(
          HeaderImageChecksum(header->second.data(), static_cast<std::int32_t>(header->second.size())));
    FJournal.MakeDurable();
    if (!WriteHeldFrom(0)) return false;
  } catch (const Exception&) {
    return false;
  }
  FHeldBytes = 0;
  FHeldAddedPages = 0;
  return true;
}

bool TPageFileManager::WriteHeldFrom(std::int32_t firstPageNo) {
  // Runs of whole neighbouring pages go out as one write each.
  constexpr std::size_t kMaxRun = 64;
  for (auto at = FHeld.lower_bound(firstPageNo); at != FHeld.end();) {
    iovec run[kMaxRun];
    std::size_t n = 0;
    auto it = at;
    const std::int32_t first = it->first;
    std::int64_t want = 0;
    for (; it != FHeld.end() && n < kMaxRun && it->first == first + static_cast<std::int32_t>(n); ++it) {
      run[n++] = iovec{it->second.data(), it->second.size()};
      want += static_cast<std::int64_t>(it->second.size());
      if (it->second.size() != static_cast<std::size_t>(FHeader.PageSize)) break;
    }
    SFSFile->Seek(PageNoToOffset(first), soFromBeginning);
    const std::int64_t wrote = SFSFile->WriteV(run, n);
    if (wrote > 0) FZerosFrom = std::max(FZerosFrom, PageNoToOffset(first) + wrote);
    if (wrote != want) return false;
    for (std::size_t k = 0; k < n; ++k) {
      FHeldBytes -= std::min(FHeldBytes, at->second.size());
      KeepSpare(std::move(at->second));
      at = FHeld.erase(at);
    }
  }
  return true;
}

bool TPageFileManager::WriteAddedPages() noexcept {
  // A page that holds bytes the journal restores waits for its record.
  const auto firstAdded = static_cast<std::int32_t>((FJournal.OriginalSize() + FHeader.PageSize - 1) / FHeader.PageSize);
  try {
    if (!WriteHeldFrom(firstAdded)) return false;
  } catch (const Exception&) {
    return false;
  }
  FHeldAddedPages = 0;
  return true;
}

std::vector<std::uint8_t> TPageFileManager::SparePageBuffer() {
  std::vector<std::uint8_t> bytes;
  if (!FSpareBuffers.empty()) {
    bytes = std::move(FSpareBuffers.back());
    FSpareBuffers.pop_back();
    bytes.clear();
  }
  // Room for the whole page: a page the change adds grows as it is written.
  bytes.reserve(static_cast<std::size_t>(FHeader.PageSize));
  return bytes;
}

void TPageFileManager::KeepSpare(std::vector<std::uint8_t>&& bytes) noexcept {
  if (bytes.capacity() != static_cast<std::size_t>(FHeader.PageSize) ||
      FSpareBuffers.size() * bytes.capacity() >= FHeldBytesBound)
    return;
  try {
    FSpareBuffers.push_back(std::move(bytes));
  } catch (const std::bad_alloc&) {
    // Only a buffer less to take again.
  }
}

void TPageFileManager::DropHeldPages() noexcept {
  FHeld.clear();
  FHeldBytes = 0;
  FHeldAddedPages = 0;
  FWritten.clear();
  FSealable = true;
  std::vector<std::vector<std::uint8_t>>().swap(FSpareBuffers);
}

void TPageFileManager::NoteWritten(std::int32_t pageNo, std::int32_t end) {
  if (!FSealable) return;
  std::int32_t& covered = FWritten[pageNo];
  covered = std::max(covered, end);
  if (FWritten.size() > kMaxSealedPages) {
    FWritten.clear();
    FSealable = false;
  }
}

bool TPageFileManager::SealChange(bool& sealed) noexcept {
  sealed = false;
  // A change that spilled has its journal on the disk already, unsealed.
  if (FHeld.empty() || !FSealable || FJournal.HeaderWritten()) return true;
  try {
    std::vector<TPageCheck> pages;
    std::vector<std::uint8_t> bytes;
    const std::int64_t finalSize = FPendingSize >= 0 ? FPendingSize : SFSFile->GetSize();
    for (const auto& [pageNo, covered] : FWritten) {
      // Bytes past the size the change ends with are gone, not checked.
      const std::int64_t room = finalSize - PageNoToOffset(pageNo);
      if (room <= 0) continue;
      const auto held = FHeld.find(pageNo);
      const bool isHeld = held != FHeld.end();
      const auto length = static_cast<std::int32_t>(
          std::min<std::int64_t>(isHeld ? static_cast<std::int64_t>(held->second.size()) : covered, room));
      const std::uint8_t* image = isHeld ? held->second.data() : nullptr;
      // A page written straight to the file is read back from it.
      if (!isHeld) {
        bytes.resize(static_cast<std::size_t>(length));
        SFSFile->Seek(PageNoToOffset(pageNo), soFromBeginning);
        if (SFSFile->Read(bytes.data(), length) != length) return false;
        image = bytes.data();
      }
      pages.push_back({pageNo, length, PageImageChecksum(image, length)});
    }
    FJournal.Seal(finalSize, pages);
  } catch (const Exception&) {
    return false;
  }
  sealed = true;
  return true;
}

bool TPageFileManager::CommitChange() noexcept {
  if (FJournal.Active()) {
    // Unwritten or unsynced, the change is not over: the journal goes on
    // guarding it, with the next change's pages, until a sync succeeds.
    bool sealed = false;
    if (!SealChange(sealed) || !WriteHeldPages() || !SFSFile->FlushBuffers()) return false;
    if (!FJournal.Commit(sealed)) return false;
    FWritten.clear();
    FSealable = true;
    // The spare buffers serve one long change; between changes they would
    // only hold memory.
    std::vector<std::vector<std::uint8_t>>().swap(FSpareBuffers);
  }
  if (FPendingSize >= 0) {
    try {
      if (FPendingSize < SFSFile->GetSize()) SFSFile->SetSize(FPendingSize);
    } catch (const Exception&) {
      // The file stays longer than its pages: harmless, and cut next time.
    }
    FPendingSize = -1;
  }
  FLock.EndChange();
  return true;
}

bool TPageFileManager::CloseJournal() noexcept {
  if (!CommitChange() && FJournal.Active()) {
    // A change the disk refused to finish is put back, if the disk lets it:
    // cleared over a half-written file, its journal could not mend it.
    try {
      // An active journal is a journaled change: it goes back or throws.
      (void)AbortChange();
    } catch (const Exception&) {
      FJournal.Leave();
      return false;
    }
  }
  DropHeldPages();
  if (FJournal.Close()) return true;
  // Left for the next open, which puts the change back.
  FJournal.Leave();
  return false;
}

TStatus TPageFileManager::EndChange() noexcept {
  if (FChangeDepth > 0) --FChangeDepth;
  if (FChangeDepth > 0) return {};
  if (!FChangeFailed) {
    errno = 0;
    if (CommitChange()) return {};
    const int error = errno;
    return TStatus(errPageDataWrite, error,
                   "the change of " + Utf8(FFileName) + " could not be made durable" +
                       (error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string()));
  }
  try {
    // In memory nothing can go back: what was written stays.
    (void)AbortChange();
  } catch (const std::exception&) {
    // Not put back, it stays open (it must never stand), its journal with
    // it: the next open puts the file back.
    FChangeDepth = 1;
  }
  return TStatus(errPageDataWrite, 0, "a part of the change of " + Utf8(FFileName) + " failed: it was put back");
}

bool TPageFileManager::AbortChange() {
  if (!Journaled()) {
    FChangeFailed = false;
    return false;
  }
  FPendingSize = -1;
  DropHeldPages();
  if (!FJournal.Active()) {
    FChangeFailed = false;
    FLock.EndChange();
    return true;
  }
  try {
    FJournal.Undo(*SFSFile);
  } catch (const Exception&) {
    // Until a later try succeeds, reads see the pages as the change found
    // them, as the next open will.
    FJournal.IndexOriginals(*SFSFile);
    throw;
  }
  FChangeFailed = false;
  FLock.EndChange();
  LoadSFHeader();
  return true;
}

void TPageFileManager::SetFileSize(std::int64_t size) {
  if (!Journaled()) return SFSFile->SetSize(size);
  if (!PrepareChange())
    throw EStatus(TStatus(errFileSystem, errno, "TPageFileManager.SetFileSize - the change can not be journaled"));
  if (size > SFSFile->GetSize()) {
    GrowFile(size);
  } else {
    FPendingSize = size;
    // Outside a change the shorter file is due now.
    if (FChangeDepth == 0 && !CommitChange())
      throw EStatus(
          TStatus(errFileSystem, errno, "TPageFileManager.SetFileSize - the shorter file could not be made durable"));
  }
}

void TPageFileManager::GrowFile(std::int64_t size) {
  // A change of many pages grows the file a step ahead of them, one
  // allocation for many extents, and ends with the file cut to its pages.
  // A change of few pages takes what it needs: it must not pay for a cut.
  if (!FSealable && FChangeDepth > 0) {
    const std::int64_t step = std::max<std::int64_t>(
        std::clamp<std::int64_t>(size / 8, kGrowthStepMin, kGrowthStepMax) / FHeader.PageSize * FHeader.PageSize,
        FHeader.PageSize);
    try {
      SFSFile->SetSize(size + step);
      FPendingSize = size;
      return;
    } catch (const EDiskFull&) {
      // Room for the pages themselves may still be there.
    }
  }
  SFSFile->SetSize(size);
  FPendingSize = -1;
}

std::int64_t TPageFileManager::PageNoToOffset(std::int32_t pageNo) const {
  return static_cast<std::int64_t>(pageNo) * FHeader.PageSize;
}

bool TPageFileManager::CheckHeaderFields() const {
  const TSingleFileHeader& h = FHeader;
  return h.PageSize >= MIN_PAGE_SIZE && h.PageSize <= MAX_PAGE_SIZE && h.ExtentPageCount >= 1 &&
         h.HDRPageCount >= 1 && h.TOTALPageCount >= h.HDRPageCount && h.GAMPageCount >= 0 && h.PFSPageCount >= 0 &&
         h.DIRPageCount >= 0 && h.DIRElementsCount >= 0;
}

bool TPageFileManager::CountsFitTheFile() const {
  const TSingleFileHeader& h = FHeader;
  const std::int64_t pages = (SFSFile->GetSize() + h.PageSize - 1) / h.PageSize;
  return h.HDRPageCount <= pages && h.DIRPageCount <= pages && h.PFSPageCount <= pages && h.GAMPageCount <= pages &&
         (h.DIRPageCount == 0 || (h.DIRFirstPageNo >= 0 && h.DIRFirstPageNo < pages));
}

bool TPageFileManager::InternalLoadHeader(std::int64_t fileOffset) {
  const iovec piece{&FHeader, sizeof FHeader};
  if (ReadBytes(fileOffset, &piece, 1) != static_cast<std::int64_t>(sizeof FHeader))
    throw EStatus(TStatus(errStreamShort, 0, "TSFSHugeFile.ReadBuffer - Stream read error"));
  const std::uint32_t computed = HeaderChecksum(FHeader);
  TraceHeaderLoad(FHeader, computed);
  return std::memcmp(FHeader.Signature, SingleFileSystemSignature, 8) == 0 && FHeader.CRC == computed;
}

void TPageFileManager::LoadSFHeader() {
  // Counts that no writer makes are damage too, and so are more pages of a
  // kind than the file holds.
  if (!InternalLoadHeader(0) || !CheckHeaderFields() || !CountsFitTheFile())
    throw EStatus(
        TStatus(errDamagedStructure, 0, "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted."));
}

void TPageFileManager::SaveSFHeader() {
  if (FReadOnly) return;
  FHeader.CRC = HeaderChecksum(FHeader);
  if (platform::TraceEnabled())
    platform::Trace("SaveSFHeader:  CRC=" + std::to_string(FHeader.CRC) +
                    " SingleFileHeaderSize=256 SizeOf(TSingleFileHeader)=256 SizeOf(TPasswordHeader)=172 EncMethod=" +
                    std::to_string(FHeader.EncMethod) + " CompressionLevel=" + std::to_string(FHeader.CompressionLevel));
  const iovec piece{&FHeader, sizeof FHeader};
  const std::int64_t stored = StoreBytes(0, 0, &piece, 1);
  if (stored < 0)
    throw EStatus(TStatus(errFileSystem, errno, "TPageFileManager.SaveSFHeader - the change can not be journaled"));
  if (stored != static_cast<std::int64_t>(sizeof FHeader))
    throw EStatus(TStatus(errStreamShort, errno, "TSFSHugeFile.WriteBuffer - Stream write error"));
}

void TPageFileManager::AllocPageBuffer(TFFPage& page) const {
  page.PageHeader.NextPageNo = -1;
  page.PageHeader.EncType = 0;
  page.PageHeader.CrcType = 0;
  page.pData.assign(static_cast<std::size_t>(GetPageDataSize()), 0);
}

void TPageFileManager::FreePageBuffer(TFFPage& page) { std::vector<std::uint8_t>().swap(page.pData); }

std::string TPageFileManager::PageKey(const std::u16string& password) const {
  return FKey.empty() ? platform::EncodeAnsi(password) : FKey;
}

void TPageFileManager::EncodeBuffer(void* buffer, std::int32_t size, const std::string& key, std::uint8_t encType) {
  switch (encType) {
    case 0:
      return;
    case 1: {
      TCipher_Rijndael cipher{std::string_view(key)};
      cipher.EncodeBuffer(buffer, buffer, size);
      return;
    }
    default:
      throw EStatus(TStatus(errDamagedStructure, 0, "TPageFileManager.EncodeBuffer - Unknown encryption type"));
  }
}

bool TPageFileManager::DecodeBuffer(void* buffer, std::int32_t size, std::uint8_t encType, const std::string& key) {
  try {
    switch (encType) {
      case 0:
        return true;
      case 1: {
        TCipher_Rijndael cipher{std::string_view(key)};
        cipher.DecodeBuffer(buffer, buffer, size);
        return true;
      }
      default:
        return false;
    }
  } catch (const Exception&) {
    return false;
  }
}

TStatus TPageFileManager::ReadPage(TFFPage& buffer, std::int32_t pageNo, std::int32_t size,
                                   const std::u16string& password, bool ignoreEncrypted) {
  return ReadPageAs(buffer, pageNo, size, PageKey(password), ignoreEncrypted, password.size());
}

TStatus TPageFileManager::ReadPageWithKey(TFFPage& buffer, std::int32_t pageNo, std::int32_t size,
                                          const std::string& fileKey, bool ignoreEncrypted) {
  return ReadPageAs(buffer, pageNo, size, FKey.empty() ? fileKey : FKey, ignoreEncrypted, fileKey.size());
}

TStatus TPageFileManager::ReadPageAs(TFFPage& buffer, std::int32_t pageNo, std::int32_t size, const std::string& key,
                                     bool ignoreEncrypted, std::size_t passwordLength) {
  const bool tracing = platform::TraceEnabled();
  const std::int32_t dataSize = GetPageDataSize();
  if (size < 0) {
    if (tracing) platform::Trace("ReadPage INVALID SIZE: PageNo=" + std::to_string(pageNo) + " ReadSize=" + std::to_string(size));
    size = dataSize;
  }
  const std::int64_t offset = PageNoToOffset(pageNo);
  SFSFile->Seek(offset, soFromBeginning);
  // Header and data lie side by side: one read of the file takes both when
  // the data is wanted and has its buffer.
  const bool together = size > 0 && size <= dataSize && !buffer.pData.empty();
  if (together && buffer.pData.size() < static_cast<std::size_t>(size)) buffer.pData.resize(static_cast<std::size_t>(size));
  const iovec pieces[2] = {{&buffer.PageHeader, kPageHeaderSize},
                           {together ? buffer.pData.data() : nullptr, together ? static_cast<std::size_t>(size) : 0}};
  // A page beyond the end of the file is a short read, not a stream error.
  errno = 0;
  const std::int64_t gotBoth = offset > SFSFile->GetSize() ? 0 : ReadBytes(offset, pieces, together ? 2 : 1);
  int readError = errno;
  const auto got = static_cast<std::int32_t>(std::min<std::int64_t>(gotBoth, kPageHeaderSize));
  if (tracing)
    platform::Trace("ReadPage PAGEHEADER HEX: PageNo=" + std::to_string(pageNo) + " " +
                    TraceHex(&buffer.PageHeader, kPageHeaderSize));
  if (got != kPageHeaderSize) {
    if (tracing)
      platform::Trace("ReadPage HEADER FAILED: PageNo=" + std::to_string(pageNo) + " Offset=" + std::to_string(offset) +
                      " FLastError=" + std::to_string(errPageHeaderRead));
    return PageTransferFailure(errPageHeaderRead, pageNo, readError);
  }
  const TPageHeader& h = buffer.PageHeader;
  if (size > dataSize) {
    if (tracing)
      platform::Trace("ReadPage SIZE TOO LARGE: PageNo=" + std::to_string(pageNo) + " ReadSize=" + std::to_string(size) +
                      " PageDataSize=" + std::to_string(dataSize));
    return errPageDataRead;
  }
  if (tracing)
    platform::Trace("ReadPage HEADER OK: PageNo=" + std::to_string(pageNo) + " Offset=" + std::to_string(offset) +
                    " PageType=" + std::to_string(h.PageType) + " EncType=" + std::to_string(h.EncType) +
                    " CrcType=" + std::to_string(h.CrcType) + " ReadSize=" + std::to_string(size) +
                    " PageDataSize=" + std::to_string(dataSize) + " KeyLen=" + std::to_string(key.size()) +
                    " FKeyLen=" + std::to_string(FKey.size()) + " PasswordLen=" + std::to_string(passwordLength) +
                    " bIgnoreEncrypted=" + BoolText(ignoreEncrypted));
  if (size == 0) return {};
  if (buffer.pData.empty()) throw EStatus(TStatus(errMisuse, 0, "TPageFileManager.ReadPage - pData is nil."));
  if (buffer.pData.size() < static_cast<std::size_t>(size)) buffer.pData.resize(static_cast<std::size_t>(size));
  std::uint8_t* data = buffer.pData.data();
  const iovec dataPiece{data, static_cast<std::size_t>(size)};
  if (!together) errno = 0;
  const std::int64_t dataGot = together ? gotBoth - kPageHeaderSize : ReadBytes(offset + kPageHeaderSize, &dataPiece, 1);
  if (!together) readError = errno;
  if (dataGot != size) {
    if (tracing)
      platform::Trace("ReadPage DATA FAILED: PageNo=" + std::to_string(pageNo) + " ReadSize=" + std::to_string(size) +
                      " FLastError=" + std::to_string(errPageDataRead));
    return PageTransferFailure(errPageDataRead, pageNo, readError);
  }
  if (tracing)
    platform::Trace("ReadPage DATA OK: PageNo=" + std::to_string(pageNo) + " EncType=" + std::to_string(h.EncType) +
                    " ReadSize=" + std::to_string(size) + " KeyLen=" + std::to_string(key.size()));
  return CheckPage(pageNo, h, data, size, key, ignoreEncrypted);
}

TStatus TPageFileManager::CheckPage(std::int32_t pageNo, const TPageHeader& h, std::uint8_t* data, std::int32_t size,
                                    const std::string& key, bool ignoreEncrypted) const {
  // Traces only watch: every read takes the same steps with or without them.
  const bool tracing = platform::TraceEnabled();
  if (tracing)
    platform::Trace("ReadPage BEFORE CRC/DECODE HEX: PageNo=" + std::to_string(pageNo) + " " +
                    TraceHex(data, static_cast<std::size_t>(std::min(size, kHexTraceBytes))));
  const bool crcOk = CheckCRC(data, size, h.CrcType, h.CRC);
  if (tracing)
    platform::Trace("ReadPage CRC BEFORE DECODE RESULT: PageNo=" + std::to_string(pageNo) + " Result=" +
                    BoolText(crcOk) + " CrcType=" + std::to_string(h.CrcType) + " ReadSize=" + std::to_string(size));
  if (!crcOk) return errPageChecksum;
  if (ignoreEncrypted || h.EncType == 0) {
    if (tracing)
      platform::Trace("ReadPage DECODE NOT REQUIRED: PageNo=" + std::to_string(pageNo) + " EncType=" +
                      std::to_string(h.EncType) + " bIgnoreEncrypted=" + BoolText(ignoreEncrypted));
    return {};
  }
  if (key.empty()) {
    if (tracing)
      platform::Trace("ReadPage DECODE FAILED: key is empty. PageNo=" + std::to_string(pageNo) + " EncType=" +
                      std::to_string(h.EncType));
    return errPageDecrypt;
  }
  // Key bytes never reach a trace; their length does.
  if (tracing)
    platform::Trace("ReadPage DECODE START: PageNo=" + std::to_string(pageNo) + " EncType=" + std::to_string(h.EncType) +
                    " ReadSize=" + std::to_string(size) + " KeyLen=" + std::to_string(key.size()) +
                    " FKeyLen=" + std::to_string(FKey.size()));
  const bool decoded = DecodeBuffer(data, size, h.EncType, key);
  if (tracing) {
    platform::Trace("ReadPage DECODE RESULT: PageNo=" + std::to_string(pageNo) + " Result=" + BoolText(decoded) +
                    " ReadSize=" + std::to_string(size));
    if (decoded)
      platform::Trace("ReadPage AFTER DECODE HEX: PageNo=" + std::to_string(pageNo) + " " +
                      TraceHex(data, static_cast<std::size_t>(std::min(size, kHexTraceBytes))));
  }
  return decoded ? TStatus() : TStatus(errPageDecrypt);
}

TPagesRead TPageFileManager::ReadDataPages(std::int32_t firstPageNo, std::span<std::uint8_t* const> targets,
                                          const std::u16string& password) {
  return ReadDataPagesAs(firstPageNo, targets, PageKey(password));
}

TPagesRead TPageFileManager::ReadDataPagesWithKey(std::int32_t firstPageNo, std::span<std::uint8_t* const> targets,
                                                 const std::string& fileKey) {
  return ReadDataPagesAs(firstPageNo, targets, FKey.empty() ? fileKey : FKey);
}

TPagesRead TPageFileManager::ReadDataPagesAs(std::int32_t firstPageNo, std::span<std::uint8_t* const> targets,
                                            const std::string& key) {
  constexpr std::int32_t kMaxRun = kMaxReadSegments / 2;
  const auto count = static_cast<std::int32_t>(targets.size());
  const std::int32_t dataSize = GetPageDataSize();
  TPageHeader headers[kMaxRun];
  iovec segments[2 * kMaxRun];
  std::int32_t delivered = 0;
  while (delivered < count) {
    const std::int32_t run = std::min(count - delivered, kMaxRun);
    for (std::int32_t k = 0; k < run; ++k) {
      segments[2 * k] = iovec{&headers[k], kPageHeaderSize};
      segments[2 * k + 1] = iovec{targets[static_cast<std::size_t>(delivered + k)], static_cast<std::size_t>(dataSize)};
    }
    const std::int64_t offset = PageNoToOffset(firstPageNo + delivered);
    SFSFile->Seek(offset, soFromBeginning);
    // A page beyond the end of the file is a short read, not a stream error.
    errno = 0;
    const std::int64_t got =
        offset > SFSFile->GetSize() ? 0 : ReadBytes(offset, segments, static_cast<std::size_t>(2 * run));
    const int readError = errno;
    for (std::int32_t k = 0; k < run; ++k) {
      const std::int64_t pageStart = static_cast<std::int64_t>(k) * FHeader.PageSize;
      const std::int32_t pageNo = firstPageNo + delivered;
      if (got < pageStart + kPageHeaderSize)
        return {delivered, PageTransferFailure(errPageHeaderRead, pageNo, readError)};
      if (got < pageStart + FHeader.PageSize) return {delivered, PageTransferFailure(errPageDataRead, pageNo, readError)};
      auto* const data = static_cast<std::uint8_t*>(segments[2 * k + 1].iov_base);
      const TStatus checked = CheckPage(firstPageNo + delivered, headers[k], data, dataSize, key, false);
      if (!checked) return {delivered, checked};
      ++delivered;
    }
  }
  return {delivered, {}};
}

TPagesRead TPageFileManager::ReadChainRun(std::int32_t firstPageNo, std::int32_t size, std::span<std::uint8_t> pages) {
  if (size <= 0 || size > GetPageDataSize() || FHeader.PageSize <= 0)
    return {0, PageTransferFailure(errPageDataRead, firstPageNo, 0)};
  const auto pageSize = static_cast<std::size_t>(FHeader.PageSize);
  const std::size_t run = pages.size() / pageSize;
  const std::int64_t offset = PageNoToOffset(firstPageNo);
  SFSFile->Seek(offset, soFromBeginning);
  // One piece: the file's bytes go straight to the pages, the way they lie.
  const iovec whole{pages.data(), run * pageSize};
  // A page beyond the end of the file is a short read, not a stream error.
  errno = 0;
  const std::int64_t got = offset > SFSFile->GetSize() ? 0 : ReadBytes(offset, &whole, 1);
  const int readError = errno;
  const std::string key = PageKey(u"");
  TPageHeader previous{};
  for (std::size_t k = 0; k < run; ++k) {
    const auto pageNo = firstPageNo + static_cast<std::int32_t>(k);
    if (k > 0 && previous.NextPageNo != pageNo) return {static_cast<std::int32_t>(k), {}};
    const auto pageStart = static_cast<std::int64_t>(k * pageSize);
    if (got < pageStart + kPageHeaderSize)
      return {static_cast<std::int32_t>(k), PageTransferFailure(errPageHeaderRead, pageNo, readError)};
    if (got < pageStart + kPageHeaderSize + size)
      return {static_cast<std::int32_t>(k), PageTransferFailure(errPageDataRead, pageNo, readError)};
    std::uint8_t* const page = pages.data() + k * pageSize;
    std::memcpy(&previous, page, kPageHeaderSize);
    const TStatus checked = CheckPage(pageNo, previous, page + kPageHeaderSize, size, key, false);
    if (!checked) return {static_cast<std::int32_t>(k), checked};
  }
  return {static_cast<std::int32_t>(run), {}};
}

TStatus TPageFileManager::WritePage(TFFPage& buffer, std::int32_t pageNo, std::int32_t size,
                                    const std::u16string& password) {
  return WritePageAs(buffer, pageNo, size, PageKey(password));
}

TStatus TPageFileManager::WritePageWithKey(TFFPage& buffer, std::int32_t pageNo, std::int32_t size,
                                           const std::string& fileKey) {
  return WritePageAs(buffer, pageNo, size, FKey.empty() ? fileKey : FKey);
}

TStatus TPageFileManager::WritePageAs(TFFPage& buffer, std::int32_t pageNo, std::int32_t size, const std::string& key) {
  FDiskFull = false;
  if (size < 0) size = GetPageDataSize();
  const bool withData = !buffer.pData.empty() && size > 0;
  if (withData && (size > GetPageDataSize() || static_cast<std::size_t>(size) > buffer.pData.size()))
    return errPageDataWrite;
  TPageHeader& h = buffer.PageHeader;
  if (withData) {
    try {
      EncodeBuffer(buffer.pData.data(), size, key, h.EncType);
    } catch (const ECipherException&) {
      return errPageEncrypt;
    }
    h.CRC = PageChecksum(buffer.pData.data(), size, h.CrcType);
  }
  // Reserved bytes are written as zeros, never as leftover memory.
  h.reserved1 = 0;
  std::memset(h.reserved2, 0, sizeof h.reserved2);
  // Header and data in one write, never a new checksum over old data; what a
  // write cut short leaves, the journal puts right.
  const iovec pieces[2] = {{&h, kPageHeaderSize},
                           {withData ? buffer.pData.data() : nullptr, withData ? static_cast<std::size_t>(size) : 0}};
  errno = 0;
  const std::int64_t wrote = StoreBytes(pageNo, PageNoToOffset(pageNo), pieces, withData ? 2 : 1);
  if (wrote < kPageHeaderSize) {
    NoteWriteFailure();
    return PageTransferFailure(errPageHeaderWrite, pageNo, errno);
  }
  if (withData && wrote != kPageHeaderSize + size) {
    NoteWriteFailure();
    return PageTransferFailure(errPageDataWrite, pageNo, errno);
  }
  return {};
}

TStatus TPageFileManager::AppendPages(std::int32_t qty) {
  FDiskFull = false;
  const std::int64_t total = static_cast<std::int64_t>(FHeader.TOTALPageCount) + qty;
  const std::string what = "TPageFileManager.AppendPages - the file could not grow by " + std::to_string(qty) + " pages";
  if (qty < 0 || total > INT32_MAX) return TStatus(errNoFreePages, 0, what + ": past the largest page count");
  const std::int64_t newSize = total * FHeader.PageSize;
  try {
    SetFileSize(newSize);
    // A longer file is a shorter one waiting for the end of the change.
    if (SFSFile->GetSize() < newSize) return TStatus(errNoFreePages, 0, what);
    FHeader.TOTALPageCount = static_cast<std::int32_t>(total);
    SaveSFHeader();
  } catch (const EDiskFull& e) {
    FDiskFull = true;
    return Within(e.Status(), what);
  } catch (const EStatus& e) {
    NoteWriteFailure();
    return TStatus(errNoFreePages, e.Status().Errno(), what + " (" + e.Status().Text() + ")");
  }
  return {};
}

std::uint32_t TPageFileManager::StoredHeaderChecksum() {
  std::uint8_t bytes[sizeof(TSingleFileHeader)];
  SFSFile->Seek(0, soFromBeginning);
  const std::int32_t got = SFSFile->Read(bytes, static_cast<std::int32_t>(sizeof bytes));
  return HeaderImageChecksum(bytes, std::max(got, 0));
}

void TPageFileManager::NoteWriteFailure() { FDiskFull = FDiskFull || errno == ENOSPC || errno == EDQUOT || errno == EFBIG; }

bool TPageFileManager::RenameFile(const std::u16string& newName) {
  if (!CloseJournal()) return false;
  if (!SFSFile->RenameFile(Utf8(newName))) return false;
  FFileName = platform::Utf8ToUtf16(SFSFile->FileName());
  const std::string resolved = SFSFile->FileSystem().Resolve(SFSFile->FileName());
  if (FLock.IsOpen() && !FReadOnly)
    PlaceJournal(SFSFile->FileSystem(), resolved);
  else
    FJournalPath = JournalPath(resolved);
  return true;
}

bool TPageFileManager::DeleteFile() {
  // Gone with a change in the balance, the file would leave its journal
  // behind and report done.
  return CloseJournal() && SFSFile->DeleteFile();
}

void TPageFileManager::FlushFileBuffers() {
  // The caller takes a flush that returns for durable: one the disk refused
  // says so, and the change stays journaled for the next try.
  const bool ended = FChangeDepth > 0 || CommitChange();
  if (!SFSFile->FlushBuffers() || !ended)
    throw EStatus(TStatus(errFileSystem, errno,
                          "TPageFileManager.FlushFileBuffers - the container can not be written to the disk"));
}

void TPageFileManager::SetInMemory(bool value) {
  if (!CloseJournal())
    throw EStatus(
        TStatus(errFileSystem, errno, "TPageFileManager.SetInMemory - an unfinished change can not be put back"));
  SFSFile->SetInMemory(value);
  FInMemory = value;
}

void TPageFileManager::LoadFromStream(TStream& stream) {
  if (!SFSFile) throw EStatus(TStatus(errMisuse, 0, "TPageFileManager.LoadFromStream - SFSFile = nil"));
  if (!CommitChange())
    throw EStatus(
        TStatus(errFileSystem, errno, "TPageFileManager.LoadFromStream - the last change can not be finished"));
  // The journal of the last change must not meet the new bytes.
  FJournal.Settle();
  SFSFile->LoadFromStream(stream);
  LoadSFHeader();
  if (FHeader.EncMethod != 0) CheckPassword(FHeader.PasswordHeader, platform::EncodeAnsi(FPassword), FKey);
}

std::int64_t TPageFileManager::DiskFree() const {
  if (FInMemory) return static_cast<std::int64_t>(::sysconf(_SC_AVPHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  struct statvfs st {};
  fs::path folder = fs::path(Utf8(FFileName)).parent_path();
  if (folder.empty()) folder = ".";
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

TChangeScope::~TChangeScope() {
  if (pfm_ == nullptr) return;
  // Within another change only the whole change can go back: the outer
  // one's end puts it back.
  if (pfm_->ChangeFacts().Depth > 1) {
    pfm_->FailChange();
    (void)pfm_->EndChange();
    return;
  }
  try {
    // In memory nothing can be put back: what was written stays.
    (void)pfm_->AbortChange();
    (void)pfm_->EndChange();
  } catch (const Exception&) {
    // Not put back, the change stays open (it must never stand) and the
    // journal with it: the next open puts the file back.
  }
}

bool TChangeScope::End() {
  TPageFileManager* const pfm = std::exchange(pfm_, nullptr);
  return pfm == nullptr || static_cast<bool>(pfm->EndChange());
}

}  // namespace sfs
