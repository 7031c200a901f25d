#pragma once
// For benchmarks: the real viewer server started on free ports (plain listeners, and the TLS ones when asked; not
// announced), offering one display of a VirtualDisplayRig without pairing, the stream coordinator on the rig's
// capture and, when asked, the WebRTC feed, wired as the application wires them: watchers reach both on the main
// actor. Stopped on destruction.

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "VirtualDisplayRig.h"
#include "capture/StreamCoordinator.h"
#include "net/ServerIdentity.h"
#include "server/StreamServer.h"
#include "webrtc/WebRTCFeed.h"
#include "capture/StreamingTestSupport.h"
#include "support/TestSupport.h"

namespace jx::bench {

class StreamServerRig {
 public:
  // With `webRTC`, browsers get WebRTC (H.264 at 60 fps, lowest latency) from the WebRTC feed; with `tls`, the
  // server makes its identity (in the rig's data folder) and opens its TLS listeners too.
  StreamServerRig(VirtualDisplayRig& rig, const Uuid& display, const DisplayRect& region, bool webRTC = false,
                  bool tls = false)
      : rig_(rig) {
    const DisplaySummary summary{
        display, "Benchmark", static_cast<int>(region.width), static_cast<int>(region.height), false, true,
        false,   false};
    StreamServer::Configuration configuration;
    configuration.requestedHTTPPort = configuration.requestedWebSocketPort = 0;
    configuration.requestedSecureWebSocketPort = configuration.requestedSecureHTTPPort = 0;
    configuration.advertise = false;
    if (tls) configuration.identityLabel = std::string(ServerIdentity::kLabel);
    // Every viewer of a benchmark comes from this host.
    configuration.connectionLimits.perNetwork = configuration.connectionLimits.total;
    server_ = StreamServer::make(
        rig.env, PairedDeviceStore(rig.env.dataFolder),
        [summary]() -> Task<std::vector<DisplaySummary>> { co_return std::vector{summary}; }, std::move(configuration));
    coordinator_ = StreamCoordinator::create(rig.env, server_, rig.registry, *rig.manager, nullptr, nullptr);
    auto refreshStreams = test::refreshOnWatcherChange(coordinator_, rig.actor.executor());
    std::function<void(const Uuid&)> watchersChanged = refreshStreams;
    if (webRTC) {
      webRTC_ = WebRTCFeed::create(
          rig.env, server_, rig.registry,
          [](const Uuid&) {
            CaptureConfiguration jpeg;
            jpeg.frameRate = 30;
            jpeg.pixelFormat = media::PixelFormat::bgra;
            return jpeg;
          },
          [](const Uuid&) -> std::int64_t { return 60; }, nullptr, std::nullopt);
      test::runOn(rig.actor.executor(), [&] {
        webRTC_->setFrameRate(60);
        webRTC_->setLowestLatency(true);
        webRTC_->setIsEnabled(true);
      }, &rig.actor);
      rig.actor.runUntil([&] { return webRTC_->adapter() != nullptr; }, std::chrono::seconds(10));
      watchersChanged = [refreshStreams, feed = std::weak_ptr(webRTC_), main = rig.actor.executor()](const Uuid& id) {
        refreshStreams(id);
        asio::post(main, [feed, main, id] {
          if (auto live = feed.lock()) spawnDetached(main, live->refreshDisplay(id), "refresh WebRTC");
        });
      };
    }
    onServer([&] {
      server_->setRequiresPairing(false);
      server_->setWatchersChangedHandler(watchersChanged);
    });
    auto started = asio::co_spawn(rig.env.pool.executor(), server_->start(), asio::use_future);
    if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
    try {
      started.get();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the viewer server did not start: %s\n", error.what());
      return;
    }
    onServer([&] {
      server_->setOfferedDisplays({summary});
      port_ = server_->webSocketPort().value_or(0);
      httpPort_ = server_->httpPort().value_or(0);
      securePort_ = server_->secureWebSocketPort().value_or(0);
    });
  }
  ~StreamServerRig() {
    onServer([&] { server_->stop(); });
    coordinator_->stopAll();
    if (webRTC_) test::runOn(rig_.actor.executor(), [&] { webRTC_->stopAll(); }, &rig_.actor);
    rig_.actor.runUntil([] { return false; }, std::chrono::milliseconds(500));
  }
  StreamServerRig(const StreamServerRig&) = delete;
  StreamServerRig& operator=(const StreamServerRig&) = delete;

  // The plain WebSocket port; 0 when the server did not start.
  std::uint16_t port() const { return port_; }
  // The plain HTTP port of the viewer page and of stream links.
  std::uint16_t httpPort() const { return httpPort_; }
  // The TLS WebSocket port; 0 without TLS.
  std::uint16_t securePort() const { return securePort_; }
  // The browser-encryption setting: on, browsers are let in on the TLS ports only (and plain HTTP is redirected).
  void setBrowserEncryption(bool on) {
    onServer([&] { server_->setBrowserEncryption(on); });
  }
  StreamCoordinator& coordinator() { return *coordinator_; }

 private:
  template <class Work>
  void onServer(Work work) {
    test::runOn(server_->executor(), std::move(work));
  }

  VirtualDisplayRig& rig_;
  std::shared_ptr<StreamServer> server_;
  std::shared_ptr<StreamCoordinator> coordinator_;
  std::shared_ptr<WebRTCFeed> webRTC_;
  std::uint16_t port_ = 0;
  std::uint16_t httpPort_ = 0;
  std::uint16_t securePort_ = 0;
};

}  // namespace jx::bench
