// The protection chain: base class of ciphers, hashes and random generators.
// Each object may pass its work on to a chained object; the chain owns its
// members (shared ownership stands in for the reference counts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "container/errors.h"

namespace sfs {

class TStream;

enum TPAction : std::uint8_t { paEncode = 0, paDecode = 1, paScramble = 2, paCalc = 3, paWipe = 4 };

// A set of actions, one bit per action.
class TPActions {
 public:
  constexpr TPActions() = default;
  constexpr TPActions(std::initializer_list<TPAction> actions) {
    for (TPAction a : actions) bits_ |= Bit(a);
  }
  static constexpr TPActions All() { return {paEncode, paDecode, paScramble, paCalc, paWipe}; }
  constexpr bool Contains(TPAction a) const { return (bits_ & Bit(a)) != 0; }
  constexpr void Include(TPAction a) { bits_ |= Bit(a); }
  constexpr void Exclude(TPAction a) { bits_ &= static_cast<std::uint8_t>(~Bit(a)); }
  constexpr bool operator==(const TPActions&) const = default;

 private:
  static constexpr std::uint8_t Bit(TPAction a) { return static_cast<std::uint8_t>(1u << a); }
  std::uint8_t bits_ = 0;
};

class TProtection {
 public:
  explicit TProtection(std::shared_ptr<TProtection> protection = nullptr);
  virtual ~TProtection();
  TProtection(const TProtection&) = delete;
  TProtection& operator=(const TProtection&) = delete;

  // The class name of the concrete class, e.g. u"TCipher_Rijndael".
  virtual std::u16string_view ClassName() const { return u"TProtection"; }

  const std::shared_ptr<TProtection>& Protection() const { return protection_; }
  // Throws EProtection when this object occurs in value's chain.
  void SetProtection(std::shared_ptr<TProtection> value);
  TPActions Actions() const { return actions_; }
  void SetActions(TPActions actions) { actions_ = actions; }

  virtual void CodeInit(TPAction action);
  virtual void CodeDone(TPAction action);
  virtual void CodeBuf(void* buffer, std::int64_t size, TPAction action);
  // CodeInit, CodeBuf, CodeDone (also when CodeBuf throws); returns size.
  std::int64_t CodeBuffer(void* buffer, std::int64_t size, TPAction action);
  // size < 0: the whole source from position 0; no dest: the source itself.
  void CodeStream(TStream* source, TStream* dest, std::int64_t size, TPAction action);
  void CodeFile(const std::u16string& source, const std::u16string& dest, TPAction action);
  // paDecode: source is text in `format`, result the decoded bytes; other
  // actions: source bytes, result the coded bytes as text in `format`.
  std::string CodeString(const std::string& source, TPAction action, std::int32_t format);

  // The inverted CRC-16 over the first n bytes of the class name's UTF-16LE
  // form (n = its length), started from IdentityBase.
  std::uint16_t Identity() const;

 private:
  std::shared_ptr<TProtection> protection_;
  TPActions actions_ = TPActions::All();
};

inline constexpr std::uint16_t IdentityBase = 0x9B4D;

// The first n bytes of the UTF-16LE form of a text of n code units: the rule
// by which the library hashes, seeds and checks texts (stored data depend on
// it).
std::string FirstBytesOfUtf16(std::u16string_view text);
// The class name without everything up to and including its first "_".
std::u16string GetShortClassName(std::u16string_view className);

}  // namespace sfs
