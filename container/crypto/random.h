// Pseudo-random generators: TRandom (32-bit linear congruential) and
// TRandom_LFSR (byte-wise shift register of 32 to 2032 bits). Chained
// behind another protection object they XOR its data with their output.
// A generator's whole state can be saved as text and restored.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "container/crypto/protection.h"

namespace sfs {

inline constexpr std::int32_t DefaultSeed = 0x2E6B9A53;

class TRandom : public TProtection {
 public:
  // Seeds at once when size > 0: from the time when `randomize`, else from
  // the first n bytes of the password's UTF-16LE form.
  TRandom(std::u16string_view password, std::int32_t size, bool randomize,
          std::shared_ptr<TProtection> protection = nullptr);
  ~TRandom() override;
  std::u16string_view ClassName() const override { return u"TRandom"; }

  std::int32_t Count() const { return count_; }
  void SetCount(std::int32_t count) { count_ = count; }
  std::int32_t Size() const { return size_; }
  virtual void SetSize(std::int32_t value);
  std::int32_t BasicSeed() const { return basicSeed_; }
  void SetBasicSeed(std::int32_t seed) { basicSeed_ = seed; }
  // The state as MIME Base 64 text; SetState throws ERandom when it is not
  // a state of this class.
  std::string State();
  void SetState(std::string_view value);

  // buffer with size > 0: seed from its bytes; size < 0: from the time;
  // otherwise from BasicSeed.
  virtual void Seed(const void* buffer, std::int32_t size);
  virtual void Buffer(void* buffer, std::int32_t size);
  // 0 .. range for range >= 0, -|range| .. |range| for range < 0; the raw
  // value for range 0.
  std::int32_t Int(std::int32_t range);

  void SaveToStream(TStream& stream);
  // A stream of another class throws EAbort before any state changes.
  void LoadFromStream(TStream& stream);
  void SaveToFile(const std::u16string& fileName);
  void LoadFromFile(const std::u16string& fileName);

  void CodeInit(TPAction action) override;
  void CodeDone(TPAction action) override;
  void CodeBuf(void* buffer, std::int64_t size, TPAction action) override;

 protected:
  struct NoSetup {};
  TRandom(NoSetup, std::u16string_view password, std::shared_ptr<TProtection> protection);
  // The constructor's work after the fields are set; the most derived class
  // runs it so that its own SetSize and Seed apply.
  void Setup(std::int32_t size, bool randomize);
  void ScrambleThroughChain(void* buffer, std::int64_t size);
  virtual std::string StateBytes() const;
  virtual bool LoadStateBytes(std::string_view fields);
  std::int32_t size_ = -1;

 private:
  void Reseed(TPAction action);
  std::int32_t register_ = 0;
  std::u16string password_;
  std::int32_t count_ = 0;
  std::int32_t basicSeed_ = DefaultSeed;
};

class TRandom_LFSR : public TRandom {
 public:
  TRandom_LFSR(std::u16string_view password, std::int32_t size, bool randomize,
               std::shared_ptr<TProtection> protection = nullptr);
  ~TRandom_LFSR() override;
  std::u16string_view ClassName() const override { return u"TRandom_LFSR"; }

  // Below 1: 128; else the largest register size not above the value
  // (below 32: 128).
  void SetSize(std::int32_t value) override;
  void Seed(const void* buffer, std::int32_t size) override;
  void Buffer(void* buffer, std::int32_t size) override;
  std::int32_t Last() const { return last_; }
  std::int32_t Ptr() const { return ptr_; }

 protected:
  std::string StateBytes() const override;
  bool LoadStateBytes(std::string_view fields) override;

 private:
  std::int32_t ptr_ = 0;
  std::int32_t last_ = 0;
  std::array<std::uint16_t, 256> table_{};
  std::array<std::uint8_t, 256> register_{};
};

// The shared generator: 128 bits, empty password, not randomised.
TRandom_LFSR& RND();

}  // namespace sfs
