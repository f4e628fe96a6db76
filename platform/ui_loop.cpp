#include "platform/ui_loop.h"

#include <optional>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace platform {
namespace {

// Posted messages wait in a queue of ours; one Qt event at a time asks for
// a batch of them. Between batches Qt looks at its sockets and timers, so a
// flood of posts from the browser's reader never hides the signal notifier
// (nor the window's own events) behind it.
const QEvent::Type kBatchEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
constexpr int kBatchSize = 256;

struct QueuedMessage {
  WindowMessage message;
  std::function<void()> call;
};

UiLoop* g_current = nullptr;

}  // namespace

class Receiver;

struct MessagePoster::Shared {
  std::mutex mutex;
  bool open = true;
  Receiver* receiver = nullptr;  // owned by UiLoop::Private
  std::deque<QueuedMessage> queue;
  bool batchPosted = false;  // a batch event is on its way whenever the queue holds anything
  std::atomic<int> pending{0};
  std::atomic<std::uint64_t> handled{0};

  bool Enqueue(QueuedMessage message);
  // The oldest message, taken off the queue; false when it is empty.
  bool Next(QueuedMessage& out);
  void Drop();

 private:
  void PostBatchLocked();
};

class Receiver : public QObject {
 public:
  explicit Receiver(MessagePoster::Shared& shared) : shared_(shared) {}
  UiLoop::WindowProc proc;

 protected:
  bool event(QEvent* e) override {
    if (e->type() != kBatchEvent) return QObject::event(e);
    {
      std::lock_guard lock(shared_.mutex);
      shared_.batchPosted = false;
    }
    // A handler may pump the loop: the next batch event is posted before it
    // runs, so messages behind it still arrive, in order.
    QueuedMessage next;
    for (int i = 0; i < kBatchSize && shared_.Next(next); ++i) {
      if (next.call) {
        next.call();
      } else if (proc) {
        proc(next.message);
      }
      next = QueuedMessage{};
      shared_.handled.fetch_add(1);
    }
    return true;
  }

 private:
  MessagePoster::Shared& shared_;
};

void MessagePoster::Shared::PostBatchLocked() {
  if (batchPosted || receiver == nullptr) return;
  batchPosted = true;
  QCoreApplication::postEvent(receiver, new QEvent(kBatchEvent));
}

bool MessagePoster::Shared::Enqueue(QueuedMessage message) {
  std::lock_guard lock(mutex);
  if (!open || receiver == nullptr) return false;  // the message and its payload are freed
  queue.push_back(std::move(message));
  pending.fetch_add(1);
  PostBatchLocked();
  return true;
}

bool MessagePoster::Shared::Next(QueuedMessage& out) {
  std::lock_guard lock(mutex);
  if (queue.empty()) return false;
  out = std::move(queue.front());
  queue.pop_front();
  pending.fetch_sub(1);
  if (!queue.empty()) PostBatchLocked();
  return true;
}

void MessagePoster::Shared::Drop() {
  std::deque<QueuedMessage> dropped;
  {
    std::lock_guard lock(mutex);
    dropped.swap(queue);
    pending.store(0);
    receiver = nullptr;
  }
}

bool MessagePoster::Post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                         std::string payload) const {
  if (!shared_) return false;
  return shared_->Enqueue(QueuedMessage{WindowMessage{message, wParam, lParam, std::move(payload)}, {}});
}

bool MessagePoster::Invoke(std::function<void()> fn) const {
  if (!shared_) return false;
  return shared_->Enqueue(QueuedMessage{{}, std::move(fn)});
}

struct UiLoop::Private {
  std::unique_ptr<Receiver> receiver;
  QThread* thread = nullptr;
  QEventLoop* running = nullptr;
  std::optional<int> quitBeforeRun;
  std::map<int, std::function<void()>> sleepHooks;
  int nextSleepHookKey = 1;
  bool watchingSleep = false;

  // The thread's dispatcher may only come with its first event loop.
  void WatchSleep() {
    if (watchingSleep) return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread);
    if (dispatcher == nullptr) return;
    watchingSleep = true;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, receiver.get(), [this] {
      // A hook may remove itself (or another) while it runs.
      for (auto hook = sleepHooks.begin(); hook != sleepHooks.end();) {
        const int key = hook->first;
        const std::function<void()> run = hook->second;
        run();
        hook = sleepHooks.upper_bound(key);
      }
    });
  }
};

UiLoop::UiLoop() : shared_(std::make_shared<MessagePoster::Shared>()), d_(std::make_unique<Private>()) {
  d_->receiver = std::make_unique<Receiver>(*shared_);
  d_->thread = QThread::currentThread();
  shared_->receiver = d_->receiver.get();
  g_current = this;
}

UiLoop::~UiLoop() {
  Close();
  shared_->Drop();
  // Deleting the receiver drops its posted batch event.
  d_->receiver.reset();
  if (g_current == this) g_current = nullptr;
}

void UiLoop::SetWindowProc(WindowProc proc) { d_->receiver->proc = std::move(proc); }

bool UiLoop::Post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                  std::string payload) const {
  return Poster().Post(message, wParam, lParam, std::move(payload));
}

bool UiLoop::Invoke(std::function<void()> fn) const { return Poster().Invoke(std::move(fn)); }

MessagePoster UiLoop::Poster() const { return MessagePoster(shared_); }

bool UiLoop::IsUiThread() const { return QThread::currentThread() == d_->thread; }

void UiLoop::ProcessMessages() {
  // What is pending now, batch after batch; what arrives meanwhile waits, so
  // a flood cannot keep the caller here.
  const std::uint64_t target = shared_->handled.load() + static_cast<std::uint64_t>(shared_->pending.load());
  do {
    const std::uint64_t before = shared_->handled.load();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (shared_->handled.load() == before) break;
  } while (shared_->handled.load() < target && shared_->pending.load() > 0);
}

void UiLoop::WaitMessages(int maxMs) {
  if (shared_->pending.load() > 0) {
    ProcessMessages();
    return;
  }
  // A post wakes the dispatcher; the timer bounds the wait.
  QTimer bound;
  bound.setSingleShot(true);
  bound.start(maxMs < 0 ? 0 : maxMs);
  d_->WatchSleep();
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (shared_->pending.load() > 0) ProcessMessages();
}

int UiLoop::AddSleepHook(std::function<void()> hook) {
  const int key = d_->nextSleepHookKey++;
  d_->sleepHooks.emplace(key, std::move(hook));
  d_->WatchSleep();
  return key;
}

void UiLoop::RemoveSleepHook(int key) { d_->sleepHooks.erase(key); }

bool UiLoop::NothingPending() const { return shared_->pending.load() == 0; }

void UiLoop::HandleNow(WindowMessage& message) {
  if (d_->receiver->proc) d_->receiver->proc(message);
}

int UiLoop::Run() {
  // A quit asked for while nothing ran yet (a signal handled during start-up)
  // ends this run at once.
  if (d_->running == nullptr && d_->quitBeforeRun) {
    const int code = *d_->quitBeforeRun;
    d_->quitBeforeRun.reset();
    return code;
  }
  QEventLoop loop;
  d_->WatchSleep();
  QEventLoop* outer = d_->running;
  d_->running = &loop;
  const int code = loop.exec();
  d_->running = outer;
  return code;
}

void UiLoop::Quit(int exitCode) {
  if (d_->running != nullptr) {
    d_->running->exit(exitCode);
  } else {
    d_->quitBeforeRun = exitCode;
  }
}

void UiLoop::Close() {
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
}

UiLoop* UiLoop::Current() { return g_current; }

}  // namespace platform
