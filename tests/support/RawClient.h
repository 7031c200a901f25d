#pragma once
// A blocking raw TCP client on loopback that sees the bytes exactly as they come, and WebSocket frames as a client
// sends them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/TestSupport.h"

namespace jx::test {

// Reading what a server sends, for any byte reader with `std::string read(std::size_t count,
// std::chrono::milliseconds limit)` (up to `count` bytes, fewer when the stream ends or `limit` passes): a plain
// client here, a TLS peer elsewhere.

// Everything up to and including `text`; what came when it did not.
template <class Reader>
std::string readStreamUntil(Reader& reader, std::string_view text, std::chrono::milliseconds limit) {
  std::string bytes;
  while (bytes.find(text) == std::string::npos) {
    auto more = reader.read(1, limit);
    if (more.empty()) break;
    bytes += more;
  }
  return bytes;
}

struct ServerFrameHead {
  int opcode = 0;
  std::uint64_t length = 0;
};
// The head of the server's next WebSocket frame (a server's frames are unmasked).
template <class Reader>
std::optional<ServerFrameHead> readServerFrameHead(Reader& reader, std::chrono::milliseconds limit) {
  const auto head = reader.read(2, limit);
  if (head.size() < 2) return std::nullopt;
  ServerFrameHead frame{head[0] & 0x0F, static_cast<std::uint64_t>(head[1] & 0x7F)};
  if (frame.length >= 126) {
    const std::size_t size = frame.length == 126 ? 2 : 8;
    const auto extended = reader.read(size, limit);
    if (extended.size() < size) return std::nullopt;
    frame.length = 0;
    for (char byte : extended) frame.length = frame.length << 8 | static_cast<std::uint8_t>(byte);
  }
  return frame;
}
// The server's next text message, skipping binary ones.
template <class Reader>
std::optional<std::string> readServerText(Reader& reader, std::chrono::milliseconds limit) {
  while (auto head = readServerFrameHead(reader, limit)) {
    auto payload = reader.read(head->length, limit);
    if (payload.size() < head->length) return std::nullopt;
    if (head->opcode == 1) return payload;
  }
  return std::nullopt;
}
// The server's next message (anything with `static std::optional<Message> decode(std::string_view)`) that `match`
// accepts, skipping others; none within a few.
template <class Message, class Reader, class Match>
std::optional<Message> readServerMessage(Reader& reader, const Match& match, std::chrono::milliseconds limit) {
  for (int skipped = 0; skipped < 20; ++skipped) {
    auto text = readServerText(reader, limit);
    if (!text) return std::nullopt;
    if (auto message = Message::decode(*text); message && match(*message)) return *message;
  }
  return std::nullopt;
}

// Whether this process's TCP socket from `localPort` to `peerPort` would take more bytes now (POLLOUT); none when
// the process holds no such socket. A writer whose peer reads nothing waits once this turns false.
inline std::optional<bool> socketWritable(std::uint16_t localPort, std::uint16_t peerPort) {
  const auto portOf = [](const sockaddr_storage& address) -> int {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
  };
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{}, remote{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || portOf(local) != localPort) continue;
    length = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0 || portOf(remote) != peerPort) continue;
    pollfd writable{fd, POLLOUT, 0};
    return ::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT);
  }
  return std::nullopt;
}

class RawClient {
 public:
  // Connects to 127.0.0.1:port from `source` (another loopback address plays another host); a receive buffer
  // size of 0 keeps the system's.
  explicit RawClient(std::uint16_t port, int receiveBufferBytes = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBufferBytes > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { closeNow(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // This end's port, as the server names this client ("127.0.0.1:<port>").
  std::uint16_t localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : 0;
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  // What the socket takes now without waiting; a server that stops reading fills it up.
  std::size_t writeSome(std::string_view bytes) {
    auto written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return written > 0 ? static_cast<std::size_t>(written) : 0;
  }
  bool write(const std::vector<std::uint8_t>& bytes) {
    return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Up to `count` bytes, fewer when the server closes or `limit` passes first.
  std::string read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string bytes;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count) {
      if (!waitReadable(until)) break;
      char chunk[65536];
      auto got = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
      if (got <= 0) {
        closedByPeer_ = true;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
  }
  // Everything until the server closes (or `limit` passes).
  std::string readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return read(SIZE_MAX, limit); }
  // Whatever arrives within `limit`.
  std::string readFor(std::chrono::milliseconds limit) { return read(SIZE_MAX, limit); }
  // Reads until `text` has arrived (returned with everything before it).
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readStreamUntil(*this, text, limit);
  }

  // Something waits to be read (or the server closed).
  bool hasData() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }

  // The server closed its side (seen by a read).
  bool closedByPeer() const { return closedByPeer_; }
  // Waits for the server to close, discarding what arrives.
  bool waitForClose(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    readToEnd(limit);
    return closedByPeer_;
  }

  // What this end has sent that the server's end has not acknowledged yet (TIOCOUTQ).
  std::size_t unacknowledged() const {
    int queued = 0;
    return ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued) : 0;
  }
  // The server's end of this connection as the kernel counts it (its line in /proc/net/tcp): what it has sent that
  // this end has not acknowledged yet, and what has arrived for it that it has not read yet.
  struct ServerQueues {
    std::size_t unacknowledged = 0;
    std::size_t unread = 0;
  };
  // None when the connection is not listed.
  std::optional<ServerQueues> serverQueues() const {
    sockaddr_in local{}, remote{};
    if (!ends(local, remote)) return std::nullopt;
    // The server's socket: its local address is our peer, its remote one is us (hex, the address as stored; a
    // server listening on IPv6 as well holds it as an IPv4-mapped address).
    const auto endpoint = [](const sockaddr_in& address, bool mapped) {
      char text[48];
      std::snprintf(text, sizeof text, "%s%08X:%04X", mapped ? "0000000000000000FFFF0000" : "",
                    address.sin_addr.s_addr, ntohs(address.sin_port));
      return std::string(text);
    };
    for (bool mapped : {false, true}) {
      const std::string server = endpoint(remote, mapped), client = endpoint(local, mapped);
      std::ifstream table(mapped ? "/proc/net/tcp6" : "/proc/net/tcp");
      std::string line;
      std::getline(table, line);  // the heading
      while (std::getline(table, line)) {
        char from[64], to[64];
        unsigned state = 0;
        unsigned long sendQueue = 0, receiveQueue = 0;
        if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", from, to, &state, &sendQueue, &receiveQueue) != 5)
          continue;
        if (from == server && to == client) return ServerQueues{sendQueue, receiveQueue};
      }
    }
    return std::nullopt;
  }

  // Whether the server's end, when it is in this process, would take more bytes now.
  std::optional<bool> serverWritable() const {
    sockaddr_in local{}, remote{};
    if (!ends(local, remote)) return std::nullopt;
    return socketWritable(ntohs(remote.sin_port), ntohs(local.sin_port));
  }

  // Waits until what this end wrote has reached the server's end and the server has read it (or has gone).
  bool waitUntilServerRead(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually(
        [this] {
          const auto queues = serverQueues();
          return unacknowledged() == 0 && (!queues || queues->unread == 0);
        },
        limit);
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // This end's address and the server's.
  bool ends(sockaddr_in& local, sockaddr_in& remote) const {
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    length = sizeof remote;
    return ::getpeername(fd_, reinterpret_cast<sockaddr*>(&remote), &length) == 0;
  }

  bool waitReadable(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

// A frame as a browser sends it: masked, its length in the shortest form unless `headerBytes` (2, 4 or 10)
// asks for another.
inline std::vector<std::uint8_t> maskedFrame(std::uint8_t opcode, const std::vector<std::uint8_t>& payload,
                                             bool final = true, int headerBytes = 0) {
  const std::uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>((final ? 0x80 : 0) | opcode)};
  const auto length = payload.size();
  if (headerBytes == 0) headerBytes = length < 126 ? 2 : length <= 0xFFFF ? 4 : 10;
  if (headerBytes == 2) {
    frame.push_back(static_cast<std::uint8_t>(0x80 | length));
  } else {
    const int count = headerBytes == 4 ? 2 : 8;
    frame.push_back(headerBytes == 4 ? 0xFE : 0xFF);
    for (int i = count - 1; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  frame.insert(frame.end(), mask, mask + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
  return frame;
}
inline std::vector<std::uint8_t> maskedFrame(std::uint8_t opcode, std::string_view payload, bool final = true) {
  return maskedFrame(opcode, std::vector<std::uint8_t>(payload.begin(), payload.end()), final);
}

}  // namespace jx::test
