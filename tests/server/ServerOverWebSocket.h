#pragma once
// The real viewer server behind a plain WebSocket listener on loopback that hands it every connection, as
// its start does; optionally an HTTP listener beside it that serves the viewer page with the WebSocket
// port filled in. Viewers in tests connect to it as they would to the system.

#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "net/HTTPListener.h"
#include "net/WebSocketListener.h"
#include "support/TestViewer.h"

namespace jx::test {

// The page of the source tree as the server renders it.
inline std::string renderReceiverPage(std::uint16_t webSocketPort, const std::string& hostName,
                                      const std::string& computerName) {
  return StreamServer::renderViewerPage(loadViewerPageTemplate(sourceDir() / "resources"), webSocketPort, hostName,
                                        computerName);
}

class ServerOverWebSocket {
 public:
  struct Options {
    bool requiresPairing = true;
    // Serve the viewer page over plain HTTP too.
    bool servesPage = false;
  };

  explicit ServerOverWebSocket(Options options) {
    server_ = StreamServer::make(
        te_.env(), PairedDeviceStore(te_.env().dataFolder),
        [displays = sampleDisplays()]() -> Task<std::vector<DisplaySummary>> { co_return displays; });
    onServer([&] {
      server_->markRunning();
      server_->setPin("012345");
      server_->setRequiresPairing(options.requiresPairing);
      server_->setOfferedDisplays(sampleDisplays());
      server_->setControlState(JXProtocol::ControlState::allowed);
      server_->setInputHandler([this](InputDelivery delivery) {
        std::lock_guard lock(mutex_);
        inputs_.push_back(std::move(delivery));
      });
    });
    listener_ = WebSocketListener::make(te_.env(), 0, nullptr);
    std::weak_ptr<StreamServer> weak = server_;
    listener_->onConnection = [weak, queue = listener_->queue()](std::shared_ptr<WebSocketConnection> connection) {
      auto server = weak.lock();
      if (!server) return;
      asio::post(server->executor(), [weak, connection, queue] {
        if (auto server = weak.lock()) server->acceptConnection(connection, queue);
      });
    };
    port_ = runAndWait(te_.env().pool.executor(), listener_->start());
    if (options.servesPage) {
      page_ = renderReceiverPage(port_, "test-host.local", "Test / Mac");
      pageListener_ = HTTPListener::make(te_.env(), 0, nullptr, [page = page_](const HTTPRequest& request) {
        if (request.path == "/" || request.path == "/index.html") return HTTPOutcome::respond(HTTPResponse::html(page));
        return HTTPOutcome::respond(HTTPResponse::notFound());
      });
      httpPort_ = runAndWait(te_.env().pool.executor(), pageListener_->start());
    }
  }
  ~ServerOverWebSocket() {
    if (pageListener_) pageListener_->stop();
    listener_->stop();
    onServer([&] { server_->stop(); });
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t httpPort() const { return httpPort_; }
  const std::string& page() const { return page_; }
  StreamServer& server() { return *server_; }
  TestEnvironment& environment() { return te_; }

  std::unique_ptr<TestViewer> viewer(TestViewer::Options options = {}) {
    options.port = port_;
    auto viewer = TestViewer::connect(options);
    EXPECT_TRUE(viewer) << viewer.error().message();
    return viewer ? std::move(*viewer) : nullptr;
  }

  // Runs `work` on the server's strand and returns its result.
  template <class Work>
  auto onServer(Work work) -> decltype(work()) {
    return runOn(server_->executor(), std::move(work));
  }

  // Sends one frame as a streamer does; true when a viewer now waits for a key frame.
  bool deliver(FrameBuffer message, FrameHeader header, const Uuid& display, StreamFeed feed) {
    message.writeHeader(header);
    return runAndWait(
        te_.env().pool.executor(),
        server_->deliverFrame(std::make_shared<const FrameBuffer>(std::move(message)), header, display, feed));
  }

  // The server's record of a viewer, its window with the acknowledgements that arrived.
  std::optional<StreamServer::Client> client(const Uuid& id) {
    return onServer([&]() -> std::optional<StreamServer::Client> {
      server_->applyAcknowledgements(id);
      auto* found = server_->client(id);
      return found ? std::optional(*found) : std::nullopt;
    });
  }
  std::vector<StreamServer::Client> clients() {
    return onServer([&] {
      std::vector<StreamServer::Client> all;
      for (const auto& [id, client] : server_->clients()) {
        server_->applyAcknowledgements(id);
        all.push_back(client);
      }
      return all;
    });
  }
  std::vector<InputDelivery> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  TestEnvironment te_;
  std::shared_ptr<StreamServer> server_;
  std::shared_ptr<WebSocketListener> listener_;
  std::shared_ptr<HTTPListener> pageListener_;
  std::uint16_t port_ = 0;
  std::uint16_t httpPort_ = 0;
  std::string page_;
  std::mutex mutex_;
  std::vector<InputDelivery> inputs_;
};

}  // namespace jx::test
