#include "platform/ui_loop.h"

#include <optional>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QPointer>

#include <atomic>
#include <mutex>

namespace platform {
namespace {

const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

struct MessageEvent : QEvent {
  explicit MessageEvent(WindowMessage m) : QEvent(kMessageEvent), message(std::move(m)) {}
  MessageEvent(std::function<void()> fn) : QEvent(kMessageEvent), call(std::move(fn)) {}
  WindowMessage message;
  std::function<void()> call;
};

UiLoop* g_current = nullptr;

}  // namespace

class Receiver : public QObject {
 public:
  explicit Receiver(std::atomic<int>& pending) : pending_(pending) {}
  UiLoop::WindowProc proc;

 protected:
  bool event(QEvent* e) override {
    if (e->type() != kMessageEvent) return QObject::event(e);
    pending_.fetch_sub(1);
    auto* m = static_cast<MessageEvent*>(e);
    if (m->call) {
      m->call();
    } else if (proc) {
      proc(m->message);
    }
    return true;
  }

 private:
  std::atomic<int>& pending_;
};

struct MessagePoster::Shared {
  std::mutex mutex;
  bool open = true;
  Receiver* receiver = nullptr;  // owned by UiLoop::Private
  std::atomic<int> pending{0};

  bool Enqueue(std::unique_ptr<MessageEvent> event) {
    std::lock_guard lock(mutex);
    if (!open || receiver == nullptr) return false;  // the event and its payload are freed
    pending.fetch_add(1);
    QCoreApplication::postEvent(receiver, event.release());
    return true;
  }
};

bool MessagePoster::Post(unsigned message, std::uintptr_t wParam, std::intptr_t lParam,
                         std::string payload) const {
  if (!shared_) return false;
  return shared_->Enqueue(std::make_unique<MessageEvent>(
      WindowMessage{message, wParam, lParam, std::move(payload)}));
}

bool MessagePoster::Invoke(std::function<void()> fn) const {
  if (!shared_) return false;
  return shared_->Enqueue(std::make_unique<MessageEvent>(std::move(fn)));
}

struct UiLoop::Private {
  std::unique_ptr<Receiver> receiver;
  QThread* thread = nullptr;
  QEventLoop* running = nullptr;
  std::optional<int> quitBeforeRun;
};

UiLoop::UiLoop() : shared_(std::make_shared<MessagePoster::Shared>()), d_(std::make_unique<Private>()) {
  d_->receiver = std::make_unique<Receiver>(shared_->pending);
  d_->thread = QThread::currentThread();
  shared_->receiver = d_->receiver.get();
  g_current = this;
}

UiLoop::~UiLoop() {
  Close();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver = nullptr;
  }
  // Deleting the receiver drops its posted events and their payloads.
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

void UiLoop::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void UiLoop::WaitMessages(int maxMs) {
  if (shared_->pending.load() > 0) {
    ProcessMessages();
    return;
  }
  // A post wakes the dispatcher; the timer bounds the wait.
  QTimer bound;
  bound.setSingleShot(true);
  bound.start(maxMs < 0 ? 0 : maxMs);
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (shared_->pending.load() > 0) ProcessMessages();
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
