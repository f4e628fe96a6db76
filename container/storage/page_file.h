// The logical file as an array of fixed-size pages. Page 0 holds the
// container header; every other page starts with a 32-byte page header
// (type, next page of a chain, checksum of the stored data, encryption)
// followed by the page data. The managers above store everything through
// ReadPage and WritePage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "container/errors.h"
#include "container/open_modes.h"
#include "container/storage/container_lock.h"
#include "container/storage/huge_file.h"
#include "container/storage/journal.h"
#include "container/crypto/password_header.h"

namespace sfs {

inline constexpr std::int32_t MIN_PAGE_SIZE = 544;
// Larger pages are taken for a damaged header: they would only serve to
// make a reader allocate without bound.
inline constexpr std::int32_t MAX_PAGE_SIZE = 16 * 1024 * 1024;
inline constexpr float kContainerVersion = 2.6f;
inline constexpr std::int32_t kPageHeaderSize = 32;

#pragma pack(push, 1)
// Aligned as a whole so that its 32-bit fields can be read in place.
struct alignas(8) TSingleFileHeader {
  char Signature[8];
  std::uint32_t CRC;
  float Version;
  std::int32_t PageSize;
  std::int32_t ExtentPageCount;
  std::int32_t HDRPageCount;
  std::int32_t GAMPageCount;
  std::int32_t PFSPageCount;
  std::int32_t DIRPageCount;
  std::int32_t DIRFirstPageNo;
  std::int32_t DIRElementsCount;
  std::int32_t TOTALPageCount;
  TPasswordHeader PasswordHeader;
  std::uint8_t EncMethod;
  std::uint8_t CompressionLevel;
  std::uint8_t Reserved[30];
};

struct alignas(8) TPageHeader {
  std::int32_t NextPageNo;
  std::uint32_t CRC;
  std::uint8_t PageType;
  std::uint8_t EncType;
  std::uint8_t CrcType;
  std::uint8_t reserved1;
  std::uint8_t reserved2[20];
};
#pragma pack(pop)
static_assert(sizeof(TSingleFileHeader) == 256);
static_assert(sizeof(TPageHeader) == kPageHeaderSize);

// Page types.
inline constexpr std::uint8_t ptDirectory = 1;
inline constexpr std::uint8_t ptGAM = 2;
inline constexpr std::uint8_t ptSGAM = 3;
inline constexpr std::uint8_t ptPFS = 4;
inline constexpr std::uint8_t ptFileMap = 5;
inline constexpr std::uint8_t ptFileData = 6;

// What a read of several pages gives: the pages delivered, and the status of
// the first one that failed.
struct [[nodiscard]] TPagesRead {
  std::int32_t Delivered = 0;
  TStatus Status;
};

// A page in memory: its header and its data buffer (empty until allocated).
struct TFFPage {
  TPageHeader PageHeader{};
  std::vector<std::uint8_t> pData;
};

// The checksum of stored page data by CrcType.
std::uint32_t PageChecksum(const void* data, std::int32_t size, std::uint8_t crcType);
// Each byte as two upper-case hexadecimal digits and a blank, "(nil)" for
// no data: the form of the diagnostic traces.
std::string TraceHex(const void* data, std::size_t size);

// The container header's checksum: XOR of the 61 words behind the CRC field.
std::uint32_t HeaderChecksum(const TSingleFileHeader& header);

class TPageFileManager {
 public:
  // Held pages and their journal records past this many bytes go to the disk
  // before the change ends.
  static constexpr std::size_t kHeldBytesBound = 16 * 1024 * 1024;
  // Pages a change of many pages added to the file (no journal records)
  // held past this many bytes go to the file early.
  static constexpr std::size_t kHeldAddedBytesBound = 2 * 1024 * 1024;
  // A change of many pages grows the file by an eighth, within these.
  static constexpr std::int64_t kGrowthStepMin = 1024 * 1024;
  static constexpr std::int64_t kGrowthStepMax = 64 * 1024 * 1024;

  // mode fmCreate makes a new container; any other mode opens one, read-only
  // when its access bits (mode & 3) are 0 and exclusive when mode & 0x10.
  // Throws on bad sizes, a missing or corrupted file and a wrong password.
  // A writer may be handed claim, the locks of a writer already held on the
  // file: they become its own without being let go.
  TPageFileManager(const std::u16string& fileName, std::uint16_t mode, const std::u16string& password,
                   const std::u16string& question, const std::u16string& answer, bool isInMemory,
                   std::int32_t pageSize, std::int32_t extentPageCount, std::int64_t partFileSize,
                   TFileSystem& fileSystem = PosixFileSystem(), TContainerLock claim = TContainerLock());
  ~TPageFileManager();
  TPageFileManager(const TPageFileManager&) = delete;
  TPageFileManager& operator=(const TPageFileManager&) = delete;

  std::int64_t PageNoToOffset(std::int32_t pageNo) const;
  std::int32_t GetPageDataSize() const { return FHeader.PageSize - kPageHeaderSize; }

  void LoadSFHeader();
  void SaveSFHeader();
  bool InternalLoadHeader(std::int64_t fileOffset);

  // NextPageNo -1, EncType 0, CrcType 0, and a page data buffer.
  void AllocPageBuffer(TFFPage& page) const;
  static void FreePageBuffer(TFFPage& page);

  // size < 0: the page data size; size 0: the header only. The status is
  // 0, errPageHeaderRead, errPageDataRead, errPageChecksum or errPageDecrypt.
  TStatus ReadPage(TFFPage& buffer, std::int32_t pageNo, std::int32_t size, const std::u16string& password,
                   bool ignoreEncrypted);
  // Whole pages firstPageNo, firstPageNo + 1, ... (one per target) read
  // with one read of the file, each page's data straight to its target
  // (GetPageDataSize() bytes), and checked and decoded there as ReadPage
  // does. Gives the pages delivered; on a failing page the status is
  // ReadPage's for it, and the targets from it on hold whatever was read.
  TPagesRead ReadDataPages(std::int32_t firstPageNo, std::span<std::uint8_t* const> targets,
                           const std::u16string& password);
  // The pages of a chain from firstPageNo on, under the container's key,
  // for as long as each one's NextPageNo names the page behind it in the
  // file, and at most as many as pages holds whole pages: read with one read
  // of the file, page k whole at pages[k * PageSize], the first size bytes
  // of its data checked and decoded there as ReadPage does. The last page
  // delivered tells where the chain goes on; on a failing page the status
  // is ReadPage's for it.
  TPagesRead ReadChainRun(std::int32_t firstPageNo, std::int32_t size, std::span<std::uint8_t> pages);
  // Encodes pData in place by EncType, sets CRC by CrcType and writes. With
  // size 0 only the header is written, its CRC as the caller left it.
  TStatus WritePage(TFFPage& buffer, std::int32_t pageNo, std::int32_t size, const std::u16string& password);
  // The same with a file's own key as bytes, taken as they are (a password
  // is text and goes through the code page; a key must not).
  TStatus ReadPageWithKey(TFFPage& buffer, std::int32_t pageNo, std::int32_t size, const std::string& fileKey,
                          bool ignoreEncrypted);
  TPagesRead ReadDataPagesWithKey(std::int32_t firstPageNo, std::span<std::uint8_t* const> targets,
                                  const std::string& fileKey);
  TStatus WritePageWithKey(TFFPage& buffer, std::int32_t pageNo, std::int32_t size, const std::string& fileKey);

  // In-place page cipher. Encoding an unknown type throws.
  static void EncodeBuffer(void* buffer, std::int32_t size, const std::string& key, std::uint8_t encType);
  static bool DecodeBuffer(void* buffer, std::int32_t size, std::uint8_t encType, const std::string& key);

  // Grows the file by qty pages and saves the header. Failure:
  // errNoFreePages, with the errno of the call refused (ENOSPC and the like
  // for a full disk, 0 past the largest page count).
  TStatus AppendPages(std::int32_t qty);
  // Sets the file's size in bytes as part of the change. A shorter file
  // waits for the end of the change: a change rolled back needs the pages.
  void SetFileSize(std::int64_t size);

  // A change: the writes between the outermost BeginChange and its
  // EndChange stand or fall together when the process dies. Writes outside
  // any change end with the next change, a flush or the object. The new
  // bytes of pages the file held when the change began stay in memory (reads
  // see them) until it ends, or until they pass kHeldBytesBound: the journal
  // is then synced once for all of them.
  void BeginChange() { ++FChangeDepth; }
  // A failure when the outermost change ended but the disk refused its
  // writes or its sync (the errno of the call refused): the change is not
  // durable yet and stays journaled.
  TStatus EndChange() noexcept;
  // Puts the file and the header back as they were when the running change
  // began, synced; the change's writes are gone. False when the file keeps
  // no journal (in memory or read only) and so cannot go back. Throws when
  // the disk refuses: the journal then stays, and the next open puts back.
  [[nodiscard]] bool AbortChange();
  // A part of the running change failed and can not go back alone: the
  // outermost EndChange puts the whole change back and reports false.
  void FailChange() noexcept {
    if (FChangeDepth > 0) FChangeFailed = true;
  }
  // Where the running change stands, as the engine's state checks read it.
  struct TChangeFacts {
    std::int32_t Depth = 0;       // changes begun and not ended
    bool Journaled = false;       // a change here can be put back
    bool JournalOpen = false;     // the change has begun to write
    bool JournalWritten = false;  // its records are on the disk: held pages may be in the file
    bool LockInChange = false;
    bool LockDeniesAll = false;
    std::size_t HeldPages = 0;
  };
  TChangeFacts ChangeFacts() const {
    return {FChangeDepth,      Journaled(),       FJournal.Active(), FJournal.HeaderWritten(),
            FLock.InChange(), FLock.DeniesAll(), FHeld.size()};
  }
  // A smaller bound on the held bytes, for tests of a change that passes it.
  // The bound on added pages follows, at half of it.
  void SetHeldBytesBound(std::size_t bytes) {
    FHeldBytesBound = bytes;
    FHeldAddedBytesBound = std::min(kHeldAddedBytesBound, bytes / 2);
  }

  // A container made by this object is whole on the disk: other processes
  // may open it now.
  void Made() noexcept { FLock.ShareAsWriter(TContainerLock::TShare::All); }
  // Its locks, handed over: the file is about to be closed, while the
  // caller keeps other processes from it.
  TContainerLock ReleaseLock() { return std::move(FLock); }
  // EXCLUSIVE for a whole-file swap: false when readers keep it past the
  // lock's wait.
  [[nodiscard]] bool LockForSwap() { return FInMemory || FLock.BeginChange(); }
  // The journal of the file, named from the name it resolves to.
  const std::string& JournalFile() const { return FJournalPath; }

  // Both end the running change first: false, the file untouched, when it
  // could be neither made to stand nor put back.
  [[nodiscard]] bool RenameFile(const std::u16string& newName);
  [[nodiscard]] bool DeleteFile();
  void FlushFileBuffers();
  void SetInMemory(bool value);
  void LoadFromStream(TStream& stream);
  std::int64_t DiskFree() const;

  TSingleFileHeader& Header() { return FHeader; }
  const TSingleFileHeader& Header() const { return FHeader; }
  TSFSHugeFile& File() { return *SFSFile; }
  bool ReadOnly() const { return FReadOnly; }
  bool Exclusive() const { return FExclusive; }
  bool InMemory() const { return FInMemory; }
  const std::u16string& FileName() const { return FFileName; }
  const std::string& Key() const { return FKey; }

  // The last WritePage or AppendPages failed for want of disk space (or of
  // the quota, or of the largest file size allowed).
  bool DiskFull() const { return FDiskFull; }

 private:
  std::string PageKey(const std::u16string& password) const;
  TStatus ReadPageAs(TFFPage& buffer, std::int32_t pageNo, std::int32_t size, const std::string& key,
                     bool ignoreEncrypted, std::size_t passwordLength);
  TPagesRead ReadDataPagesAs(std::int32_t firstPageNo, std::span<std::uint8_t* const> targets,
                             const std::string& key);
  // The checksum of a page's data read from the file, then its decryption in
  // place (skipped with ignoreEncrypted): 0, errPageChecksum or errPageDecrypt.
  TStatus CheckPage(std::int32_t pageNo, const TPageHeader& h, std::uint8_t* data, std::int32_t size,
                    const std::string& key, bool ignoreEncrypted) const;
  TStatus WritePageAs(TFFPage& buffer, std::int32_t pageNo, std::int32_t size, const std::string& key);
  bool CheckHeaderFields() const;
  bool CountsFitTheFile() const;
  bool Journaled() const { return !FInMemory && !FReadOnly; }
  // Starts the journal of a change unless it runs; false when it cannot.
  // Throws EContainerBusy when other processes keep reading the container:
  // a refusal that no caller may take for a failing disk.
  bool PrepareChange();
  // False when the running change could not be made to stand.
  bool CommitChange() noexcept;
  // Ends the change and removes the journal: the file is about to go,
  // move or leave the disk. False when a change the disk refused to finish
  // could not be put back either: its journal then stays for the next open.
  bool CloseJournal() noexcept;
  void NoteWriteFailure();
  // Of the container's header as the file holds it: what ties a journal to it.
  std::uint32_t StoredHeaderChecksum();

  // Bytes at offset within page pageNo (one page's header and data at most)
  // as part of the running change: held, or written to the file. The bytes
  // stored, or -1 when the change cannot be journaled.
  std::int64_t StoreBytes(std::int32_t pageNo, std::int64_t offset, const iovec* pieces, std::size_t count);
  // Takes the page into the held pages with its bytes from the file, and
  // saves them in the journal; a write that is about to replace its first
  // `replaced` bytes, all it has, leaves it empty for them.
  bool HoldPage(std::int32_t pageNo, std::int64_t replaced);
  // The held pages hold every byte of [offset, offset + size).
  bool HeldCover(std::int64_t offset, std::int64_t size) const;
  // Reads from the file, the held pages' bytes over what it gives; from
  // the held pages alone when they hold all that is asked.
  std::int64_t ReadBytes(std::int64_t offset, const iovec* pieces, std::size_t count);
  // Copies what the held pages hold of [offset, end) over the pieces, which
  // start at offset.
  void OverlayHeld(std::int64_t offset, std::int64_t end, const iovec* pieces, std::size_t count) const;
  // After an undo the disk refused: what the journal holds of the pages of
  // [offset, end) as the change found them, over the pieces.
  void OverlayOriginals(std::int64_t offset, std::int64_t end, const iovec* pieces, std::size_t count);
  // Syncs the journal, then writes the held pages to the file. False when
  // the disk refuses: the pages not written stay held.
  bool WriteHeldPages() noexcept;
  // Writes the held pages from firstPageNo on and lets them go; throws or
  // returns false as the file does.
  bool WriteHeldFrom(std::int32_t firstPageNo);
  // Writes the held pages the change added past the file's former end:
  // none has a journal record to wait for.
  bool WriteAddedPages() noexcept;
  // Makes the file at least size bytes long within the running change.
  void GrowFile(std::int64_t size);
  // Seals a change of few pages whose journal has not gone to the disk yet
  // (sealed tells); false when its pages cannot be read back.
  bool SealChange(bool& sealed) noexcept;
  void DropHeldPages() noexcept;
  // Page buffers written out in a change, taken again by the pages it holds
  // later: a long change reuses its memory instead of asking for more.
  std::vector<std::uint8_t> SparePageBuffer();
  void KeepSpare(std::vector<std::uint8_t>&& bytes) noexcept;
  void NoteWritten(std::int32_t pageNo, std::int32_t end);

  // Before the file: its locks go after it is closed.
  TContainerLock FLock;
  std::unique_ptr<TSFSHugeFile> SFSFile;
  std::u16string FFileName;
  bool FInMemory;
  TSingleFileHeader FHeader{};
  bool FReadOnly = false;
  bool FExclusive = false;
  std::string FKey;
  std::u16string FPassword;
  TRollbackJournal FJournal;
  std::string FJournalPath;  // the journal of the file locked, whatever name opened it
  // Takes the name for a new container under its locks.
  void LockNew(TFileSystem& fileSystem, const std::string& path);
  // Chooses the writer's journal of the file locked and notes it there.
  void PlaceJournal(TFileSystem& fileSystem, const std::string& resolved);
  std::int32_t FChangeDepth = 0;
  bool FChangeFailed = false;
  std::int64_t FPendingSize = -1;  // the size the file takes when the change ends
  // From here on the file holds zeros: it grew in the running change and
  // nothing wrote there since.
  std::int64_t FZerosFrom = 0;
  std::map<std::int32_t, std::vector<std::uint8_t>> FHeld;  // page -> its bytes from the page's start
  std::size_t FHeldBytes = 0;  // with the journal's records of them
  std::size_t FHeldBytesBound = kHeldBytesBound;
  std::size_t FHeldAddedPages = 0;  // held pages past the file's former end
  std::size_t FHeldAddedBytesBound = kHeldAddedBytesBound;
  std::vector<std::vector<std::uint8_t>> FSpareBuffers;
  // Every page the change wrote, with the bytes from its start it covers;
  // dropped, as the change cannot be sealed, past kMaxSealedPages.
  std::map<std::int32_t, std::int32_t> FWritten;
  bool FSealable = true;
  bool FDiskFull = false;
};

// Holds a change of the page file open while it lives (none for null). End
// ends it and says whether it stood; a scope left without End (a throw, an
// early return) puts the change back, so no change stands unreported.
class TChangeScope {
 public:
  explicit TChangeScope(TPageFileManager* pfm) : pfm_(pfm) {
    if (pfm_ != nullptr) pfm_->BeginChange();
  }
  ~TChangeScope();
  TChangeScope(const TChangeScope&) = delete;
  TChangeScope& operator=(const TChangeScope&) = delete;

  // False when the disk refused the change's end: the change stays
  // journaled, and the next open puts the file back.
  [[nodiscard]] bool End();

 private:
  TPageFileManager* pfm_;
};

}  // namespace sfs
