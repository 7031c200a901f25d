// The started server on loopback while strangers open 2,000 connections of every hostile kind and one paired
// viewer watches: the viewer's frames keep coming, the process ends with the descriptors it began with, and
// nothing but the refusals is logged above info.
#include <dirent.h>

#include <random>

#include "../server/StartedServer.h"
#include "support/TestViewer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder)) ++count;
    ::closedir(folder);
  }
  return count;
}

enum class Attack { silent, slowTls, garbage, foreignOrigin, garbageHttp };

struct Ports {
  std::uint16_t webSocket, secureWebSocket, http, https;
};

// One stranger's connection, opened from `source`, doing its kind of harm until it is dropped.
std::unique_ptr<RawClient> attack(Attack kind, const Ports& ports, const char* source, std::mt19937& random) {
  switch (kind) {
    case Attack::silent: {
      return std::make_unique<RawClient>(ports.webSocket, 0, source);
    }
    case Attack::slowTls: {
      // The start of a TLS record, and then nothing.
      auto client = std::make_unique<RawClient>(random() % 2 ? ports.secureWebSocket : ports.https, 0, source);
      client->write(std::string("\x16\x03\x01\x02\x00", 5));
      return client;
    }
    case Attack::garbage:
    case Attack::garbageHttp: {
      auto client = std::make_unique<RawClient>(kind == Attack::garbage ? ports.webSocket : ports.http, 0, source);
      std::string bytes(4096, '\0');
      for (auto& byte : bytes) byte = static_cast<char>(random());
      client->write(bytes + "\r\n\r\n");
      return client;
    }
    case Attack::foreignOrigin: {
      auto client = std::make_unique<RawClient>(ports.webSocket, 0, source);
      client->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "Origin: http://attacker.example\r\n\r\n");
      return client;
    }
  }
  return nullptr;
}

TEST(ServerUnderLoad, StrangersFloodingEveryPortLeaveTheWatchingViewerAndTheProcessAsTheyWere) {
  // Places for 300 connections: every wave passes it.
  test::Started started(true, false, [](StreamServer::Configuration& configuration) {
    configuration.connectionLimits.total = 300;
  });
  started.fixture->displays = test::sampleDisplays();
  started.fixture->onServer([&] { started.server().setOfferedDisplays(test::sampleDisplays()); });
  started.start();
  const Ports ports{*started.port(&StreamServer::webSocketPort), *started.port(&StreamServer::secureWebSocketPort),
                    *started.port(&StreamServer::httpPort), *started.port(&StreamServer::secureHTTPPort)};
  auto& pool = started.fixture->environment.env().pool;
  auto& clock = started.fixture->environment.clock();

  // The owner's viewer pairs and watches; frames of its display arrive 30 times a second.
  test::TestViewer::Options options;
  options.port = ports.webSocket;
  options.decodes = false;
  auto connected = test::TestViewer::connect(options);
  ASSERT_TRUE(connected) << connected.error().message();
  auto& viewer = **connected;
  std::thread welcoming([&] { viewer.pairWithHello("012345"); });
  ASSERT_TRUE(started.fixture->waitFor([&] { return viewer.token().has_value(); }));
  welcoming.join();
  std::thread watching([&] { viewer.watch(test::kVirtual); });
  ASSERT_TRUE(started.fixture->waitFor([&] { return viewer.last<JXProtocol::ServerMessage::Watching>().has_value(); }));
  watching.join();

  std::atomic<bool> feeding = true;
  std::thread feeder([&] {
    std::uint64_t seq = 0;
    auto next = std::chrono::steady_clock::now();
    while (feeding) {
      auto frame = test::makeFrame(++seq, FrameHeader::Codec::h264, true);
      auto header = *decodeFrameHeader(frame->message());
      test::runAndWait(pool.executor(), started.server().deliverFrame(frame, header, test::kVirtual, StreamFeed::h264));
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
  });
  ASSERT_TRUE(viewer.waitForFrames(10));
  const std::size_t descriptorsBefore = openDescriptors();
  const std::size_t placesBefore = started.server().connectionLimiter()->count();

  // 2,000 attempts in waves; each wave is held a while, the virtual clock passes every deadline meanwhile, and
  // its connections are dropped. Strangers come from 200 addresses.
  std::mt19937 random(2024);
  const Attack kinds[] = {Attack::silent, Attack::slowTls, Attack::garbage, Attack::foreignOrigin, Attack::garbageHttp};
  // The longest time the viewer went without a new frame, sampled every 10 ms.
  std::atomic<bool> sampling = true;
  Clock::Duration longestWithoutFrame{};
  std::thread sampler([&] {
    auto lastChange = std::chrono::steady_clock::now();
    std::size_t lastCount = viewer.frameCount();
    while (sampling) {
      std::this_thread::sleep_for(10ms);  // the sampling period, not a wait for anything
      const auto now = std::chrono::steady_clock::now();
      if (const auto count = viewer.frameCount(); count != lastCount) {
        lastCount = count;
        lastChange = now;
      }
      longestWithoutFrame = std::max(longestWithoutFrame, Clock::Duration(now - lastChange));
    }
  });
  int attempts = 0;
  for (int wave = 0; wave < 4; ++wave) {
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (int i = 0; i < 500; ++i, ++attempts) {
      const std::string source = "127.0.1." + std::to_string(attempts % 200 + 1);
      strangers.push_back(attack(kinds[attempts % 5], ports, source.c_str(), random));
    }
    // The load lasts a while in real time: after each step of the clock, frames keep coming while it holds.
    for (int i = 0; i < 5; ++i) {
      clock.advance(3s);
      const auto seen = viewer.frameCount();
      test::eventually([&] { return viewer.frameCount() >= seen + 3; });
    }
    strangers.clear();
  }
  EXPECT_EQ(attempts, 2000);
  // Sampling goes on until the server has let every stranger go and frames have come after that.
  test::eventually([&] { return started.server().connectionLimiter()->count() == placesBefore; });
  const auto afterLoad = viewer.frameCount();
  test::eventually([&] { return viewer.frameCount() >= afterLoad + 10; });
  sampling = false;
  sampler.join();

  // Frames came all along, 30 a second.
  EXPECT_LT(longestWithoutFrame, 500ms) << "the viewer went "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(longestWithoutFrame).count()
                                        << " ms without a frame";
  EXPECT_FALSE(viewer.closed());

  // Every stranger's connection is gone from the server, and with it its descriptor.
  EXPECT_TRUE(test::eventually([&] { return started.server().connectionLimiter()->count() == placesBefore; }))
      << started.server().connectionLimiter()->count() << " places held, " << placesBefore << " before";
  EXPECT_TRUE(test::eventually([&] { return openDescriptors() <= descriptorsBefore; }))
      << openDescriptors() << " descriptors open, " << descriptorsBefore << " before";
  EXPECT_EQ(started.fixture->onServer([&] { return started.server().clients().size(); }), 1u);
  EXPECT_GT(started.server().connectionLimiter()->refused(), 0u) << "the waves passed the limit of places";
  EXPECT_EQ(started.log.errors(), std::vector<std::string>{}) << "only refusals, which are warnings";

  feeding = false;
  feeder.join();
  viewer.close();
}

}  // namespace
}  // namespace jx
