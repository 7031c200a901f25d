#include "net/ConnectionEnd.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace jx {

namespace {

bool isEndOfStream(const std::error_code& error) {
  return error == boost::system::error_code(boost::asio::error::eof);
}

}  // namespace

bool isPeerGone(const std::error_code& error) {
  return isEndOfStream(error) || error == boost::system::error_code(boost::asio::ssl::error::stream_truncated) ||
         error == std::errc::connection_reset || error == std::errc::broken_pipe ||
         error == std::errc::connection_aborted || error == std::errc::not_connected;
}

std::string endReason(const std::optional<std::error_code>& error) {
  if (!error || isEndOfStream(*error)) return {};
  if (isPeerGone(*error)) return ": the peer went away (" + error->message() + ")";
  return ": " + error->message();
}

}  // namespace jx
