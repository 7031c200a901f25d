#include "net/ConnectionEnd.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>

namespace jx {

namespace {

bool isEndOfStream(const std::error_code& error) {
  return error == boost::system::error_code(boost::asio::error::eof);
}

// What the system says of a peer it can no longer reach: its keepalive probes or retransmissions went unanswered, or
// the way to it is gone. Only the system's own errors: our deadlines end with the generic timed_out.
bool isUnreachable(const std::error_code& error) {
  if (error.category() != std::system_category()) return false;
  return error.value() == ETIMEDOUT || error.value() == EHOSTUNREACH || error.value() == ENETUNREACH;
}

}  // namespace

bool isPeerGone(const std::error_code& error) {
  return isEndOfStream(error) || error == boost::system::error_code(boost::asio::ssl::error::stream_truncated) ||
         error == std::errc::connection_reset || error == std::errc::broken_pipe ||
         error == std::errc::connection_aborted || error == std::errc::not_connected || isUnreachable(error);
}

std::string endReason(const std::optional<std::error_code>& error) {
  if (!error || isEndOfStream(*error)) return {};
  if (isPeerGone(*error)) return ": the peer went away (" + error->message() + ")";
  if (*error == std::errc::timed_out) return ": timed out";
  return ": " + error->message();
}

void ConnectionDeadline::arm(Clock& clock, const std::shared_ptr<net::TcpConnection>& connection,
                             Clock::Duration after) {
  timer_ = clock.schedule(connection->executor(), after,
                          [expired = expired_, weakConnection = std::weak_ptr(connection)] {
                            auto late = weakConnection.lock();
                            if (!late) return;
                            *expired = true;
                            late->cancel();
                          });
}

std::error_code ConnectionDeadline::endError(std::error_code error) const {
  return expired() ? std::make_error_code(std::errc::timed_out) : error;
}

}  // namespace jx
