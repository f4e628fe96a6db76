/*
 * Checks the text formats in both directions, the errors for bad input, the default format and the
 * helpers that break text into lines or blocks. StrToFormat encodes, FormatToStr decodes and
 * IsValidFormat tells whether a text can be decoded; StringFormat gives the format object itself,
 * whose ToStr decodes without that check. The default format is shared by the process, so the test
 * that changes it must leave MIME64 behind for the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "container/crypto/string_formats.h"

namespace sfs {
namespace {

// Runs f and returns the text of its EStringFormat. An exception of another type passes through
// and fails the calling test.
std::string Message(auto&& f) {
  try {
    f();
  } catch (const EStringFormat& e) {
    return e.what();
  }
  return "no exception";
}

TEST(StringFormats, HexDecodingSkipsPrefixesAndSeparators) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // A leading "0x" is dropped with its zero, while a later x only separates. A '$' drops what
  // stands before it, so "41$42" gives just "B". An odd last digit is ignored: "414" gives "A".
  for (const Case& c : {Case{"$4142", "AB"}, Case{"0x4142", "AB"}, Case{"41 42", "AB"}, Case{"414", "A"},
                        Case{"4a4B", "JK"}, Case{"41$42", "B"}, Case{"0x41x42", "AB"}})
    EXPECT_EQ(FormatToStr(c.text, fmtHEX), c.bytes) << c.text;
  EXPECT_EQ(StrToFormat("\x01\xAB", fmtHEX), "01AB");
  EXPECT_EQ(StrToFormat("\x01\xAB", fmtHEXL), "01ab");
  EXPECT_EQ(FormatToStr("01ab", fmtHEXL), "\x01\xAB");
}

TEST(StringFormats, RoundTripsEveryFormat) {
  std::string bytes;
  // 37 is odd, so the first 256 steps go through every byte value once.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 37 + 11);
  for (std::int32_t f : {fmtCOPY, fmtHEX, fmtHEXL, fmtMIME64, fmtUU, fmtXX})
    for (std::size_t n : {1u, 2u, 3u, 44u, 45u, 46u, 300u}) {
      const std::string text = StrToFormat(bytes.substr(0, n), f);
      EXPECT_TRUE(IsValidFormat(text, f)) << f << " " << n;
      EXPECT_EQ(FormatToStr(text, f), bytes.substr(0, n)) << f << " " << n;
      // The copy format is left out because inserted line breaks would become part of its data.
      // For UU, breaks at 64 fall inside coded lines, which are 61 characters long, and must still
      // be skipped.
      if (f != fmtCOPY) {
        EXPECT_EQ(FormatToStr(InsertCR(text, 64), f), bytes.substr(0, n)) << f << " " << n;
      }
    }
}

TEST(StringFormats, Base64) {
  EXPECT_EQ(StrToFormat("Ma", fmtMIME64), "TWE=");
  EXPECT_EQ(StrToFormat("Man", fmtMIME64), "TWFu");
  // The closing '=' may be missing.
  EXPECT_EQ(FormatToStr("TWE", fmtMIME64), "Ma");
  EXPECT_EQ(FormatToStr("TW E=", fmtMIME64), "Ma");
  EXPECT_EQ(ConvertFormat("4D61", fmtHEX, fmtMIME64), "TWE=");
  EXPECT_EQ(StrToFormat("Ma", fmtDEFAULT), "TWE=");
}

TEST(StringFormats, UuAndXxLayout) {
  // 45 bytes per line: a count character, 4 characters per group of 3.
  const std::string text = StrToFormat(std::string(46, '\0'), fmtUU);
  // 45 bytes take a count and 60 characters, the last byte a count and 4: 66 in all, with no line
  // break between them.
  EXPECT_EQ(text.size(), 1 + 60 + 1 + 4u);
  // A count is written as the character 32 above it: 32 + 45 is 'M', 32 + 1 is '!' and 32 + 3 is
  // '#'.
  EXPECT_EQ(text[0], 'M');  // 45
  EXPECT_EQ(text[61], '!');  // 1
  EXPECT_EQ(StrToFormat("Cat", fmtUU), "#0V%T");
  EXPECT_EQ(StrToFormat(std::string(1, '\0'), fmtXX).substr(0, 1), "-");
}

TEST(StringFormats, MalformedInputIsAnErrorNeverACrash) {
  // 'N' is 78, which stands for a count of 46, one more than a line can hold.
  EXPECT_EQ(Message([] { FormatToStr("N", fmtUU); }), "Input is not an valid UU Coding Format.")
      << "count above 45";
  EXPECT_EQ(Message([] { FormatToStr("#0V", fmtUU); }), "Input is not an valid UU Coding Format.")
      << "text ends inside a line";
  EXPECT_EQ(Message([] { FormatToStr("a~", fmtUU); }), "Input is not an valid UU Coding Format.");
  EXPECT_EQ(Message([] { FormatToStr("%%%%", fmtXX); }), "Input is not an valid XX Coding Format.");
  EXPECT_EQ(Message([] { FormatToStr("12G4", fmtHEX); }), "Input is not an valid Hexadecimal Format.");
  EXPECT_EQ(Message([] { FormatToStr("TW!E", fmtMIME64); }), "Input is not an valid MIME Base 64 Format.");
  EXPECT_EQ(Message([] { StrToFormat("x", 17); }), "String Format \"17\" not exists.");
  EXPECT_EQ(Message([] { FormatToStr("x", 17); }), "String Format \"17\" not exists.");
  // Format 0 gives an empty text, whereas the unknown number 17 above is an error.
  EXPECT_EQ(StrToFormat("x", 0), "");
  EXPECT_EQ(ConvertFormat("x", 0, fmtHEX), "");
  // Direct decoding through the class, past the validity check.
  EXPECT_EQ(StringFormat(fmtMIME64)->ToStr("====="), "");
  EXPECT_EQ(StringFormat(fmtHEX)->ToStr("\xFF\x80zz"), "");
  EXPECT_FALSE(IsValidFormat("x", 17));
  // An empty text is valid even under a format number that does not exist.
  EXPECT_TRUE(IsValidFormat("", 17));
}

TEST(StringFormats, DefaultAndRegistry) {
  EXPECT_EQ(DefaultStringFormat(), fmtMIME64);
  SetDefaultStringFormat(fmtHEX);
  EXPECT_EQ(DefaultStringFormat(), fmtHEX);
  // An unknown number brings back MIME64 and does not keep the previous choice.
  SetDefaultStringFormat(12345);
  EXPECT_EQ(DefaultStringFormat(), fmtMIME64);
  const auto formats = GetStringFormats();
  ASSERT_EQ(formats.size(), 6u);
  EXPECT_EQ(formats[0].first, "copy Input to Output");
  EXPECT_EQ(formats[5].first, "XX Coding");
  EXPECT_EQ(StringFormat(fmtHEXL)->Name(), "Hexadecimal lowercase");
}

TEST(StringFormats, TextFunctions) {
  const std::string a128(128, 'a');
  // Text longer than the block gets a break after each full block, even at its very end; text of
  // just one block stays as it is.
  EXPECT_EQ(InsertCR(a128, 64), std::string(64, 'a') + "\r\n" + std::string(64, 'a') + "\r\n");
  EXPECT_EQ(InsertCR(std::string(100, 'a'), 64), std::string(64, 'a') + "\r\n" + std::string(36, 'a'));
  EXPECT_EQ(InsertCR(std::string(64, 'a'), 64), std::string(64, 'a'));
  EXPECT_EQ(DeleteCR("a\r\nb\nc\r"), "abc");
  // The short last block gets its marks too.
  EXPECT_EQ(InsertBlocks("abcde", "[", "]", 2), "[ab][cd][e]");
  EXPECT_EQ(RemoveBlocks("[ab][cd][e]", "[", "]"), "abcde");
  // Text before the first start mark is dropped, and a missing end mark is accepted. With an empty
  // start mark the text is cut at the end marks alone; with an empty end mark nothing is returned.
  EXPECT_EQ(RemoveBlocks("x[ab", "[", "]"), "ab");
  EXPECT_EQ(RemoveBlocks("ab]cd]", "", "]"), "abcd");
  EXPECT_EQ(RemoveBlocks("abc", "[", ""), "");
}

}  // namespace
}  // namespace sfs
