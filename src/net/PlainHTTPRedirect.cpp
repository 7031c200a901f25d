/*
 * Tells TLS from plain HTTP on a new connection by its first byte, and answers plain HTTP with a
 * redirect or a 400. handle drives it: decide classifies the peeked byte, then answerPlain
 * alternates between reading and receive, which collects the head and passes it to answer once it
 * is complete. Each connection needs its own object, since kind_ and plainRequest_ describe a
 * single request. The strings that come back say how the connection ended; they are not sent to
 * the client.
 */
#include "net/PlainHTTPRedirect.h"

#include <boost/asio/error.hpp>

#include "core/AsciiCase.h"
#include "net/HTTPRequest.h"
#include "net/HTTPResponse.h"
#include "net/TextBytes.h"

namespace jx {

PlainHTTPRedirect::Kind PlainHTTPRedirect::decide(std::uint8_t firstByte) {
  // Only the first call decides: after decide(0x16), a later decide('G') still gives tls.
  if (kind_ == Kind::undecided) kind_ = firstByte == kTlsHandshakeRecord ? Kind::tls : Kind::plain;
  return kind_;
}

PlainHTTPRedirect::Step PlainHTTPRedirect::receive(std::span<const std::uint8_t> bytes, const MachineNames& names,
                                                   std::uint16_t port) {
  // The length before appending tells headEnd how much was searched already, so a head arriving in
  // small pieces is not scanned from the start each time.
  const auto searched = plainRequest_.size();
  plainRequest_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Counts everything received, including bytes behind the blank line, and comes before the
  // search: 65537 bytes fail even if the head among them is complete.
  if (plainRequest_.size() > kMaxRequestBytes) return Step{Step::Action::fail, {}};
  const auto end = headEnd(plainRequest_, searched);
  if (end == std::string::npos) return Step{Step::Action::readMore, {}};
  auto answered = answer(std::string_view(plainRequest_).substr(0, end), names, port);
  if (!answered)
    return Step{Step::Action::refuse, HTTPResponse::text("bad request", 400).serialize(), answered.error()};
  return Step{Step::Action::answer, std::move(*answered)};
}

std::string_view PlainHTTPRedirect::describe(Refusal refusal) {
  switch (refusal) {
    case Refusal::noHost:
      return "without a host";
    case Refusal::controlCharacter:
      return "with a control character in its host or target";
  }
  return "refused";
}

Expected<std::string, PlainHTTPRedirect::Refusal> PlainHTTPRedirect::answer(std::string_view head,
                                                                            const MachineNames& names,
                                                                            std::uint16_t port) {
  const auto text = headText(head);
  const auto lines = headLines(text);
  // lines.front() relies on headLines giving at least one line, even for an empty head.
  const auto words = requestLineWords(lines.front());
  const std::string_view target = words.size() >= 2 && words[1].starts_with('/') ? words[1] : "/";
  std::optional<std::string_view> host;
  // Starts behind the request line and stops at the first host line, even an empty one; a second
  // host line is not considered.
  for (std::size_t i = 1; i < lines.size() && !host; ++i)
    if (startsWithIgnoringAsciiCase(lines[i], "host:")) host = trimmed(lines[i].substr(5));
  if (!host || host->empty()) return Unexpected(Refusal::noHost);
  // Both values may be copied into the Location line, where a line break would start a header of
  // the client's choosing.
  if (hasControlCharacters(*host) || hasControlCharacters(target)) return Unexpected(Refusal::controlCharacter);
  // The host without its port ("[fe80::1]:8380", "mac.local:8380").
  std::string_view named = *host;
  // An IPv6 host is cut after its "]", since its own colons would end it too early. Without a "]"
  // it stays whole.
  if (named.starts_with('[')) {
    if (const auto close = named.find(']'); close != std::string_view::npos) named = named.substr(0, close + 1);
  } else {
    named = named.substr(0, named.find(':'));
  }
  const std::string location = names.includes(named) ? std::string(named) : names.preferred();
  return "HTTP/1.1 302 Found\r\nLocation: https://" + location + ":" + std::to_string(port) + std::string(target) +
         "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

Task<PlainHTTPRedirect::Handled> PlainHTTPRedirect::handle(std::shared_ptr<net::TcpConnection> connection,
                                                           MachineNames names, std::uint16_t port,
                                                           const ConnectionDeadline& deadline) {
  // Peeking leaves the byte in place, so a TLS handshake still finds its full first record and
  // answerPlain reads the request from its beginning.
  auto first = co_await connection->peekFirstByte();
  if (!first) co_return Handled{Kind::undecided, "before its request" + endReason(deadline.endError(first.error()))};
  PlainHTTPRedirect redirect;
  if (redirect.decide(*first) == Kind::tls) co_return Handled{Kind::tls, {}};
  // answerPlain takes names by reference; handle's own copy lives in this coroutine's frame until
  // the call is over. The deadline is not copied, so it must outlive both.
  auto ending = co_await redirect.answerPlain(*connection, names, port, deadline);
  connection->cancel();
  co_return Handled{Kind::plain, std::move(ending)};
}

Task<std::string> PlainHTTPRedirect::answerPlain(net::TcpConnection& connection, const MachineNames& names,
                                                 std::uint16_t port, const ConnectionDeadline& deadline) {
  while (true) {
    auto received = co_await connection.read(kReadBytes);
    if (received.error || received.bytes.empty()) {
      // An empty read without an error is the client's end of stream; it is given the eof error so
      // that there is a reason to report.
      const auto error = received.error ? received.error : std::error_code(boost::system::error_code(asio::error::eof));
      co_return "in a plain-HTTP request" + endReason(deadline.endError(error));
    }
    auto step = receive(received.bytes, names, port);
    if (step.action == Step::Action::readMore) continue;
    if (step.action == Step::Action::fail)
      co_return "after a plain-HTTP request head of more than " + std::to_string(kMaxRequestBytes) +
          " bytes: bad request";
    // Writes the redirect and the 400 alike. The deadline works by cancelling the connection, so
    // errors pass through deadline.endError before they are put into words.
    if (auto error = co_await connection.write(bytesOf(step.answer)))
      co_return "after a plain-HTTP request, before its answer was out" + endReason(deadline.endError(error));
    // The answer says "Connection: close": the caller closes now, gracefully, so the answer is not lost.
    if (step.action == Step::Action::answer) co_return "after a plain-HTTP request: redirected to HTTPS";
    co_return "after a plain-HTTP request " + std::string(describe(step.refusal)) + ": bad request (400)";
  }
}

}  // namespace jx
