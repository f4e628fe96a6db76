/*
 * Compares texts by byte value or in locale order, with or without regard to case, using one
 * shared set of 256-entry tables. The tables are built from the environment at start, and
 * Q_InitCharTables can replace them, which changes later comparisons everywhere. The Q_Ansi
 * comparisons go through LocaleCompare, which ranks single bytes under the Turkish tables and
 * otherwise compares ASCII bytes or UTF-16 units; the other comparisons work on the bytes as they
 * are. Where pointers are compared, null counts as empty text.
 */
#include "container/text_compare.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text.h"

namespace sfs {

namespace {

using Table = std::array<std::uint8_t, 256>;

Table Identity() {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
  return t;
}

Table TurkishToUpperChars() {
  Table t = Identity();
  for (int c = 0x61; c <= 0x7A; ++c) t[c] = static_cast<std::uint8_t>(c - 0x20);
  // Must follow the loop, which has just put 0x49 here: Turkish pairs the dotted i (0x69) with
  // 0xDD, and 0x49 with the dotless 0xFD.
  t[0x69] = 0xDD;
  for (int c = 0xE0; c <= 0xF6; ++c) t[c] = static_cast<std::uint8_t>(c - 0x20);
  for (int c = 0xF9; c <= 0xFC; ++c) t[c] = static_cast<std::uint8_t>(c - 0x20);
  t[0xFD] = 0x49;
  t[0xFE] = 0xDE;
  return t;
}

Table TurkishToLowerChars() {
  Table t = Identity();
  for (int c = 0x41; c <= 0x5A; ++c) t[c] = static_cast<std::uint8_t>(c + 0x20);
  t[0x49] = 0xFD;
  for (int c = 0xC0; c <= 0xD6; ++c) t[c] = static_cast<std::uint8_t>(c + 0x20);
  for (int c = 0xD9; c <= 0xDC; ++c) t[c] = static_cast<std::uint8_t>(c + 0x20);
  t[0xDD] = 0x69;
  t[0xDE] = 0xFE;
  return t;
}

// Collation ranks of the Windows-1254 bytes: the rows that fix the Turkish
// order of letters, the remaining bytes in byte order on the remaining ranks.
Table TurkishToAnsiChars() {
  std::array<int, 256> rank;
  rank.fill(-1);
  // Byte 0 keeps rank 0 and no other byte gets it, so mapping a C string in place neither moves
  // its terminator nor adds one.
  rank[0x00] = 0x00;
  for (int c = 0x01; c <= 0x1F; ++c) rank[c] = c + 1;
  rank[0x20] = 0x01;
  for (int c = 0x21; c <= 0x40; ++c) rank[c] = c;
  const int rows[][2] = {{0x41, 0x48}, {0x49, 0x70}, {0x5A, 0xB0}, {0x61, 0x41}, {0x69, 0x75}, {0x7A, 0xAF},
                         {0xC7, 0x56}, {0xE7, 0x55}, {0xD0, 0x68}, {0xF0, 0x67}, {0xD6, 0x8E}, {0xF6, 0x8D},
                         {0xDD, 0x76}, {0xFD, 0x6B}, {0xDE, 0x99}, {0xFE, 0x98}, {0xFF, 0xAD}};
  for (const auto& row : rows) rank[row[0]] = row[1];
  std::array<bool, 256> used{};
  for (int r : rank)
    if (r >= 0) used[r] = true;
  int next = 0;
  Table t{};
  for (int c = 0; c < 256; ++c) {
    // A byte without a row takes the lowest free rank: 0x42 gets 0x42, as 0x41 is reserved for
    // 0x61, and 0x48 gets 0x49, as 0x48 is reserved for 0x41. The result is a permutation of 0 to
    // 255, which the inverse table in Q_InitCharTables relies on.
    if (rank[c] < 0) {
      while (used[next]) ++next;
      rank[c] = next;
      used[next] = true;
    }
    t[c] = static_cast<std::uint8_t>(rank[c]);
  }
  return t;
}

QCharTables g_tables{};
bool g_tablesReady = false;

// Builds the tables on first use, so a comparison that runs before this unit's own start still
// finds them; a locale already set through Q_InitCharTables is kept.
const QCharTables& T() {
  if (!g_tablesReady) Q_InitCharTables(Q_UserDefaultLocale());
  return g_tables;
}

// The unit's start.
[[maybe_unused]] const bool g_tablesAtStart = (T(), true);

// Case folding of the locale comparison; C.UTF-8 carries Unicode case maps.
locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Folds to lower case one unit at a time: U+00C9 becomes U+00E9. Surrogate halves stay as they
// are, so letters outside the BMP keep their case; without the C.UTF-8 locale only ASCII folds.
char16_t FoldUnit(char16_t c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  const wint_t folded = towlower_l(static_cast<wint_t>(c), loc);
  return folded <= 0xFFFF ? static_cast<char16_t>(folded) : c;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::u16string NameText(std::string_view bytes) {
  return platform::Utf8ToUtf16(platform::DecodeAnsi(bytes));
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int CompareUnits(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = ignoreCase ? FoldUnit(a[i]) : a[i];
    const char16_t y = ignoreCase ? FoldUnit(b[i]) : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// CompareUnits over ASCII bytes, which are their own code units: no
// conversion and no allocation on the path of every name lookup.
int CompareAscii(std::string_view a, std::string_view b, bool ignoreCase) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b[i];
    if (x == y) continue;
    if (ignoreCase) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
      if (x == y) continue;
    }
    return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The platform comparison of the mode without locale order.
int PlatformCompare(std::string_view s1, std::string_view s2, bool ignoreCase, std::size_t maxChars) {
  if (IsAscii(s1) && IsAscii(s2)) return CompareAscii(s1.substr(0, maxChars), s2.substr(0, maxChars), ignoreCase);
  std::u16string a = NameText(s1);
  std::u16string b = NameText(s2);
  // The limit counts UTF-16 units, so it is applied after the conversion; in ASCII text, bytes and
  // units are the same number.
  if (a.size() > maxChars) a.resize(maxChars);
  if (b.size() > maxChars) b.resize(maxChars);
  return CompareUnits(a, b, ignoreCase);
}

// Returns a difference of byte values, of which only the sign gives the order. The fold table is
// consulted only for bytes that differ. When one text begins the other, the longer one's next byte
// decides: "ab" against "abc" gives -99, or -67 when ASCII folds to upper case.
int CompareBytes(std::string_view s1, std::string_view s2, const Table* fold) {
  const std::size_t n = std::min(s1.size(), s2.size());
  for (std::size_t i = 0; i < n; ++i) {
    int a = static_cast<unsigned char>(s1[i]);
    int b = static_cast<unsigned char>(s2[i]);
    if (a != b && fold != nullptr) {
      a = (*fold)[a];
      b = (*fold)[b];
    }
    if (a != b) return a - b;
  }
  if (s1.size() == s2.size()) return 0;
  // The shorter text meets its terminator first.
  auto folded = [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return fold != nullptr ? (*fold)[b] : b;
  };
  return s1.size() < s2.size() ? -folded(s2[n]) : folded(s1[n]);
}

std::string Mapped(std::string_view s, const Table& table) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(table[static_cast<unsigned char>(c)]);
  return out;
}

// Sets decided when either pointer is null: null equals empty text and comes before other text.
// With decided false the returned 0 means nothing and the caller must compare.
int NullOrder(const char* p1, const char* p2, bool& decided) {
  decided = true;
  if (p1 == nullptr && p2 == nullptr) return 0;
  if (p1 == nullptr) return *p2 == 0 ? 0 : -1;
  if (p2 == nullptr) return *p1 == 0 ? 0 : 1;
  decided = false;
  return 0;
}

int LocaleCompare(std::string_view s1, std::string_view s2, bool ignoreCase, std::size_t maxChars) {
  const QCharTables& t = T();
  if (!t.LocaleOrder) return Sign(PlatformCompare(s1, s2, ignoreCase, maxChars));
  s1 = s1.substr(0, std::min(s1.size(), maxChars));
  s2 = s2.substr(0, std::min(s2.size(), maxChars));
  // Both texts become ranks first, because the case table is indexed by rank. Ignoring case, 0x69
  // has rank 0x75 and folds to 0x76, while 0x49 has rank 0x70 and keeps it, so the two stay
  // different, as Turkish needs.
  return Sign(CompareBytes(Mapped(s1, t.ToAnsiChars), Mapped(s2, t.ToAnsiChars), ignoreCase ? &t.ToUpperChars : nullptr));
}

// Unless a pointer is null, the text is measured up to its terminator before maxChars cuts it, so
// even a limited comparison needs terminated text.
int LocaleCompareP(const char* p1, const char* p2, bool ignoreCase, std::size_t maxChars) {
  bool decided;
  const int order = NullOrder(p1, p2, decided);
  if (decided) return order;
  return LocaleCompare(p1, p2, ignoreCase, maxChars);
}

}  // namespace

std::uint16_t Q_UserDefaultLocale() {
  // The first variable that is set and not empty decides alone: LC_ALL=en_US with LANG=tr_TR gives
  // 0x0409.
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) continue;
    const std::string_view v(value);
    if (v.starts_with("tr")) return kTurkishLocale;
    if (v.starts_with("ja")) return 0x0411;
    return 0x0409;
  }
  return 0x0409;
}

void Q_InitCharTables(std::uint16_t localeId) {
  QCharTables t{};
  if (localeId == kTurkishLocale) {
    const Table rank = TurkishToAnsiChars();
    const Table upper = TurkishToUpperChars();
    const Table lower = TurkishToLowerChars();
    t.ToAnsiChars = rank;
    for (int i = 0; i < 256; ++i) t.ToOemChars[rank[i]] = static_cast<std::uint8_t>(i);
    t.LocaleOrder = true;
    for (int c = 0; c < 256; ++c) {
      // Keyed and valued by rank, not by character: 0x61 has rank 0x41 and its capital 0x48, so
      // entry 0x41 holds 0x48. The table fits only text already mapped through ToAnsiChars.
      t.ToUpperChars[rank[c]] = rank[upper[c]];
      t.ToLowerChars[rank[c]] = rank[lower[c]];
    }
  } else {
    // Single bytes have no locale order of their own in a UTF-8 code page;
    // OEM and ANSI are the same code page.
    t.ToAnsiChars = Identity();
    t.ToOemChars = Identity();
    t.ToUpperChars = Identity();
    t.ToLowerChars = Identity();
    // Only ASCII letters fold; bytes from 0x80 up belong to UTF-8 sequences here and must map to
    // themselves.
    for (int c = 'a'; c <= 'z'; ++c) t.ToUpperChars[c] = static_cast<std::uint8_t>(c - 32);
    for (int c = 'A'; c <= 'Z'; ++c) t.ToLowerChars[c] = static_cast<std::uint8_t>(c + 32);
    t.LocaleOrder = false;
  }
  g_tables = t;
  g_tablesReady = true;
}

const QCharTables& Q_CharTables() { return T(); }

int Q_PCompStr(const char* p1, const char* p2) {
  bool decided;
  const int order = NullOrder(p1, p2, decided);
  return decided ? order : CompareBytes(p1, p2, nullptr);
}

// Folds to upper case, while Q_AnsiPCompText without locale order folds to lower, so the two can
// disagree: "a" against "_" is then negative here (0x41 - 0x5F) and positive there.
int Q_PCompText(const char* p1, const char* p2) {
  bool decided;
  const int order = NullOrder(p1, p2, decided);
  return decided ? order : CompareBytes(p1, p2, &T().ToUpperChars);
}

int Q_CompStrL(std::string_view s1, std::string_view s2, std::size_t maxL) {
  if (maxL == 0) return 0;
  return CompareBytes(s1.substr(0, std::min(s1.size(), maxL)), s2.substr(0, std::min(s2.size(), maxL)), nullptr);
}

int Q_CompTextL(std::string_view s1, std::string_view s2, std::size_t maxL) {
  if (maxL == 0) return 0;
  return CompareBytes(s1.substr(0, std::min(s1.size(), maxL)), s2.substr(0, std::min(s2.size(), maxL)),
                      &T().ToUpperChars);
}

char* Q_PStrToAnsi(char* p) {
  if (p == nullptr) return p;
  for (char* c = p; *c != 0; ++c) *c = static_cast<char>(T().ToAnsiChars[static_cast<unsigned char>(*c)]);
  return p;
}

// Undoes Q_PStrToAnsi as long as the tables were not replaced in between.
char* Q_PStrToOem(char* p) {
  if (p == nullptr) return p;
  for (char* c = p; *c != 0; ++c) *c = static_cast<char>(T().ToOemChars[static_cast<unsigned char>(*c)]);
  return p;
}

int Q_AnsiPCompStr(const char* p1, const char* p2) { return LocaleCompareP(p1, p2, false, std::string_view::npos); }
int Q_AnsiPCompText(const char* p1, const char* p2) { return LocaleCompareP(p1, p2, true, std::string_view::npos); }

int Q_AnsiCompStrL(const char* p1, const char* p2, std::size_t maxL) {
  return maxL == 0 ? 0 : LocaleCompareP(p1, p2, false, maxL);
}

int Q_AnsiCompTextL(const char* p1, const char* p2, std::size_t maxL) {
  return maxL == 0 ? 0 : LocaleCompareP(p1, p2, true, maxL);
}

// Takes the lengths from the views, so a zero byte inside a text is compared like other bytes
// instead of ending it.
int Q_AnsiCompareText(std::string_view s1, std::string_view s2) {
  return LocaleCompare(s1, s2, true, std::string_view::npos);
}

}  // namespace sfs
