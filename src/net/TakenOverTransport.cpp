#include "net/TakenOverTransport.h"

#include <boost/asio/dispatch.hpp>

namespace jx {

TakenOverTransport::TakenOverTransport(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                       std::size_t maxPendingSendBytes, std::string_view logCategory, std::string peer)
    : log_(log::logger(logCategory)),
      connection_(connection),
      sender_(connection, maxPendingSendBytes),
      id_(Uuid::random(env.random)),
      remoteAddress_(connection->remoteAddress()),
      peer_(std::move(peer)),
      maxPendingSendBytes_(maxPendingSendBytes) {}

TakenOverTransport::~TakenOverTransport() {
  sender_.end();
  connection_->cancel();
}

bool TakenOverTransport::beginOnce() {
  std::lock_guard lock(mutex_);
  if (begun_ || end_.finished()) return false;
  return begun_ = true;
}

bool TakenOverTransport::hasBegun() {
  std::lock_guard lock(mutex_);
  return begun_;
}

ConnectionSender::Push TakenOverTransport::send(OutgoingBytes message, bool last) {
  auto push = sender_.send(std::move(message), last);
  if (push == ConnectionSender::Push::overflow) {
    log_->warn("{} {} is not reading; closing it with more than {} bytes unsent", peer_, remoteAddress_,
               maxPendingSendBytes_);
    finish(std::make_error_code(std::errc::no_buffer_space));
  }
  return push;
}

void TakenOverTransport::finish(std::optional<std::error_code> error) {
  if (!end_.claim()) return;
  sender_.end();
  asio::dispatch(connection_->executor(), [self = shared_from_this(), error] {
    self->connection_->cancel();
    auto onClose = std::move(self->onClose);
    self->letCallbacksGo();
    if (onClose) onClose(error);
  });
}

void TakenOverTransport::letCallbacksGo() {
  onClose = nullptr;
  onText = nullptr;
}

}  // namespace jx
