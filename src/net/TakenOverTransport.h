#pragma once
// What the browser WebSocket and the MJPEG stream share: a connection taken over from the HTTP listener as a
// ClientTransport, one writer with a bound on what waits, and one end.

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

class TakenOverTransport : public ClientTransport, public std::enable_shared_from_this<TakenOverTransport> {
 public:
  // Released before its end: the connection goes, onClose is not called.
  ~TakenOverTransport() override;

  const Uuid& id() const override { return id_; }
  const std::string& remoteAddress() const override { return remoteAddress_; }

 protected:
  // `peer` names the connection in log lines ("socket from", "stream to"). Nothing is written before
  // sender_.open().
  TakenOverTransport(Environment& env, std::shared_ptr<net::TcpConnection> connection, std::size_t maxPendingSendBytes,
                     std::string_view logCategory, std::string peer);

  // True for the first call only, and never once the connection has ended.
  bool beginOnce();
  bool hasBegun();
  // Queues one message; past the bound the connection ends with no_buffer_space.
  ConnectionSender::Push send(OutgoingBytes message, bool last = false);
  // Ends the connection once: what waits is dropped, the connection cancelled, and onClose called on its queue.
  void finish(std::optional<std::error_code> error);
  // The owner's callbacks often hold the connection; once ended they go. Called on the connection's queue.
  void letCallbacksGo();

  template <class Derived>
  std::weak_ptr<Derived> weakSelf() {
    return std::static_pointer_cast<Derived>(shared_from_this());
  }

  const log::LoggerPtr log_;
  const std::shared_ptr<net::TcpConnection> connection_;
  ConnectionSender sender_;
  EndOnce end_;

 private:
  const Uuid id_;
  const std::string remoteAddress_;
  const std::string peer_;
  const std::size_t maxPendingSendBytes_;
  std::mutex mutex_;
  bool begun_ = false;  // guarded by mutex_
};

}  // namespace jx
