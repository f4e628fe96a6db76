#include "platform/ui_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/messages.h"

namespace platform {
namespace {

TEST(UiLoop, NestedProcessMessagesKeepsOrder) {
  UiLoop loop;
  std::vector<std::uintptr_t> seen;
  loop.SetWindowProc([&](WindowMessage& m) {
    seen.push_back(m.wParam);
    if (m.wParam == 1) {
      // A handler that pumps, as SendAndWait does.
      loop.Post(WM_APP_ADVANCE, 3);
      loop.ProcessMessages();
      seen.push_back(100);
    }
  });
  loop.Post(WM_APP_ADVANCE, 1);
  loop.Post(WM_APP_ADVANCE, 2);
  loop.ProcessMessages();
  EXPECT_EQ(seen, (std::vector<std::uintptr_t>{1, 2, 3, 100}));
}

TEST(UiLoop, PostsFromAnotherThreadCarryTheirPayload) {
  UiLoop loop;
  std::vector<std::string> texts;
  loop.SetWindowProc([&](WindowMessage& m) {
    EXPECT_EQ(m.message, WM_CDPMSG);
    EXPECT_TRUE(loop.IsUiThread());
    texts.push_back(std::move(m.payload));
  });
  std::thread reader([poster = loop.Poster()] {
    for (int i = 0; i < 100; ++i) poster.Post(WM_CDPMSG, 0, 0, std::to_string(i));
  });
  reader.join();
  loop.ProcessMessages();
  ASSERT_EQ(texts.size(), 100u);
  EXPECT_EQ(texts.front(), "0");
  EXPECT_EQ(texts.back(), "99");
}

TEST(UiLoop, WaitWakesAsSoonAsAMessageArrives) {
  UiLoop loop;
  bool got = false;
  loop.SetWindowProc([&](WindowMessage&) { got = true; });
  std::thread late([poster = loop.Poster()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    poster.Post(WM_CDPMSG, 0, 0, "x");
  });
  const auto start = std::chrono::steady_clock::now();
  while (!got && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) loop.WaitMessages(2000);
  late.join();
  EXPECT_TRUE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(UiLoop, WaitIsBoundedWhenNothingArrives) {
  UiLoop loop;
  const auto start = std::chrono::steady_clock::now();
  loop.WaitMessages(30);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(UiLoop, PostAfterTheLoopIsGoneFails) {
  MessagePoster poster;
  {
    UiLoop loop;
    poster = loop.Poster();
    EXPECT_TRUE(poster.Post(WM_CDPMSG, 0, 0, "pending, dropped with the loop"));
  }
  EXPECT_FALSE(poster.Post(WM_CDPMSG, 0, 0, "late"));
}

TEST(UiLoop, RunEndsOnQuit) {
  UiLoop loop;
  loop.SetWindowProc([&](WindowMessage& m) {
    if (m.message == WM_CLOSE) loop.Quit(7);
  });
  loop.Post(WM_CLOSE);
  EXPECT_EQ(loop.Run(), 7);
}

// A close handled while the program still starts (a signal's handler runs
// in a nested processing) is not lost: the loop that follows ends at once.
TEST(UiLoop, QuitBeforeRunEndsTheNextRunOnly) {
  UiLoop loop;
  loop.SetWindowProc([&](WindowMessage& m) {
    if (m.message == WM_CLOSE) loop.Quit(static_cast<int>(m.wParam));
  });
  loop.Quit(3);
  EXPECT_EQ(loop.Run(), 3);
  loop.Post(WM_CLOSE, 5);
  EXPECT_EQ(loop.Run(), 5) << "the early quit was used up";
}

}  // namespace
}  // namespace platform
