#pragma once
// One viewer's incoming messages, decoded where they arrive and handled strictly one after another in arrival
// order on the server's executor, also across suspensions: a handler that waits holds back that viewer's next
// message, not other viewers'. The queue is bounded: a viewer that sends faster than it is served is cut off.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Executors.h"
#include "core/Expected.h"
#include "protocol/ClientMessage.h"

namespace jx {

class ClientQueue : public std::enable_shared_from_this<ClientQueue> {
 public:
  struct Limits {
    std::size_t maxMessages = 256;
    std::size_t maxBytes = 8 << 20;
  };
  // A received text, decoded (or why it could not be).
  struct Message {
    Expected<JXProtocol::ClientMessage, JXProtocol::DecodeError> decoded;
    std::size_t bytes = 0;  // the memory it holds, which the bound counts
  };
  // Awaited for each message on the executor; the next one waits until it completes.
  using Handler = std::function<Task<void>(Message message)>;

  enum class Push {
    queued,
    // The message would pass the bound: it and everything still queued are dropped, and the queue
    // takes nothing more. Reported once; the owner closes the connection.
    overflowed,
    // Finished or overflowed before.
    refused,
  };

  static std::shared_ptr<ClientQueue> make(Executor executor, Handler handler, Limits limits);

  // Any thread; returns at once.
  Push push(Message message);
  // No more messages will come; those queued are still handled.
  void finish();

  // Messages waiting (not counting the one being handled).
  std::size_t pending() const;

 private:
  ClientQueue(Executor executor, Handler handler, Limits limits)
      : executor_(std::move(executor)), handler_(std::move(handler)), limits_(limits) {}
  static Task<void> drain(std::shared_ptr<ClientQueue> self);

  const Executor executor_;
  const Handler handler_;
  const Limits limits_;

  mutable std::mutex mutex_;  // guards what follows
  std::deque<Message> messages_;
  std::size_t bytes_ = 0;
  bool draining_ = false;
  bool closed_ = false;
};

}  // namespace jx
