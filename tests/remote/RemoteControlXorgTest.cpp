// A viewer controls a virtual display on the private Xorg through the real viewer server: its messages travel
// over a loopback WebSocket, through the server's input endpoint and the remote control's queue, to XTest and
// a window on that display that records what arrives.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <mutex>

#include "net/WebSocketListener.h"
#include "platform/net/WebSocketStream.h"
#include "platform/x11/XTestEventPoster.h"
#include "protocol/ServerMessage.h"
#include "remote/RemoteControl.h"
#include "remote/ServerConnection.h"
#include "server/StreamServer.h"
#include "support/RecordingWindow.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using JXProtocol::ControlState;
using JXProtocol::ServerMessage;

// The remote control's rectangle lookup and the server's display list both use this id, so a
// viewer's watch and the injected input refer to the same display.
const Uuid controlledDisplay = *Uuid::parse("11111111-1111-4111-8111-111111111111");
// DUMMY0 is 2048 wide, so DUMMY1 starts there; the window covers part of it.
constexpr EventRect controlledRect{2048, 0, 1280, 720};
// The 400 by 300 window covers x 2248 to 2647 and y 100 to 399, so the tests' click at (2368, 360)
// lands inside it. Move either the click or the window and that has to stay true.
constexpr std::int16_t controlWindowX = 2048 + 200, controlWindowY = 100;
// The bit X sets in the pointer state while button 1 is held.
constexpr std::uint16_t controlButton1Mask = 0x100;

// Blocks the calling thread until the task ends on `executor`, so it must not be called from that
// executor: the task could not run while its own strand waits.
template <class T>
T await(const Executor& executor, Task<T> task) {
  // Through an optional: a spawned task's result must be default-constructible.
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto future = asio::co_spawn(executor, wrapped(std::move(task)), asio::use_future);
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    throw std::runtime_error("a socket operation did not finish in time");
  // get() rethrows what the task threw; otherwise the value is moved out of the temporary optional
  // before that is destroyed.
  return std::move(*future.get());
}

// The viewer's end of one WebSocket: sends wait for the write, a reader keeps every text message.
class Viewer {
 public:
  // Connects first and starts the reader only on success. The reader gets its own shared pointers
  // to the stream and the inbox, not `this`, so it may still be running once the Viewer is gone.
  Viewer(ThreadPool& pool, std::uint16_t port) : strand_(pool.makeStrand()) {
    auto connected = await(strand_, net::WebSocketStream::connect(strand_, "127.0.0.1", port, false));
    if (!connected) throw std::runtime_error("cannot connect: " + connected.error().message());
    stream_ = *connected;
    asio::co_spawn(strand_, readAll(stream_, inbox_), asio::detached);
  }
  ~Viewer() {
    // Posted so that the stream is cancelled on its strand, and with a pointer of its own because
    // the members are gone by the time this may run.
    asio::post(strand_, [stream = stream_] { stream->cancel(); });
  }

  void send(std::string text) {
    // The lambda captures nothing: the stream and the text are parameters, which live in the
    // coroutine's frame, so the bytes being written stay valid until the write is done.
    auto error = await(strand_, [](auto stream, std::string t) -> Task<std::error_code> {
      co_return co_await stream->write(net::MessageKind::text,
                                       {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
    }(stream_, std::move(text)));
    if (error) throw std::runtime_error("cannot send: " + error.message());
  }
  void close() {
    // 1000 is WebSocket's code for a normal closure. The error code is dropped.
    await(strand_, [](auto stream) -> Task<std::error_code> { co_return co_await stream->close(1000); }(stream_));
  }
  std::vector<std::string> texts() const {
    // The reader appends on a pool thread while the test looks, hence a copy made under the lock.
    std::lock_guard lock(inbox_->mutex);
    return inbox_->texts;
  }
  // The messages of one kind received so far.
  template <class Case>
  std::vector<Case> received() const {
    // Decodes the whole inbox on each call and skips texts that do not decode or are of another
    // kind. Order of arrival is kept, so back() is the latest.
    std::vector<Case> found;
    for (const auto& text : texts())
      if (auto message = ServerMessage::decode(text); message && message->as<Case>())
        found.push_back(*message->as<Case>());
    return found;
  }

 private:
  struct Inbox {
    mutable std::mutex mutex;
    std::vector<std::string> texts;
  };
  static Task<void> readAll(std::shared_ptr<net::WebSocketStream> stream, std::shared_ptr<Inbox> inbox) {
    for (;;) {
      auto result = co_await stream->read();
      // Any status but a message ends the reader; binary messages are passed over.
      if (result.status != net::ReadResult::Status::message) co_return;
      if (result.kind != net::MessageKind::text) continue;
      // Taken after the read has resumed and released at the end of each turn, so the lock is
      // never held while the coroutine is suspended.
      std::lock_guard lock(inbox->mutex);
      inbox->texts.emplace_back(result.bytes.begin(), result.bytes.end());
    }
  }

  Executor strand_;
  std::shared_ptr<net::WebSocketStream> stream_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

// Three places do the work: viewers' sockets on pool strands, the server on its own executor, and
// the remote control on the main actor. The test's thread drives the main actor itself, so
// injected input moves on only while a test runs it through windowSees, viewerGets or
// runUntilIdle.
class RemoteControlXorgTest : public ::testing::Test {
 protected:
  // Once for the suite, because the Xorg is shared. controlledRect lies on this second screen.
  static void SetUpTestSuite() { ASSERT_TRUE(test::XorgServer::shared().addSecondScreen720()); }

  void SetUp() override {
    auto opened = x11::XTestEventPoster::open(test::XorgServer::shared().display(), environment.mainActor().executor());
    ASSERT_TRUE(opened) << opened.error();
    xtest = std::move(*opened);
    window = std::make_unique<test::RecordingWindow>(test::XorgServer::shared().display(), controlWindowX,
                                                     controlWindowY, 400, 300);

    auto& env = environment.env();
    control = std::make_unique<RemoteControl>(
        env, EventPoster::live(xtest), [xtest = xtest] { return xtest->pointerLocation(); },
        [](const Uuid& display) {
          return display == controlledDisplay ? std::optional(controlledRect) : std::nullopt;
        });
    control->setAllowsControl(true);

    std::vector<DisplaySummary> displays{{controlledDisplay, "iPad", 1280, 720, false, true, false, false}};
    server = StreamServer::make(env, PairedDeviceStore(env.dataFolder),
                                [displays]() -> Task<std::vector<DisplaySummary>> { co_return displays; });
    listener = WebSocketListener::make(env, 0, nullptr);
    // Set before start() so that no connection comes in without a handler. The weak pointer keeps
    // the listener from owning the server, and accepting is posted because the server is used on
    // its own executor.
    listener->onConnection = [weak = std::weak_ptr(server),
                              queue = listener->queue()](std::shared_ptr<WebSocketConnection> connection) {
      if (auto live = weak.lock())
        asio::post(live->executor(), [live, connection, queue] { live->acceptConnection(connection, queue); });
    };
    // The listener was made with port 0, so the system picks a free one and viewers need the
    // number start() returns.
    port = await(env.pool.executor(), listener->start());
    // Not waited for: viewers connect only after SetUp, so this is posted ahead of any
    // acceptConnection. Without required pairing a viewer may watch at once, yet control still
    // asks for the PIN.
    asio::post(server->executor(), [server = server, displays] {
      server->markRunning();
      server->setPin("012345");
      server->setRequiresPairing(false);
      server->setOfferedDisplays(displays);
    });
    connectToServer(*control, server);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when an ASSERT ended SetUp early, so both pointers may be
    // null. The listener stops first, so that no new connections come in while the server stops.
    if (listener) listener->stop();
    if (server) {
      std::promise<void> stopped;
      asio::post(server->executor(), [&] {
        server->stop();
        stopped.set_value();
      });
      // The posted lambda refers to `stopped` and the fixture, so both must outlive it.
      stopped.get_future().wait();
    }
  }

  // Runs the main actor (where the remote control injects) until `done` holds for the window's events.
  bool windowSees(const std::function<bool(const std::vector<test::RecordedEvent>&)>& done) {
    return environment.mainActor().runUntil([&] { return window->sees(done); });
  }
  bool viewerGets(const Viewer& viewer, const std::function<bool(const Viewer&)>& done) {
    return environment.mainActor().runUntil([&] { return done(viewer); });
  }
  // A viewer that said hello as the app and watches the virtual display.
  std::unique_ptr<Viewer> watchingViewer() {
    // Each step waits for its answer before the next: hello for Welcome, watch for Watching. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    auto viewer = std::make_unique<Viewer>(environment.env().pool, port);
    viewer->send(R"({"type":"hello","kind":"ios","name":"Phone","codecs":["h264"]})");
    EXPECT_TRUE(viewerGets(*viewer, [](const Viewer& v) { return !v.received<ServerMessage::Welcome>().empty(); }));
    viewer->send(R"({"type":"watch","display":")" + controlledDisplay.string() + "\"}");
    EXPECT_TRUE(viewerGets(*viewer, [](const Viewer& v) { return !v.received<ServerMessage::Watching>().empty(); }));
    return viewer;
  }
  void pair(Viewer& viewer) {
    viewer.send(R"({"type":"pair","pin":"012345"})");
    ASSERT_TRUE(viewerGets(viewer, [](const Viewer& v) {
      // An earlier Control message may carry another state, so only the latest one counts.
      auto controls = v.received<ServerMessage::Control>();
      return !controls.empty() && controls.back().state == ControlState::allowed;
    }));
    ASSERT_EQ(viewer.received<ServerMessage::Paired>().size(), 1u);
  }

  // Declared first and so destroyed last: the members below are built on its environment and main
  // actor.
  test::TestEnvironment environment;
  std::shared_ptr<x11::XTestEventPoster> xtest;
  std::unique_ptr<test::RecordingWindow> window;
  std::unique_ptr<RemoteControl> control;
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<WebSocketListener> listener;
  std::uint16_t port = 0;
};

bool hasType(const std::vector<test::RecordedEvent>& events, std::uint8_t type) {
  return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.type == type; });
}

TEST_F(RemoteControlXorgTest, APairedViewersClickAndTypedTextReachTheWindow) {
  auto viewer = watchingViewer();
  pair(*viewer);

  // 0.25 of 1280 and 0.5 of 720 from the display's corner.
  viewer->send(R"({"type":"input","event":"button","button":"left","down":true,"x":0.25,"y":0.5,"clicks":1})");
  viewer->send(R"({"type":"input","event":"button","button":"left","down":false,"x":0.25,"y":0.5,"clicks":1})");
  viewer->send(R"({"type":"input","event":"text","text":"Hi!"})");
  // The text was sent last, so once its three keys are in, the click before it should be too.
  ASSERT_TRUE(windowSees([&](const auto&) { return window->typedKeysyms().size() >= 3; }))
      << "typed " << window->typedKeysyms().size() << " keys";

  const auto& events = window->events();
  auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == XCB_BUTTON_PRESS; });
  ASSERT_NE(press, events.end());
  EXPECT_EQ(press->detail, 1);
  // The fractions are scaled by the display's size and moved by its corner: 2048 + 0.25 × 1280 =
  // 2368, and 0 + 0.5 × 720 = 360.
  EXPECT_EQ(press->rootX, 2048 + 320);
  EXPECT_EQ(press->rootY, 360);
  EXPECT_TRUE(hasType(events, XCB_BUTTON_RELEASE));
  // For these characters the X keysym equals the character code, so they compare directly.
  EXPECT_EQ(window->typedKeysyms(), (std::vector<std::uint32_t>{'H', 'i', '!'}));
}

TEST_F(RemoteControlXorgTest, AnUnpairedViewerIsRefusedControl) {
  auto viewer = watchingViewer();
  auto welcome = viewer->received<ServerMessage::Welcome>().at(0);
  EXPECT_EQ(welcome.control, ControlState::needsPairing);
  auto texts = viewer->texts();
  // Looks at the raw text as well, since the decoded enum does not show how the state is spelled
  // on the wire.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find(R"("needsPairing")") != std::string::npos; }));

  // The same press reaches the window in the paired test, so its absence here means refusal and
  // not a miss.
  viewer->send(R"({"type":"input","event":"button","button":"left","down":true,"x":0.25,"y":0.5,"clicks":1})");
  viewer->send(R"({"type":"input","event":"key","code":0,"down":true})");
  // A ping is answered after everything before it was handled.
  viewer->send(R"({"type":"ping","sent":1})");
  ASSERT_TRUE(viewerGets(*viewer, [](const Viewer& v) { return !v.received<ServerMessage::Pong>().empty(); }));
  // The Pong shows only that the server is done; input it had passed on would still be queued for
  // the main actor.
  environment.mainActor().runUntilIdle();
  // A round trip on the posting connection: whatever was posted has reached the window before its own round trip.
  xtest->pointerLocation();
  const auto& events = window->catchUp();
  EXPECT_FALSE(hasType(events, XCB_BUTTON_PRESS));
  EXPECT_FALSE(hasType(events, XCB_KEY_PRESS));
  EXPECT_EQ(window->buttonsDown(), 0);
}

TEST_F(RemoteControlXorgTest, AViewerClosingWhileHoldingAButtonReleasesIt) {
  auto viewer = watchingViewer();
  pair(*viewer);
  viewer->send(R"({"type":"input","event":"button","button":"left","down":true,"x":0.25,"y":0.5,"clicks":1})");
  ASSERT_TRUE(windowSees([](const auto& events) { return hasType(events, XCB_BUTTON_PRESS); }));
  // Equality, not a bit test: button 1 is held and no other.
  ASSERT_EQ(window->buttonsDown(), controlButton1Mask);

  // No button-up message is sent, so the release can come only from the connection's end.
  viewer->close();
  ASSERT_TRUE(windowSees([](const auto& events) { return hasType(events, XCB_BUTTON_RELEASE); }));
  EXPECT_EQ(window->buttonsDown(), 0);
}

}  // namespace
}  // namespace jx
