// quorvane_pack_www EXECUTABLE FOLDER [OBJCOPY]
//
// Packs FOLDER's tree as a container under the program's password into the
// finished EXECUTABLE's section of its own (with OBJCOPY, `objcopy` by
// default; a section packed before is replaced), then opens the result the
// way the program does and compares every file. The executable is replaced
// only by a checked result; any failure leaves it as it was and exits
// non-zero.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/web_container.h"
#include "container/single_file_system.h"
#include "platform/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::u16string Utf16(const std::string& text) { return platform::Utf8ToUtf16(text); }

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The folder as a container file of its own: its bytes are the section's.
void PackFolder(const fs::path& folder, const fs::path& output) {
  // Built in memory: nothing but the output is written.
  sfs::TSingleFileSystem container(Utf16(output.string() + ".container"), sfs::fmCreate, true,
                                   app::WebContainerPassword(), u"", u"", sfs::sfsNone, 4096, 8, -1);
  container.ImportFiles(Utf16((folder / "*.*").string()), u"\\", sfs::faAnyFile, true, sfs::omAlways, false);
  container.SaveToFile(Utf16(output.string()));
}

void Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run " + args[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed");
}

// Every file of the folder is in the container at the same path with the
// same bytes; the messages name what is not.
int Check(const fs::path& packed, const fs::path& folder) {
  const auto container = app::OpenWebContainer(packed.string());
  int faults = 0;
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string name = "\\" + fs::relative(entry.path(), folder).string();
    for (char& c : name) c = c == '/' ? '\\' : c;
    const std::u16string containerName = Utf16(name);
    if (!container->FileExists(containerName)) {
      std::cerr << "quorvane_pack_www: missing " << name << "\n";
      ++faults;
    } else if (container->ExportToString(containerName) != ReadBytes(entry.path())) {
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
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: quorvane_pack_www EXECUTABLE FOLDER [OBJCOPY]\n";
    return 2;
  }
  const fs::path executable = argv[1];
  const fs::path folder = argv[2];
  const std::string objcopy = argc == 4 ? argv[3] : "objcopy";
  const fs::path container = executable.string() + ".www";
  const fs::path output = executable.string() + ".packing";
  int status = 0;
  try {
    if (!fs::is_directory(folder)) throw std::runtime_error("not a folder: " + folder.string());
    PackFolder(folder, container);
    const std::string section = app::kWebContainerSection;
    Run({objcopy, "--remove-section=" + section, "--add-section", section + "=" + container.string(),
         executable.string(), output.string()});
    if (Check(output, folder) != 0) {
      status = 1;
    } else {
      struct stat st {};
      if (::stat(executable.c_str(), &st) != 0 || ::chmod(output.c_str(), st.st_mode & 07777) != 0)
        throw std::runtime_error("cannot copy the mode of " + executable.string());
      fs::rename(output, executable);
    }
  } catch (const std::exception& e) {
    std::cerr << "quorvane_pack_www: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove(container, ignored);
  fs::remove(output, ignored);
  return status;
}
