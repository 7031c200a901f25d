#pragma once
// The main actor of the Qt application: work runs in Qt's event loop (FIFO), while an io_context on a
// helper thread drives the timers and sockets bound to it.

#include <QCoreApplication>
#include <QObject>

#include <thread>

#include "core/MainActor.h"

namespace jx {

class QtMainActor final : public MainActor {
 public:
  // Must be made on the Qt main thread after the application object exists.
  QtMainActor();
  ~QtMainActor() override;
  bool isCurrent() const override;

 private:
  class Receiver;
  void enqueue(UniqueFunction<void()> work) override;

  Receiver* receiver_;
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
  std::thread ioThread_;
};

}  // namespace jx
