#pragma once
// How the end of a connection reads in its one log line. A peer that goes without a word (it resets the connection,
// ends its stream, a TLS peer without its close notification, is gone when we write, or stops answering the system's
// keepalive probes) is an ordinary end, whatever stage it comes at. An end by one of our own deadlines reads
// "timed out", not as the error of the operation the deadline cancelled.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/Clock.h"
#include "platform/net/TcpConnection.h"

namespace jx {

// True when `error` says only that the peer went away.
bool isPeerGone(const std::error_code& error);

// What follows "closed" in the end's log line: nothing for an orderly end (none) or the peer's end of its stream,
// ": the peer went away (<reason>)" for another peer gone, ": timed out" for one of our deadlines
// (std::errc::timed_out), ": <reason>" for another end of ours (a full queue, a broken protocol).
std::string endReason(const std::optional<std::error_code>& error);

// Cancels a connection once its deadline passes (a handshake, a request head, an answer), and remembers that it did.
class ConnectionDeadline {
 public:
  ConnectionDeadline(Clock& clock, const std::shared_ptr<net::TcpConnection>& connection, Clock::Duration after) {
    arm(clock, connection, after);
  }
  // From now on the deadline is `after` from now.
  void arm(Clock& clock, const std::shared_ptr<net::TcpConnection>& connection, Clock::Duration after);
  // Let go: the connection is no longer cancelled.
  void disarm() { timer_.reset(); }
  bool expired() const { return expired_->load(); }
  // `error` as the end's line should read it: std::errc::timed_out when the deadline cancelled the connection.
  std::error_code endError(std::error_code error) const;

 private:
  std::shared_ptr<std::atomic<bool>> expired_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Timer> timer_;
};

}  // namespace jx
