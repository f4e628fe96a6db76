// A workload of small changes for the storage fault tests: writes,
// overwrites, renames, deletes, a rewrite in place and a folder import, each
// a step whose effect on the listing is known.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "object_fixture.h"

namespace object_test {

using State = std::map<std::u16string, std::string>;

struct Step {
  std::string name;
  std::function<void(sfs::TSingleFileSystem&)> run;
  std::function<void(State&)> expect;
  // What a step of more than one call shows between them, if anything.
  std::function<void(State&)> partial;
};

// Names, sizes and a hash of the content: readable in a failure message.
inline std::string Describe(const State& state) {
  std::string out;
  for (const auto& [name, bytes] : state)
    out += platform::Utf16ToUtf8(name) + ":" + std::to_string(bytes.size()) + ":" +
           std::to_string(std::hash<std::string>{}(bytes) % 100000) + " ";
  return out;
}

inline Step PutStep(const std::u16string& name, std::size_t size, unsigned seed) {
  const std::string bytes = RandomBytes(size, seed);
  return {"put " + platform::Utf16ToUtf8(name), [=](sfs::TSingleFileSystem& c) { Put(c, name, bytes); },
          [=](State& s) { s[name] = bytes; }, [=](State& s) { s[name].clear(); }};
}

// Disk files for an import: one over a file of the container, two new.
inline State ImportedFiles() {
  return {{u"b.txt", RandomBytes(9000, 40)}, {u"i1.bin", RandomBytes(5000, 41)}, {u"i2.bin", RandomBytes(300, 42)}};
}

// A folder holding ImportedFiles, made once for the test program.
inline const std::filesystem::path& ImportFolder() {
  static const TempFolder folder;
  static const std::filesystem::path path = [] {
    for (const auto& [name, bytes] : ImportedFiles()) WriteAll(folder.Path(platform::Utf16ToUtf8(name)), bytes);
    return folder.Root();
  }();
  return path;
}

inline std::vector<Step> Workload() {
  std::vector<Step> steps;
  steps.push_back(PutStep(u"a.txt", 9000, 1));
  steps.push_back(PutStep(u"b.txt", 1500, 2));
  steps.push_back({"rename c.txt", [](sfs::TSingleFileSystem& c) { c.RenameFile(u"c.txt", u"c2.txt"); },
                   [](State& s) { s[u"c2.txt"] = s[u"c.txt"], s.erase(u"c.txt"); }, nullptr});
  steps.push_back({"delete d.txt", [](sfs::TSingleFileSystem& c) { c.DeleteFile(u"d.txt"); },
                   [](State& s) { s.erase(u"d.txt"); }, nullptr});
  steps.push_back(PutStep(u"e.bin", 20000, 3));
  steps.push_back(PutStep(u"b.txt", 14000, 4));
  steps.push_back({"delete a.txt", [](sfs::TSingleFileSystem& c) { c.DeleteFile(u"a.txt"); },
                   [](State& s) { s.erase(u"a.txt"); }, nullptr});
  // Enough names to take new directory pages.
  for (unsigned k = 0; k < 5; ++k) steps.push_back(PutStep(u"n" + platform::Utf8ToUtf16(std::to_string(k)), 300, 10 + k));
  steps.push_back({"rewrite in place", [](sfs::TSingleFileSystem& c) {
                     const std::int32_t h = c.FileOpen(u"keep.txt", sfs::fmOpenReadWrite, u"", u"", u"");
                     const std::string bytes = RandomBytes(5000, 99);
                     c.FileSeek(h, 3000, 0);
                     c.FileWrite(h, bytes.data(), static_cast<std::int64_t>(bytes.size()));
                     c.FileClose(h);
                   },
                   [](State& s) { s[u"keep.txt"] = s[u"keep.txt"].substr(0, 3000) + RandomBytes(5000, 99); },
                   nullptr});
  // One change: its files all or none, its map pages written at its end.
  steps.push_back({"import",
                   [](sfs::TSingleFileSystem& c) {
                     c.ImportFiles(platform::Utf8ToUtf16((ImportFolder() / "*.*").string()), u"", sfs::faAnyFile,
                                   false, sfs::omAlways, false);
                   },
                   [](State& s) {
                     for (const auto& [name, bytes] : ImportedFiles()) s[name] = bytes;
                   },
                   nullptr});
  // The last pages of the file go free: the container becomes shorter.
  steps.push_back(PutStep(u"z.bin", 30000, 5));
  steps.push_back({"delete z.bin", [](sfs::TSingleFileSystem& c) { c.DeleteFile(u"z.bin"); },
                   [](State& s) { s.erase(u"z.bin"); }, nullptr});
  return steps;
}

inline State BaseState() {
  return {{u"b.txt", RandomBytes(7000, 20)},
          {u"c.txt", RandomBytes(100, 21)},
          {u"d.txt", RandomBytes(12000, 22)},
          {u"keep.txt", RandomBytes(6000, 23)}};
}

inline std::vector<std::u16string> AllNames() {
  std::vector<std::u16string> names = {u"a.txt",  u"b.txt",    u"c.txt",  u"c2.txt", u"d.txt",
                                       u"e.bin",  u"keep.txt", u"z.bin",  u"i1.bin", u"i2.bin"};
  for (unsigned k = 0; k < 5; ++k) names.push_back(u"n" + platform::Utf8ToUtf16(std::to_string(k)));
  return names;
}

// Each listed name present, with its content, as the container holds them.
inline State Listing(sfs::TSingleFileSystem& c) {
  State actual;
  for (const auto& name : AllNames())
    if (c.FileExists(name)) actual[name] = Get(c, name);
  return actual;
}

}  // namespace object_test
