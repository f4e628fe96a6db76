// The program's message loop: window messages posted from any thread and
// handled one at a time on the UI thread by the window procedure. Runs on Qt's
// event loop; needs a QCoreApplication (or QApplication) on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

struct WindowMessage {
  unsigned message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  std::string payload;  // owned by whoever holds the message
};

// A copyable handle for other threads. Posting through it after the loop is
// gone fails and frees the payload.
class MessagePoster {
 public:
  struct Shared;
  MessagePoster() = default;
  explicit MessagePoster(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool Post(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0,
            std::string payload = {}) const;
  // Runs `fn` on the UI thread, in order with the posted messages.
  bool Invoke(std::function<void()> fn) const;

 private:
  std::shared_ptr<Shared> shared_;
};

class UiLoop {
 public:
  using WindowProc = std::function<void(WindowMessage&)>;

  UiLoop();  // the calling thread becomes the UI thread
  ~UiLoop();  // undelivered messages are dropped
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  void SetWindowProc(WindowProc proc);

  bool Post(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0,
            std::string payload = {}) const;
  bool Invoke(std::function<void()> fn) const;
  MessagePoster Poster() const;

  bool IsUiThread() const;

  // Handles everything pending at the call (what arrives meanwhile may wait
  // for the next call), then returns. May be called from inside a handler;
  // messages keep their order.
  void ProcessMessages();
  // Waits at most `maxMs` for something to arrive and handles it; returns as
  // soon as anything was handled.
  void WaitMessages(int maxMs);

  // No posted message waits to be handled.
  bool NothingPending() const;

  // Runs `hook` on the UI thread each time the loop is about to sleep for
  // want of anything to handle, until the hook is removed. Returns the key
  // for RemoveSleepHook.
  int AddSleepHook(std::function<void()> hook);
  void RemoveSleepHook(int key);

  // UI thread only: hands `message` to the window procedure now, outside the
  // queue. Whoever read it keeps the order: nothing posted before it may wait.
  void HandleNow(WindowMessage& message);

  int Run();
  // Ends the running Run with `exitCode`; outside Run, the next Run returns
  // it at once.
  void Quit(int exitCode = 0);

  // From now on posts are refused.
  void Close();

  // The loop of the process, if one exists (for Log and other free functions).
  static UiLoop* Current();

 private:
  std::shared_ptr<MessagePoster::Shared> shared_;
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace platform
