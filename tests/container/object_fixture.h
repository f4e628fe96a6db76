// A temporary folder with container helpers shared by the container object
// and stream tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "tests/container/storage/storage_fixture.h"
#include "container/bulk_transfer.h"
#include "container/engine.h"
#include "container/file_stream.h"
#include "container/single_file_system.h"

namespace object_test {

using storage_test::ReadAll;
using storage_test::TempFolder;
using storage_test::WriteAll;

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

inline std::unique_ptr<sfs::TSingleFileSystem> Open(const std::u16string& path, std::uint16_t mode,
                                                    const std::u16string& password = u"", bool inMemory = false) {
  return std::make_unique<sfs::TSingleFileSystem>(path, mode, inMemory, password, u"", u"", sfs::sfsNone, 4096, 8,
                                                  -1);
}

// Writes a whole file through a handle, on the object or its engine; false
// when any step fails.
inline bool Put(sfs::TSingleFileSystem& c, const std::u16string& name, const std::string& bytes,
                const std::u16string& password = u"") {
  const std::int32_t h = c.FileOpen(name, sfs::fmCreate, password, u"", u"");
  if (h < 0) return false;
  const bool ok = c.FileWrite(h, bytes.data(), static_cast<std::int64_t>(bytes.size())) ==
                  static_cast<std::int64_t>(bytes.size());
  c.FileClose(h);
  return ok;
}

inline bool Put(sfs::TEngine& e, const std::u16string& name, const std::string& bytes,
                const std::u16string& password = u"") {
  const sfs::TResult<std::int32_t> h = e.FileOpen(name, sfs::fmCreate, password, u"", u"");
  if (!h) return false;
  const bool ok = static_cast<bool>(e.FileWrite(h.Value(), bytes.data(), static_cast<std::int64_t>(bytes.size())));
  e.FileClose(h.Value());
  return ok;
}

// The whole file through ExportToStream.
inline std::string Get(sfs::TSingleFileSystem& c, const std::u16string& name) {
  sfs::TMemoryStream out;
  c.ExportToStream(name, out);
  return out.Bytes();
}

inline std::string Get(sfs::TEngine& e, const std::u16string& name) {
  sfs::TMemoryStream out;
  sfs::bulk::ExportToStream(e, name, out);
  return out.Bytes();
}

// The message of the exception fn throws, or "" when it does not throw.
inline std::string Message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The status of the failure fn throws: success when it does not throw,
// code 1 (with the text) for an exception that carries no code.
inline sfs::TStatus StatusOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const sfs::EStatus& e) {
    return e.Status();
  } catch (const std::exception& e) {
    return sfs::TStatus(1, 0, e.what());
  }
  return {};
}

// The code of the failure fn throws: 0 when it does not throw, 1 for an
// exception that carries no code.
inline std::int32_t CodeOf(const std::function<void()>& fn) { return StatusOf(fn).Code(); }

}  // namespace object_test
