// A small PDF file for tests that read a document through the browser.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// A one-page PDF showing each line, with a correct cross-reference table so
// the viewer needs no repair. ASCII lines are in Helvetica; other lines use a
// Japanese CID font, not embedded, addressed by UTF-16 code units.
std::string MinimalPdf(const std::vector<std::string>& lines);

}  // namespace test_support
