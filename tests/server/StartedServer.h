#pragma once
// The viewer server started with real listeners on loopback (every port chosen by the system), a recording
// announcer and file hub, and a page template of its own; for tests that speak to it over sockets.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../net/HTTPTestSupport.h"
#include "ServerTestSupport.h"
#include "net/ServerIdentity.h"

namespace jx::test {

using namespace std::chrono_literals;

class RecordingPublisher final : public ServicePublisher {
 public:
  struct Published {
    std::uint16_t port;
    std::map<std::string, std::string> txt;
    bool operator==(const Published&) const = default;
  };
  void publish(std::uint16_t port, std::map<std::string, std::string> txt) override {
    std::lock_guard lock(mutex_);
    published_.push_back({port, std::move(txt)});
  }
  void withdraw() override {
    std::lock_guard lock(mutex_);
    ++withdrawals_;
  }
  std::vector<Published> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  int withdrawals() const {
    std::lock_guard lock(mutex_);
    return withdrawals_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Published> published_;
  int withdrawals_ = 0;
};

// A publisher whose daemon is not there.
class FailingPublisher final : public ServicePublisher {
 public:
  void publish(std::uint16_t, std::map<std::string, std::string>) override {
    throw std::runtime_error("no avahi daemon");
  }
  void withdraw() override { throw std::runtime_error("no avahi daemon"); }
};

// A port that holds a listening socket on loopback while it lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};


inline bool accepts(std::uint16_t port) {
  return RawClient(port).connected();
}

inline std::string get(std::uint16_t port, std::string_view path, bool tls = false) {
  auto result = test::runCommand("curl -sk --max-time 10 " + std::string(tls ? "https" : "http") +
                                 "://127.0.0.1:" + std::to_string(port) + std::string(path));
  return result.output;
}

// The page template of these tests, loaded once per process like the real one.
inline const std::filesystem::path& pageFolder() {
  static test::TempFolder folder;
  static const bool written = [] {
    std::ofstream(folder.path() / "receiver.html") << "<p>ws {{WS_PORT}} {{MAC_NAME}} {{MAC_TITLE}}</p>";
    return true;
  }();
  (void)written;
  return folder.path();
}

struct Started {
  // Goes last: the hub keeps callbacks holding the server's strand, which must go before the fixture's thread pool.
  std::unique_ptr<ServerFixture> fixture;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::shared_ptr<test::RecordingFileHub> hub = std::make_shared<test::RecordingFileHub>();
  test::LogCapture log;

  explicit Started(bool tls, bool advertise = true, std::function<void(StreamServer::Configuration&)> adjust = {},
                   std::vector<PairedDevice> paired = {}) {
    StreamServer::Configuration configuration;
    configuration.requestedHTTPPort = 0;
    configuration.requestedWebSocketPort = 0;
    configuration.requestedSecureWebSocketPort = 0;
    configuration.requestedSecureHTTPPort = 0;
    configuration.advertise = advertise;
    if (tls) configuration.identityLabel = std::string(ServerIdentity::kLabel);
    configuration.servicePublisher = publisher;
    configuration.fileHub = hub;
    configuration.resourcesFolder = pageFolder();
    configuration.computerName = [] { return std::optional<std::string>("Studio"); };
    configuration.localHostName = [] { return std::optional<std::string>("studio.local"); };
    if (adjust) adjust(configuration);
    fixture = std::make_unique<ServerFixture>(std::move(configuration), std::move(paired), false);
  }
  StreamServer& server() { return *fixture->server; }
  // Starts the server and rethrows what start threw.
  void start() {
    auto done = asio::co_spawn(fixture->environment.env().pool.executor(), fixture->server->start(), asio::use_future);
    if (done.wait_for(20s) != std::future_status::ready) throw std::runtime_error("start did not finish in time");
    done.get();
  }
  template <class Value>
  Value read(Value (StreamServer::*getter)() const) {
    return fixture->onServer([&] { return (server().*getter)(); });
  }
  std::optional<std::uint16_t> port(std::optional<std::uint16_t> (StreamServer::*getter)() const) {
    return read(getter);
  }
};


}  // namespace jx::test
