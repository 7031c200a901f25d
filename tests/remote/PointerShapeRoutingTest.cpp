// The pointer's shape between the viewer server and the watcher: a paired viewer that draws the pointer
// itself hides it in its display's captures, runs the watcher and receives each new shape; once no viewer
// wants shapes, the pointer shows again and the watcher stops.

#include <gtest/gtest.h>

#include "fakes/FakeCursorSource.h"
#include "remote/PointerShapeRouting.h"
#include "server/ServerTestSupport.h"

namespace jx {
namespace {

using JXProtocol::ControlState;
using JXProtocol::PointerShape;
using JXProtocol::ServerMessage;

// Every pixel gets the same colour, so two of these pictures differ by size, hot spot and colour
// alone. The cast makes the pixel count a std::size_t product rather than an int one.
x11::CursorImage solid(int width, int height, int hotX, int hotY, std::uint32_t argb) {
  return {width, height, hotX, hotY, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, argb)};
}

// A coroutine of its own: a lambda's captures would be gone before it resumes.
Task<void> connect(MainActor& mainActor, std::shared_ptr<StreamServer> server,
                   std::shared_ptr<PointerShapeWatcher> watcher, std::function<void(const std::set<Uuid>&)> hide,
                   bool& connected) {
  // The server, the watcher and the callback are moved on into the awaited call, while mainActor
  // and connected are references that must outlive this coroutine.
  co_await connectPointerShapes(mainActor, std::move(server), std::move(watcher), std::move(hide));
  // Set only once the awaited call has finished, which is what the test waits for before it
  // touches the server.
  connected = true;
}

// Follows one viewer through the whole life of the routing: watching alone starts nothing, asking
// for the local pointer hides it and starts the reports, and turning control off undoes both.
TEST(PointerShapeRouting, ViewersThatDrawThePointerGetItsShapesWhileTheirCapturesLeaveItOut) {
  test::ServerFixture fixture;
  test::FakeCursorSource source;
  const auto arrow = solid(16, 16, 1, 1, 0xFF000000u);
  const auto iBeam = solid(8, 18, 4, 9, 0xFFFFFFFFu);
  source.show(arrow);
  auto watcher = std::make_shared<PointerShapeWatcher>(fixture.environment.env(), source);
  std::vector<std::set<Uuid>> hidden;
  bool connected = false;
  spawnDetached(fixture.environment.mainActor().executor(),
                connect(
                    fixture.environment.mainActor(), fixture.server, watcher,
                    [&](const std::set<Uuid>& displays) { hidden.push_back(displays); }, connected),
                "connect");
  ASSERT_TRUE(fixture.waitFor([&] { return connected; }));
  fixture.displays = test::sampleDisplays();
  fixture.onServer([&] {
    fixture.server->setRequiresPairing(false);
    fixture.server->setControlState(ControlState::allowed);
    fixture.server->setPointerMode(JXProtocol::PointerMode::local);
  });
  auto viewer = fixture.connect();
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"hello","kind":"mac","codecs":["h264"]})", 2));
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"pair","pin":"012345"})", 2));
  ASSERT_TRUE(fixture.watch(*viewer, test::kScreen));
  // Watching a display is not enough to start the watcher, even with the server in local pointer
  // mode; the viewer must send localPointer first.
  EXPECT_FALSE(watcher->isRunning());
  // Forgets the messages of the handshake, so a shape found below must have arrived after
  // localPointer.
  viewer->clear();

  viewer->receive(R"({"type":"localPointer","on":true})");
  ASSERT_TRUE(fixture.waitFor([&] { return viewer->last<ServerMessage::PointerShapeChanged>().has_value(); }));
  // The callback ran exactly once, with the one display this viewer watches.
  EXPECT_EQ(hidden, (std::vector<std::set<Uuid>>{{test::kScreen}}));
  EXPECT_TRUE(watcher->isRunning());
  auto shape = viewer->last<ServerMessage::PointerShapeChanged>()->shape;
  // The PNG is drawn at scale 2, so 32x32 pixels, while size and hot spot stay 16x16 and 1,1.
  EXPECT_EQ(shape, (PointerShape{*PointerShapeWatcher::renderPNG(arrow, 2), 16, 16, 1, 1}));

  source.show(iBeam);
  // The watcher polls on the virtual clock, so the I-beam is not noticed until one interval is
  // advanced by hand.
  fixture.environment.clock().advance(PointerShapeWatcher::pollInterval);
  // The arrow's message stays the last one until the I-beam's arrives, so the wait tells them
  // apart by width, 16 against 8.
  ASSERT_TRUE(fixture.waitFor([&] { return viewer->last<ServerMessage::PointerShapeChanged>()->shape.width == 8; }));
  EXPECT_EQ(viewer->last<ServerMessage::PointerShapeChanged>()->shape,
            (PointerShape{*PointerShapeWatcher::renderPNG(iBeam, 2), 8, 18, 4, 9}));

  // The viewer stays connected and never takes back localPointer; control going off is enough to
  // end its wish for shapes.
  fixture.onServer([&] { fixture.server->setControlState(ControlState::off); });
  ASSERT_TRUE(fixture.waitFor([&] { return hidden.size() == 2; }));
  // An empty set is how the callback learns that the pointer shows again on each display.
  EXPECT_EQ(hidden.back(), std::set<Uuid>{});
  EXPECT_FALSE(watcher->isRunning());
}

}  // namespace
}  // namespace jx
