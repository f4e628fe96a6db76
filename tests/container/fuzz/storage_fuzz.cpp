// Opens a byte buffer as an in-memory container and walks its directory and
// file maps: a hostile container must give an error, never a crash or a hang.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "container/directory/directory.h"
#include "container/storage/file_page_map.h"
#include "container/storage/free_space.h"
#include "container/storage/page_file.h"
#include "tests/container/fuzz/fuzz_input.h"

namespace {

constexpr int kMaxElements = 64;
constexpr int kMaxPagesPerFile = 8;

void Walk(sfs::TPageFileManager& pfm) {
  sfs::TFreeSpaceManager fsm(pfm);
  sfs::TDIRManager dir(pfm, fsm);
  sfs::TUserFilePageMapManager ufm(pfm, fsm);
  const sfs::TDIRArray& items = dir.DIR();
  for (std::int32_t i = 0; i < items.ItemCount() && i < kMaxElements; ++i) {
    const std::u16string path = dir.GetFullFilePath(i);
    dir.FindByName(path);
    sfs::TDirectoryElement e = items.Item(i);
    const std::int64_t fileSize = e.FileSize;
    if (e.IsDeleted != 0 || e.IsFolder != 0 || e.FirstMapPageNo == -1) continue;
    try {
      sfs::TIntegerArray pages;
      if (!ufm.GetPages(e, 0, std::min<std::int64_t>(fileSize, kMaxPagesPerFile * pfm.GetPageDataSize()), false,
                        pages))
        continue;
      sfs::TFFPage page;
      pfm.AllocPageBuffer(page);
      // A page that fails its check is expected here; only a crash counts.
      for (std::int32_t k = 0; k < pages.ItemCount() && k < kMaxPagesPerFile; ++k)
        (void)pfm.ReadPage(page, pages[k], -1, u"", false);
    } catch (const sfs::Exception&) {
    }
  }
  sfs::TSearchRec f;
  for (int r = dir.FindFirst(u"\\*.*", 511, f), n = 0; r == 0 && n < kMaxElements; r = dir.FindNext(f), ++n) {
  }
  dir.FindClose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string path = fuzz_input::WriteContainer(data, size);
  try {
    sfs::TPageFileManager pfm(path, 0, u"fuzz", u"", u"", true, 4096, 8, -1);
    Walk(pfm);
  } catch (const sfs::Exception&) {
  }
  return 0;
}
