/*
 * Hands each piece of work to the Qt thread as a custom event posted to one receiver object, and
 * takes that object's thread as the main actor's own.
 */
#include "app/QtMainActor.h"

#include <QEvent>
#include <QThread>

namespace jx {

namespace {

const QEvent::Type kWorkEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class WorkEvent final : public QEvent {
 public:
  explicit WorkEvent(UniqueFunction<void()> work) : QEvent(kWorkEvent), work(std::move(work)) {}
  UniqueFunction<void()> work;
};

}  // namespace

class QtMainActor::Receiver final : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() != kWorkEvent) return QObject::event(event);
    static_cast<WorkEvent*>(event)->work();
    return true;
  }
};

QtMainActor::QtMainActor() : receiver_(new Receiver()), keepAlive_(io_.get_executor()) {
  ioThread_ = std::thread([this] { io_.run(); });
}

// The helper thread is joined before the receiver is deleted, so none of its handlers can post to
// a receiver that is gone.
QtMainActor::~QtMainActor() {
  keepAlive_.reset();
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
  shutDown();
  // Work still queued for the receiver is dropped with it.
  delete receiver_;
}

bool QtMainActor::isCurrent() const { return QThread::currentThread() == receiver_->thread(); }

void QtMainActor::enqueue(UniqueFunction<void()> work) {
  // Qt's event queue takes ownership of the event, and posting works from any thread.
  QCoreApplication::postEvent(receiver_, new WorkEvent(std::move(work)));
}

}  // namespace jx
