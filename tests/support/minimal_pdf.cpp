/*
 * Writes a PDF by hand: first the content stream that draws the lines, then the numbered objects
 * around it, then the cross-reference table and trailer that locate them. An object's number is
 * its place in the list plus one, so references such as "4 0 R" depend on the order. Offsets are
 * byte positions in the growing string; nothing may be inserted before an object once its offset
 * is recorded.
 */
#include "tests/support/minimal_pdf.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace test_support {

std::string MinimalPdf(const std::vector<std::string>& lines) {
  std::string content;
  // Baselines start at 720 and drop by 28, so the 26th line sits at 20 and a 27th, at -8, falls
  // off the page.
  int y = 720;
  for (const std::string& line : lines) {
    const std::u16string units = platform::Utf8ToUtf16(line);
    // A single character beyond ASCII moves the whole line to the second font.
    const bool ascii = std::all_of(units.begin(), units.end(), [](char16_t u) { return u < 0x80; });
    content += "BT /" + std::string(ascii ? "F1" : "F2") + " 18 Tf 72 " + std::to_string(y) + " Td ";
    if (ascii) {
      content += '(';
      for (const char c : line) {
        // Parentheses and backslashes have a meaning inside a PDF string: "a(b)" is written as
        // "a\(b\)".
        if (c == '(' || c == ')' || c == '\\') content += '\\';
        content += c;
      }
      content += ')';
    } else {
      content += '<';
      for (const char16_t u : units) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(u));
        content += hex;
      }
      content += '>';
    }
    content += " Tj ET\n";
    y -= 28;
  }
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> "
      "/Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /KozMinPr6N-Regular /Encoding /UniJIS-UCS2-H "
      "/DescendantFonts [7 0 R] >>",
      "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /KozMinPr6N-Regular "
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 6 >> /FontDescriptor 8 0 R >>",
      "<< /Type /FontDescriptor /FontName /KozMinPr6N-Regular /Flags 6 /FontBBox [-437 -340 1147 1317] "
      "/ItalicAngle 0 /Ascent 1317 /Descent -349 /CapHeight 742 /StemV 80 >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 heads the list of free objects, so the eight objects make a table of nine.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char entry[24];
    // Each entry must be exactly 20 bytes, including the space before the newline, because readers
    // compute its position.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace test_support
