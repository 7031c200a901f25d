#pragma once
// What the server's WebSockets and the MJPEG stream share: a connection the system speaks itself as a
// ClientTransport, one writer with a bound on what waits and a deadline on every write, a watch for a silent
// peer, and one end.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/Environment.h"
#include "core/Log.h"
#include "net/ClientTransport.h"
#include "net/ConnectionSender.h"
#include "platform/net/TcpConnection.h"

namespace jx {

// A write that has not finished after this long means the peer stopped reading: the connection ends.
inline constexpr Clock::Duration kWriteTimeout = std::chrono::seconds(15);

class TakenOverTransport : public ClientTransport, public std::enable_shared_from_this<TakenOverTransport> {
 public:
  struct Deadlines {
    Clock::Duration write = kWriteTimeout;
    // Silence from the peer after which it is pinged; after twice as long the connection ends. None: the peer
    // may stay silent.
    std::optional<Clock::Duration> ping;
  };

  // Released before its end: the connection goes, onClose is not called.
  ~TakenOverTransport() override;

  const Uuid& id() const override { return id_; }
  const std::string& remoteAddress() const override { return remoteAddress_; }
  void provePairing() override { connection_->provePairing(); }
  // The serial queue the connection reads, writes and calls back on.
  const Executor& executor() const { return connection_->executor(); }

 protected:
  // `peer` names the connection in log lines ("socket from", "stream to"). Nothing is written before
  // sender_.open().
  TakenOverTransport(Environment& env, std::shared_ptr<net::TcpConnection> connection, std::size_t maxPendingSendBytes,
                     Deadlines deadlines, std::string_view logCategory, std::string peer);

  // True for the first call only, and never once the connection has ended.
  bool beginOnce();
  bool hasBegun();
  // Queues one message; past the bound the connection ends with no_buffer_space.
  ConnectionSender::Push send(OutgoingBytes message, bool last = false);
  // Queues `message` as the last one in place of what waits (ConnectionSender::sendLastInPlaceOfWaiting); past the
  // bound the connection ends as with send().
  ConnectionSender::Push sendLastInPlaceOfWaiting(OutgoingBytes message);
  // Ends the connection once: what waits is dropped, the connection cancelled, and onClose called on its queue.
  void finish(std::optional<std::error_code> error);
  // The owner's callbacks often hold the connection; once ended they go. Called on the connection's queue.
  virtual void letCallbacksGo();

  // Starts watching the deadlines; on the connection's queue.
  void watchDeadlines();
  // The peer said something; on the connection's queue.
  void heard() { lastHeard_ = clock_.now(); }
  // Half the ping deadline passed in silence: ask the peer for an answer.
  virtual void sendPing() {}

  template <class Derived>
  std::weak_ptr<Derived> weakSelf() {
    return std::static_pointer_cast<Derived>(shared_from_this());
  }

  Clock& clock_;
  const log::LoggerPtr log_;
  const std::shared_ptr<net::TcpConnection> connection_;
  ConnectionSender sender_;
  EndOnce end_;

 private:
  void checkDeadlines();
  // An overflow ends the connection: its peer does not read.
  ConnectionSender::Push endOnOverflow(ConnectionSender::Push push);

  const Uuid id_;
  const std::string remoteAddress_;
  const std::string peer_;
  const std::size_t maxPendingSendBytes_;
  const Deadlines deadlines_;
  std::mutex mutex_;
  bool begun_ = false;  // guarded by mutex_
  // On the connection's queue only.
  std::unique_ptr<Timer> watchdog_;
  Clock::TimePoint lastHeard_;
  bool pinged_ = false;
};

}  // namespace jx
