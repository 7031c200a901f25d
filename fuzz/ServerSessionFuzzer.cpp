// Arbitrary text messages from one viewer to a running viewer server, one message per input. After each,
// the server must still answer that viewer's ping (or, when it closed the viewer on purpose, a new
// viewer's ping) within a few seconds.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/Environment.h"
#include "protocol/ServerMessage.h"
#include "server/StreamServer.h"

namespace {

using namespace jx;

// Keeps one server and one connected viewer alive across inputs, so state left by earlier messages
// carries over. Each input goes in through the transport's onText, followed by a numbered ping;
// the server's replies come back through sendText, which decodes them and wakes the waiting fuzz
// thread when a pong arrives. Server setup and new connections are posted to the server's executor
// and waited for, while a separate thread runs the main actor.
class FuzzTransport final : public ClientTransport {
 public:
  FuzzTransport(Uuid id, std::string address) : id_(id), address_(std::move(address)) {}
  const Uuid& id() const override { return id_; }
  const std::string& remoteAddress() const override { return address_; }
  bool encrypted() const override { return false; }
  void start(const Executor&) override {}
  void sendText(std::string text) override {
    auto message = JXProtocol::ServerMessage::decode(text);
    if (!message) {
      std::fprintf(stderr, "the server sent an unreadable message: %s\n", text.c_str());
      std::abort();
    }
    auto* pong = message->as<JXProtocol::ServerMessage::Pong>();
    // Other replies only have to decode; a pong without a number cannot be matched to a ping.
    if (!pong || !pong->sent) return;
    std::lock_guard lock(mutex_);
    lastPong_ = *pong->sent;
    changed_.notify_all();
  }
  void sendBinary(SharedBytes) override {}
  void close() override {
    {
      std::lock_guard lock(mutex_);
      // A repeated close stops here, so onClose runs at most once.
      if (closed_) return;
      closed_ = true;
      changed_.notify_all();
    }
    // Called after the lock is released, because a handler that came back into closed() or close()
    // would deadlock on the mutex.
    if (onClose) onClose(std::nullopt);
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // True once the pong for `sent` arrived, false when the connection was closed first.
  bool awaitPong(std::uint64_t sent) {
    std::unique_lock lock(mutex_);
    // The condition reads stored state, so a pong or close that came before the wait began still
    // counts.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return lastPong_ == sent || closed_; })) {
      std::fprintf(stderr, "the server did not answer a ping within 5 s\n");
      std::abort();
    }
    // If the pong and a close have both arrived, the ping counts as answered.
    return lastPong_ == sent;
  }

 private:
  const Uuid id_;
  const std::string address_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Pings are numbered from 1, so 0 matches none of them.
  std::uint64_t lastPong_ = 0;
  bool closed_ = false;
};

// Accepts signalling and drops it; an offer's Send is never called.
class NoWebRTC final : public WebRTCSignaling {
 public:
  void offer(const Uuid&, const Uuid&, const std::optional<std::string>&, Send) override {}
  void receive(const WebRTCSignal&, const Uuid&) override {}
  void closePeer(const Uuid&) override {}
};

struct Harness {
  Harness()
      : folder(std::filesystem::temp_directory_path() / ("server-fuzz-" + std::to_string(::getpid()))),
        dataFolder(folder),
        pool(2),
        env{mainActor, pool, clock, random, settings, dataFolder, true} {
    // Started before the server exists, since provideDisplays needs a running main actor to resume
    // on.
    mainThread = std::thread([this] { mainActor.run(); });
    server = StreamServer::make(env, PairedDeviceStore(dataFolder),
                                [this]() -> Task<std::vector<DisplaySummary>> { return provideDisplays(); });
    onServer([this] {
      server->markRunning();
      server->setPin("012345");
      server->setControlState(JXProtocol::ControlState::allowed);
      server->setWebRTC(std::make_shared<NoWebRTC>());
      server->setInputHandler([](InputDelivery) {});
      server->setReceiverSettingsHandler([](const JXProtocol::ReceiverSettings&) {});
    });
    connect();
  }

  Task<std::vector<DisplaySummary>> provideDisplays() {
    co_await resumeOn(env.mainActor.executor());
    co_return std::vector<DisplaySummary>{
        {*Uuid::parse("11111111-1111-4111-8111-111111111111"), "iPad", 1024, 768, true, true, false, false},
        {*Uuid::parse("22222222-2222-4222-8222-222222222222"), "Built-in", 1512, 982, true, true, true, false}};
  }

  template <class Work>
  void onServer(Work work) {
    std::promise<void> done;
    // Capturing by reference works because the caller blocks until the work is done.
    asio::post(server->executor(), [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  void connect() {
    ++connections;
    // The port stays between 10000 and 59999: connection 49999 gets 59999 and connection 50000
    // gets 10000.
    transport = std::make_shared<FuzzTransport>(Uuid::random(random),
                                                "192.0.2.7:" + std::to_string(10000 + connections % 50000));
    onServer([this] { server->acceptConnection(transport, server->executor()); });
  }

  // The current viewer's ping is answered; a viewer the server closed is replaced and asked again.
  void checkAnswered() {
    // Two rounds allow for one deliberate close: the first may find the viewer closed, but its
    // replacement must answer. A server that stays silent aborts inside awaitPong instead.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::uint64_t sent = ++pings;
      transport->onText("{\"type\":\"ping\",\"sent\":" + std::to_string(sent) + "}");
      if (transport->awaitPong(sent)) return;
      connect();
    }
    std::fprintf(stderr, "a new viewer's ping went unanswered\n");
    std::abort();
  }

  std::filesystem::path folder;
  HeadlessMainActor mainActor;
  SystemClock clock;
  SystemRandom random;
  SettingsStore settings;
  DataFolder dataFolder;
  ThreadPool pool;
  // Members are initialised in declaration order, so everything env is built from has to stay
  // above it.
  Environment env;
  std::thread mainThread;
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<FuzzTransport> transport;
  std::uint64_t pings = 0;
  std::uint64_t connections = 0;
};

// Lives for the whole run; the process ends without tearing it down, only its data folder goes.
Harness* instance = nullptr;

Harness& harness() {
  if (!instance) {
    instance = new Harness();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(instance->folder, ignored);
    });
  }
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  // The server may have closed the viewer after answering the previous input's ping, so the
  // message gets an open connection.
  if (h.transport->closed()) h.connect();
  h.transport->onText(std::string(reinterpret_cast<const char*>(data), size));
  h.checkAnswered();
  return 0;
}
