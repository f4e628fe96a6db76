#include "core/memo.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// Memo1 takes what pages print: its newest lines, each cut to its head.
TEST(Memo, KeepsTheNewestLinesEachCutToItsHead) {
  Memo memo(3, 8);
  for (const char* line : {"one", "two", "three", "four"}) memo.Add(line);
  memo.Add("exactly8");
  memo.Add(std::string(50 * 1024 * 1024, 'c'));
  EXPECT_EQ(memo.Lines(), (std::vector<std::string>{"four", "exactly8", "cccccccc\u2026 (52428800 bytes)"}));

  Memo unbounded;
  unbounded.Add(std::string(100000, 'x'));
  EXPECT_EQ(unbounded.Lines().front().size(), 100000u) << "a memo without limits keeps its lines whole";
}

}  // namespace
}  // namespace core
