// quorvane_pack_www EXECUTABLE FOLDER
//
// Appends FOLDER's tree, as a container under the program's password, to the
// finished EXECUTABLE, then reopens the result the way the program does and
// compares every file. The executable is replaced only by a checked result;
// any failure leaves it as it was and exits non-zero.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "app/web_container.h"
#include "container/maintenance.h"
#include "container/single_file_system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

std::u16string Utf16(const std::string& text) { return platform::Utf8ToUtf16(text); }

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's own bytes: a container already appended (a repeated run)
// is left out.
std::string ProgramBytes(const fs::path& executable) {
  std::string bytes = ReadBytes(executable);
  const std::int64_t stubSize = sfs::SFXStubSize(Utf16(executable.string()));
  if (stubSize >= 0) bytes.resize(static_cast<std::size_t>(stubSize));
  return bytes;
}

void Pack(const fs::path& executable, const fs::path& folder, const fs::path& output) {
  // Built in memory: nothing but the output is written.
  sfs::TSingleFileSystem container(Utf16(output.string() + ".container"), sfs::fmCreate, true,
                                   app::WebContainerPassword(), u"", u"", sfs::sfsNone, 4096, 8, -1);
  container.ImportFiles(Utf16((folder / "*.*").string()), u"\\", sfs::faAnyFile, true, sfs::omAlways, false);
  sfs::TMemoryStream stub(ProgramBytes(executable));
  sfs::MakeSFX2(container, stub, Utf16(output.string()));
}

// Every file of the folder is in the container at the same path with the
// same bytes; the messages name what is not.
int Check(const fs::path& packed, const fs::path& folder) {
  sfs::TSingleFileSystem container(Utf16(packed.string()), sfs::fmOpenRead, true, app::WebContainerPassword(), u"", u"",
                                   sfs::sfsNone, 4096, 8, -1);
  int faults = 0;
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string name = "\\" + fs::relative(entry.path(), folder).string();
    for (char& c : name) c = c == '/' ? '\\' : c;
    const std::u16string containerName = Utf16(name);
    if (!container.FileExists(containerName)) {
      std::cerr << "quorvane_pack_www: missing " << name << "\n";
      ++faults;
      continue;
    }
    sfs::TMemoryStream bytes;
    container.ExportToStream(containerName, bytes);
    if (bytes.Bytes() != ReadBytes(entry.path())) {
      std::cerr << "quorvane_pack_www: differs " << name << "\n";
      ++faults;
    }
  }
  if (files == 0) {
    std::cerr << "quorvane_pack_www: no files in " << folder << "\n";
    ++faults;
  }
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quorvane_pack_www EXECUTABLE FOLDER\n";
    return 2;
  }
  const fs::path executable = argv[1];
  const fs::path folder = argv[2];
  const fs::path output = executable.string() + ".packing";
  try {
    if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder.string());
    Pack(executable, folder, output);
    if (Check(output, folder) != 0) {
      fs::remove(output);
      return 1;
    }
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0 || ::chmod(output.c_str(), st.st_mode & 07777) != 0)
      throw std::runtime_error("cannot copy the mode of " + executable.string());
    fs::rename(output, executable);
  } catch (const std::exception& e) {
    std::cerr << "quorvane_pack_www: " << e.what() << "\n";
    std::error_code ec;
    fs::remove(output, ec);
    return 1;
  }
  return 0;
}
