/*
 * Block-cipher chaining over a concrete block transform, with key setup from a key text and a
 * small cache of derived keys per thread. A key text is hashed, the digest is expanded into round
 * keys, and a starting vector is made; after that, coding calls carry a feedback register forward
 * until Done puts it back to the vector. Buffer coding is the common path: streams, files, strings
 * and the protection chain all end in EncodeBuffer or DecodeBuffer. Coding before key setup raises
 * an exception. The Rijndael class supplies the block transform, faster block loops and its
 * round-key storage, while a registry and a self test work on class descriptors.
 */
#include "container/crypto/cipher.h"

#include <algorithm>
#include <cstring>

#include "container/checksum.h"
#include "container/crypto/class_registry.h"
#include "container/crypto/rijndael_core.h"
#include "container/stream.h"
#include "platform/text.h"
#include "platform/trace.h"

namespace sfs {
namespace {

// Shared by all ciphers of the process, not set per object; SelfTest switches it off while it
// runs.
bool g_checkCipherKeySize = false;
// Null stands for Rijndael, which DefaultCipherClass resolves at each call.
const TCipherClass* g_defaultCipher = nullptr;

std::string Ascii(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// In these modes EncodeBuffer leaves dest unwritten and only moves the feedback register, so
// callers use this test to skip output.
bool IsMacMode(TCipherMode mode) { return mode == cmCTSMAC || mode == cmCBCMAC || mode == cmCFBMAC; }

// explicit_bzero is not dropped by the optimiser, as a memset on memory about to die could be.
void SecureZero(void* p, std::size_t n) { explicit_bzero(p, n); }

// Drops the oldest byte and appends the new one: with size 16, bytes 1..15 move to 0..14 and the
// new byte lands at 15. The ranges overlap, hence memmove.
void ShiftIn(std::uint8_t* f, int size, std::uint8_t byte) {
  std::memmove(f, f + 1, static_cast<std::size_t>(size - 1));
  f[size - 1] = byte;
}

// Derived key states of the last few key texts of this thread. Every page
// of a container is coded under one key text, so deriving it (a hash, the
// key expansion and three block encryptions) once saves that work per page.
struct CachedKey {
  // A view, not a copy: the class name has to outlive the cache, as the string literal returned by
  // TCipher_Rijndael does.
  std::u16string_view cipherClass;
  const THashClass* hashClass = nullptr;
  // Part of the lookup key because setup ends by coding the digest in the current mode, so the
  // saved scratch block depends on it.
  TCipherMode mode = cmCTS;
  // The key text itself, compared in full on lookup, so Wipe clears it along with the round keys.
  std::string keyBytes;
  std::int32_t rounds = 0;
  std::array<std::uint32_t, 120> words{};
  std::array<std::uint8_t, 16> vector{};
  // The cipher's buffer_ as setup left it. CalcMAC may read it, so a cache hit has to restore it
  // too.
  std::array<std::uint8_t, 16> scratch{};
  // Value of the cache clock at the last use; 0 marks an empty entry.
  std::uint64_t lastUse = 0;
};

// Least-recently-used cache with a linear search over eight entries. Entries are wiped when they
// are replaced and when the owning thread ends.
class KeyCache {
 public:
  ~KeyCache() {
    for (CachedKey& e : entries_) Wipe(e);
  }
  // The returned pointer refers to an entry in place and holds good only until Slot reuses that
  // entry. A hit also renews the entry's age.
  CachedKey* Find(std::u16string_view cls, const THashClass* hash, TCipherMode mode, std::string_view bytes) {
    for (CachedKey& e : entries_)
      if (e.lastUse != 0 && e.hashClass == hash && e.mode == mode && e.cipherClass == cls && e.keyBytes == bytes) {
        e.lastUse = ++clock_;
        return &e;
      }
    return nullptr;
  }
  // Picks the entry with the smallest lastUse. Empty ones hold 0 and so go first; with uses 5, 0
  // and 7 the middle one is taken, and with 5, 6 and 7 the first. The caller must fill in every
  // lookup field, since the entry counts as used from here on.
  CachedKey& Slot() {
    CachedKey& e = *std::min_element(entries_.begin(), entries_.end(),
                                     [](const CachedKey& a, const CachedKey& b) { return a.lastUse < b.lastUse; });
    Wipe(e);
    e.lastUse = ++clock_;
    return e;
  }

 private:
  static void Wipe(CachedKey& e) {
    // Zeroed before clear(), which only sets the length and would leave the characters in memory.
    SecureZero(e.keyBytes.data(), e.keyBytes.size());
    e.keyBytes.clear();
    SecureZero(e.words.data(), sizeof(e.words));
    e.lastUse = 0;
  }
  std::array<CachedKey, 8> entries_{};
  // Incremented before each use, so the first stamp is 1 and never collides with the empty mark 0.
  std::uint64_t clock_ = 0;
};

// One cache per thread, so lookups need no lock and no key state is shared between threads.
KeyCache& ThreadKeyCache() {
  thread_local KeyCache cache;
  return cache;
}

// Built on first use, so registration from another static initialiser finds a ready registry that
// already holds Rijndael.
ClassRegistry<TCipherClass>& Registry() {
  static ClassRegistry<TCipherClass> registry = [] {
    ClassRegistry<TCipherClass> r;
    r.Register(&TCipher_Rijndael::Class(), u"", u"");
    return r;
  }();
  return registry;
}

// The 32-byte output of the self test (key "TCipher_Rijndael", cmCTS).
constexpr std::uint8_t kRijndaelVector[32] = {
    0x94, 0x6D, 0x2B, 0x5E, 0xE0, 0xAD, 0x1B, 0x5C, 0xA5, 0x23, 0xA5, 0x13, 0x95, 0x8B, 0x3D, 0x2D,
    0x93, 0x87, 0xF3, 0x37, 0x45, 0x51, 0xF6, 0x58, 0x9B, 0xE7, 0x90, 0x1B, 0x36, 0x87, 0xF9, 0xA9};

}  // namespace

bool CheckCipherKeySize() { return g_checkCipherKeySize; }
void SetCheckCipherKeySize(bool value) { g_checkCipherKeySize = value; }

// Codes raised here: 2 for an over-long key, 3 for a cipher not initialised, 4 for a mode that
// cannot give a MAC, 5 for an ECB size that is not whole blocks.
void RaiseCipherException(std::int32_t errorCode, const std::string& message) {
  throw ECipherException(errorCode, message);
}

// ---- TCipher ----

TCipher::TCipher(const TCipherContext& context, std::shared_ptr<TProtection> protection)
    : TProtection(std::move(protection)), context_(context), hashClass_(DefaultHashClass()) {
  vector_.fill(0xFF);
  feedback_.fill(0xFF);
}

// The round keys are not wiped here: WipeWorkArea is pure virtual at this level and the derived
// part is already gone, so each concrete cipher wipes them in its own destructor.
TCipher::~TCipher() {
  SecureZero(buffer_.data(), buffer_.size());
  SecureZero(vector_.data(), vector_.size());
  SecureZero(feedback_.data(), feedback_.size());
}

std::shared_ptr<THash> TCipher::Hash() {
  if (!hash_) hash_ = (hashClass_ != nullptr ? hashClass_ : DefaultHashClass())->Create(nullptr);
  return hash_;
}

// Dropping hash_ makes Hash() create one of the new class. Round keys already set up stay as they
// are until the next key setup.
void TCipher::SetHashClass(const THashClass* cls) {
  if (cls == nullptr) cls = DefaultHashClass();
  if (cls == hashClass_) return;
  hash_.reset();
  hashClass_ = cls;
}

void TCipher::Protect() {
  hasHashKey_ = false;
  initialized_ = false;
  // InitEnd relies on this fill: without a caller's vector, it encrypts these 0xFF bytes to get
  // the starting vector.
  vector_.fill(0xFF);
  feedback_.fill(0xFF);
  SecureZero(buffer_.data(), buffer_.size());
  WipeWorkArea();
}

// Saves the final feedback in buffer_ for CalcMAC before going back to the vector. When the
// register already equals the vector nothing is saved, so a second Done in a row keeps the last
// message's value.
void TCipher::Done() {
  const auto b = static_cast<std::size_t>(BufSize());
  if (std::memcmp(feedback_.data(), vector_.data(), b) != 0) std::memcpy(buffer_.data(), feedback_.data(), b);
  std::memcpy(feedback_.data(), vector_.data(), b);
}

// Clears the old state first, so a refused key leaves the cipher uninitialised rather than on its
// former key. Returns the usable size: -1 becomes 0, and 40 with a KeySize of 32 becomes 32, or
// raises when the size check is on.
std::int32_t TCipher::InitBegin(std::int32_t size) {
  initialized_ = false;
  Protect();
  size = std::max(size, 0);
  if (size > KeySize()) {
    if (g_checkCipherKeySize)
      RaiseCipherException(2, "Length from Encryptionkey is invalid.\r\nKeysize for " + Ascii(ClassName()) +
                                  " must be to 0-" + std::to_string(KeySize()) + " bytes");
    size = KeySize();
  }
  return size;
}

// Must run after the round keys are in place, because without a caller's vector it encrypts the
// 0xFF fill from Protect. The vector then depends on the key alone.
void TCipher::InitEnd(const void* ivector) {
  const auto b = static_cast<std::size_t>(BufSize());
  if (ivector != nullptr)
    std::memcpy(vector_.data(), ivector, b);
  else
    Encode(vector_.data());
  std::memcpy(feedback_.data(), vector_.data(), b);
  initialized_ = true;
}

// For the text "abcd" the hashed bytes are 61 00 62 00, while InitKeyAnsi hashes 61 62 63 64, so
// the two forms give different keys for the same text.
void TCipher::InitKey(std::u16string_view key, const void* ivector) {
  InitKeyBytes(FirstBytesOfUtf16(key), false, ivector);
}

void TCipher::InitKeyAnsi(std::string_view key, const void* ivector) { InitKeyBytes(key, true, ivector); }

// Both key forms share the cache, since equal bytes lead to equal states whichever form they came
// from.
void TCipher::InitKeyBytes(std::string_view bytes, bool /*ansi*/, const void* ivector) {
  const THashClass* hashClass = hashClass_ != nullptr ? hashClass_ : DefaultHashClass();
  KeyCache& cache = ThreadKeyCache();
  // A caller's vector is not part of the lookup key, so such setups neither read nor fill the
  // cache.
  if (ivector == nullptr) {
    if (const CachedKey* hit = cache.Find(ClassName(), hashClass, mode_, bytes)) {
      KeyState state;
      state.Rounds = hit->rounds;
      state.Words = hit->words;
      // Protect has to come before LoadKeyState, as it wipes the round keys and clears both flags.
      Protect();
      LoadKeyState(state);
      SecureZero(state.Words.data(), sizeof(state.Words));
      vector_ = hit->vector;
      feedback_ = hit->vector;
      buffer_ = hit->scratch;
      initialized_ = true;
      hasHashKey_ = true;
      return;
    }
  }
  const std::shared_ptr<THash> h = Hash();
  h->Init();
  h->Calc(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  h->Done();
  // The size is capped at KeySize here, so the length check in InitBegin cannot refuse a long
  // digest: 64 digest bytes give a 32-byte key, 20 give a 20-byte one.
  Init(h->DigestKey(), std::min(h->DigestKeySize(), KeySize()), ivector);
  // No plain copy of the key stays in the hash object.
  EncodeBuffer(h->MutableDigest(), h->MutableDigest(), h->DigestKeySize());
  // Coding the digest may have moved the feedback; this returns it to the vector so that the first
  // message starts there.
  Done();
  hasHashKey_ = true;
  if (ivector == nullptr) {
    CachedKey& slot = cache.Slot();
    slot.cipherClass = ClassName();
    slot.hashClass = hashClass;
    slot.mode = mode_;
    slot.keyBytes.assign(bytes);
    KeyState state;
    // Taken after Done, so vector_ and buffer_ are in the state a cache hit must reproduce.
    SaveKeyState(state);
    slot.rounds = state.Rounds;
    slot.words = state.Words;
    SecureZero(state.Words.data(), sizeof(state.Words));
    slot.vector = vector_;
    slot.scratch = buffer_;
  }
}

void TCipher::CheckInitialized() const {
  if (!initialized_) RaiseCipherException(3, Ascii(ClassName()) + " is not initialized call Init() or InitKey() before.");
}

// Codes a last partial block by XOR with the encrypted feedback. The register then moves by that
// same key stream and not by the data, so this one routine serves both encoding and decoding.
void TCipher::EncodeTail(const std::uint8_t* source, std::uint8_t* dest, std::int64_t n) {
  if (n <= 0) return;
  std::uint8_t t[kMaxBlock];
  std::memcpy(t, feedback_.data(), static_cast<std::size_t>(BufSize()));
  Encode(t);
  for (std::int64_t i = 0; i < n; ++i) dest[i] = source[i] ^ t[i];
  XORBuffers(feedback_.data(), t, BufSize(), feedback_.data());
  SecureZero(t, sizeof(t));
}

// Each block is C = E(P ^ F), then F = F ^ C. Where CBC replaces the register with C, this mode
// accumulates every cipher block into it.
void TCipher::EncodeBlocksCTS(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) {
  const std::int32_t b = BufSize();
  std::uint8_t x[kMaxBlock];
  for (std::int64_t i = 0; i < blocks; ++i) {
    XORBuffers(source + b * i, feedback_.data(), b, x);
    Encode(x);
    std::memcpy(dest + b * i, x, static_cast<std::size_t>(b));
    XORBuffers(feedback_.data(), x, b, feedback_.data());
  }
}

// Inverse of EncodeBlocksCTS: P = D(C) ^ F, then F = F ^ C. The cipher block is copied first
// because dest may be source, and decoding would overwrite the value the register still needs.
void TCipher::DecodeBlocksCTS(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) {
  const std::int32_t b = BufSize();
  std::uint8_t c[kMaxBlock];
  for (std::int64_t i = 0; i < blocks; ++i) {
    std::memcpy(c, source + b * i, static_cast<std::size_t>(b));
    std::memcpy(dest + b * i, c, static_cast<std::size_t>(b));
    Decode(dest + b * i);
    XORBuffers(dest + b * i, feedback_.data(), b, dest + b * i);
    XORBuffers(feedback_.data(), c, b, feedback_.data());
  }
}

// P = D(C) ^ F, then F = C. The saved copy of C keeps this correct when coding in place.
void TCipher::DecodeBlocksCBC(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) {
  const std::int32_t b = BufSize();
  std::uint8_t c[kMaxBlock];
  for (std::int64_t i = 0; i < blocks; ++i) {
    std::memcpy(c, source + b * i, static_cast<std::size_t>(b));
    std::memcpy(dest + b * i, c, static_cast<std::size_t>(b));
    Decode(dest + b * i);
    XORBuffers(dest + b * i, feedback_.data(), b, dest + b * i);
    std::memcpy(feedback_.data(), c, static_cast<std::size_t>(b));
  }
}

// In cmCTS and cmCBC each call ends its own partial block, so splitting data inside a block
// changes the result: 20 bytes and then 12 do not code like 32 at once. cmCFB and cmOFB work byte
// by byte and may be split anywhere.
void TCipher::EncodeBuffer(const void* source, void* dest, std::int64_t size) {
  CheckInitialized();
  if (size <= 0) return;
  const auto* s = static_cast<const std::uint8_t*>(source);
  auto* d = static_cast<std::uint8_t*>(dest);
  const std::int32_t b = BufSize();
  // With 16-byte blocks, 40 bytes give blocks = 2 and whole = 32, leaving a tail of 8.
  const std::int64_t blocks = size / b;
  const std::int64_t whole = blocks * b;
  std::uint8_t* f = feedback_.data();
  std::uint8_t t[kMaxBlock];
  switch (mode_) {
    case cmCTS:
      EncodeBlocksCTS(s, d, blocks);
      EncodeTail(s + whole, d + whole, size - whole);
      break;
    case cmCBC:
      for (std::int64_t i = 0; i < blocks; ++i) {
        // The register doubles as the work block: after Encode it holds the cipher block, which is
        // just the feedback the next block needs.
        XORBuffers(s + b * i, f, b, f);
        Encode(f);
        std::memcpy(d + b * i, f, static_cast<std::size_t>(b));
      }
      EncodeTail(s + whole, d + whole, size - whole);
      break;
    case cmCFB:
    case cmOFB:
      // One block encryption per byte, using only its first byte, so 100 bytes cost 100
      // encryptions. CFB shifts in the cipher byte, OFB the key stream byte.
      for (std::int64_t i = 0; i < size; ++i) {
        std::memcpy(t, f, static_cast<std::size_t>(b));
        Encode(t);
        d[i] = s[i] ^ t[0];
        ShiftIn(f, b, mode_ == cmCFB ? d[i] : t[0]);
      }
      break;
    case cmECB:
      // Checked before the loop, so a refused buffer is left unchanged.
      if (whole != size)
        RaiseCipherException(5, "Data size for cmECB must be a multiple of " + std::to_string(b) + " bytes.");
      for (std::int64_t i = 0; i < blocks; ++i) {
        if (d != s) std::memcpy(d + b * i, s + b * i, static_cast<std::size_t>(b));
        Encode(d + b * i);
      }
      break;
    case cmCTSMAC:
    case cmCBCMAC:
      for (std::int64_t i = 0; i < blocks; ++i) {
        XORBuffers(s + b * i, f, b, t);
        Encode(t);
        // Moves the register just as cmCTS or cmCBC would for the same whole blocks, without
        // storing the cipher block.
        if (mode_ == cmCTSMAC)
          XORBuffers(f, t, b, f);
        else
          std::memcpy(f, t, static_cast<std::size_t>(b));
      }
      if (whole != size) {
        std::memcpy(t, f, static_cast<std::size_t>(b));
        Encode(t);
        XORBuffers(f, t, b, f);
      }
      break;
    case cmCFBMAC:
      for (std::int64_t i = 0; i < size; ++i) {
        std::memcpy(t, f, static_cast<std::size_t>(b));
        Encode(t);
        // s[i] ^ t[0] is the byte cmCFB would have output, so the register takes the same course
        // as in that mode.
        ShiftIn(f, b, s[i] ^ t[0]);
      }
      break;
  }
  SecureZero(t, sizeof(t));
}

void TCipher::DecodeBuffer(const void* source, void* dest, std::int64_t size) {
  // A MAC is computed the same way in both directions, so a check may run through either call.
  if (IsMacMode(mode_)) return EncodeBuffer(source, dest, size);
  CheckInitialized();
  if (size <= 0) return;
  const auto* s = static_cast<const std::uint8_t*>(source);
  auto* d = static_cast<std::uint8_t*>(dest);
  const std::int32_t b = BufSize();
  const std::int64_t blocks = size / b;
  const std::int64_t whole = blocks * b;
  std::uint8_t* f = feedback_.data();
  std::uint8_t t[kMaxBlock];
  switch (mode_) {
    case cmCTS:
      DecodeBlocksCTS(s, d, blocks);
      EncodeTail(s + whole, d + whole, size - whole);
      break;
    case cmCBC:
      DecodeBlocksCBC(s, d, blocks);
      EncodeTail(s + whole, d + whole, size - whole);
      break;
    case cmCFB:
    case cmOFB:
      for (std::int64_t i = 0; i < size; ++i) {
        std::memcpy(t, f, static_cast<std::size_t>(b));
        // CFB and OFB decode with the forward transform as well, since only the key stream is
        // needed.
        Encode(t);
        // Kept aside because writing d[i] may overwrite s[i], and CFB must shift in the cipher
        // byte, not the plain one.
        const std::uint8_t in = s[i];
        d[i] = in ^ t[0];
        ShiftIn(f, b, mode_ == cmCFB ? in : t[0]);
      }
      break;
    case cmECB:
      // A tail was encrypted, not decryptable: refuse rather than return
      // bytes that are not the plain text.
      if (whole != size)
        RaiseCipherException(5, "Data size for cmECB must be a multiple of " + std::to_string(b) + " bytes.");
      for (std::int64_t i = 0; i < blocks; ++i) {
        if (d != s) std::memcpy(d + b * i, s + b * i, static_cast<std::size_t>(b));
        Decode(d + b * i);
      }
      break;
    default:
      break;
  }
  SecureZero(t, sizeof(t));
}

// Chunks are coded in place and the feedback carries over from one to the next. There is no Done
// here, so a stream continues from the current register.
void TCipher::CodeStreamChunks(TStream* source, TStream* dest, std::int64_t size, bool encode) {
  CodeInChunks(source, dest, size, !IsMacMode(mode_), this, [&](std::uint8_t* chunk, std::int64_t n) {
    if (encode)
      EncodeBuffer(chunk, chunk, n);
    else
      DecodeBuffer(chunk, chunk, n);
  });
}

void TCipher::EncodeStream(TStream* source, TStream* dest, std::int64_t size) {
  CodeStreamChunks(source, dest, size, true);
}

void TCipher::DecodeStream(TStream* source, TStream* dest, std::int64_t size) {
  CodeStreamChunks(source, dest, size, false);
}

// A MAC only reads the source. A distinct, non-blank destination gets a new file; a blank one, or
// one equal to the source apart from ASCII case, means coding the source in place through one
// read-write stream.
void TCipher::CodeFileBy(const std::u16string& source, const std::u16string& dest, bool encode) {
  const std::string sourcePath = platform::Utf16ToUtf8(source);
  const std::string destPath = platform::Utf16ToUtf8(dest);
  if (IsMacMode(mode_)) {
    TFileStream s(sourcePath, TFileStream::Mode::OpenRead);
    return CodeStreamChunks(&s, &s, -1, encode);
  }
  if (!platform::EqualsIgnoreAsciiCase(sourcePath, destPath) && !platform::TrimView(destPath).empty()) {
    TFileStream s(sourcePath, TFileStream::Mode::OpenRead);
    TFileStream d(destPath, TFileStream::Mode::Create);
    return CodeStreamChunks(&s, &d, -1, encode);
  }
  TFileStream s(sourcePath, TFileStream::Mode::OpenReadWrite);
  CodeStreamChunks(&s, &s, -1, encode);
}

void TCipher::EncodeFile(const std::u16string& source, const std::u16string& dest) { CodeFileBy(source, dest, true); }
void TCipher::DecodeFile(const std::u16string& source, const std::u16string& dest) { CodeFileBy(source, dest, false); }

// Works on a byte copy, two bytes per code unit, so the caller's text is untouched. In a MAC mode
// the call still moves the feedback, which CalcMAC can then use.
std::u16string TCipher::EncodeString(std::u16string_view source) {
  std::string bytes = platform::Utf16LeBytes(source);
  EncodeBuffer(bytes.data(), bytes.data(), static_cast<std::int64_t>(bytes.size()));
  return IsMacMode(mode_) ? std::u16string() : platform::FromUtf16LeBytes(bytes);
}

std::u16string TCipher::DecodeString(std::u16string_view source) {
  std::string bytes = platform::Utf16LeBytes(source);
  DecodeBuffer(bytes.data(), bytes.data(), static_cast<std::int64_t>(bytes.size()));
  return IsMacMode(mode_) ? std::u16string() : platform::FromUtf16LeBytes(bytes);
}

std::string TCipher::CalcMAC(std::int32_t format) {
  // In these two modes the register does not depend on the data: ECB leaves it alone and OFB
  // shifts in key stream only.
  if (mode_ == cmOFB || mode_ == cmECB)
    RaiseCipherException(4,
                         "Invalid Ciphermode selected to produce a MAC.\r\n"
                         "Please use Modes cmCBC, cmCTS, cmCFB, cmCBCMAC, cmCFBMAC or cmCTSMAC for CalcMAC.");
  Done();
  const auto b = static_cast<std::size_t>(BufSize());
  // The message's final feedback, saved by Done, is coded once more from the vector, and the
  // register that results is the MAC. Encoding and decoding the same message both feed the
  // register with cipher text, so they arrive at the same value.
  std::array<std::uint8_t, kMaxBlock> copy = buffer_;
  EncodeBuffer(copy.data(), copy.data(), static_cast<std::int64_t>(b));
  const std::string mac(reinterpret_cast<const char*>(feedback_.data()), b);
  std::string result = Protection() ? Protection()->CodeString(mac, paScramble, format) : StrToFormat(mac, format);
  // Puts the register back to the vector, so the next message does not continue from the MAC.
  Done();
  return result;
}

// paWipe mixes time-seeded bytes into the register instead of resetting it, and paCalc leaves it
// running; other actions start a new message.
void TCipher::CodeInit(TPAction action) {
  CheckInitialized();
  if (action == paWipe)
    RndXORBuffer(RndTimeSeed(), feedback_.data(), BufSize());
  else if (action != paCalc)
    Done();
  TProtection::CodeInit(action);
}

// Mirrors CodeInit with the base class step first. The Done here also saves the final feedback for
// a later CalcMAC.
void TCipher::CodeDone(TPAction action) {
  TProtection::CodeDone(action);
  CheckInitialized();
  if (action == paWipe)
    RndXORBuffer(RndTimeSeed(), feedback_.data(), BufSize());
  else if (action != paCalc)
    Done();
}

// Decoding undoes the layers in reverse: encoding runs the base class step and then this cipher,
// so decoding runs this cipher first. An action not in Actions() skips the cipher but still
// reaches the base class.
void TCipher::CodeBuf(void* buffer, std::int64_t size, TPAction action) {
  if (action == paDecode) {
    if (Actions().Contains(action)) DecodeBuffer(buffer, buffer, size);
    TProtection::CodeBuf(buffer, size, action);
    return;
  }
  TProtection::CodeBuf(buffer, size, action);
  if (Actions().Contains(action)) EncodeBuffer(buffer, buffer, size);
}

// ---- TCipher_Rijndael ----

const TCipherClass& TCipher_Rijndael::Class() {
  // A function-local static, so the descriptor's address is stable and can serve as the identity
  // of the class in the registry and as the default.
  static const TCipherClass cls{u"TCipher_Rijndael",
                                {16, 32, 480},
                                [] { return std::unique_ptr<TCipher>(std::make_unique<TCipher_Rijndael>()); },
                                kRijndaelVector};
  return cls;
}

TCipher_Rijndael::TCipher_Rijndael(std::shared_ptr<TProtection> protection)
    : TCipher(Class().Context, std::move(protection)) {}

TCipher_Rijndael::TCipher_Rijndael(std::u16string_view password, std::shared_ptr<TProtection> protection)
    : TCipher_Rijndael(std::move(protection)) {
  if (!password.empty()) InitKey(password);
}

TCipher_Rijndael::TCipher_Rijndael(std::string_view password, std::shared_ptr<TProtection> protection)
    : TCipher_Rijndael(std::move(protection)) {
  if (!password.empty()) {
    platform::Trace("TCipher.CreateAnsi: before InitKeyAnsi");
    InitKeyAnsi(password);
  }
}

TCipher_Rijndael::~TCipher_Rijndael() { WipeWorkArea(); }

// Four words per round key, plus the initial one: 14 rounds give 4 * 15 = 60 words, the whole
// array. The span points into the object and its contents change with the next key setup.
std::span<const std::uint32_t> TCipher_Rijndael::EncryptionRoundKeys() const {
  return {encKeys_.data(), static_cast<std::size_t>(4 * (rounds_ + 1))};
}

// The order is fixed: InitBegin wipes the round keys and limits the size, ExpandKey fills them,
// and InitEnd may already encrypt with them.
void TCipher_Rijndael::Init(const void* key, std::int32_t size, const void* ivector) {
  size = InitBegin(size);
  rounds_ = rijndael::ExpandKey(static_cast<const std::uint8_t*>(key), size, encKeys_.data(), decKeys_.data());
  InitEnd(ivector);
}

void TCipher_Rijndael::Encode(std::uint8_t* block) { rijndael::EncryptBlock(encKeys_.data(), rounds_, block, block); }
void TCipher_Rijndael::Decode(std::uint8_t* block) { rijndael::DecryptBlock(decKeys_.data(), rounds_, block, block); }

// The core gets the register itself. It has to leave it as the base class loop would, because
// EncodeTail and the next call continue from it.
void TCipher_Rijndael::EncodeBlocksCTS(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) {
  rijndael::EncryptCTS(encKeys_.data(), rounds_, FeedbackData(), source, dest, blocks);
}

void TCipher_Rijndael::DecodeBlocksCTS(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) {
  rijndael::DecryptCTS(decKeys_.data(), rounds_, FeedbackData(), source, dest, blocks);
}

void TCipher_Rijndael::DecodeBlocksCBC(const std::uint8_t* source, std::uint8_t* dest, std::int64_t blocks) {
  rijndael::DecryptCBC(decKeys_.data(), rounds_, FeedbackData(), source, dest, blocks);
}

void TCipher_Rijndael::WipeWorkArea() {
  SecureZero(encKeys_.data(), sizeof(encKeys_));
  SecureZero(decKeys_.data(), sizeof(decKeys_));
  rounds_ = 0;
}

// Encryption words go to 0..59 and decryption words to 60..119; LoadKeyState relies on the same
// split.
void TCipher_Rijndael::SaveKeyState(KeyState& state) const {
  state.Rounds = rounds_;
  std::copy(encKeys_.begin(), encKeys_.end(), state.Words.begin());
  std::copy(decKeys_.begin(), decKeys_.end(), state.Words.begin() + 60);
}

void TCipher_Rijndael::LoadKeyState(const KeyState& state) {
  rounds_ = state.Rounds;
  std::copy(state.Words.begin(), state.Words.begin() + 60, encKeys_.begin());
  std::copy(state.Words.begin() + 60, state.Words.end(), decKeys_.begin());
}

// ---- Class functions and registry ----

bool SelfTest(const TCipherClass& cls) {
  const bool savedCheck = g_checkCipherKeySize;
  // A class name longer than the key size is then cut instead of raising.
  g_checkCipherKeySize = false;
  const std::unique_ptr<TCipher> c = cls.Create();
  const std::string key = Ascii(cls.ClassName);
  c->Init(key.data(), static_cast<std::int32_t>(key.size()), nullptr);
  // Can follow Init because the vector is made by a direct block encryption, which does not depend
  // on the mode.
  c->SetMode(cmCTS);
  const auto& input = GetTestVector();
  std::array<std::uint8_t, 32> work{};
  c->EncodeBuffer(input.data(), work.data(), 32);
  const bool encoded = cls.TestVector.size() == 32 && std::memcmp(work.data(), cls.TestVector.data(), 32) == 0;
  // Returns the register to the vector, from which decoding must start to match the encoding.
  c->Done();
  c->DecodeBuffer(work.data(), work.data(), 32);
  const bool decoded = std::memcmp(work.data(), input.data(), 32) == 0;
  SecureZero(work.data(), work.size());
  g_checkCipherKeySize = savedCheck;
  return InitTestIsOk() && encoded && decoded;
}

bool RegisterCipher(const TCipherClass* cls, std::u16string_view name, std::u16string_view description) {
  return Registry().Register(cls, name, description);
}

bool UnregisterCipher(const TCipherClass* cls) { return Registry().Unregister(cls); }

std::vector<std::pair<std::u16string, const TCipherClass*>> CipherList() { return Registry().Lines(); }

const TCipherClass* GetCipherClass(std::u16string_view name) { return Registry().Find(name); }

std::u16string GetCipherName(const TCipherClass* cls) { return Registry().NameOf(cls); }

const TCipherClass* DefaultCipherClass() {
  return g_defaultCipher != nullptr ? g_defaultCipher : &TCipher_Rijndael::Class();
}

// Only the pointer is kept, so the descriptor must outlive its use as the default.
void SetDefaultCipherClass(const TCipherClass* cls) { g_defaultCipher = cls; }

}  // namespace sfs
