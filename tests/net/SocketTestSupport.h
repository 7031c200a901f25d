#pragma once
// A WebSocket listener with recorded callbacks, and a client, for tests on loopback sockets.

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ServerIdentity.h"
#include "net/WebSocketListener.h"
#include "platform/net/WebSocketStream.h"
#include "support/TestSupport.h"

namespace jx::test {

// The system's identity, made in a keychain of its own.
struct Identity {
  test::TestEnvironment te;
  ServerIdentity::Result result =
      ServerIdentity::obtain(crypto::Keychain(te.dataPath() / "keychain"), te.env().random, ServerIdentity::kLabel,
                             "Vellumar Redozo on test", {}, te.clock().wallNow());
  std::shared_ptr<const crypto::TlsIdentity> shared() const {
    return std::make_shared<const crypto::TlsIdentity>(result.identity);
  }
};

inline const Identity& identity() {
  static Identity made;
  return made;
}

// Runs a task on `executor` and waits for its result (or rethrows its exception).
template <class T>
T runTask(const Executor& executor, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Through an optional: a spawned task's result must be default-constructible.
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto future = asio::co_spawn(executor, wrapped(std::move(task)), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return std::move(*future.get());
}

// What a server connection was told, in order.
struct ConnectionRecord {
  std::shared_ptr<WebSocketConnection> connection;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> binaries;
  int closes = 0;
  std::optional<std::error_code> closeError;
};

// A listener on loopback (127.0.0.1 unless `address` says otherwise) whose connections echo every message back to
// the peer.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<const crypto::TlsIdentity> identity = nullptr,
                      WebSocketListener::Options options = {}, bool echo = true, std::string address = "127.0.0.1")
      : listener_(makeListener(te_, std::move(address), std::move(identity), std::move(options))) {
    // Callbacks hold the records weakly: they may still run on the pool while the server goes away.
    std::weak_ptr<Records> weakRecords = records_;
    listener_->onConnection = [weakRecords, echo,
                               queue = listener_->queue()](std::shared_ptr<WebSocketConnection> connection) {
      auto records = weakRecords.lock();
      if (!records) return;
      // Started before the test can see it: what the test does with it then happens to a running connection.
      records->add(connection, [&](std::size_t index) {
        std::weak_ptr<WebSocketConnection> weak = connection;
        connection->onText = [weakRecords, index, weak, echo](std::string text) {
          if (auto c = weak.lock(); c && echo) c->sendText(text);
          Records::update(weakRecords, index, [&](ConnectionRecord& r) { r.texts.push_back(std::move(text)); });
        };
        connection->onBinary = [weakRecords, index, weak, echo](std::vector<std::uint8_t> bytes) {
          if (auto c = weak.lock(); c && echo) c->sendBinary(shareBytes(bytes));
          Records::update(weakRecords, index, [&](ConnectionRecord& r) { r.binaries.push_back(std::move(bytes)); });
        };
        connection->onClose = [weakRecords, index](std::optional<std::error_code> error) {
          Records::update(weakRecords, index, [&](ConnectionRecord& r) { ++r.closes, r.closeError = error; });
        };
        connection->start(queue);
      });
    };
    port_ = runTask(te_.env().pool.executor(), listener_->start());
  }
  ~EchoServer() { listener_->stop(); }

  std::uint16_t port() const { return port_; }
  TestEnvironment& te() { return te_; }
  WebSocketListener& listener() { return *listener_; }

  // Waits until `done` holds for the record of connection `index` (which may not exist yet).
  bool waitFor(std::size_t index, const std::function<bool(const ConnectionRecord&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(records_->mutex);
    return records_->changed.wait_for(lock, limit,
                                      [&] { return index < records_->list.size() && done(records_->list[index]); });
  }
  // Connections handed over so far.
  std::size_t count() {
    std::lock_guard lock(records_->mutex);
    return records_->list.size();
  }
  ConnectionRecord record(std::size_t index) {
    std::lock_guard lock(records_->mutex);
    return records_->list.at(index);
  }
  std::shared_ptr<WebSocketConnection> connection(std::size_t index) {
    EXPECT_TRUE(waitFor(index, [](const ConnectionRecord&) { return true; }));
    return record(index).connection;
  }

 private:
  struct Records {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ConnectionRecord> list;

    // `prepare` runs with the index the record will have, before anyone sees it; callbacks it installs wait
    // for the record.
    void add(std::shared_ptr<WebSocketConnection> connection, const std::function<void(std::size_t)>& prepare) {
      std::lock_guard lock(mutex);
      prepare(list.size());
      list.push_back(ConnectionRecord{std::move(connection)});
      changed.notify_all();
    }
    static void update(const std::weak_ptr<Records>& weak, std::size_t index,
                       const std::function<void(ConnectionRecord&)>& change) {
      auto records = weak.lock();
      if (!records) return;
      std::lock_guard lock(records->mutex);
      change(records->list[index]);
      records->changed.notify_all();
    }
  };

  static std::shared_ptr<WebSocketListener> makeListener(TestEnvironment& te, std::string address,
                                                         std::shared_ptr<const crypto::TlsIdentity> identity,
                                                         WebSocketListener::Options options) {
    te.env().listenAddress = std::move(address);
    return WebSocketListener::make(te.env(), 0, std::move(identity), std::move(options));
  }

  TestEnvironment te_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  std::shared_ptr<WebSocketListener> listener_;
  std::uint16_t port_ = 0;
};

// The peer's side of one connection; each call waits for its operation.
class Client {
 public:
  Client(Executor strand, std::shared_ptr<net::WebSocketStream> stream)
      : strand_(std::move(strand)), stream_(std::move(stream)) {}

  static Expected<Client, std::error_code> connect(ThreadPool& pool, std::uint16_t port, bool tls,
                                                   const std::string& host = "127.0.0.1") {
    auto strand = pool.makeStrand();
    auto stream = runTask(strand, net::WebSocketStream::connect(strand, host, port, tls));
    if (!stream) return Unexpected(stream.error());
    return Client(strand, *stream);
  }

  std::error_code sendText(std::string text) {
    return run([](auto stream, std::string t) -> Task<std::error_code> {
      co_return co_await stream->write(net::MessageKind::text,
                                       {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
    }(stream_, std::move(text)));
  }
  std::error_code sendBinary(std::vector<std::uint8_t> bytes) {
    return run([](auto stream, std::vector<std::uint8_t> b) -> Task<std::error_code> {
      co_return co_await stream->write(net::MessageKind::binary, b);
    }(stream_, std::move(bytes)));
  }
  net::ReadResult read() { return run(stream_->read()); }
  std::error_code ping() { return run(stream_->ping()); }
  std::error_code close() { return run(stream_->close(1000)); }
  net::WebSocketStream& stream() { return *stream_; }
  const Executor& strand() const { return strand_; }

  template <class T>
  T run(Task<T> task) {
    return runTask(strand_, std::move(task));
  }

 private:
  Executor strand_;
  std::shared_ptr<net::WebSocketStream> stream_;
};

// Moves `clock` on a step at a time (letting the pool run between steps) until `done` holds or `limit` of
// virtual time has passed.
inline bool advanceUntil(VirtualClock& clock, const std::function<bool()>& done, Clock::Duration limit,
                         Clock::Duration step = std::chrono::milliseconds(500)) {
  for (Clock::Duration passed{}; !done(); passed += step) {
    if (passed >= limit) return false;
    clock.advance(step);
    for (int wait = 0; wait < 20 && !done(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Moves `clock` on by `total`, a step at a time. The connections' timers fire on the I/O thread of `te`: what a step
// set off there has run before the next step.
inline void advanceBy(TestEnvironment& te, Clock::Duration total,
                      Clock::Duration step = std::chrono::milliseconds(500)) {
  for (Clock::Duration passed{}; passed < total; passed += step) {
    te.clock().advance(std::min(step, total - passed));
    auto reached = std::make_shared<std::promise<void>>();
    auto drained = reached->get_future();
    asio::post(te.env().io->next(), [reached] { reached->set_value(); });
    EXPECT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the I/O thread is stuck";
  }
}

inline std::string textOf(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace jx::test
