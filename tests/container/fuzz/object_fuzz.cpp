// Opens a byte buffer as a container, read-only and in memory as the web
// server's container is, finds its files and reads them through handles and
// streams: a hostile container must give an error, never a crash or a hang.
#include <cstdint>
#include <string>

#include "container/file_stream.h"
#include "container/single_file_system.h"
#include "tests/container/fuzz/fuzz_input.h"

namespace {

constexpr int kMaxEntries = 48;
constexpr std::int64_t kMaxExport = 4 << 20;

void ReadFile(sfs::TSingleFileSystem& c, const std::u16string& path, std::int64_t size) {
  try {
    if (size <= kMaxExport) {
      sfs::TMemoryStream out;
      c.ExportToStream(path, out);
    }
    const std::int32_t h = c.FileOpen(path, sfs::fmOpenRead, u"", u"", u"");
    char buffer[512];
    for (const std::int64_t at : {std::int64_t{0}, size / 2, size - 10, std::int64_t{-5}, size + 100}) {
      c.FileSeek(h, at, 0);
      c.FileRead(h, buffer, sizeof buffer);
    }
    c.FileClose(h);
    sfs::TSFSAdvancedFileStream stream(&c, path, sfs::fmOpenRead, u"", u"", u"", sfs::sfsNone);
    stream.Seek(size / 3, sfs::SeekOrigin::Begin);
    stream.Read(buffer, sizeof buffer);
  } catch (const sfs::Exception&) {
  }
}

void Walk(sfs::TSingleFileSystem& c, const std::u16string& folder, int depth, int& seen) {
  sfs::TSearchRec f;
  for (std::int32_t r = c.FindFirst(folder + u"*.*", sfs::faAnyFile, f); r == 0 && seen < kMaxEntries;
       r = c.FindNext(f), ++seen) {
    const std::u16string path = folder + f.Name;
    if (!c.FileExists(path)) continue;
    if ((f.Attr & sfs::faDirectory) != 0) {
      if (depth < 4) Walk(c, path + u"\\", depth + 1, seen);
    } else {
      ReadFile(c, path, f.Size);
    }
  }
  c.FindClose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string path = fuzz_input::WriteContainer(data, size);
  try {
    sfs::TSingleFileSystem c(path, sfs::fmOpenRead, true, u"fuzz", u"", u"",
                             sfs::sfsNone, 4096, 8, -1);
    int seen = 0;
    Walk(c, u"\\", 0, seen);
  } catch (const sfs::Exception&) {
  }
  return 0;
}
