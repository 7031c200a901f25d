#include "net/PlainHTTPRedirect.h"

#include "core/AsciiCase.h"
#include "net/HTTPRequest.h"
#include "net/TextBytes.h"

namespace jx {

PlainHTTPRedirect::Kind PlainHTTPRedirect::decide(std::uint8_t firstByte) {
  if (kind_ == Kind::undecided) kind_ = firstByte == kTlsHandshakeRecord ? Kind::tls : Kind::plain;
  return kind_;
}

PlainHTTPRedirect::Step PlainHTTPRedirect::receive(std::span<const std::uint8_t> bytes, const MachineNames& names,
                                                   std::uint16_t port) {
  const auto searched = plainRequest_.size();
  plainRequest_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (plainRequest_.size() > kMaxRequestBytes) return Step{Step::Action::fail, {}};
  const auto end = headEnd(plainRequest_, searched);
  if (end == std::string::npos) return Step{Step::Action::readMore, {}};
  auto answered = answer(std::string_view(plainRequest_).substr(0, end), names, port);
  if (!answered) return Step{Step::Action::fail, {}};
  return Step{Step::Action::answer, std::move(*answered)};
}

std::optional<std::string> PlainHTTPRedirect::answer(std::string_view head, const MachineNames& names,
                                                     std::uint16_t port) {
  const auto text = headText(head);
  const auto lines = headLines(text);
  const auto words = requestLineWords(lines.front());
  const std::string_view target = words.size() >= 2 && words[1].starts_with('/') ? words[1] : "/";
  std::optional<std::string_view> host;
  for (std::size_t i = 1; i < lines.size() && !host; ++i)
    if (startsWithIgnoringAsciiCase(lines[i], "host:")) host = trimmed(lines[i].substr(5));
  if (!host || host->empty() || hasControlCharacters(*host) || hasControlCharacters(target)) return std::nullopt;
  // The host without its port ("[fe80::1]:8380", "mac.local:8380").
  std::string_view named = *host;
  if (named.starts_with('[')) {
    if (const auto close = named.find(']'); close != std::string_view::npos) named = named.substr(0, close + 1);
  } else {
    named = named.substr(0, named.find(':'));
  }
  const std::string location = names.includes(named) ? std::string(named) : names.preferred();
  return "HTTP/1.1 302 Found\r\nLocation: https://" + location + ":" + std::to_string(port) + std::string(target) +
         "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

Task<PlainHTTPRedirect::Kind> PlainHTTPRedirect::handle(std::shared_ptr<net::TcpConnection> connection,
                                                        MachineNames names, std::uint16_t port) {
  auto first = co_await connection->peekFirstByte();
  if (!first) co_return Kind::undecided;
  PlainHTTPRedirect redirect;
  if (redirect.decide(*first) == Kind::tls) co_return Kind::tls;
  while (true) {
    auto received = co_await connection->read(kReadBytes);
    if (received.error || received.bytes.empty()) break;
    auto step = redirect.receive(received.bytes, names, port);
    if (step.action == Step::Action::fail) break;
    if (step.action == Step::Action::answer) {
      if (co_await connection->write(bytesOf(step.answer))) break;
      // The client closes once it has read the answer (the listener's deadline ends it otherwise); closing
      // first could reset the connection under the answer.
      while (true) {
        auto rest = co_await connection->read(kReadBytes);
        if (rest.error || rest.complete) break;
      }
      break;
    }
  }
  connection->cancel();
  co_return Kind::plain;
}

}  // namespace jx
