/*
 * Runs the shared life of a connection: messages pass through send() to the one writer, a timer
 * that reschedules itself watches for stalled writes and silence, and every end after an overflow
 * or a missed deadline goes through finish(). The first finish() claims the end and stops the
 * writer on the calling thread; the timer, the connection and the callbacks are then dealt with on
 * the connection's queue.
 */
#include "net/TakenOverTransport.h"

#include <boost/asio/dispatch.hpp>

#include <algorithm>

namespace jx {

TakenOverTransport::TakenOverTransport(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                       std::size_t maxPendingSendBytes, Deadlines deadlines,
                                       std::string_view logCategory, std::string peer)
    : clock_(env.clock),
      log_(log::logger(logCategory)),
      connection_(connection),
      sender_(connection, env.clock, maxPendingSendBytes),
      id_(Uuid::random(env.random)),
      remoteAddress_(connection->remoteAddress()),
      peer_(std::move(peer)),
      maxPendingSendBytes_(maxPendingSendBytes),
      deadlines_(deadlines),
      lastHeard_(env.clock.now()) {}

// Does the stopping itself instead of calling finish(), which needs shared_from_this() and that no
// longer works during destruction.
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
  return endOnOverflow(sender_.send(std::move(message), last));
}

ConnectionSender::Push TakenOverTransport::sendLastInPlaceOfWaiting(OutgoingBytes message) {
  return endOnOverflow(sender_.sendLastInPlaceOfWaiting(std::move(message)));
}

ConnectionSender::Push TakenOverTransport::endOnOverflow(ConnectionSender::Push push) {
  if (push == ConnectionSender::Push::overflow) {
    log_->warn("{} {} is not reading; closing it with more than {} bytes unsent", peer_, remoteAddress_,
               maxPendingSendBytes_);
    finish(std::make_error_code(std::errc::no_buffer_space));
  }
  return push;
}

// Later calls return at the claim, so the first error is the one reported. The handler holds a
// strong reference until onClose has run. Called on the connection's queue, dispatch may run it at
// once, so onClose can be called before finish() returns.
void TakenOverTransport::finish(std::optional<std::error_code> error) {
  if (!end_.claim()) return;
  sender_.end();
  asio::dispatch(connection_->executor(), [self = shared_from_this(), error] {
    self->watchdog_.reset();
    self->connection_->cancel();
    // Taken out first because letCallbacksGo() clears it.
    auto onClose = std::move(self->onClose);
    self->letCallbacksGo();
    if (onClose) onClose(error);
  });
}

void TakenOverTransport::letCallbacksGo() {
  onClose = nullptr;
  onText = nullptr;
}

void TakenOverTransport::watchDeadlines() {
  // Restarts the count, so time between construction and this call is not taken for silence.
  lastHeard_ = clock_.now();
  checkDeadlines();
}

// Ends the connection or schedules the next look at the earliest moment something can fall due.
// With a 15 s write deadline, a 20 s ping deadline, no write under way and nothing heard from 0 s
// on, it looks at 7.5, 15 and 20 s, pings at 20 s, looks again at 27.5 and 35 s, and ends the
// connection at 40 s.
void TakenOverTransport::checkDeadlines() {
  if (end_.finished()) return;
  const auto now = clock_.now();
  // Looked at again at least this often, so a write that begins meanwhile is caught within 1.5 deadlines.
  auto next = now + deadlines_.write / 2;
  if (auto since = sender_.writingSince()) {
    if (now - *since >= deadlines_.write) {
      log_->info("{} {} stopped reading; closing it", peer_, remoteAddress_);
      return finish(std::make_error_code(std::errc::timed_out));
    }
    next = std::min(next, *since + deadlines_.write);
  }
  if (deadlines_.ping) {
    const auto silence = now - lastHeard_;
    if (silence >= 2 * *deadlines_.ping) {
      log_->info("{} {} stopped answering; closing it", peer_, remoteAddress_);
      return finish(std::make_error_code(std::errc::timed_out));
    }
    if (silence >= *deadlines_.ping) {
      // One ping per stretch of silence, however many looks fall within it; a look that finds the
      // peer heard again rearms it.
      if (!std::exchange(pinged_, true)) sendPing();
      next = std::min(next, lastHeard_ + 2 * *deadlines_.ping);
    } else {
      pinged_ = false;
      next = std::min(next, lastHeard_ + *deadlines_.ping);
    }
  }
  // The weak pointer keeps a waiting timer from holding the transport alive, and the 1 ms floor
  // keeps the delay above zero.
  watchdog_ = clock_.schedule(connection_->executor(), std::max(next - now, Clock::Duration(std::chrono::milliseconds(1))),
                              [weak = std::weak_ptr<TakenOverTransport>(shared_from_this())] {
                                if (auto self = weak.lock()) self->checkDeadlines();
                              });
}

}  // namespace jx
