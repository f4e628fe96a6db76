// Comparison of 8-bit texts with and without regard to case, by bytes or in
// the order of the user's locale. The directory index sorts and matches names
// with Q_AnsiPCompText.
//
// Two modes, chosen when the unit starts: under a Turkish locale the byte
// tables of the Windows-1254 code page give ranks and casing (the
// locale-order mode); otherwise the locale comparison is a Unicode-aware
// case-insensitive comparison of the names' text (the ANSI code page here is
// UTF-8, with CP932 read for names that are not UTF-8).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sfs {

// Comparisons of zero-terminated texts; results negative, 0 or positive.
// Null against null or empty is 0, null against non-empty -1, and the reverse 1.
int Q_PCompStr(const char* p1, const char* p2);
int Q_PCompText(const char* p1, const char* p2);
// The same over at most maxL characters; maxL 0 gives 0.
int Q_CompStrL(std::string_view s1, std::string_view s2, std::size_t maxL);
int Q_CompTextL(std::string_view s1, std::string_view s2, std::size_t maxL);

// Map every byte of a zero-terminated text in place; both accept null.
char* Q_PStrToAnsi(char* p);
char* Q_PStrToOem(char* p);

// Locale comparisons giving -1, 0 or 1. The arguments are left as they were.
int Q_AnsiPCompStr(const char* p1, const char* p2);
int Q_AnsiPCompText(const char* p1, const char* p2);
int Q_AnsiCompStrL(const char* p1, const char* p2, std::size_t maxL);
int Q_AnsiCompTextL(const char* p1, const char* p2, std::size_t maxL);
// The same for texts that need not be zero-terminated.
int Q_AnsiCompareText(std::string_view s1, std::string_view s2);

// The unit's tables.
struct QCharTables {
  std::array<std::uint8_t, 256> ToUpperChars;
  std::array<std::uint8_t, 256> ToLowerChars;
  std::array<std::uint8_t, 256> ToOemChars;
  std::array<std::uint8_t, 256> ToAnsiChars;
  bool LocaleOrder;
};
const QCharTables& Q_CharTables();

// Windows locale identifier of the user's locale, from LC_ALL, LC_COLLATE or
// LANG: 0x041F for Turkish, 0x0411 for Japanese, 0x0409 otherwise.
std::uint16_t Q_UserDefaultLocale();
// Builds the tables for a locale, as the unit does at start. Tests switch
// locales with it.
void Q_InitCharTables(std::uint16_t localeId);

inline constexpr std::uint16_t kTurkishLocale = 0x041F;

}  // namespace sfs
