// Pairing by code: the pair message, tokens, and wrong codes per connection, per address and in total.
#include <gtest/gtest.h>

#include <algorithm>

#include "ServerTestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ControlState;
using JXProtocol::ServerMessage;
using test::RecordingTransport;
using test::sampleDisplays;
using test::ServerFixture;

const std::string kPairingLinkToken = "link-token";

std::vector<PairedDevice> streamLink() {
  return {{PairedDeviceStore::tokenHash(kPairingLinkToken), "Stream link for Built-in", ClientKind::browser,
           std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)), true}};
}

std::string pair(std::string_view code) {
  return R"({"type":"pair","pin":")" + std::string(code) + "\"}";
}

// A viewer admitted unpaired (pairing is off in these fixtures).
std::shared_ptr<RecordingTransport> admitted(ServerFixture& fixture, std::string address) {
  auto viewer = fixture.connect(std::move(address));
  EXPECT_TRUE(fixture.exchange(*viewer, R"({"type":"hello","kind":"browser","codecs":["jpeg"]})"));
  viewer->clear();
  return viewer;
}

// Sends a code and returns the error it is answered with (empty for another answer).
std::string tryCode(ServerFixture& fixture, RecordingTransport& viewer, std::string_view code) {
  viewer.clear();
  EXPECT_TRUE(fixture.exchange(viewer, pair(code)));
  auto error = viewer.last<ServerMessage::Error>();
  // The refusal closes the connection right after it is sent; otherwise everything the code caused has arrived.
  if (error && error->reason == "too many wrong pairing codes")
    EXPECT_TRUE(fixture.waitFor([&] { return viewer.closed(); }));
  else
    EXPECT_TRUE(fixture.settle(viewer));
  return error ? error->reason : std::string();
}

TEST(Pairing, PairYieldsATokenThenControlAndTheDisplayList) {
  ServerFixture fixture({}, streamLink());
  fixture.displays = sampleDisplays();
  fixture.onServer([&] { fixture.server->setControlState(ControlState::allowed); });
  auto viewer = fixture.connect();
  // A stream-link token admits the viewer while pairing is required, unpaired and with screens locked.
  ASSERT_TRUE(fixture.exchange(
      *viewer, R"({"type":"hello","kind":"ios","name":"Anna's iPhone","codecs":["h264"],"token":"link-token"})", 2));
  EXPECT_TRUE(viewer->last<ServerMessage::Welcome>()->displays[1].locked);
  EXPECT_EQ(viewer->last<ServerMessage::Welcome>()->control, ControlState::needsPairing);
  // The hello's state change follows its last message: past it before the events are cleared.
  ASSERT_TRUE(fixture.settle(*viewer));
  viewer->clear();
  fixture.clearEvents();
  test::LogCapture log;

  ASSERT_TRUE(fixture.exchange(*viewer, pair("012345"), 3));
  EXPECT_EQ(viewer->types(), (std::vector<std::string>{"paired", "control", "displays"}));
  auto token = viewer->last<ServerMessage::Paired>()->token;
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(viewer->last<ServerMessage::Control>()->state, ControlState::allowed);
  auto displays = viewer->last<ServerMessage::Displays>()->displays;
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_FALSE(displays[1].locked);
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_TRUE(log.contains("<private> paired to control"));
  EXPECT_EQ(fixture.events(), std::vector<std::string>{"change"});

  auto record = fixture.client(*viewer);
  EXPECT_TRUE(record->holdsToken);
  EXPECT_EQ(record->tokenHash, PairedDeviceStore::tokenHash(token));
  EXPECT_EQ(record->shownDisplays, displays);
  auto stored = fixture.storedDevices();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], (PairedDevice{PairedDeviceStore::tokenHash(token), "Anna's iPhone", ClientKind::ios,
                                     fixture.environment.clock().wallNow(), false}));

  // Paired already: only the control state again, whatever the code.
  viewer->clear();
  ASSERT_TRUE(fixture.exchange(*viewer, pair("999999")));
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_EQ(viewer->types(), (std::vector<std::string>{"control", "pong"}));
  EXPECT_EQ(fixture.client(*viewer)->pinAttempts, 0);
  EXPECT_EQ(fixture.storedDevices().size(), 2u);

  // The token pairs the device on its next visit.
  auto again = fixture.connect("192.0.2.10:50001");
  ASSERT_TRUE(
      fixture.exchange(*again, R"({"type":"hello","kind":"ios","codecs":["h264"],"token":")" + token + "\"}", 2));
  EXPECT_FALSE(again->last<ServerMessage::Welcome>()->token);
  EXPECT_EQ(again->last<ServerMessage::Welcome>()->control, ControlState::allowed);
  EXPECT_TRUE(fixture.client(*again)->holdsToken);
}

TEST(Pairing, PairIsForWelcomedViewersOnly) {
  ServerFixture fixture;
  auto viewer = fixture.connect();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(fixture.exchange(*viewer, pair("999999")));
  EXPECT_EQ(viewer->types(), std::vector<std::string>(6, "pair")) << "answered with pairing required, not counted";
  EXPECT_FALSE(viewer->closed());
  EXPECT_EQ(fixture.client(*viewer)->pinAttempts, 0);

  // A media player's pair is ignored.
  fixture.change(*viewer, [](StreamServer::Client& client) {
    client.mjpeg = true;
    client.authenticated = true;
  });
  viewer->clear();
  viewer->receive(pair("012345"));
  ASSERT_TRUE(fixture.settle(*viewer));
  EXPECT_EQ(viewer->types(), std::vector<std::string>{"pong"});
  EXPECT_FALSE(fixture.client(*viewer)->holdsToken);
}

TEST(Pairing, TheFifthWrongCodeClosesTheConnection) {
  ServerFixture fixture;
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  auto viewer = admitted(fixture, "192.0.2.10:50000");
  test::LogCapture log;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(tryCode(fixture, *viewer, "999999"), "wrong pairing code");
    EXPECT_FALSE(viewer->closed());
  }
  EXPECT_TRUE(log.contains("<private> at 192.0.2.10:50000 entered a wrong pairing code, 4 of 5"));
  EXPECT_EQ(tryCode(fixture, *viewer, "999999"), "too many wrong pairing codes");
  EXPECT_TRUE(viewer->closed());
  EXPECT_TRUE(log.contains("entered a wrong pairing code, 5 of 5"));
  ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*viewer); }));
}

TEST(Pairing, WrongCodesInHelloCountAndARightCodeDoesNotResetThem) {
  ServerFixture fixture;
  auto viewer = fixture.connect("192.0.2.10:50000");
  const std::string wrongHello = R"({"type":"hello","kind":"mac","codecs":["h264"],"pin":"000000"})";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fixture.exchange(*viewer, wrongHello));
  EXPECT_EQ(viewer->types(), std::vector<std::string>(3, "error"));
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"hello","kind":"mac","codecs":["h264"],"pin":"012345"})", 2));
  EXPECT_TRUE(viewer->last<ServerMessage::Welcome>()->token);
  EXPECT_EQ(fixture.client(*viewer)->pinAttempts, 3);
  ASSERT_TRUE(fixture.exchange(*viewer, wrongHello));
  EXPECT_FALSE(viewer->closed());
  ASSERT_TRUE(fixture.exchange(*viewer, wrongHello));
  EXPECT_EQ(viewer->last<ServerMessage::Error>()->reason, "too many wrong pairing codes");
  EXPECT_TRUE(fixture.waitFor([&] { return viewer->closed(); }));
}

TEST(Pairing, WrongCodesFromOneAddressCountAcrossReconnects) {
  ServerFixture fixture;
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  test::LogCapture counts;
  auto first = admitted(fixture, "192.0.2.10:50000");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryCode(fixture, *first, "999999"), "wrong pairing code");
  first->peerCloses();

  fixture.environment.clock().advance(1min);
  auto second = admitted(fixture, "192.0.2.10:50001");
  EXPECT_EQ(tryCode(fixture, *second, "999999"), "wrong pairing code");
  EXPECT_EQ(tryCode(fixture, *second, "999999"), "wrong pairing code");
  // The log counts what locks: the address's wrong codes, not the connection's.
  for (int count = 1; count <= 5; ++count)
    EXPECT_TRUE(counts.contains("<private> at 192.0.2.10:" + std::to_string(count <= 3 ? 50000 : 50001) +
                                " entered a wrong pairing code, " + std::to_string(count) + " of 5"))
        << ::testing::PrintToString(counts.lines());
  // Five wrong codes from this address: even the right code is refused now.
  test::LogCapture log;
  EXPECT_EQ(tryCode(fixture, *second, "012345"), "too many wrong pairing codes");
  EXPECT_TRUE(second->closed());
  EXPECT_TRUE(log.contains("closing connection"));

  auto third = admitted(fixture, "192.0.2.10:50002");
  EXPECT_EQ(tryCode(fixture, *third, "012345"), "too many wrong pairing codes");
  EXPECT_FALSE(fixture.client(*third) && fixture.client(*third)->holdsToken);
  // A hello with the code is refused the same way.
  fixture.onServer([&] { fixture.server->setRequiresPairing(true); });
  auto byHello = fixture.connect("192.0.2.10:50003");
  ASSERT_TRUE(fixture.exchange(*byHello, R"({"type":"hello","kind":"ios","pin":"012345"})"));
  EXPECT_EQ(byHello->last<ServerMessage::Error>()->reason, "too many wrong pairing codes");
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });

  // Another address is not affected.
  auto neighbour = admitted(fixture, "192.0.2.11:50000");
  EXPECT_EQ(tryCode(fixture, *neighbour, "012345"), "");
  EXPECT_EQ(neighbour->types(), (std::vector<std::string>{"paired", "control", "pong"}));

  // Ten minutes after the first three wrong codes, two remain in the window: three more may be tried.
  fixture.environment.clock().advance(9min);
  auto later = admitted(fixture, "192.0.2.10:50004");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryCode(fixture, *later, "999999"), "wrong pairing code");
  EXPECT_EQ(tryCode(fixture, *later, "012345"), "too many wrong pairing codes");

  fixture.environment.clock().advance(10min);
  auto afterWindow = admitted(fixture, "192.0.2.10:50005");
  EXPECT_EQ(tryCode(fixture, *afterWindow, "012345"), "");
  EXPECT_TRUE(fixture.client(*afterWindow)->holdsToken);
}

// The refusal says when the address's codes are checked again, in whole minutes rounded up, so that a viewer
// can wait rather than come back; a connection closed for its own five wrong codes while its address is not
// refused is told no time.
TEST(Pairing, TheRefusalTellsInMinutesWhenTheAddressMayTryAgain) {
  ServerFixture fixture;
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  auto refusal = [&](RecordingTransport& viewer, std::string_view code) {
    EXPECT_EQ(tryCode(fixture, viewer, code), "too many wrong pairing codes");
    auto error = viewer.last<ServerMessage::Error>();
    return error ? error->retryInMinutes : std::optional<std::int64_t>(-1);
  };
  auto& clock = fixture.environment.clock();
  auto slow = admitted(fixture, "192.0.2.10:50000");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tryCode(fixture, *slow, "999999"), "wrong pairing code");
  clock.advance(10min);
  // Its first four codes have left the window: the fifth closes this connection only.
  EXPECT_EQ(refusal(*slow, "999999"), std::nullopt);

  auto fast = admitted(fixture, "192.0.2.10:50001");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tryCode(fixture, *fast, "999999"), "wrong pairing code");
  clock.advance(90s);
  EXPECT_EQ(tryCode(fixture, *fast, "999999"), "wrong pairing code");
  // Five from the address: refused until the oldest leaves the window, 8.5 minutes from now.
  EXPECT_EQ(refusal(*fast, "012345"), 9);
  clock.advance(8min);
  auto again = admitted(fixture, "192.0.2.10:50002");
  EXPECT_EQ(refusal(*again, "012345"), 1);
  clock.advance(30s);
  auto after = admitted(fixture, "192.0.2.10:50003");
  EXPECT_EQ(tryCode(fixture, *after, "012345"), "");
  EXPECT_TRUE(fixture.client(*after)->holdsToken);
}

TEST(Pairing, SixtyWrongCodesOverTwelveAddressesMakeANewCodeThatTheOwnerPairsWithAtOnce) {
  ServerFixture fixture;
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  auto pin = [&] { return fixture.onServer([&] { return fixture.server->pin(); }); };
  test::LogCapture log;
  std::vector<std::string> codesSeen{pin()};
  for (int host = 1; host <= 12; ++host) {
    auto viewer = admitted(fixture, "198.51.100." + std::to_string(host) + ":40000");
    for (int i = 0; i < 5; ++i) {
      fixture.clearEvents();
      tryCode(fixture, *viewer, "999999");
      // Each new code is published at once: the window, the tray and the headless report follow the server.
      if (pin() != codesSeen.back()) {
        codesSeen.push_back(pin());
        const auto events = fixture.events();
        EXPECT_NE(std::find(events.begin(), events.end(), "change"), events.end());
      }
    }
    ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*viewer); }));
  }
  ASSERT_EQ(codesSeen.size(), 2u) << "the 50th wrong code within ten minutes made one new code";
  EXPECT_EQ(codesSeen.back().size(), 6u);
  EXPECT_NE(codesSeen.back(), "012345");
  EXPECT_TRUE(log.contains("a new pairing code was made"));

  // The owner, from another address, pairs with the code shown, at once; the old code pairs no one.
  auto stranger = admitted(fixture, "203.0.113.1:40000");
  EXPECT_EQ(tryCode(fixture, *stranger, "012345"), "the pairing code has changed");
  EXPECT_FALSE(fixture.client(*stranger)->holdsToken);
  auto owner = admitted(fixture, "192.0.2.10:50000");
  EXPECT_EQ(tryCode(fixture, *owner, codesSeen.back()), "");
  EXPECT_TRUE(fixture.client(*owner)->holdsToken);
  // The guessers' own addresses stay refused for their window: a new code earns them no new guesses.
  auto guesser = admitted(fixture, "198.51.100.1:40001");
  EXPECT_EQ(tryCode(fixture, *guesser, codesSeen.back()), "too many wrong pairing codes");
}

// Wrong codes from `hosts` addresses of 198.51.100.0/24, five each; returns the pairing code afterwards.
std::string spreadWrongCodes(ServerFixture& fixture, int hosts) {
  for (int host = 1; host <= hosts; ++host) {
    auto viewer = admitted(fixture, "198.51.100." + std::to_string(host) + ":40000");
    for (int i = 0; i < 5; ++i) tryCode(fixture, *viewer, "999999");
    EXPECT_TRUE(fixture.waitFor([&] { return !fixture.client(*viewer); }));
  }
  return fixture.onServer([&] { return fixture.server->pin(); });
}

TEST(Pairing, TheCodeAGuesserForcedOutIsAnsweredAsChangedAndNeverLocksTheOwnerOut) {
  const std::string hello = R"({"type":"hello","kind":"ios","codecs":["h264"],"pin":")";
  struct Way {
    const char* what;
    bool byHello;
  };
  for (const Way way : {Way{"pair message", false}, Way{"hello", true}}) {
    SCOPED_TRACE(way.what);
    ServerFixture fixture;
    fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
    const std::string renewed = spreadWrongCodes(fixture, 10);
    ASSERT_NE(renewed, "012345") << "fifty wrong codes within ten minutes made a new code";
    // A hello with a code is heard while pairing is required.
    fixture.onServer([&] { fixture.server->setRequiresPairing(way.byHello); });
    test::LogCapture log;

    // The owner's device still holds the replaced code and keeps trying it, from one address.
    auto owner = way.byHello ? fixture.connect("192.0.2.10:50000") : admitted(fixture, "192.0.2.10:50000");
    for (int i = 0; i < 10; ++i) {
      if (way.byHello) {
        ASSERT_TRUE(fixture.exchange(*owner, hello + "012345\"}"));
        EXPECT_EQ(owner->last<ServerMessage::Error>()->reason, "the pairing code has changed");
      } else {
        EXPECT_EQ(tryCode(fixture, *owner, "012345"), "the pairing code has changed");
      }
      EXPECT_FALSE(owner->closed());
    }
    EXPECT_EQ(fixture.client(*owner)->pinAttempts, 0);
    EXPECT_TRUE(
        log.contains("<private> at 192.0.2.10:50000 entered the pairing code that was just replaced, not counted"));
    EXPECT_FALSE(log.contains("entered a wrong pairing code"));

    // Told that the code changed, the owner reads the new one and pairs at once, on the same connection.
    if (way.byHello) {
      ASSERT_TRUE(fixture.exchange(*owner, hello + renewed + "\"}", 2));
      EXPECT_TRUE(owner->last<ServerMessage::Welcome>()->token);
    } else {
      EXPECT_EQ(tryCode(fixture, *owner, renewed), "");
    }
    EXPECT_TRUE(fixture.client(*owner)->holdsToken);
  }
}

TEST(Pairing, AReplacedCodeIsAWrongCodeAgainAfterTenMinutes) {
  ServerFixture fixture;
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  const std::string renewed = spreadWrongCodes(fixture, 10);
  fixture.environment.clock().advance(9min);
  auto owner = admitted(fixture, "192.0.2.10:50000");
  EXPECT_EQ(tryCode(fixture, *owner, "012345"), "the pairing code has changed");
  fixture.environment.clock().advance(1min);
  EXPECT_EQ(tryCode(fixture, *owner, "012345"), "wrong pairing code");
  EXPECT_EQ(fixture.client(*owner)->pinAttempts, 1);
  // Only the replaced code was spared: any other is still a wrong code.
  EXPECT_EQ(tryCode(fixture, *owner, "012346"), "wrong pairing code");
  EXPECT_EQ(tryCode(fixture, *owner, renewed), "");
}

TEST(Pairing, ANewCodeFromTheOwnerForgetsEveryWrongCode) {
  ServerFixture fixture;
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  auto viewer = admitted(fixture, "198.51.100.1:40000");
  for (int i = 0; i < 5; ++i) tryCode(fixture, *viewer, "999999");
  ASSERT_TRUE(fixture.waitFor([&] { return !fixture.client(*viewer); }));

  // "New Pairing Code": the old code's wrong guesses no longer count, the guesser's included.
  fixture.onServer([&] { fixture.server->setPin("654321"); });
  // A device that still holds the old code is told that it changed.
  auto owner = admitted(fixture, "192.0.2.10:50000");
  EXPECT_EQ(tryCode(fixture, *owner, "012345"), "the pairing code has changed");
  fixture.onServer([&] { fixture.server->setRequiresPairing(true); });
  auto guesser = fixture.connect("198.51.100.1:40001");
  ASSERT_TRUE(fixture.exchange(*guesser, R"({"type":"hello","kind":"ios","codecs":["h264"],"pin":"654321"})", 2));
  EXPECT_TRUE(guesser->last<ServerMessage::Welcome>()->token);
}

TEST(Pairing, OneIPv6HostDoesNotLockOutItsNeighboursOnTheSame64) {
  ServerFixture fixture;
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  for (int i = 0; i < 5; ++i) {
    auto viewer = admitted(fixture, "2001:db8:1:2::1:" + std::to_string(40000 + i));
    EXPECT_EQ(tryCode(fixture, *viewer, "999999"), "wrong pairing code");
  }
  auto again = admitted(fixture, "2001:db8:1:2::1:41000");
  EXPECT_EQ(tryCode(fixture, *again, "012345"), "too many wrong pairing codes");
  // Every peer of an IPv6 LAN shares its /64: the neighbour pairs.
  auto neighbour = admitted(fixture, "2001:db8:1:2:ffff:ffff:ffff:ffff:40000");
  EXPECT_EQ(tryCode(fixture, *neighbour, "012345"), "");
  auto linkLocal = admitted(fixture, "fe80::2:40000");
  EXPECT_EQ(tryCode(fixture, *linkLocal, "012345"), "");
}

TEST(Pairing, ControlStateDependsOnTheToken) {
  for (auto state : {ControlState::allowed, ControlState::off, ControlState::needsPermission}) {
    SCOPED_TRACE(std::string(rawValue(state)));
    ServerFixture fixture;
    fixture.onServer([&] {
      fixture.server->setRequiresPairing(false);
      fixture.server->setControlState(state);
    });
    auto unpaired = admitted(fixture, "192.0.2.10:50000");
    auto paired = admitted(fixture, "192.0.2.11:50000");
    ASSERT_TRUE(fixture.exchange(*paired, pair("012345"), 2));
    ASSERT_TRUE(fixture.exchange(*paired, pair("012345")));
    EXPECT_EQ(paired->last<ServerMessage::Control>()->state, state);
    auto record = fixture.onServer([&] { return *fixture.server->client(unpaired->id()); });
    EXPECT_EQ(fixture.onServer([&] { return fixture.server->effectiveControlState(record); }),
              state == ControlState::allowed ? ControlState::needsPairing : state);
  }
}

}  // namespace
}  // namespace jx
