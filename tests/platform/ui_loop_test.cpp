#include "platform/ui_loop.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QSocketNotifier>

#include <unistd.h>

#include <algorithm>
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

// The signal handler's pipe is a socket notifier: a flood of posted
// messages must not keep it waiting until the flood is handled.
TEST(UiLoop, AFloodOfPostsLetsTheSocketNotifierThrough) {
  UiLoop loop;
  constexpr int kFlood = 200000;
  int handled = 0;
  loop.SetWindowProc([&](WindowMessage&) { ++handled; });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int handledWhenHeard = -1;
  QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(fds[0], &byte, 1);
    if (handledWhenHeard < 0) handledWhenHeard = handled;
  });
  for (int i = 0; i < kFlood; ++i) loop.Post(WM_CDPMSG, 0, 0, "message");
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  while (handled < kFlood) loop.ProcessMessages();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GE(handledWhenHeard, 0) << "the notifier never fired";
  EXPECT_LT(handledWhenHeard, kFlood / 10) << "heard only after most of the flood";
}

TEST(UiLoop, AHandlerThatPumpsInsideABatchGetsTheMessagesFarBehindIt) {
  UiLoop loop;
  std::vector<int> seen;
  loop.SetWindowProc([&](WindowMessage& m) {
    seen.push_back(static_cast<int>(m.wParam));
    // As SendAndWait does: the reply it waits for is many batches behind.
    if (m.wParam == 10) {
      while (std::find(seen.begin(), seen.end(), 1500) == seen.end()) loop.ProcessMessages();
      seen.push_back(-1);
    }
  });
  for (int i = 0; i < 2000; ++i) loop.Post(WM_CDPMSG, static_cast<std::uintptr_t>(i));
  loop.ProcessMessages();
  ASSERT_GE(seen.size(), 1502u);
  for (int i = 0; i <= 1500; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i) << "in order";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), -1), 1);
  while (seen.size() < 2001u) loop.ProcessMessages();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](int v) { return v >= 0; }), 2000);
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

// The hooks run when the loop sleeps for want of work, and only then: not in a
// pump, nor in a wait that finds a message already there. A hook may remove
// itself and the others still run.
TEST(UiLoop, SleepHooksRunOnlyWhenTheLoopSleeps) {
  UiLoop loop;
  int first = 0;
  int second = 0;
  int firstKey = 0;
  firstKey = loop.AddSleepHook([&] {
    ++first;
    loop.RemoveSleepHook(firstKey);
  });
  const int secondKey = loop.AddSleepHook([&] { ++second; });

  loop.Post(WM_APP_STEP_DONE);
  loop.ProcessMessages();
  loop.Post(WM_APP_STEP_DONE);
  loop.WaitMessages(1000);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);

  loop.WaitMessages(5);
  EXPECT_EQ(first, 1);
  EXPECT_GE(second, 1);
  const int secondBefore = second;
  loop.WaitMessages(5);
  EXPECT_EQ(first, 1);
  EXPECT_GT(second, secondBefore);

  loop.RemoveSleepHook(secondKey);
  const int secondAfter = second;
  loop.WaitMessages(5);
  EXPECT_EQ(second, secondAfter);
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
