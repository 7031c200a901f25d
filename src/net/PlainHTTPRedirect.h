#pragma once
// What the HTTPS listener does with a client that speaks plain HTTP to it (an address typed with "http://"):
// the first byte of a TLS client is a handshake record (0x16); any other first byte gets the request's head
// read and answered with a redirect to the same target under "https://" on this listener's port, at the host the
// request named when that is one of this machine's names, else at one of them. A request without a host is a bad
// request (400), as HTTP/1.1 has it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Executors.h"
#include "core/Expected.h"
#include "net/ConnectionEnd.h"
#include "net/MachineNames.h"
#include "platform/net/TcpConnection.h"

namespace jx {

class PlainHTTPRedirect {
 public:
  enum class Kind { undecided, tls, plain };

  static constexpr std::uint8_t kTlsHandshakeRecord = 0x16;
  static constexpr std::size_t kMaxRequestBytes = 65536;
  static constexpr std::size_t kReadBytes = 16384;

  // Why a plain request is answered with a bad request rather than the redirect.
  enum class Refusal {
    noHost,            // no "host" line, or an empty one
    controlCharacter,  // one in the host or the target, which would split the answer
  };
  // The words of the connection's line: "without a host".
  static std::string_view describe(Refusal refusal);

  struct Step {
    enum class Action {
      readMore,  // no blank line yet
      answer,    // write `answer` (the redirect); the request is done with
      refuse,    // write `answer` (a bad request: no usable host); the request is done with
      fail,      // no answer: the head is too long
    };
    Action action = Action::readMore;
    std::string answer;
    Refusal refusal = Refusal::noHost;  // of a refusal
  };

  // What became of a connection of the TLS listener.
  struct Handled {
    Kind kind = Kind::undecided;
    // Unless it is TLS: what follows "closed" in its one line ("after a plain-HTTP request: redirected to HTTPS").
    std::string ending;
  };

  Kind kind() const { return kind_; }
  // The client's first byte decides, once: a TLS handshake record is TLS, anything else plain HTTP.
  Kind decide(std::uint8_t firstByte);
  // Plain HTTP: bytes of the request as they arrive.
  Step receive(std::span<const std::uint8_t> bytes, const MachineNames& names, std::uint16_t port);

  // The "302 Found" for a request head (the bytes before its blank line): "https://", the host of the first
  // "host" line when `names` includes it (else names.preferred()), ":" `port`, and the target, which is "/"
  // unless the request line's second word begins with "/". Refused when there is no host line, or the host or
  // target holds a control character.
  static Expected<std::string, Refusal> answer(std::string_view head, const MachineNames& names, std::uint16_t port);

  // Looks at the first byte of a connection of the TLS listener. A TLS client gets `tls`, with nothing
  // consumed. A plain one gets `plain` once its request has been answered ("Connection: close": the connection is
  // closed once the answer is out), or the connection has been closed without an answer. `undecided`: the client ended
  // or failed before a byte. `port`: the listener's own; `deadline`: the listener's, which cancels the connection.
  static Task<Handled> handle(std::shared_ptr<net::TcpConnection> connection, MachineNames names, std::uint16_t port,
                              const ConnectionDeadline& deadline);

 private:
  // Reads a plain request and answers it; what follows "closed" in the connection's line.
  Task<std::string> answerPlain(net::TcpConnection& connection, const MachineNames& names, std::uint16_t port,
                                const ConnectionDeadline& deadline);

  Kind kind_ = Kind::undecided;
  std::string plainRequest_;
};

}  // namespace jx
