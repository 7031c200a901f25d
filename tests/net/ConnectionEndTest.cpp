#include "net/ConnectionEnd.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace jx {
namespace {

// Errors as a connection's reads and writes hand them over: Asio's, converted.
std::error_code asio(boost::system::error_code error) {
  return error;
}

TEST(ConnectionEnd, APeerThatWentAwayIsAnOrdinaryEndNamedAsSuch) {
  struct Case {
    std::optional<std::error_code> error;
    bool peerGone;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, false, ""},
      {asio(boost::asio::error::eof), true, ""},
      {asio(boost::asio::ssl::error::stream_truncated), true, ": the peer went away (stream truncated)"},
      {asio(boost::asio::error::connection_reset), true, ": the peer went away (Connection reset by peer)"},
      {asio(boost::asio::error::broken_pipe), true, ": the peer went away (Broken pipe)"},
      {std::make_error_code(std::errc::connection_reset), true, ": the peer went away (Connection reset by peer)"},
      // The system's: keepalive probes or retransmissions unanswered, no way to the peer any more.
      {asio(boost::asio::error::timed_out), true, ": the peer went away (Connection timed out)"},
      {asio(boost::asio::error::host_unreachable), true, ": the peer went away (No route to host)"},
      {asio(boost::asio::error::network_unreachable), true, ": the peer went away (Network is unreachable)"},
      // Ours: a deadline that ended the connection.
      {std::make_error_code(std::errc::timed_out), false, ": timed out"},
      {asio(boost::asio::error::operation_aborted), false, ": Operation canceled"},
      {std::make_error_code(std::errc::protocol_error), false, ": Protocol error"},
  };
  for (const auto& which : cases) {
    SCOPED_TRACE(which.error ? which.error->message() : "none");
    if (which.error) {
      EXPECT_EQ(isPeerGone(*which.error), which.peerGone);
    }
    EXPECT_EQ(endReason(which.error), which.reason);
  }
}

}  // namespace
}  // namespace jx
