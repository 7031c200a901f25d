// What the viewer page says, against a scripted server in headless Chromium: its own sentence for every reason
// the server sends, a refusal of codes waited out before it connects again, and messages that stay until the
// user acts. Where time matters the page runs on the browser's virtual clock, which the test runs ahead.
#include <gtest/gtest.h>

#include "resources/ScriptedPageServer.h"

namespace jx {
namespace {

using JXProtocol::ClientMessage;
using test::decodeClient;
using test::kVirtual;
using test::letTheClockGo;
using test::runTheClock;
using test::ScriptedPage;
using test::shownText;
using test::stopTheClock;
using test::textIs;

// Every reason the server sends is shown in the page's own sentence, the server's words staying on the wire: a
// refusal of codes with the minutes left, and a reason the page does not know as the computer's answer.
TEST(ReceiverPageMessages, EveryReasonTheServerSendsIsShownInThePagesOwnSentence) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedPage opened("jpeg");
  ASSERT_TRUE(opened.opened());
  ASSERT_TRUE(opened.asksForTheCode());
  struct Case {
    json::Json error;
    std::string shown;
  };
  const Case cases[] = {
      {{{"reason", "wrong pairing code"}}, "Wrong pairing code. Enter the 6-digit code shown on the computer."},
      {{{"reason", "the pairing code has changed"}},
       "The pairing code has changed. Enter the new code shown on the computer."},
      {{{"reason", StreamServer::kWebRTCTurnedOff}},
       "WebRTC is turned off on the computer. Turn on Efficient Streaming (WebRTC) in Vellumar Redozo, or choose "
       "Compatibility Streaming (JPEG)."},
      {{{"reason", StreamServer::kPairToSeeScreens}},
       "Enter the pairing code to see the computer's built-in and connected displays."},
      {{{"reason", "no such display"}}, "The computer no longer shares that display."},
      {{{"reason", StreamServer::kDisplayUnavailable}}, "That display is no longer available on the computer."},
      {{{"reason", "pair first"}}, "Enter the pairing code shown on the computer first."},
      {{{"reason", "unrecognized message"}},
       "The computer did not understand this page. Reload the page to get the computer's own."},
      {{{"reason", StreamServer::kTooManyStreamLinks}},
       "The computer keeps no more stream links. Forget paired devices in Vellumar Redozo on the computer to make "
       "new ones."},
      {{{"reason", "too many wrong pairing codes"}},
       "Too many wrong pairing codes were entered on this connection. Enter the code shown on the computer again."},
      {{{"reason", "the moon is down"}}, "The computer answered: the moon is down"},
      // Last: the page then takes no code until the refusal ends.
      {{{"reason", "too many wrong pairing codes"}, {"retryInMinutes", 7}},
       "Too many wrong pairing codes were entered from this device. The computer takes a code from it again in 7 "
       "minutes."},
  };
  for (const auto& [error, shown] : cases) {
    auto message = error;
    message["type"] = "error";
    opened.server.connection(0)->sendText(message.dump());
    EXPECT_TRUE(opened.viewer.waitUntil(textIs("message", shown)))
        << error.dump() << " shows " << shownText(opened.page(), "message");
  }
  EXPECT_EQ(opened.page().evaluate("document.getElementById('pin').disabled"), true);
}

// The fifth wrong code from an address: the server refuses codes for some minutes and closes the connection. The
// page says so, counting down, takes no code meanwhile (its prompt says when it does again, rather than asking for
// one), and does not connect again before the time given; then it connects and asks for the code again. The page's
// clock is stopped once the refusal is shown, so the minutes are measured exactly.
TEST(ReceiverPageMessages, ARefusedPageDoesNotConnectAgainBeforeTheMinutesGiven) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedPage opened("jpeg");
  ASSERT_TRUE(opened.opened());
  ASSERT_TRUE(opened.asksForTheCode());
  auto& [server, viewer] = opened;
  auto& page = opened.page();
  auto socket = server.connection(0);
  page.evaluate("document.getElementById('pin').value = '111111'; document.getElementById('pair-button').click()");
  ASSERT_TRUE(server.text(0, 1));
  // A minute after the code was asked for: the refusal is waited out all the same, however long the connection was
  // open (one that did not pair for a minute is opened again at once).
  stopTheClock(page);
  ASSERT_TRUE(runTheClock(page, 60'000));
  socket->sendText(R"({"type":"error","reason":"too many wrong pairing codes","retryInMinutes":3})");
  socket->close();
  ASSERT_TRUE(viewer.waitUntil("document.getElementById('state').dataset.state === 'closed'"));
  stopTheClock(page);
  const auto left = page.evaluate("receiver.state.codesRefusedUntil - performance.now()").get<double>();
  ASSERT_GT(left, 170'000);
  EXPECT_EQ(shownText(page, "state"), "Disconnected · retrying in 3 min");
  EXPECT_EQ(shownText(page, "message"),
            "Too many wrong pairing codes were entered from this device. The computer takes a code from it again in 3 "
            "minutes.");
  EXPECT_EQ(page.evaluate("[document.getElementById('pin').disabled, "
                          "document.getElementById('pair-button').disabled]"),
            json::Json::array({true, true}));
  EXPECT_EQ(shownText(page, "pairing-prompt"), "You can enter a pairing code again in 3 minutes.");
  viewer.screenshot("receiver-codes-refused.png");

  // Moments before the end: still the one connection, nothing under way, the lines counted down.
  ASSERT_TRUE(runTheClock(page, left - 1500));
  EXPECT_EQ(page.evaluate("receiver.state.socket"), nullptr) << "the page is connecting already";
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(shownText(page, "state"), "Disconnected · retrying in 2 s");
  EXPECT_TRUE(shownText(page, "message").ends_with("again in 1 minute.")) << shownText(page, "message");
  EXPECT_EQ(shownText(page, "pairing-prompt"), "You can enter a pairing code again in 1 minute.");

  // Past the end: a new connection, a hello, and the code asked for again.
  ASSERT_TRUE(runTheClock(page, 2000));
  EXPECT_EQ(page.evaluate("Boolean(receiver.state.socket)"), true) << "the page is not connecting yet";
  letTheClockGo(page);
  auto again = server.connection(1);
  ASSERT_TRUE(again);
  ASSERT_TRUE(decodeClient(server.text(1, 0)).as<ClientMessage::Hello>());
  again->sendText(R"({"type":"pair"})");
  ASSERT_TRUE(viewer.waitUntil("document.getElementById('state').dataset.state === 'pairing'"));
  EXPECT_EQ(page.evaluate("[document.getElementById('message').hidden, document.getElementById('pin').disabled, "
                          "document.getElementById('pair-button').disabled]"),
            json::Json::array({true, false, false}));
  EXPECT_EQ(shownText(page, "pairing-prompt"), "Enter the 6-digit pairing code shown on the computer.");
}

// Holds the browser's WebRTC statistics, which the page's check of a network path reads as it ends, until
// endWebRTCCheck() is called; installed in every page opened from then on.
const std::string kHoldTheWebRTCCheck = R"(
  (() => {
    let end;
    const ended = new Promise((resolve) => { end = resolve; });
    window.endWebRTCCheck = () => end();
    const getStats = RTCPeerConnection.prototype.getStats;
    RTCPeerConnection.prototype.getStats = async function (...args) {
      await ended;
      return getStats.apply(this, args);
    };
  })())";

// A message of the moment stays until the user acts. A stock browser with only loopback has no network path for
// WebRTC, which the page finds out as it opens: that finding replaces neither the server's wrong-code message nor
// the page's own about the code's length, and its notice shows only once a display is watched. The finding is held
// back until the message is shown.
TEST(ReceiverPageMessages, AMessageOfTheMomentOutlivesTheWebRTCCheckWhoseNoticeWaitsForADisplay) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedPage opened("");
  ASSERT_TRUE(opened.opened());
  auto& [server, viewer] = opened;
  auto& page = opened.page();
  page.call("Page.enable");
  page.call("Page.addScriptToEvaluateOnNewDocument", {{"source", kHoldTheWebRTCCheck}});
  struct Case {
    std::string typed;
    std::optional<std::string> reason;
    std::string shown;
  };
  const Case cases[] = {
      {"111111", "wrong pairing code", "Wrong pairing code. Enter the 6-digit code shown on the computer."},
      {"12345", std::nullopt, "The pairing code has 6 digits."},
  };
  std::size_t connection = 0;
  for (const auto& [typed, reason, shown] : cases) {
    SCOPED_TRACE(shown);
    page.evaluate("location.reload()");
    auto socket = server.connection(++connection);
    ASSERT_TRUE(socket && server.text(connection, 0));
    ASSERT_TRUE(opened.asksForTheCode(connection));
    page.evaluate("document.getElementById('pin').value = '" + typed +
                  "'; document.getElementById('pair-button').click()");
    if (reason) {
      ASSERT_TRUE(server.text(connection, 1));
      socket->sendText(json::Json{{"type", "error"}, {"reason", *reason}}.dump());
    }
    ASSERT_TRUE(viewer.waitUntil(textIs("message", shown))) << shownText(page, "message");
    ASSERT_EQ(page.evaluate("receiver.state.noWebRTCPath"), false);
    page.evaluate("endWebRTCCheck()");
    ASSERT_TRUE(viewer.waitUntil("receiver.state.noWebRTCPath"));
    EXPECT_EQ(shownText(page, "message"), shown);
    EXPECT_EQ(page.evaluate("[document.getElementById('message').hidden, document.getElementById('notice').hidden]"),
              json::Json::array({false, true}));
    viewer.screenshot("receiver-message-after-the-check-" + std::to_string(connection) + ".png");
  }

  // Paired and watching: the notice shows beside the picture, the pairing message is over; back at the list the
  // notice goes.
  auto socket = server.connection(connection);
  socket->sendText(test::welcomeToDesk(R"(,"features":["webrtc"])"));
  const std::string watchButton = test::watchButtonOf(kVirtual);
  ASSERT_TRUE(viewer.waitUntil(watchButton + " && !" + watchButton + ".disabled"));
  EXPECT_EQ(page.evaluate("document.getElementById('notice').hidden"), true);
  page.evaluate(watchButton + ".click()");
  socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
  ASSERT_TRUE(viewer.waitUntil("!document.getElementById('notice').hidden"));
  EXPECT_EQ(shownText(page, "notice"),
            "Efficient Streaming (WebRTC) found no network path from this browser to the computer, so the picture "
            "comes over Compatibility Streaming (JPEG).");
  EXPECT_EQ(page.evaluate("document.getElementById('message').hidden"), true);
  viewer.screenshot("receiver-notice-watching.png");
  page.evaluate("document.getElementById('stop').click()");
  EXPECT_TRUE(viewer.waitUntil("document.getElementById('notice').hidden"));
}

}  // namespace
}  // namespace jx
