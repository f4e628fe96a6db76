// The engine's operations on the files and folders inside the container:
// handles, names, attributes and dates, folders and searches, and the
// passwords of single files. Each runs as one change (engine_change.cpp).
#include "container/engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "container/directory/directory.h"
#include "container/storage/file_page_map.h"
#include "container/storage/page_file.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {

namespace {

// Bytes moved by one read and one write of a copy, and so the step between two progress reports. A
// source of 250000 bytes goes in three: 102400, 102400 and 45200.
constexpr std::int32_t kCopyChunk = 102400;
// Attribute bits that protect a found file from DeleteFilesIn unless the caller's attr names them
// too. With attr 0x06 a file carrying 0x02 may go, while one carrying 0x08 stays, since 0x08 &
// 0x1E & ~0x06 is not zero.
constexpr std::uint32_t kHiddenSystemVolumeFolder = 0x1E;

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  // An empty folder must not yield a leading separator: the name stays as given, relative to the
  // current folder.
  if (folder.empty()) return name;
  return IsSeparator(folder.back()) ? folder + name : folder + u"\\" + name;
}

// A packed local DOS date and time as a UTC file time; false for a value no
// calendar holds.
bool DosDateTimeToFileTime(std::int32_t age, std::int64_t& fileTime) {
  // The high half holds the date (7 bits of years from 1980, 4 of month, 5 of day), the low half
  // the time (5 bits of hour, 6 of minute, 5 of two-second steps). 0x58215000 gives date 0x5821
  // and time 0x5000: 1 January 2024, 10:00:00. tm_year counts from 1900, hence the 80.
  const auto date = static_cast<std::uint32_t>(age) >> 16;
  const auto time = static_cast<std::uint32_t>(age) & 0xFFFF;
  std::tm local{};
  local.tm_year = static_cast<int>(date >> 9) + 80;
  local.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
  local.tm_mday = static_cast<int>(date & 31);
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_min = static_cast<int>((time >> 5) & 63);
  local.tm_sec = static_cast<int>(time & 31) * 2;
  // A negative value makes mktime itself find out whether daylight saving time held on that day.
  local.tm_isdst = -1;
  // mktime rewrites its argument in place, so the fields asked for are kept to compare with
  // afterwards. The hour is only tested against 23 and not compared: mktime may move an hour that
  // a clock change skipped.
  const std::tm asked = local;
  const std::time_t seconds = std::mktime(&local);
  // mktime carries impossible fields over (31 February): such a value is refused.
  if (seconds == static_cast<std::time_t>(-1) || local.tm_mday != asked.tm_mday || local.tm_mon != asked.tm_mon ||
      local.tm_min != asked.tm_min || local.tm_sec != asked.tm_sec || asked.tm_hour > 23)
    return false;
  // A file time counts units of 100 nanoseconds, ten million to the second; the constant moves the
  // start from 1970 to that of file times. The output is written on success only.
  fileTime = static_cast<std::int64_t>(seconds) * 10000000 + kFileTimeUnixEpoch;
  return true;
}

// Closes a search on every path.
class SearchGuard {
 public:
  // Both references must outlive the guard, so it is declared after the search record. It must
  // also be gone before the outermost operation ends, because an undo there builds new managers:
  // declared after the operation, it is destroyed first.
  SearchGuard(TDIRManager& dir, TSearchRec& f) : dir_(dir), f_(f) {}
  ~SearchGuard() { dir_.FindClose(f_); }
  SearchGuard(const SearchGuard&) = delete;
  SearchGuard& operator=(const SearchGuard&) = delete;

 private:
  TDIRManager& dir_;
  TSearchRec& f_;
};

// The handles a call opened for itself, closed on every path.
class TOpenHandles {
 public:
  explicit TOpenHandles(TEngine& engine) : engine_(engine) {}
  ~TOpenHandles() { CloseAll(); }
  TOpenHandles(const TOpenHandles&) = delete;
  TOpenHandles& operator=(const TOpenHandles&) = delete;

  // Only a successful open is recorded; the result is passed on either way, so the caller can
  // still test it and report the failure.
  TResult<std::int32_t> Keep(TResult<std::int32_t> opened) {
    if (opened) handles_.push_back(opened.Value());
    return opened;
  }
  // The list is emptied as well, so that the destructor, running after an explicit call, closes
  // nothing a second time.
  void CloseAll() {
    for (const std::int32_t handle : handles_) engine_.FileClose(handle);
    handles_.clear();
  }

 private:
  TEngine& engine_;
  std::vector<std::int32_t> handles_;
};

// A transfer of count bytes as a status: the failure that stopped it, or a
// page list that ended before it was done.
TStatus WhollyDone(TRead done, std::int64_t count, const char* what) {
  // A failure is returned before the counts are compared. Only a transfer that met no failure and
  // still fell short, say 200 of 300 bytes, becomes a damaged page map; callers must therefore ask
  // for no more than the file holds.
  if (!done.Stopped || done.Done == count) return std::move(done.Stopped);
  return TStatus(errDamagedPageMap, 0,
                 std::string("TSingleFileSystem - the file's pages ended before all of ") + what + " was moved");
}

}  // namespace

// Only builds the status. Unlike TOperation::Fail it does not mark the change as failed, so a
// caller that has already changed something must pass the result through Fail to have it undone.
// An error of 0 means no system error, and no system text is added.
TStatus Refusal(std::int32_t code, const char* operation, const std::u16string& fileName, const std::string& why,
                int error) {
  std::string text = std::string("TSingleFileSystem.") + operation + " - " + QuotedFileName(fileName) + ": " + why;
  if (error != 0) text += std::string(" (") + std::strerror(error) + ")";
  return TStatus(code, error, std::move(text));
}

// Callers ask this with their operation already open but before their first write; returning the
// refusal then just ends a change in which nothing happened.
TStatus TEngine::CheckWritable(const char* operation, const std::u16string& fileName) const {
  if (!FReadOnly) return {};
  return Refusal(errContainerReadOnly, operation, fileName, "the container was opened for reading");
}


// --- handles ----------------------------------------------------------------

TResult<std::int32_t> TEngine::FileCreate(const std::u16string& fileName, const std::u16string& password,
                                          const std::u16string& question, const std::u16string& answer) {
  // The scope comes first, and its constructor throws EStatus while changes stay refused. When
  // FileOpen or CopyFile already has one open, this only adds a level: Finish below then commits
  // nothing and leaves that to the outermost operation.
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("FileCreate", fileName); !writable) return writable;
  const bool replaces = FileExists(fileName);
  if (replaces) {
    if (const TStatus deleted = DeleteFile(fileName); !deleted)
      return Refusal(errCannotReplaceFile, "FileCreate", fileName,
                     "the file there can not be replaced (" + deleted.Text() + ")", deleted.Errno());
  }
  std::int32_t itemNo = -1;
  // Checked marks the change failed only for the codes that can leave it half made. Other refusals
  // pass through unmarked, which is right only as long as nothing was changed before them.
  if (TStatus created = Checked(Dir().FileCreate(fileName, password, question, answer, itemNo), operation); !created) {
    // The file it replaced comes back with the undo.
    return replaces ? operation.Fail(std::move(created)) : created;
  }
  if (TStatus finished = operation.Finish(); !finished) return finished;
  // This is the number of the directory item, not a file handle: it can not be passed to FileRead
  // or FileWrite.
  return itemNo;
}

// Checks the password, lets the directory open the file and stamp its access time, commits that,
// and only then enters a handle in the table. Creating a file goes through FileCreate first and
// then opens it by name like any other.
TResult<std::int32_t> TEngine::FileOpen(const std::u16string& fileName, std::uint32_t mode,
                                        const std::u16string& password, const std::u16string& question,
                                        const std::u16string& answer) {
  // While changes are refused a file can still be opened for reading; its
  // access time then stays.
  const bool stampAccess = !ChangesRefused() || mode == fmCreate || (mode & 3) != 0;
  // Without an operation the open makes no change at all. With one, constructing it throws if
  // changes are refused and a pending undo still does not take, so an open for writing ends here.
  std::optional<TOperation> operation;
  if (stampAccess) operation.emplace(*this);
  std::u16string filePassword = password;
  // The element found first serves the open unless the password handler ran
  // in between: it may have changed the directory.
  std::int32_t found = -1;
  bool lookUpAgain = true;
  if (mode == fmCreate) {
    if (const TResult<std::int32_t> created = FileCreate(fileName, password, question, answer); !created)
      return created.Status();
  } else {
    found = FindElement(fileName);
    lookUpAgain = false;
    if (found >= 0 && !Dir().IsItemPasswordValid(found, filePassword)) {
      // It starts as true, so a password handler that leaves it alone ends the loop after one
      // question. The password is then tested by name and not by the element number found before,
      // which the handler may have made stale.
      bool skipFile = true;
      bool valid = false;
      lookUpAgain = true;
      do {
        DoOnPassword(fileName, filePassword, skipFile);
        valid = Dir().IsPasswordValid(fileName, filePassword);
      } while (!skipFile && !valid);
      if (!valid) return Refusal(errFileNotOpened, "FileOpen", fileName, "the file's password was refused");
    }
  }
  std::string key;
  const std::int32_t fileId = lookUpAgain ? Dir().FileOpen(fileName, filePassword, key, stampAccess)
                                          : Dir().FileOpenItem(found, filePassword, key, stampAccess);
  if (fileId < 0)
    return Refusal(fileId, "FileOpen", fileName, "no such file, or a folder, or its password was refused");
  // The access stamp must stand before the handle is given.
  if (operation) {
    // No handle is in the table yet, so a failed commit only has to take back the directory's
    // count of openers, which the undo would not do for this call.
    if (TStatus finished = operation->Finish(); !finished) {
      Dir().FileClose(fileId);
      return finished;
    }
  }
  // Each handle has its own position, starting at 0, and its own copy of the page key, so later
  // transfers need no password.
  const std::int32_t handle = FFileHandles.GetNextKeyValue();
  FFileHandles.Insert(handle, TUserFileHandle{fileId, 0, mode, std::move(key)});
  return handle;
}

void TEngine::FileClose(std::int32_t handle) {
  // An unknown handle is ignored, so closing twice does no harm. The pointer leads into the table:
  // the file number must be read through it before the entry is deleted.
  const TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) return;
  // The count of a file's openers is kept in memory only: nothing to write.
  Dir().FileClose(h->FileID);
  FFileHandles.Delete(handle);
}

// The result is a reference, so the string for an unencrypted element is static to outlive the
// call. The other one lives in the handle and is good only as long as the handle is.
const std::string& TEngine::PageKeyBytes(const TDirectoryElement& element, const TUserFileHandle& handle) {
  static const std::string none;
  return element.EncMethod == 0 ? none : handle.Key;
}

// Gathers neighbouring page numbers into runs and reads each run with one call, whole pages
// straight into the caller's buffer. With 4000 data bytes a page, offset 1000, count 9000 and
// pages 7, 8, 9, the parts are 3000, 4000 and 2000: the first and last pass through the spares,
// the middle one lands at readInto + 3000. The first page must be the one that holds the offset.
TRead TEngine::ReadPageRuns(const TIntegerArray& pages, std::int32_t offset, const std::string& key,
                            std::uint8_t* readInto, std::int64_t count) {
  TPageFileManager& pfm = Pfm();
  const std::int32_t dataSize = pfm.GetPageDataSize();
  constexpr std::int32_t kMaxRun = kMaxReadSegments / 2;
  // A page the caller wants only part of is read into a spare page: at most
  // the first and the last of a run.
  const auto spareSize = static_cast<std::size_t>(dataSize);
  // The buffer is kept between calls and only grows. Two spares are enough and never clash: a
  // run's first page uses the first, and a later page can be partial only as the last one, where
  // count ends.
  if (FSparePages.size() < 2 * spareSize) FSparePages.resize(2 * spareSize);
  std::uint8_t* const spares[2] = {FSparePages.data(), FSparePages.data() + spareSize};
  std::array<std::uint8_t*, kMaxRun> targets;
  std::int64_t done = 0;
  for (std::int32_t i = 0; i < pages.ItemCount() && done < count;) {
    // The run: neighbouring pages, as many as the read still needs.
    std::int32_t run = 0;
    // Here covered is what the run would bring, while done stays at what has arrived. The sum of
    // both places each target before anything is read.
    for (std::int64_t covered = 0; i + run < pages.ItemCount() && done + covered < count && run < kMaxRun; ++run) {
      // Widened to 64 bits, so that the sum can not overflow for page numbers near the top of
      // their range.
      if (run > 0 && pages[i + run] != static_cast<std::int64_t>(pages[i]) + run) break;
      const std::int32_t from = run == 0 ? offset : 0;
      const std::int64_t part = std::min<std::int64_t>(dataSize - from, count - done - covered);
      targets[static_cast<std::size_t>(run)] = part == dataSize ? readInto + done + covered : spares[run == 0 ? 0 : 1];
      covered += part;
    }
    const TPagesRead read =
        pfm.ReadDataPagesWithKey(pages[i], std::span(targets).first(static_cast<std::size_t>(run)), key);
    // Repeats the sizes of the planning loop, now only for the pages that arrived. A target that
    // differs from the place its bytes belong was a spare and is copied; the others are in place
    // already.
    for (std::int32_t k = 0; k < read.Delivered; ++k) {
      const std::int32_t from = k == 0 ? offset : 0;
      const std::int64_t part = std::min<std::int64_t>(dataSize - from, count - done);
      if (targets[static_cast<std::size_t>(k)] != readInto + done)
        std::memcpy(readInto + done, targets[static_cast<std::size_t>(k)] + from, static_cast<std::size_t>(part));
      done += part;
    }
    // Pages delivered before the failure count as done, so done is exactly the length of the good
    // bytes at the buffer's start.
    if (read.Delivered < run) return {done, read.Status};
    i += run;
    // Only the first page of the whole transfer starts inside a page; later runs begin at a page's
    // first data byte.
    offset = 0;
  }
  return {done, {}};
}

// Moves count bytes from the handle's position, reading when readInto is given and writing
// otherwise. It changes neither the handle's position nor the element, so the callers do. For a
// write, element.FileSize must still be the size before it: which pages are new is worked out from
// that.
TRead TEngine::TransferPages(TUserFileHandle& handle, TDirectoryElement& element, const TIntegerArray& pages,
                             std::uint8_t* readInto, const std::uint8_t* writeFrom, std::int64_t count) {
  TPageFileManager& pfm = Pfm();
  const std::int32_t dataSize = pfm.GetPageDataSize();
  const std::string& key = PageKeyBytes(element, handle);
  // The list begins with the page that holds the position: with 4000 data bytes a page, position
  // 10000 lies in the third page at offset 2000.
  auto offset = static_cast<std::int32_t>(handle.Position % dataSize);
  // Reads go straight to the caller, a run of neighbouring pages at once.
  if (readInto != nullptr) return ReadPageRuns(pages, offset, key, readInto, count);
  const std::uint8_t encType = element.EncMethod != 0 ? element.EncMethod : pfm.Header().EncMethod;
  TFFPage page;
  pfm.AllocPageBuffer(page);
  std::int64_t done = 0;
  // Pages from here on lie past the file's end: this write added them, and
  // their other bytes are zeros.
  const std::int64_t firstAdded = (element.FileSize + dataSize - 1) / dataSize - handle.Position / dataSize;
  // With 4000 data bytes a page, a size of 10000 and position 9000, firstAdded is 3 - 2 = 1: the
  // first listed page is old and is merged, those after it are new. For a position well past the
  // end it turns negative, and every listed page counts as new.
  for (std::int32_t i = 0; i < pages.ItemCount() && done < count; ++i) {
    const auto part = static_cast<std::int32_t>(std::min<std::int64_t>(dataSize - offset, count - done));
    // A partial page keeps its other bytes.
    if (i >= firstAdded) {
      // The buffer comes as zeros; a page written before left its bytes.
      if (part < dataSize && done > 0) std::fill(page.pData.begin(), page.pData.end(), 0);
    } else if (offset != 0 || part < dataSize) {
      // Only an old page that is written in part needs reading. One overwritten whole skips this,
      // so its old content need not even be readable.
      if (TStatus read = pfm.ReadPageWithKey(page, pages[i], -1, key, false); !read) return {done, std::move(read)};
    }
    // Set anew on each round and after the read, so that nothing of the header of a page just read
    // is carried into the one written.
    page.PageHeader = TPageHeader{-1, 0, ptFileData, encType, 0, 0, {}};
    std::memcpy(page.pData.data() + offset, writeFrom + done, static_cast<std::size_t>(part));
    if (TStatus written = pfm.WritePageWithKey(page, pages[i], -1, key); !written) return {done, std::move(written)};
    done += part;
    offset = 0;
  }
  return {done, {}};
}

// An unknown handle, a count of zero or less and a negative position all read nothing without an
// error, the same answer as at the file's end. Failures to find the pages are thrown, while a page
// that can not be read comes back in the result beside the bytes before it.
TRead TEngine::FileRead(std::int32_t handle, void* buffer, std::int64_t count) {
  TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr || count <= 0 || h->Position < 0) return {};
  TDirectoryElement element;
  Dir().ReadItem(h->FileID, element);
  // Cut to what the file still holds: with size 1000 and position 900, a request for 500 reads
  // 100.
  const std::int64_t available = std::min<std::int64_t>(count, element.FileSize - h->Position);
  if (available <= 0) return {};
  TIntegerArray pages;
  // A list too short shows below.
  if (const TStatus found = Ufm().GetPages(element, h->Position, available, false, pages); !found)
    throw EStatus(Within(found, "TSingleFileSystem.FileRead - the file's pages could not be found"));
  if (pages.ItemCount() == 0)
    throw EStatus(TStatus(errDamagedPageMap, 0, "TSingleFileSystem.FileRead - no pages were found by UFM."));
  TRead read = TransferPages(*h, element, pages, static_cast<std::uint8_t*>(buffer), nullptr, available);
  // Moves by what arrived, also after a failure, so the next read goes on at the first byte not
  // delivered.
  h->Position += read.Done;
  return read;
}

TStatus TEngine::ClearTailOfLastPage(TUserFileHandle& handle, TDirectoryElement& element) {
  // Bytes past the end of a file's last page are whatever the page held
  // before a shrink: growing the file must show zeros there.
  const std::int64_t size = element.FileSize;
  const std::int32_t dataSize = Pfm().GetPageDataSize();
  // A size that fills its last page has no tail, and a file without a page map has no pages to
  // clear.
  if (size % dataSize == 0 || element.FirstMapPageNo == -1) return {};
  TIntegerArray pages;
  if (TStatus found = Ufm().GetPages(element, size, 0, false, pages); !found) return found;
  if (pages.ItemCount() == 0) return {};
  // Just enough to fill the page: with 4000 data bytes a page and a size of 10000, 2000 zeros go
  // in at position 10000. TransferPages takes that page as an old one, reads it first and so keeps
  // the 2000 bytes before them.
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(dataSize - size % dataSize), 0);
  // A copy carries the key and the file number but has its own position, so the caller's handle
  // does not move.
  TUserFileHandle at = handle;
  at.Position = size;
  return WhollyDone(TransferPages(at, element, pages, nullptr, zeros.data(), static_cast<std::int64_t>(zeros.size())),
                    static_cast<std::int64_t>(zeros.size()), "the tail of the file's last page");
}

// Finds or adds the pages, writes the data, then the directory entry, all in one change. The
// handle's position moves only after Finish, so a failed write that was undone can be repeated
// from the same place.
TResult<std::int64_t> TEngine::FileWrite(std::int32_t handle, const void* buffer, std::int64_t count) {
  TOperation operation(*this);
  TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) return Refusal(errUnknownHandle, "FileWrite", FFileName, "no such handle: " + std::to_string(handle));
  // Nothing to write is no error, even in a container opened for reading; the operation then ends
  // an empty change.
  if (count <= 0 || h->Position < 0) return std::int64_t{0};
  if (TStatus writable = CheckWritable("FileWrite", FFileName); !writable) return writable;
  TDirectoryElement element;
  Dir().ReadItem(h->FileID, element);
  TIntegerArray pages;
  // Strictly past the end there is a gap that must read as zeros: here the rest of the old last
  // page, then the added pages through the last argument of GetPages. A write starting exactly at
  // the end leaves no gap.
  if (h->Position > element.FileSize) {
    if (TStatus cleared = ClearTailOfLastPage(*h, element); !cleared) return operation.Fail(std::move(cleared));
  }
  // A write from within the file writes every page it adds whole (see
  // TransferPages): they need no zeros first.
  const bool fillsAdded = h->Position <= element.FileSize;
  if (TStatus found = Checked(Ufm().GetPages(element, h->Position, count, true, pages, !fillsAdded), operation); !found)
    return operation.Fail(std::move(found));
  // element.FileSize is still the old size here, as TransferPages needs; it is raised only once
  // all the data is written.
  TStatus written = WhollyDone(
      TransferPages(*h, element, pages, nullptr, static_cast<const std::uint8_t*>(buffer), count), count, "the data");
  if (!written) {
    // This status did not go through Checked, so the handler for a full disk is called here: when
    // no page was free, or when the page file itself ran out of room.
    if (written.Code() == errNoFreePages || Pfm().DiskFull()) DoOnDiskFull();
    return operation.Fail(std::move(written));
  }
  const std::int64_t position = h->Position + count;
  // Overwriting does not shrink the file: 100 bytes at position 200 of a file of 1000 leave the
  // size at 1000.
  if (position > element.FileSize || element.FileSize == 0) element.FileSize = position;
  element.LastModifiedTime = CurrentFileTime();
  Dir().WriteItem(h->FileID, element);
  if (TStatus finished = operation.Finish(); !finished) return finished;
  h->Position = position;
  return count;
}

// Origin 0 counts from the start, 1 from the current position, 2 from the file's end; another
// origin moves nothing. The position is not held to the file: past the end a write fills the gap,
// and at a negative one FileRead and FileWrite move nothing.
std::int64_t TEngine::FileSeek(std::int32_t handle, std::int64_t offset, int origin) {
  TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) return 0;
  std::int64_t base = 0;
  switch (origin) {
    case 0:
      break;
    case 1:
      base = h->Position;
      break;
    case 2: {
      TDirectoryElement element;
      Dir().ReadItem(h->FileID, element);
      base = element.FileSize;
      break;
    }
    default:
      return h->Position;
  }
  std::int64_t position = 0;
  // The builtin reports a sum that does not fit in 64 bits; the position then stays and is
  // returned unchanged.
  if (!__builtin_add_overflow(base, offset, &position)) h->Position = position;
  return h->Position;
}

// The flush covers the whole container: pages of different files share one page file, so the
// handle plays no part.
void TEngine::FlushFileBuffers(std::int32_t /*handle*/) { Pfm().FlushFileBuffers(); }

TResult<std::int64_t> TEngine::FileSetSize(std::int32_t handle, std::int64_t size) {
  TOperation operation(*this);
  TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr)
    return Refusal(errUnknownHandle, "FileSetSize", FFileName, "no such handle: " + std::to_string(handle));
  if (TStatus writable = CheckWritable("FileSetSize", FFileName); !writable) return writable;
  TDirectoryElement element;
  Dir().ReadItem(h->FileID, element);
  // Must come before SetSize and with the old size still in the element, since that size tells
  // where the tail begins.
  if (size > element.FileSize) {
    if (TStatus cleared = ClearTailOfLastPage(*h, element); !cleared) return operation.Fail(std::move(cleared));
  }
  if (TStatus resized = Checked(Ufm().SetSize(element, size, true), operation); !resized)
    return operation.Fail(std::move(resized));
  element.FileSize = size;
  element.LastModifiedTime = CurrentFileTime();
  Dir().WriteItem(h->FileID, element);
  if (TStatus finished = operation.Finish(); !finished) return finished;
  // The handle goes to the new end wherever it was before. Other handles on the same file keep
  // their positions, which may then lie past the end.
  h->Position = size;
  return size;
}

// --- names -------------------------------------------------------------------

bool TEngine::FileExists(const std::u16string& fileName) {
  // Asked once, so that the name is converted and the texts are built only while tracing is on.
  const bool tracing = platform::TraceEnabled();
  if (tracing) platform::Trace("TSingleFileSystem.FileExists START FileName=[" + Utf8(fileName) + "]");
  const std::int32_t found = FindElement(fileName);
  if (tracing) {
    platform::Trace("TSingleFileSystem.FileExists FindResult=" + std::to_string(found));
    platform::Trace(std::string("TSingleFileSystem.FileExists Result=") + (found >= 0 ? "True" : "False"));
  }
  return found >= 0;
}

TStatus TEngine::DeleteFile(const std::u16string& fileName) {
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("DeleteFile", fileName); !writable) return writable;
  // A negative result is both the sign that nothing was found and the code of the refusal.
  const std::int32_t no = FindElement(fileName);
  if (no < 0) return Refusal(no, "DeleteFile", fileName, "no such file");
  // A handle refers to its file by item number, so an item that is still open must not lose its
  // pages.
  if (Dir().GetOpenFiles(no) >= 1) return Refusal(errNameRefused, "DeleteFile", fileName, "the file is open");
  TDirectoryElement element;
  Dir().ReadItem(no, element);
  if (element.IsFolder != 0) {
    // Entries of a deleted folder could no longer be reached.
    TSearchRec f;
    SearchGuard guard(Dir(), f);
    if (Dir().FindFirst(JoinPath(Dir().GetFullFilePath(no), u"*.*"), faAnyFile, f) == 0)
      return Refusal(errNameRefused, "DeleteFile", fileName, "the folder is not empty");
  }
  // These are changes to a copy: the directory learns of them only at WriteItem, after the pages
  // were released. The entry is marked and not removed, so the numbers of other items stay as they
  // are.
  element.IsDeleted = 1;
  element.LastModifiedTime = CurrentFileTime();
  element.LastAccessTime = element.LastModifiedTime;
  if (element.FirstMapPageNo != -1) {
    if (TStatus released = Checked(Ufm().SetSize(element, 0, false), operation); !released) return released;
  }
  element.FileSize = 0;
  Dir().WriteItem(no, element);
  return operation.Finish();
}

TStatus TEngine::RenameFile(const std::u16string& oldName, const std::u16string& newName) {
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("RenameFile", oldName); !writable) return writable;
  if (TStatus renamed = Checked(Dir().RenameFile(oldName, newName), operation); !renamed) return renamed;
  return operation.Finish();
}

// Works through the public calls, so each FileWrite is an operation nested in that of CopyFile. An
// empty source runs no round, which also keeps the progress from dividing by zero. Both handles
// are left at the end.
TStatus TEngine::CopyHandleContent(std::int32_t from, std::int32_t to) {
  const std::int64_t size = FileSeek(from, 0, 2);
  FileSeek(from, 0, 0);
  FileSeek(to, 0, 0);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::int64_t>(kCopyChunk, size)));
  for (std::int64_t copied = 0; copied < size;) {
    const std::int64_t n = std::min<std::int64_t>(kCopyChunk, size - copied);
    if (TStatus read = WhollyDone(FileRead(from, chunk.data(), n), n, "the source"); !read) return read;
    if (const TResult<std::int64_t> written = FileWrite(to, chunk.data(), n); !written) return written.Status();
    copied += n;
    FProgress.Done = static_cast<double>(copied);
    FProgress.Max = static_cast<double>(size);
    DoOnFileProgress(FProgress.Done / FProgress.Max * 100);
  }
  return {};
}

// Creates the target, gives it the source's password header and attributes, and then copies the
// data through two handles. All inner calls nest in this one operation, so the target appears
// whole or not at all.
TStatus TEngine::CopyFile(const std::u16string& oldName, const std::u16string& newName,
                          const std::u16string& password) {
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("CopyFile", oldName); !writable) return writable;
  const std::int32_t source = FindElement(oldName);
  // Copying a file onto itself would delete it first; a missing source
  // must not cost the target.
  if (source < 0) return Refusal(source, "CopyFile", oldName, "no such file");
  if (source == FindElement(newName)) return Refusal(errNameRefused, "CopyFile", oldName, "a copy onto itself");
  // With nobody to ask, a refused password is found before anything changes.
  if (!CanAskPassword() && !Dir().IsItemPasswordValid(source, password))
    return Refusal(errFileNotOpened, "CopyFile", oldName, "the file's password was refused");
  TPasswordHeader passwordHeader{};
  if (!Dir().GetPasswordHeader(oldName, passwordHeader)) return Refusal(dirNotFound, "CopyFile", oldName, "no such file");
  // From the target's removal on, a failure undoes the whole copy; a target
  // that could not be removed refuses its creation below.
  const bool replaced = FileExists(newName) && static_cast<bool>(DeleteFile(newName));
  if (const TResult<std::int32_t> created = FileCreate(newName, password, u"", u""); !created)
    return replaced ? operation.Fail(created.Status()) : created.Status();
  if (TStatus set = SetPasswordHeader(newName, passwordHeader); !set) return operation.Fail(std::move(set));
  if (TStatus set = FileSetAttr(newName, FileGetAttr(oldName)); !set) return operation.Fail(std::move(set));
  // Declared after the operation, so on a failure the handles are closed before the undo replaces
  // the managers.
  TOpenHandles handles(*this);
  const TResult<std::int32_t> from = handles.Keep(FileOpen(oldName, fmShareDenyWrite, password, u"", u""));
  if (!from) return operation.Fail(from.Status());
  const TResult<std::int32_t> to = handles.Keep(FileOpen(newName, fmShareExclusive | fmOpenReadWrite, password, u"", u""));
  if (!to) return operation.Fail(to.Status());
  DoOnFileProgress(0);
  if (TStatus copied = CopyHandleContent(from.Value(), to.Value()); !copied) return operation.Fail(std::move(copied));
  // Closed before the last progress report, so that its handler no longer meets the two handles of
  // this call.
  handles.CloseAll();
  DoOnFileProgress(100);
  return operation.Finish();
}

// A copy and a deletion under one commit: a failure of either leaves the old name with its
// content. A source that is still open is refused by DeleteFile at the latest, after the data was
// copied, and the copy is undone.
TStatus TEngine::MoveFile(const std::u16string& oldName, const std::u16string& newName,
                          const std::u16string& password) {
  TOperation operation(*this);
  if (TStatus copied = CopyFile(oldName, newName, password); !copied) return copied;
  // The copy goes with the undo.
  if (TStatus deleted = DeleteFile(oldName); !deleted) return operation.Fail(std::move(deleted));
  return operation.Finish();
}

std::uint32_t TEngine::FileGetAttr(const std::u16string& fileName) {
  const std::int32_t no = FindElement(fileName);
  // A missing file gives 0, the same as one without attributes; FileExists tells them apart.
  return no < 0 ? 0 : Dir().DIR().Item(no).Attributes;
}

TStatus TEngine::FileSetAttr(const std::u16string& fileName, std::uint32_t attr) {
  TOperation operation(*this);
  const std::int32_t no = FindElement(fileName);
  if (no < 0) return Refusal(no, "FileSetAttr", fileName, "no such file");
  if (TStatus writable = CheckWritable("FileSetAttr", fileName); !writable) return writable;
  TDirectoryElement element;
  Dir().ReadItem(no, element);
  element.Attributes = attr;
  Dir().WriteItem(no, element);
  return operation.Finish();
}

std::int32_t TEngine::FileAge(const std::u16string& fileName) {
  const std::int32_t no = FindElement(fileName);
  if (no < 0) return -1;
  TSearchRec f;
  Dir().DIR().PrepareSearchRecord(no, f);
  // A date of 0 is answered like a missing file, so -1 does not prove that the file is gone.
  return f.Time == 0 ? -1 : f.Time;
}

std::int32_t TEngine::FileGetDate(std::int32_t handle) {
  const TUserFileHandle* h = FFileHandles.Find(handle);
  if (h == nullptr) return -1;
  TSearchRec f;
  Dir().DIR().PrepareSearchRecord(h->FileID, f);
  return f.Time == 0 ? -1 : f.Time;
}

TStatus TEngine::FileSetDate(std::int32_t handle, std::int32_t age) {
  TOperation operation(*this);
  const TUserFileHandle* h = FFileHandles.Find(handle);
  std::int64_t fileTime = 0;
  if (h == nullptr) return Refusal(errUnknownHandle, "FileSetDate", FFileName, "no such handle: " + std::to_string(handle));
  if (!DosDateTimeToFileTime(age, fileTime))
    return Refusal(errNameRefused, "FileSetDate", FFileName, "no calendar holds the date " + std::to_string(age));
  if (TStatus writable = CheckWritable("FileSetDate", FFileName); !writable) return writable;
  TDirectoryElement element;
  Dir().ReadItem(h->FileID, element);
  element.LastModifiedTime = fileTime;
  Dir().WriteItem(h->FileID, element);
  return operation.Finish();
}

// --- folders and searches ----------------------------------------------------------

std::int32_t TEngine::FindFirst(const std::u16string& path, std::uint32_t attr, TSearchRec& f) {
  // The caller owns the record and ends the search with FindClose; inside the engine SearchGuard
  // does that.
  return Dir().FindFirst(path, attr, f);
}
std::int32_t TEngine::FindNext(TSearchRec& f) { return Dir().FindNext(f); }
void TEngine::FindClose(TSearchRec& f) { Dir().FindClose(f); }
std::u16string TEngine::GetCurrentDir() const { return Dir().GetCurrentDir(); }
bool TEngine::SetCurrentDir(const std::u16string& dir) { return Dir().SetCurrentDir(dir); }
bool TEngine::DirectoryExists(const std::u16string& dir) { return Dir().DirectoryExists(dir); }

TStatus TEngine::RemoveDir(const std::u16string& dir) {
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("RemoveDir", dir); !writable) return writable;
  // The directory only answers yes or no, so the refusal has to name both possible reasons.
  if (!Dir().RemoveDir(dir)) return Refusal(dirNotFound, "RemoveDir", dir, "no such folder, or it is not empty");
  return operation.Finish();
}

TStatus TEngine::CreateDir(const std::u16string& dir) {
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("CreateDir", dir); !writable) return writable;
  if (TStatus made = Checked(Dir().CreateDir(dir), operation); !made) return made;
  return operation.Finish();
}

TStatus TEngine::ForceDirectories(const std::u16string& dir) {
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("ForceDirectories", dir); !writable) return writable;
  if (TStatus made = Checked(Dir().ForceDirectories(dir), operation); !made) return made;
  return operation.Finish();
}

// Looks from inside the folder, so the current folder is changed and put back. A folder that can
// not be entered counts as empty; DeleteFolder therefore asks DirectoryExists first. The inner
// block closes the search before the current folder changes again.
bool TEngine::IsFolderEmpty(const std::u16string& dir) {
  const std::u16string saved = GetCurrentDir();
  bool empty = true;
  if (SetCurrentDir(dir)) {
    TSearchRec f;
    SearchGuard guard(Dir(), f);
    empty = FindFirst(u"*.*", faAnyFile, f) != 0;
  }
  SetCurrentDir(saved);
  return empty;
}

// Goes through the matches and empties each folder before removing it. Only files are counted: two
// files beside a folder with three give 5. It opens no operation of its own, so it must run inside
// that of DeleteFiles, which turns its failure into an undo.
TResult<std::int32_t> TEngine::DeleteFilesIn(const std::u16string& folder, const std::u16string& mask,
                                             std::uint32_t attr, bool recursive, std::int32_t depth) {
  std::int32_t count = 0;
  TSearchRec f;
  SearchGuard guard(Dir(), f);
  for (std::int32_t r = FindFirst(JoinPath(folder, mask), attr, f); r == 0; r = FindNext(f)) {
    const std::u16string path = JoinPath(folder, f.Name);
    if ((f.Attr & faDirectory) != 0) {
      // A damaged directory may nest deeper than it has elements.
      if (recursive && depth < Dir().DIR().ItemCount()) {
        // Below the first level the caller's mask no longer applies: a matched folder can be
        // removed only when everything in it is gone.
        const TResult<std::int32_t> inner = DeleteFilesIn(path, u"*.*", attr, true, depth + 1);
        if (!inner) return inner;
        count += inner.Value();
      }
      // Runs without recursive as well, and then succeeds only for an empty folder. Unlike a
      // refused file, a folder that stays ends the whole call.
      if (const TStatus removed = RemoveDir(path); !removed)
        return Within(removed, "TSingleFileSystem.DeleteFiles - could not delete directory '" + Utf8(path) + "'");
    } else if ((f.Attr & kHiddenSystemVolumeFolder & ~attr) == 0 && IsStrMatchPattern(f.Name, mask, true)) {
      // A file refused (open, say) stays and is not counted; one whose
      // deletion failed half way fails the whole call, undone with it.
      if (const TStatus deleted = DeleteFile(path); deleted)
        ++count;
      else if (OperationFailed())
        return Within(deleted, "TSingleFileSystem.DeleteFiles - could not delete '" + Utf8(path) + "'");
    }
  }
  return count;
}

TResult<std::int32_t> TEngine::DeleteFiles(const std::u16string& path, std::uint32_t attr, bool recursive) {
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("DeleteFiles", path); !writable) return writable;
  std::u16string source = path;
  if (!source.empty() && source.back() == u'\\') source.pop_back();
  std::u16string folder;
  std::u16string mask;
  // A source that does not split into folder and pattern is used whole as the mask. The empty
  // folder makes JoinPath leave it alone, so the search runs in the current folder.
  if (!ExtractPathAndPattern(source, folder, mask)) {
    folder.clear();
    mask = source;
  }
  if (mask.empty()) mask = u"*.*";
  const TResult<std::int32_t> count = DeleteFilesIn(folder, mask, attr, recursive, 0);
  // The deletions before a failure are undone with it.
  if (!count) return operation.Fail(count.Status());
  if (TStatus finished = operation.Finish(); !finished) return finished;
  return count;
}

TResult<std::int32_t> TEngine::DeleteFolder(const std::u16string& dir) {
  TOperation operation(*this);
  // A missing folder is no error: nothing was deleted, and the operation ends empty.
  if (!DirectoryExists(dir)) return 0;
  if (TStatus writable = CheckWritable("DeleteFolder", dir); !writable) return writable;
  const std::u16string saved = GetCurrentDir();
  std::int32_t count = 0;
  if (!IsFolderEmpty(dir)) {
    const TResult<std::int32_t> deleted = DeleteFiles(JoinPath(dir, u"*.*"), faAnyFile, true);
    // DeleteFiles has already marked the shared change as failed, so returning is enough to have
    // it undone when this operation ends.
    if (!deleted) return deleted;
    count = deleted.Value();
  }
  // A file that stayed (one open, say) keeps the folder: the deletions are
  // undone, as for the folders within it.
  const TStatus removed = RemoveDir(dir);
  // Put back before the result is looked at, so it happens whether or not the folder could be
  // removed.
  SetCurrentDir(saved);
  if (!removed)
    return operation.Fail(
        Within(removed, "TSingleFileSystem.DeleteFolder - could not delete directory '" + Utf8(dir) + "'"));
  if (TStatus finished = operation.Finish(); !finished) return finished;
  return count;
}


// --- passwords ------------------------------------------------------------------

bool TEngine::IsPasswordValid(const std::u16string& fileName, const std::u16string& password) {
  // The password questions go straight to the directory without an operation: they open no change,
  // and can still be asked while changes are refused.
  return Dir().IsPasswordValid(fileName, password);
}

bool TEngine::RestorePasswordByControlAnswer(const std::u16string& fileName, const std::u16string& answer,
                                                       std::u16string& password) {
  return Dir().RestorePasswordByControlAnswer(fileName, answer, password);
}

std::u16string TEngine::GetControlQuestion(const std::u16string& fileName) {
  return Dir().GetControlQuestion(fileName);
}

bool TEngine::GetPasswordHeader(const std::u16string& fileName, TPasswordHeader& passHeader) {
  return Dir().GetPasswordHeader(fileName, passHeader);
}

TStatus TEngine::SetPasswordHeader(const std::u16string& fileName, const TPasswordHeader& passHeader) {
  TOperation operation(*this);
  if (TStatus writable = CheckWritable("SetPasswordHeader", fileName); !writable) return writable;
  // A refusal here leaves the change unmarked. CopyFile, which has created the target by then,
  // passes it through Fail itself.
  if (!Dir().SetPasswordHeader(fileName, passHeader))
    return Refusal(dirNotFound, "SetPasswordHeader", fileName, "no such file");
  return operation.Finish();
}

bool TEngine::IsFileEncrypted(const std::u16string& fileName) { return Dir().IsFileEncrypted(fileName); }

}  // namespace sfs
