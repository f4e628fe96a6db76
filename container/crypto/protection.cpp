/*
 * Runs data through a chain of linked coding objects. CodeBuffer and CodeStream bracket the work
 * with CodeInit and CodeDone and hand the bytes to the virtual CodeBuf; CodeFile and CodeString
 * prepare streams and go through CodeStream. The base versions of CodeInit, CodeBuf and CodeDone
 * only forward to the next object, so a derived class adds its own step and calls the base to keep
 * the chain going. Small text helpers for names and byte forms stand beside the class.
 */
#include "container/crypto/protection.h"

#include <algorithm>
#include <array>

#include "container/checksum.h"
#include "container/crypto/class_registry.h"
#include "container/stream.h"
#include "container/crypto/string_formats.h"
#include "platform/text.h"

namespace sfs {
namespace {

bool SameFileName(const std::u16string& a, const std::u16string& b) {
  return platform::EqualsIgnoreAsciiCase(platform::Utf16ToUtf8(a), platform::Utf16ToUtf8(b));
}

}  // namespace

std::string FirstBytesOfUtf16(std::u16string_view text) {
  // u"abcd" becomes 61 00 62 00 63 00 64 00 and is cut to 61 00 62 00.
  std::string bytes = platform::Utf16LeBytes(text);
  bytes.resize(text.size());
  return bytes;
}

std::u16string GetShortClassName(std::u16string_view className) {
  const auto p = className.find(u'_');
  return std::u16string(p == std::u16string_view::npos ? className : className.substr(p + 1));
}

TProtection::TProtection(std::shared_ptr<TProtection> protection) { SetProtection(std::move(protection)); }

TProtection::~TProtection() = default;

void TProtection::SetProtection(std::shared_ptr<TProtection> value) {
  if (value == protection_) return;
  // A loop would make the forwarding calls recurse without end and keep the shared pointers from
  // ever freeing the chain, so the walk comes before the assignment. A null value passes and ends
  // the chain here.
  for (const TProtection* p = value.get(); p != nullptr; p = p->protection_.get())
    if (p == this) throw EProtection("Circular Protection detected, Protection Object is invalid.");
  protection_ = std::move(value);
}

void TProtection::CodeInit(TPAction action) {
  if (protection_) protection_->CodeInit(action);
}

void TProtection::CodeDone(TPAction action) {
  if (protection_) protection_->CodeDone(action);
}

void TProtection::CodeBuf(void* buffer, std::int64_t size, TPAction action) {
  if (protection_) protection_->CodeBuf(buffer, size, action);
}

std::int64_t TProtection::CodeBuffer(void* buffer, std::int64_t size, TPAction action) {
  CodeInit(action);
  try {
    CodeBuf(buffer, size, action);
  } catch (...) {
    CodeDone(action);
    throw;
  }
  CodeDone(action);
  return size;
}

void TProtection::CodeStream(TStream* source, TStream* dest, std::int64_t size, TPAction action) {
  if (source == nullptr) return;
  CodeInit(action);
  try {
    CodeInChunks(source, dest, size, action != paCalc, this,
                 [&](std::uint8_t* chunk, std::int64_t n) { CodeBuf(chunk, n, action); });
  } catch (...) {
    CodeDone(action);
    throw;
  }
  CodeDone(action);
}

void TProtection::CodeFile(const std::u16string& source, const std::u16string& dest, TPAction action) {
  const std::string sourcePath = platform::Utf16ToUtf8(source);
  // An equal or blank dest means coding in place. paCalc with a dest that differs from the source,
  // even a blank one, opens the source read-only and creates no file.
  const bool separate = !SameFileName(source, dest) &&
                        (!platform::TrimView(platform::Utf16ToUtf8(dest)).empty() || action == paCalc);
  if (!separate) {
    TFileStream s(sourcePath, TFileStream::Mode::OpenReadWrite);
    CodeStream(&s, &s, -1, action);
    return;
  }
  TFileStream s(sourcePath, TFileStream::Mode::OpenRead);
  if (action == paCalc) {
    CodeStream(&s, &s, -1, action);
    return;
  }
  TFileStream d(platform::Utf16ToUtf8(dest), TFileStream::Mode::Create);
  CodeStream(&s, &d, -1, action);
}

std::string TProtection::CodeString(const std::string& source, TPAction action, std::int32_t format) {
  if (source.empty()) return {};
  if (action == paDecode) {
    TMemoryStream s(FormatToStr(source, format));
    CodeStream(&s, &s, -1, action);
    return s.Bytes();
  }
  TMemoryStream s(source);
  CodeStream(&s, &s, -1, action);
  return StrToFormat(s.Bytes(), format);
}

std::uint16_t TProtection::Identity() const {
  // ClassName is virtual, so the value goes by the name of the concrete class; u"TRandom" puts 7
  // bytes into the CRC.
  const std::string bytes = FirstBytesOfUtf16(ClassName());
  return static_cast<std::uint16_t>(~CRC16(IdentityBase, bytes.data(), static_cast<std::int64_t>(bytes.size())));
}

}  // namespace sfs

namespace sfs {

bool EqualsIgnoreCase16(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  // The size test comes first because std::equal reads as many units from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return lower(x) == lower(y);
         });
}

// The result is a view into the caller's text, which must outlive it. Control characters below the
// space are trimmed too.
std::u16string_view Trim16(std::u16string_view text) {
  while (!text.empty() && text.front() <= u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() <= u' ') text.remove_suffix(1);
  return text;
}

}  // namespace sfs
