#pragma once
// An HTTP listener on loopback with a test's route handler, and a blocking raw TCP client that sees the bytes
// exactly as they come.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SocketTestSupport.h"
#include "net/HTTPListener.h"

namespace jx::test {

using namespace std::chrono_literals;

class RawClient {
 public:
  // Connects to 127.0.0.1:port; a receive buffer size of 0 keeps the system's.
  explicit RawClient(std::uint16_t port, int receiveBufferBytes = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBufferBytes > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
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

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  bool write(const std::vector<std::uint8_t>& bytes) {
    return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Up to `count` bytes, fewer when the server closes or `limit` passes first.
  std::string read(std::size_t count, std::chrono::milliseconds limit = 10s) {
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
  std::string readToEnd(std::chrono::milliseconds limit = 10s) { return read(SIZE_MAX, limit); }
  // Whatever arrives within `limit`.
  std::string readFor(std::chrono::milliseconds limit) { return read(SIZE_MAX, limit); }
  // Reads until `text` has arrived (returned with everything before it).
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit = 10s) {
    std::string bytes;
    while (bytes.find(text) == std::string::npos) {
      auto more = read(1, limit);
      if (more.empty()) break;
      bytes += more;
    }
    return bytes;
  }

  // The server closed its side (seen by a read).
  bool closedByPeer() const { return closedByPeer_; }
  // Waits for the server to close, discarding what arrives.
  bool waitForClose(std::chrono::milliseconds limit = 10s) {
    readToEnd(limit);
    return closedByPeer_;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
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

// An HTTP listener on loopback whose handler is the test's; the requests it saw are kept.
class HTTPServer {
 public:
  using Handler = HTTPListener::Handler;

  HTTPServer(Environment& env, Handler handler, std::shared_ptr<const crypto::TlsIdentity> identity = nullptr,
             HTTPListener::Options options = {})
      : state_(std::make_shared<State>(std::move(handler))),
        listener_(HTTPListener::make(
            env, 0, std::move(identity),
            [state = state_](const HTTPRequest& request) {
              {
                std::lock_guard lock(state->mutex);
                state->requests.push_back(request);
              }
              return state->handler(request);
            },
            options)) {
    port_ = runTask(env.pool.executor(), listener_->start());
  }
  ~HTTPServer() { listener_->stop(); }

  std::uint16_t port() const { return port_; }
  HTTPListener& listener() { return *listener_; }
  std::vector<HTTPRequest> requests() {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

 private:
  struct State {
    explicit State(Handler handler) : handler(std::move(handler)) {}
    const Handler handler;
    std::mutex mutex;
    std::vector<HTTPRequest> requests;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<HTTPListener> listener_;
  std::uint16_t port_ = 0;
};

// Waits, polling, until `done` holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace jx::test
