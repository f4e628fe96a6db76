// Hash classes: MD4, RIPEMD-256 (the cipher's key setup), the XOR32 and
// CRC-32 checksums, the password-keyed TMAC and the hash registry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/crypto/protection.h"
#include "container/crypto/string_formats.h"

namespace sfs {

class THash;

// A hash class: its name and a factory, standing in for a class reference.
struct THashClass {
  std::u16string_view ClassName;
  std::shared_ptr<THash> (*Create)(std::shared_ptr<TProtection> protection);
};

class THash : public TProtection {
 public:
  using TProtection::TProtection;
  ~THash() override;

  // The expected digest of the shared 32-byte test input.
  virtual std::span<const std::uint8_t> TestVector() const;
  virtual void Init() = 0;
  virtual void Calc(const void* data, std::int64_t size) = 0;
  virtual void Done() = 0;
  virtual const std::uint8_t* DigestKey() const = 0;
  virtual std::int32_t DigestKeySize() const = 0;
  // The class this object was made from.
  virtual const THashClass& HashClassOf() const = 0;
  std::string DigestStr(std::int32_t format = fmtDEFAULT) const;

  void CodeInit(TPAction action) override;
  void CodeDone(TPAction action) override;
  void CodeBuf(void* buffer, std::int64_t size, TPAction action) override;

 protected:
  friend class TMAC;
  friend class TCipher;
  virtual std::uint8_t* MutableDigest() = 0;
  // The protection step at the end of Init (at_init) and Done.
  void ProtectionStep(bool atInit);
  // Zeroes the digest; concrete classes call it from their destructors.
  void WipeDigest();
};

// MD4 (RFC 1320). The message length is counted in 64 bits.
class THash_MD4 : public THash {
 public:
  using THash::THash;
  ~THash_MD4() override { WipeDigest(); }
  static const THashClass& Class();
  std::u16string_view ClassName() const override { return u"THash_MD4"; }
  const THashClass& HashClassOf() const override { return Class(); }
  std::span<const std::uint8_t> TestVector() const override;
  void Init() override;
  void Calc(const void* data, std::int64_t size) override;
  void Done() override;
  const std::uint8_t* DigestKey() const override { return reinterpret_cast<const std::uint8_t*>(digest_.data()); }
  std::int32_t DigestKeySize() const override { return 16; }

 protected:
  std::uint8_t* MutableDigest() override { return reinterpret_cast<std::uint8_t*>(digest_.data()); }
  virtual void SetStartWords();
  virtual void Transform(const std::uint32_t* block);
  std::array<std::uint32_t, 10> digest_{};

 private:
  std::uint64_t count_ = 0;
  std::array<std::uint8_t, 64> buffer_{};
};

// RIPEMD-256, the default hash class.
class THash_RipeMD256 : public THash_MD4 {
 public:
  using THash_MD4::THash_MD4;
  static const THashClass& Class();
  std::u16string_view ClassName() const override { return u"THash_RipeMD256"; }
  const THashClass& HashClassOf() const override { return Class(); }
  std::span<const std::uint8_t> TestVector() const override;
  std::int32_t DigestKeySize() const override { return 32; }

 protected:
  void SetStartWords() override;
  void Transform(const std::uint32_t* block) override;
};

class TChecksum : public THash {
 public:
  using THash::THash;
};

// The library's own 16-bit-word rotate-and-XOR checksum.
class THash_XOR32 : public TChecksum {
 public:
  using TChecksum::TChecksum;
  ~THash_XOR32() override { WipeDigest(); }
  static const THashClass& Class();
  std::u16string_view ClassName() const override { return u"THash_XOR32"; }
  const THashClass& HashClassOf() const override { return Class(); }
  std::span<const std::uint8_t> TestVector() const override;
  void Init() override;
  void Calc(const void* data, std::int64_t size) override;
  void Done() override;
  const std::uint8_t* DigestKey() const override { return digest_.data(); }
  std::int32_t DigestKeySize() const override { return 4; }

 protected:
  std::uint8_t* MutableDigest() override { return digest_.data(); }
  std::uint32_t Crc() const;
  void SetCrc(std::uint32_t crc);

 private:
  std::array<std::uint8_t, 4> digest_{};  // FCRC, little-endian
};

// CRC-32 (ISO-HDLC).
class THash_CRC32 : public THash_XOR32 {
 public:
  using THash_XOR32::THash_XOR32;
  static const THashClass& Class();
  std::u16string_view ClassName() const override { return u"THash_CRC32"; }
  const THashClass& HashClassOf() const override { return Class(); }
  std::span<const std::uint8_t> TestVector() const override;
  void Init() override;
  void Calc(const void* data, std::int64_t size) override;
  void Done() override;
};

// Keys a hash with a password: chained behind a hash, it mixes the
// password's digest into the hash's starting words.
class TMAC : public TProtection {
 public:
  explicit TMAC(std::u16string_view password, std::shared_ptr<TProtection> protection = nullptr);
  ~TMAC() override;
  std::u16string_view ClassName() const override { return u"TMAC"; }
  virtual void Init(THash& hash);
  virtual void Done(THash& hash);

 private:
  std::string password_;  // the first n bytes of the UTF-16LE text
};

// Class functions: a temporary instance with `protection` chained, Init, the
// data, Done, the digest through StrToFormat.
std::string CalcBuffer(const THashClass& cls, const void* buffer, std::int64_t size,
                       std::shared_ptr<TProtection> protection = nullptr, std::int32_t format = fmtDEFAULT);
std::string CalcStream(const THashClass& cls, TStream& stream, std::int64_t size,
                       std::shared_ptr<TProtection> protection = nullptr, std::int32_t format = fmtDEFAULT);
std::string CalcString(const THashClass& cls, std::u16string_view data,
                       std::shared_ptr<TProtection> protection = nullptr, std::int32_t format = fmtDEFAULT);
std::string CalcFile(const THashClass& cls, const std::u16string& fileName,
                     std::shared_ptr<TProtection> protection = nullptr, std::int32_t format = fmtDEFAULT);
bool SelfTest(const THashClass& cls);

// Registry (no class is registered at start).
bool RegisterHash(const THashClass* cls, std::u16string_view name, std::u16string_view description);
bool UnregisterHash(const THashClass* cls);
// Lines of name "=" description, each with its class.
std::vector<std::pair<std::u16string, const THashClass*>> HashList();
const THashClass* GetHashClass(std::u16string_view name);
std::u16string GetHashName(const THashClass* cls);
const THashClass* DefaultHashClass();
void SetDefaultHashClass(const THashClass* cls);  // nullptr: RIPEMD-256

}  // namespace sfs
