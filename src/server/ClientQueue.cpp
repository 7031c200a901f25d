/*
 * Handles one viewer's messages in order: push adds under the mutex and starts a drain coroutine
 * only when none is running, and drain awaits the handler for each message until the queue is
 * empty. Setting closed_ refuses new pushes but does not stop a running drain.
 */
#include "server/ClientQueue.h"

#include <exception>
#include <optional>

#include "core/Log.h"

namespace jx {

std::shared_ptr<ClientQueue> ClientQueue::make(Executor executor, Handler handler, Limits limits) {
  return std::shared_ptr<ClientQueue>(new ClientQueue(std::move(executor), std::move(handler), limits));
}

ClientQueue::Push ClientQueue::push(Message message) {
  bool startDrain = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::refused;
    // Counts the new message but not the one being handled: with a limit of 256, the push that
    // finds 256 waiting overflows.
    if (messages_.size() + 1 > limits_.maxMessages || bytes_ + message.bytes > limits_.maxBytes) {
      closed_ = true;
      messages_.clear();
      bytes_ = 0;
      return Push::overflowed;
    }
    bytes_ += message.bytes;
    messages_.push_back(std::move(message));
    startDrain = !std::exchange(draining_, true);
  }
  if (startDrain) spawnDetached(executor_, drain(shared_from_this()), "client queue");
  return Push::queued;
}

void ClientQueue::finish() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::size_t ClientQueue::pending() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

// Static with the queue as a parameter, so the coroutine's frame owns a reference across every
// suspension.
Task<void> ClientQueue::drain(std::shared_ptr<ClientQueue> self) {
  for (;;) {
    std::optional<Message> next;
    {
      std::lock_guard lock(self->mutex_);
      // Cleared under the lock that found the queue empty, so the next push starts a new drain.
      if (self->messages_.empty()) {
        self->draining_ = false;
        co_return;
      }
      next.emplace(std::move(self->messages_.front()));
      self->messages_.pop_front();
      self->bytes_ -= next->bytes;
    }
    try {
      co_await self->handler_(std::move(*next));
    } catch (const std::exception& error) {
      // One message's failure must not stall the viewer's later messages.
      log::logger("server")->error("handling a message failed: {}", error.what());
    }
    // A handler that suspended may have resumed elsewhere; the next message is handled on the executor.
    co_await resumeOn(self->executor_);
  }
}

}  // namespace jx
