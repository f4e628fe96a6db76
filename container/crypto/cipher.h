// The container's block cipher: TCipher with its eight modes and key setup
// from a key text through a hash, the one concrete cipher TCipher_Rijndael
// (AES with the library's own 256-bit key expansion), and the registry.
//
// Typical use, as the page layer and the password header do it:
//   TCipher_Rijndael cipher(contentKey);   // std::string: the 8-bit key form
//   cipher.EncodeBuffer(page, page, size); // cmCTS, in place
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/crypto/hash.h"
#include "container/crypto/protection.h"
#include "container/crypto/string_formats.h"

namespace sfs {

enum TCipherMode : std::uint8_t {
  cmCTS = 0,  // the library's own chaining (not ciphertext stealing)
  cmCBC = 1,
  cmCFB = 2,
  cmOFB = 3,
  cmECB = 4,
  cmCTSMAC = 5,
  cmCBCMAC = 6,
  cmCFBMAC = 7,
};

// Sizes of a cipher class.
struct TCipherContext {
  std::int32_t BufSize;
  std::int32_t KeySize;
  std::int32_t UserSize;
};

class TCipher;

// A cipher class: its name, context and factory, standing in for a class
// reference.
struct TCipherClass {
  std::u16string_view ClassName;
  TCipherContext Context;
  std::unique_ptr<TCipher> (*Create)();
  std::span<const std::uint8_t> TestVector;
};

// Off by default: an over-long raw key is cut, not refused.
bool CheckCipherKeySize();
void SetCheckCipherKeySize(bool value);

class TCipher : public TProtection {
 public:
  ~TCipher() override;

  TCipherMode Mode() const { return mode_; }
  void SetMode(TCipherMode mode) { mode_ = mode; }
  // The hash of the key setup, made on demand from HashClass.
  std::shared_ptr<THash> Hash();
  const THashClass* HashClass() const { return hashClass_; }
  void SetHashClass(const THashClass* cls);  // nullptr: the default hash class
  std::int32_t KeySize() const { return context_.KeySize; }
  std::int32_t BufSize() const { return context_.BufSize; }
  bool Initialized() const { return initialized_; }
  void SetInitialized(bool value) { initialized_ = value; }
  bool HasHashKey() const { return hasHashKey_; }
  const std::uint8_t* Vector() const { return vector_.data(); }
  const std::uint8_t* Feedback() const { return feedback_.data(); }
  std::int32_t MaxKeySize() const { return context_.KeySize; }

  // Raw key setup from `size` bytes; `ivector` (BufSize bytes) or nullptr.
  virtual void Init(const void* key, std::int32_t size, const void* ivector) = 0;
  // Key setup through the hash: over the first n bytes of the UTF-16LE form
  // of a text of n code units (the current form) ...
  void InitKey(std::u16string_view key, const void* ivector = nullptr);
  // ... or over all bytes of an 8-bit key (the legacy form).
  void InitKeyAnsi(std::string_view key, const void* ivector = nullptr);
  // Starts a new message from the vector.
  void Done();
  // Wipes the key material; the cipher is no longer initialised.
  void Protect();

  // Code `size` bytes in the current mode, continuing from the feedback
  // register; source may equal dest. MAC modes only move the feedback.
  // ECipherException code 3 when not initialised.
  void EncodeBuffer(const void* source, void* dest, std::int64_t size);
  void DecodeBuffer(const void* source, void* dest, std::int64_t size);
  void EncodeStream(TStream* source, TStream* dest, std::int64_t size);
  void DecodeStream(TStream* source, TStream* dest, std::int64_t size);
  void EncodeFile(const std::u16string& source, const std::u16string& dest);
  void DecodeFile(const std::u16string& source, const std::u16string& dest);
  // A text of the same length, coded over all bytes of the UTF-16 text;
  // empty in a MAC mode.
  std::u16string EncodeString(std::u16string_view source);
  std::u16string DecodeString(std::u16string_view source);
  std::string CalcMAC(std::int32_t format = fmtDEFAULT);

  void CodeInit(TPAction action) override;
  void CodeDone(TPAction action) override;
  void CodeBuf(void* buffer, std::int64_t size, TPAction action) override;

 protected:
  TCipher(const TCipherContext& context, std::shared_ptr<TProtection> protection);
  // Code one block in place.
  virtual void Encode(std::uint8_t* block) = 0;
  virtual void Decode(std::uint8_t* block) = 0;
  // Whole blocks of cmCTS (decode) and cmCBC; concrete ciphers may do
  // these faster than block by block.
  virtual void EncodeBlocksCTS(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks);
  virtual void DecodeBlocksCTS(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks);
  virtual void DecodeBlocksCBC(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks);

  // Key setup steps shared by the concrete ciphers.
  std::int32_t InitBegin(std::int32_t size);
  void InitEnd(const void* ivector);
  std::uint8_t* FeedbackData() { return feedback_.data(); }
  // Private work area of the concrete cipher (round keys).
  virtual void WipeWorkArea() = 0;

  // A derived key state, kept so that the same key text is not derived again
  // for every page.
  struct KeyState {
    std::int32_t Rounds = 0;
    std::array<std::uint32_t, 120> Words{};
  };
  virtual void SaveKeyState(KeyState& state) const = 0;
  virtual void LoadKeyState(const KeyState& state) = 0;

 private:
  void InitKeyBytes(std::string_view bytes, bool ansi, const void* ivector);
  void CheckInitialized() const;
  void EncodeTail(const std::uint8_t* source, std::uint8_t* dest, std::int64_t n);
  void CodeStreamChunks(TStream* source, TStream* dest, std::int64_t size, bool encode);
  void CodeFileBy(const std::u16string& source, const std::u16string& dest, bool encode);

  static constexpr int kMaxBlock = 16;
  TCipherContext context_;
  TCipherMode mode_ = cmCTS;
  std::shared_ptr<THash> hash_;
  const THashClass* hashClass_;
  std::array<std::uint8_t, kMaxBlock> buffer_{};
  std::array<std::uint8_t, kMaxBlock> vector_{};
  std::array<std::uint8_t, kMaxBlock> feedback_{};
  bool hasHashKey_ = false;
  bool initialized_ = false;
};

class TCipher_Rijndael final : public TCipher {
 public:
  // No key: not initialised until Init, InitKey or InitKeyAnsi.
  explicit TCipher_Rijndael(std::shared_ptr<TProtection> protection = nullptr);
  // Create: key setup from a UTF-16 key text (InitKey) when it is not empty.
  explicit TCipher_Rijndael(std::u16string_view password, std::shared_ptr<TProtection> protection = nullptr);
  // CreateAnsi: key setup from an 8-bit key (InitKeyAnsi) when it is not empty.
  explicit TCipher_Rijndael(std::string_view password, std::shared_ptr<TProtection> protection = nullptr);
  ~TCipher_Rijndael() override;

  static const TCipherClass& Class();
  std::u16string_view ClassName() const override { return u"TCipher_Rijndael"; }
  std::int32_t Rounds() const { return rounds_; }
  // The encryption round keys as 32-bit little-endian words.
  std::span<const std::uint32_t> EncryptionRoundKeys() const;

  void Init(const void* key, std::int32_t size, const void* ivector) override;

 protected:
  void Encode(std::uint8_t* block) override;
  void Decode(std::uint8_t* block) override;
  void EncodeBlocksCTS(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) override;
  void DecodeBlocksCTS(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) override;
  void DecodeBlocksCBC(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) override;
  void WipeWorkArea() override;
  void SaveKeyState(KeyState& state) const override;
  void LoadKeyState(const KeyState& state) override;

 private:
  std::int32_t rounds_ = 0;
  alignas(16) std::array<std::uint32_t, 60> encKeys_{};
  alignas(16) std::array<std::uint32_t, 60> decKeys_{};
};

// True when the class's self test reproduces its test vector.
bool SelfTest(const TCipherClass& cls);

// Registry. TCipher_Rijndael is registered at start as "Rijndael".
bool RegisterCipher(const TCipherClass* cls, std::u16string_view name, std::u16string_view description);
bool UnregisterCipher(const TCipherClass* cls);
// Lines of name "=" description, each with its class.
std::vector<std::pair<std::u16string, const TCipherClass*>> CipherList();
const TCipherClass* GetCipherClass(std::u16string_view name);
std::u16string GetCipherName(const TCipherClass* cls);
const TCipherClass* DefaultCipherClass();
void SetDefaultCipherClass(const TCipherClass* cls);  // nullptr: Rijndael
[[noreturn]] void RaiseCipherException(std::int32_t errorCode, const std::string& message);

}  // namespace sfs
