#pragma once
// For viewer-server tests: a transport that records what the server sends, a display list the test
// controls (and may hold back on the virtual clock), and a server made over them.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/FrameHeader.h"
#include "protocol/ServerMessage.h"
#include "server/StreamServer.h"
#include "support/TestSupport.h"

namespace jx {

// Sets up client states that no request leads to (an admitted MJPEG viewer, a window at a given time).
class StreamServerTestAccess {
 public:
  static StreamServer::Client& client(StreamServer& server, const Uuid& id) { return *server.find(id); }
};

namespace test {

// A virtual display and a built-in screen.
inline const Uuid kVirtual = *Uuid::parse("11111111-1111-4111-8111-111111111111");
inline const Uuid kScreen = *Uuid::parse("22222222-2222-4222-8222-222222222222");
inline std::vector<DisplaySummary> sampleDisplays() {
  return {{kVirtual, "iPad", 1024, 768, true, true, false, false},
          {kScreen, "Built-in", 1512, 982, true, true, true, false}};
}

// A WebRTC endpoint that records what reaches it.
class RecordingWebRTC final : public WebRTCSignaling {
 public:
  struct Offered {
    Uuid client;
    Uuid display;
    std::optional<std::string> device;
    Send send;
  };

  void offer(const Uuid& client, const Uuid& display, const std::optional<std::string>& device, Send send) override {
    std::lock_guard lock(mutex_);
    offers_.push_back({client, display, device, std::move(send)});
  }
  std::vector<Offered> offers() const {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  void receive(const WebRTCSignal& signal, const Uuid& client) override {
    std::lock_guard lock(mutex_);
    received_.emplace_back(signal, client);
  }
  void closePeer(const Uuid& client) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(client);
  }
  std::vector<std::pair<WebRTCSignal, Uuid>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<Uuid> closedPeers() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Offered> offers_;
  std::vector<std::pair<WebRTCSignal, Uuid>> received_;
  std::vector<Uuid> closed_;
};

// A file-transfer hub with the links the test says are open.
class RecordingFileHub final : public FileLinkEndpoint {
 public:
  explicit RecordingFileHub(std::set<std::string> linked = {}) : linked_(std::move(linked)) {}

  void setAuthorize(Authorize authorize) override {
    std::lock_guard lock(mutex_);
    authorize_ = std::move(authorize);
  }
  void setOnLinksChanged(std::function<void()> onLinksChanged) override {
    std::lock_guard lock(mutex_);
    onLinksChanged_ = std::move(onLinksChanged);
  }
  // Answers `listenPort`, or throws when it is none.
  Task<std::uint16_t> start(std::shared_ptr<const crypto::TlsIdentity> identity) override {
    std::optional<std::uint16_t> port;
    {
      std::lock_guard lock(mutex_);
      ++starts_;
      identity_ = std::move(identity);
      port = listenPort;
    }
    if (!port) throw std::runtime_error("the file-link port is in use");
    co_return *port;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    linked_.clear();
  }
  void setVideoPlaying(bool) override {}
  void closeAllLinks() override {
    std::lock_guard lock(mutex_);
    linked_.clear();
    ++closings_;
  }
  std::set<std::string> linkedTokenHashes() const override {
    std::lock_guard lock(mutex_);
    return linked_;
  }
  int closings() const {
    std::lock_guard lock(mutex_);
    return closings_;
  }
  void link(std::string tokenHash) {
    std::lock_guard lock(mutex_);
    linked_.insert(std::move(tokenHash));
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  Authorize authorize() const {
    std::lock_guard lock(mutex_);
    return authorize_;
  }
  // The identity the last start was given.
  std::shared_ptr<const crypto::TlsIdentity> identity() const {
    std::lock_guard lock(mutex_);
    return identity_;
  }
  std::function<void()> onLinksChanged() const {
    std::lock_guard lock(mutex_);
    return onLinksChanged_;
  }

  // The port start() reports; none makes it fail.
  std::optional<std::uint16_t> listenPort = 8381;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> linked_;
  int closings_ = 0;
  int starts_ = 0;
  int stops_ = 0;
  Authorize authorize_;
  std::shared_ptr<const crypto::TlsIdentity> identity_;
  std::function<void()> onLinksChanged_;
};

// One framed video message with a payload that names its sequence number.
inline SharedFrame makeFrame(std::uint64_t seq, FrameHeader::Codec codec = FrameHeader::Codec::h264,
                             bool keyframe = false) {
  FrameHeader header{codec, keyframe, seq, 1'700'000'000'000'000 + seq, 640, 480};
  const std::uint8_t payload[] = {0xAB, static_cast<std::uint8_t>(seq)};
  return std::make_shared<const FrameBuffer>(encodeFrame(header, payload));
}

class RecordingTransport final : public ClientTransport {
 public:
  RecordingTransport(Uuid id, std::string address, bool encrypted)
      : id_(id), address_(std::move(address)), encrypted_(encrypted) {}

  const Uuid& id() const override { return id_; }
  const std::string& remoteAddress() const override { return address_; }
  bool encrypted() const override { return encrypted_; }

  void start(const Executor&) override {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  void sendText(std::string text) override {
    std::lock_guard lock(mutex_);
    if (!closed_) texts_.push_back(std::move(text));
  }
  void sendBinary(SharedBytes bytes) override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    binaries_.push_back(std::move(bytes));
    binaryTimes_.push_back(std::chrono::steady_clock::now());
  }
  // Like a real connection: onClose follows once.
  void close() override { end(); }
  // Counted; the end follows as for close, unless the test holds it back (a close message that is still going out).
  void goAway() override {
    bool ends = false;
    {
      std::lock_guard lock(mutex_);
      ++goneAway_;
      ends = !holdsEnd_;
    }
    if (ends) end();
  }
  void holdEndOfGoingAway() {
    std::lock_guard lock(mutex_);
    holdsEnd_ = true;
  }
  int goneAway() const {
    std::lock_guard lock(mutex_);
    return goneAway_;
  }

  // The viewer's side.
  void receive(std::string text) { onText(std::move(text)); }
  void peerCloses() { end(); }

  bool started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return texts_.size();
  }
  std::vector<JXProtocol::ServerMessage> messages() const {
    std::vector<JXProtocol::ServerMessage> decoded;
    for (const auto& text : texts()) {
      auto message = JXProtocol::ServerMessage::decode(text);
      if (!message) throw std::runtime_error("the server sent an unreadable message: " + text);
      decoded.push_back(std::move(*message));
    }
    return decoded;
  }
  // The "type" of each message, in order.
  std::vector<std::string> types() const {
    std::vector<std::string> types;
    for (const auto& message : messages()) types.emplace_back(message.type());
    return types;
  }
  template <class Case>
  std::optional<Case> last() const {
    auto all = messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (auto* found = it->template as<Case>()) return *found;
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    texts_.clear();
  }

  // The binary messages sent, as the very buffers the server passed.
  std::vector<SharedBytes> binaries() const {
    std::lock_guard lock(mutex_);
    return binaries_;
  }
  // When each binary message was sent.
  std::vector<std::chrono::steady_clock::time_point> binaryTimes() const {
    std::lock_guard lock(mutex_);
    return binaryTimes_;
  }
  // The sequence numbers of the frames sent, in order.
  std::vector<std::uint64_t> frameSeqs() const {
    std::vector<std::uint64_t> seqs;
    for (const auto& bytes : binaries()) {
      auto header = decodeFrameHeader(*bytes);
      if (!header) throw std::runtime_error("the server sent an unreadable frame");
      seqs.push_back(header->seq);
    }
    return seqs;
  }

 private:
  void end() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    if (onClose) onClose(std::nullopt);
  }

  const Uuid id_;
  const std::string address_;
  const bool encrypted_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
  int goneAway_ = 0;
  bool holdsEnd_ = false;
  std::vector<std::string> texts_;
  std::vector<SharedBytes> binaries_;
  std::vector<std::chrono::steady_clock::time_point> binaryTimes_;
};

class ServerFixture {
 public:
  // `markRunning`: take connections without listeners, as if started.
  explicit ServerFixture(StreamServer::Configuration configuration = {}, std::vector<PairedDevice> paired = {},
                         bool markRunning = true) {
    if (!paired.empty()) PairedDeviceStore(environment.env().dataFolder).save(paired);
    server = StreamServer::make(
        environment.env(), PairedDeviceStore(environment.env().dataFolder), [this] { return provideDisplays(); },
        std::move(configuration));
    onServer([&] {
      if (markRunning) server->markRunning();
      server->setPin("012345");
      server->setChangeHandler([this] { record("change"); });
      server->setWatchersChangedHandler([this](const Uuid& display) { record("watchers " + display.string()); });
      server->setInputHandler([this](InputDelivery delivery) {
        std::lock_guard lock(mutex_);
        inputs_.push_back(delivery);
        events_.push_back(std::holds_alternative<InputDelivery::Ended>(delivery.value) ? "ended" : "input");
      });
    });
  }
  ~ServerFixture() {
    if (server) onServer([&] { server->stop(); });
    server.reset();
  }

  // Runs `work` on the server's strand and returns its result; the main actor keeps running meanwhile.
  template <class Work>
  auto onServer(Work work) -> decltype(work()) {
    return runOn(server->executor(), std::move(work), &environment.mainActor());
  }

  // Keeps the main actor running until `done` holds.
  template <class Predicate>
  bool waitFor(Predicate done) {
    return environment.mainActor().runUntil(done, std::chrono::seconds(10));
  }
  bool waitForCount(const RecordingTransport& transport, std::size_t count) {
    return waitFor([&] { return transport.count() >= count; });
  }

  std::shared_ptr<RecordingTransport> connect(std::string address = "192.0.2.10:50000", bool encrypted = false) {
    auto transport = std::make_shared<RecordingTransport>(Uuid::random(ids_), std::move(address), encrypted);
    onServer([&] { server->acceptConnection(transport, server->executor()); });
    return transport;
  }
  // Sends `text` and waits for the server's next `count` messages.
  bool exchange(RecordingTransport& transport, std::string text, std::size_t count = 1) {
    std::size_t before = transport.count();
    transport.receive(std::move(text));
    return waitForCount(transport, before + count);
  }
  // Waits until the server has handled everything `transport` sent so far (a ping is answered last).
  bool settle(RecordingTransport& transport) {
    std::size_t before = transport.count();
    transport.receive(R"({"type":"ping","sent":424242})");
    return waitFor([&] {
      auto all = transport.messages();
      return all.size() > before && all.back().as<JXProtocol::ServerMessage::Pong>() &&
             all.back().as<JXProtocol::ServerMessage::Pong>()->sent == 424242u;
    });
  }

  // Pairing off and the sample displays offered (the provider answers with them too).
  void openToAll() {
    displays = sampleDisplays();
    onServer([&] {
      server->setRequiresPairing(false);
      server->setOfferedDisplays(sampleDisplays());
    });
  }
  // A connected viewer after its hello has been answered with `answers` messages, which are then cleared.
  std::shared_ptr<RecordingTransport> welcomed(std::string hello, std::size_t answers = 1,
                                               std::string address = "192.0.2.10:50000", bool encrypted = false) {
    auto viewer = connect(std::move(address), encrypted);
    EXPECT_TRUE(exchange(*viewer, std::move(hello), answers));
    // The answers are sent before the hello's handling ends (it publishes the state last): wait for that end.
    onServer([] { return 0; });
    viewer->clear();
    return viewer;
  }
  // A media player admitted on a stream link, watching `display`.
  std::shared_ptr<RecordingTransport> streamLinkViewer(const Uuid& display, std::string address = "192.0.2.30:50000") {
    auto player = connect(std::move(address));
    change(*player, [&](StreamServer::Client& client) {
      client.helloDeadline.reset();  // media players never say hello
      client.mjpeg = true;
      client.authenticated = true;
      client.codecs = {"mjpeg"};
      client.maxInFlight = 1;
      client.ackTimeout.reset();
      client.summary.watching = display;
    });
    return player;
  }
  // Sends `watch` and waits until the server has handled it.
  bool watch(RecordingTransport& viewer, const Uuid& display) {
    viewer.receive(R"({"type":"watch","display":")" + display.string() + "\"}");
    return settle(viewer);
  }
  // Delivers one frame on the server's strand, as a streamer would; returns whether a key frame is wanted.
  bool deliver(const SharedFrame& frame, const Uuid& display, StreamFeed feed) {
    auto header = *decodeFrameHeader(frame->message());
    return onServer([&] { return server->sendFrame(frame, header, display, feed); });
  }

  // "paired-devices.json" once the server's writes so far are on disk.
  std::vector<PairedDevice> storedDevices() {
    server->waitUntilPairedDevicesSaved();
    return PairedDeviceStore(environment.env().dataFolder).load();
  }

  // A copy of the server's record of that viewer (its window with the acknowledgements that arrived), none once it
  // is forgotten.
  std::optional<StreamServer::Client> client(const RecordingTransport& transport) {
    return onServer([&]() -> std::optional<StreamServer::Client> {
      server->applyAcknowledgements(transport.id());
      auto* found = server->client(transport.id());
      return found ? std::optional(*found) : std::nullopt;
    });
  }
  // Changes the server's record of a viewer in place.
  template <class Change>
  void change(const RecordingTransport& transport, Change change) {
    onServer([&] { change(StreamServerTestAccess::client(*server, transport.id())); });
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<InputDelivery> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  void clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
    inputs_.clear();
  }

  TestEnvironment environment;
  // The display list the provider answers with; read on the main actor.
  std::vector<DisplaySummary> displays;
  // When set, the provider waits this long on the virtual clock before it answers.
  std::optional<Clock::Duration> providerDelay;
  std::atomic<int> providerCalls{0};
  std::shared_ptr<StreamServer> server;

 private:
  Task<std::vector<DisplaySummary>> provideDisplays() {
    co_await resumeOn(environment.env().mainActor.executor());
    ++providerCalls;
    if (providerDelay) {
      co_await asyncSleep(environment.clock(), *providerDelay);
      co_await resumeOn(environment.env().mainActor.executor());
    }
    co_return displays;
  }
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  DeterministicRandom ids_{4711};
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<InputDelivery> inputs_;
};

}  // namespace test
}  // namespace jx
