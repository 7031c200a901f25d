/*
 * Fixtures that run a listener inside the test process and record what its callbacks see.
 * HTTPServer copies each request before the test's handler gets it. TakeOverServer builds on it
 * with a handler that takes the connection over, wraps it in a ClientTransport and ties a
 * TransportRecorder to that transport's callbacks. What the callbacks record is guarded by a
 * mutex, and tests wait on condition variables for it to arrive.
 */
#pragma once
// An HTTP listener on loopback with a test's route handler, and a blocking raw TCP client that sees the bytes
// exactly as they come.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SocketTestSupport.h"
#include "support/RawClient.h"
#include "net/ClientTransport.h"
#include "net/HTTPListener.h"
#include "support/TestSupport.h"

namespace jx::test {

using namespace std::chrono_literals;

// An HTTP listener on loopback whose handler is the test's; the requests it saw are kept.
class HTTPServer {
 public:
  using Handler = HTTPListener::Handler;

  // The listener's callback holds the shared state and not `this`, so the state lasts as long as
  // the callback does.
  HTTPServer(Environment& env, Handler handler, std::shared_ptr<const crypto::TlsIdentity> identity = nullptr,
             HTTPListener::Options options = {})
      : state_(std::make_shared<State>(std::move(handler))),
        listener_(HTTPListener::make(
            env, 0, std::move(identity),
            [state = state_](const HTTPRequest& request) {
              {
                // The lock ends before the handler runs, so a handler may take its time or call
                // requests() without blocking on this mutex.
                std::lock_guard lock(state->mutex);
                state->requests.push_back(request);
              }
              return state->handler(request);
            },
            options)) {
    // Blocks until the listener has started, so port() is valid once the constructor returns.
    port_ = runTask(env.pool.executor(), listener_->start());
  }
  ~HTTPServer() { listener_->stop(); }

  std::uint16_t port() const { return port_; }
  HTTPListener& listener() { return *listener_; }
  // Returns a copy, which the caller can walk through while more requests arrive.
  std::vector<HTTPRequest> requests() {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

 private:
  struct State {
    explicit State(Handler handler) : handler(std::move(handler)) {}
    const Handler handler;
    std::mutex mutex;
    std::vector<HTTPRequest> requests;
  };
  // Must stay ahead of listener_, whose initializer copies this pointer.
  std::shared_ptr<State> state_;
  std::shared_ptr<HTTPListener> listener_;
  std::uint16_t port_ = 0;
};

// What a ClientTransport told its owner; with `echo`, every text goes straight back.
class TransportRecorder {
 public:
  // Call this before the transport starts, or early events are missed. The callbacks hold the
  // recorder weakly: once it is gone nothing is recorded, but echoing goes on.
  static void attach(const std::shared_ptr<TransportRecorder>& recorder, ClientTransport& transport, bool echo) {
    std::weak_ptr<TransportRecorder> weak = recorder;
    transport.onText = [weak, echo, &transport](std::string text) {
      // Recording comes first because the echo below moves the text away.
      if (auto self = weak.lock()) self->update([&] { self->texts_.push_back(text); });
      if (echo) transport.sendText(std::move(text));
    };
    transport.onClose = [weak](std::optional<std::error_code> error) {
      if (auto self = weak.lock())
        self->update([&] {
          // A count and not a flag, so a test can tell one close from two.
          ++self->closes_;
          self->closeError_ = error;
          self->closeThread_ = std::this_thread::get_id();
        });
    };
  }

  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  // Empty before any close and also after a close without an error; closes() tells the two apart.
  std::optional<std::error_code> closeError() {
    std::lock_guard lock(mutex_);
    return closeError_;
  }
  std::thread::id closeThread() {
    std::lock_guard lock(mutex_);
    return closeThread_;
  }
  // Texts that came before the call count too. Returns false when the time runs out.
  bool waitForTexts(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return texts_.size() >= count; });
  }
  bool waitForClose(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closes_ > 0; });
  }

 private:
  template <class F>
  void update(F change) {
    // Wakes all waiters, since they may be waiting for different things.
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  int closes_ = 0;
  std::optional<std::error_code> closeError_;
  std::thread::id closeThread_;
};

// An HTTP listener that takes every request's connection over and wraps it, with `adopt`, in a transport,
// which is started unless told otherwise. The transports and their recorders are kept.
class TakeOverServer {
 public:
  using Adopt =
      std::function<std::shared_ptr<ClientTransport>(const HTTPRequest&, std::shared_ptr<net::TcpConnection>)>;
  struct Taken {
    std::shared_ptr<ClientTransport> transport;
    std::shared_ptr<TransportRecorder> recorder;
  };

  TakeOverServer(Environment& env, Adopt adopt, std::shared_ptr<const crypto::TlsIdentity> identity = nullptr,
                 bool start = true, bool echo = true)
      : state_(std::make_shared<State>()),
        server_(
            env,
            [state = state_, adopt, start, echo](const HTTPRequest& request) {
              // Runs after the handler has returned, so everything is captured by value, the
              // request included.
              return HTTPOutcome::takeOver([=](std::shared_ptr<net::TcpConnection> connection) {
                Taken taken{adopt(request, connection), std::make_shared<TransportRecorder>()};
                // The callbacks must be in place before start, and the entry is published last:
                // whoever gets it from taken() finds a transport that is already set up.
                TransportRecorder::attach(taken.recorder, *taken.transport, echo);
                if (start) taken.transport->start(connection->executor());
                std::lock_guard lock(state->mutex);
                state->taken.push_back(std::move(taken));
                state->changed.notify_all();
              });
            },
            std::move(identity)) {}
  ~TakeOverServer() {
    // Transports hold callbacks that refer to themselves; closing lets them go.
    std::vector<Taken> taken;
    {
      std::lock_guard lock(state_->mutex);
      taken = state_->taken;
    }
    // Works on a copy, so the lock is not held while transports close. The listener stops only
    // afterwards, when server_ is destroyed.
    for (auto& t : taken) t.transport->close();
  }

  std::uint16_t port() const { return server_.port(); }
  // Waits for the `index`th connection taken over.
  Taken taken(std::size_t index, std::chrono::milliseconds limit = 10s) {
    // The index counts from zero: taken(0) waits for the first connection. Running out of time
    // throws here, unlike the recorder's waits.
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, limit, [&] { return state_->taken.size() > index; }))
      throw std::runtime_error("no connection was taken over");
    return state_->taken[index];
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Taken> taken;
  };
  // Declared before server_, whose handler copies it during construction.
  std::shared_ptr<State> state_;
  HTTPServer server_;
};

}  // namespace jx::test
