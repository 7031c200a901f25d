// The viewer page when what it shows ends on the computer's side, against a scripted server in headless Chromium: a
// watched display that goes away, a display that is off when the page opens, a computer that quits, and a connection
// the computer closes because it has not paired for a minute. Where time matters the page runs on the browser's
// virtual clock, which the test runs ahead.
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

const std::string kDisplayGone = "That display is no longer available on the computer.";
const std::string kStoppedSharing = "The computer stopped sharing. This page connects again once it shares again.";

// Every look of the status line, the message, the pairing view and its button, as the page changes, in
// window.shown (one entry per change).
const std::string kRecordWhatIsShown = R"((() => {
    window.shown = [];
    const note = () => {
      const $ = (id) => document.getElementById(id);
      const entry = {
        state: $('state').textContent, message: $('message').hidden ? '' : $('message').textContent,
        pairing: !$('pairing').hidden, pairButton: !$('pair-button').disabled,
      };
      const last = window.shown[window.shown.length - 1];
      if (!last || JSON.stringify(last) !== JSON.stringify(entry)) window.shown.push(entry);
    };
    note();
    new MutationObserver(note).observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true });
  })())";

// The page on connection `connection` is welcomed to "Desk", watches it and draws a frame of it.
void watchDesk(ScriptedPage& opened, std::size_t connection) {
  auto& [server, viewer] = opened;
  auto socket = server.connection(connection);
  ASSERT_TRUE(socket);
  const std::size_t before = server.textCount(connection);
  socket->sendText(test::welcomeToDesk());
  const std::string watchButton = test::watchButtonOf(kVirtual);
  ASSERT_TRUE(viewer.waitUntil(watchButton + " && !" + watchButton + ".disabled"));
  opened.page().evaluate(watchButton + ".click()");
  ASSERT_TRUE(decodeClient(server.text(connection, before)).as<ClientMessage::Watch>());
  socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
  socket->sendBinary(shareBytes(test::jpegMessage({40, 144, 220}, 1).bytes()));
  ASSERT_TRUE(
      viewer.waitUntil("receiver.state.acks >= 1 && document.getElementById('state').dataset.state === "
                       "'watching' && !document.getElementById('viewer').hidden"));
}

// The page is back at the list, connected, saying that the display went, and will not watch it again by itself.
const std::string kBackAtTheListSayingTheDisplayWent =
    "document.getElementById('viewer').hidden && !document.getElementById('displays').hidden && "
    "document.getElementById('state').dataset.state === 'connected' && " +
    textIs("state", "Connected") + " && " + textIs("message", kDisplayGone) +
    " && receiver.state.watching === null && receiver.state.wanted === null && "
    "localStorage.getItem('jx.watch') === null";

// A watched display goes on the computer's side: switched off (the list shows it inactive), gone from the list, or
// its picture cannot start (the computer's reason alone, the list unchanged). The page leaves Watching, says so in
// its own sentence, shows the list, and does not watch that display again by itself.
TEST(ReceiverPageConnection, AWatchedDisplayThatGoesLeavesWatchingWithASentenceAndIsNotWatchedAgain) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedPage opened("jpeg");
  ASSERT_TRUE(opened.opened());
  auto& [server, viewer] = opened;
  struct Case {
    const char* what;
    std::string sent;
  };
  const std::string desk = R"({"id":")" + kVirtual.string() +
                           R"(","name":"Desk","width":1280,"height":720,)"
                           R"("hiDPI":false,"screen":false,"locked":false,)";
  const Case cases[] = {
      {"switched-off", R"({"type":"displays","displays":[)" + desk + R"("connected":false}]})"},
      {"gone-from-the-list", R"({"type":"displays","displays":[]})"},
      {"capture-failed", R"({"type":"error","reason":"display unavailable"})"},
  };
  std::size_t connection = 0;
  for (const auto& [what, sent] : cases) {
    SCOPED_TRACE(what);
    if (connection > 0) opened.page().evaluate("location.reload()");
    ASSERT_TRUE(decodeClient(server.text(connection, 0)).as<ClientMessage::Hello>());
    ASSERT_NO_FATAL_FAILURE(watchDesk(opened, connection));
    server.connection(connection)->sendText(sent);
    EXPECT_TRUE(viewer.waitUntil(kBackAtTheListSayingTheDisplayWent))
        << shownText(opened.page(), "state") << " / " << shownText(opened.page(), "message");
    viewer.screenshot("receiver-display-gone-" + std::string(what) + ".png");
    ++connection;
  }
}

// A page that watched a display opens again (a reload, the next connection) while that display is switched off: it
// shows the list and sends no watch; once the display is on again the page watches it.
TEST(ReceiverPageConnection, ADisplayThatIsOffWhenThePageOpensIsWatchedOnlyOnceItIsOn) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedPage opened("jpeg");
  ASSERT_TRUE(opened.opened());
  auto& [server, viewer] = opened;
  auto& page = opened.page();
  page.noteWhatThePageSends();
  page.evaluate("localStorage.setItem('jx.watch', '" + kVirtual.string() + "'); location.reload()");
  auto socket = server.connection(1);
  ASSERT_TRUE(socket && decodeClient(server.text(1, 0)).as<ClientMessage::Hello>());

  std::string off = test::welcomeToDesk();
  off.replace(off.find(R"("connected":true)"), 16, R"("connected":false)");
  socket->sendText(off);
  const std::string watchButton = test::watchButtonOf(kVirtual);
  ASSERT_TRUE(viewer.waitUntil(watchButton + " && " + watchButton + ".disabled"));
  EXPECT_EQ(page.evaluate("window.sent"), json::Json::array({"hello"}));
  EXPECT_EQ(page.evaluate("document.querySelector('#display-list .details').textContent"),
            "1280 × 720 · virtual display · inactive");
  EXPECT_EQ(page.evaluate("[document.getElementById('viewer').hidden, document.getElementById('message').hidden]"),
            json::Json::array({true, true}));
  viewer.screenshot("receiver-display-off-on-opening.png");

  const std::string on = R"({"type":"displays","displays":[{"id":")" + kVirtual.string() +
                         R"(","name":"Desk","width":1280,"height":720,"hiDPI":false,"connected":true,)"
                         R"("screen":false,"locked":false}]})";
  socket->sendText(on);
  auto watch = decodeClient(server.text(1, 1));
  ASSERT_TRUE(watch.as<ClientMessage::Watch>());
  EXPECT_EQ(watch.as<ClientMessage::Watch>()->display, kVirtual);
}

// The computer quits (or stops sharing) and closes the connection going away: the page says so in its own sentence
// and asks again without a count of seconds on its line; connected again, the sentence goes and the display it
// watched is asked for again.
TEST(ReceiverPageConnection, AComputerThatQuitsIsSaidToHaveStoppedSharingAndIsAskedAgainQuietly) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedPage opened("jpeg");
  ASSERT_TRUE(opened.opened());
  auto& [server, viewer] = opened;
  auto& page = opened.page();
  ASSERT_NO_FATAL_FAILURE(watchDesk(opened, 0));
  page.evaluate(kRecordWhatIsShown);

  // Its clock stopped, the page keeps what it shows once the computer has gone.
  stopTheClock(page);
  server.connection(0)->goAway();
  ASSERT_TRUE(viewer.waitUntil(textIs("message", kStoppedSharing))) << shownText(page, "message");
  EXPECT_EQ(shownText(page, "state"), "Not sharing");
  EXPECT_EQ(page.evaluate("[document.getElementById('viewer').hidden, document.getElementById('displays').hidden]"),
            json::Json::array({true, true}));
  viewer.screenshot("receiver-stopped-sharing.png");

  letTheClockGo(page);
  auto again = server.connection(1);
  ASSERT_TRUE(again);
  auto hello = decodeClient(server.text(1, 0));
  ASSERT_TRUE(hello.as<ClientMessage::Hello>());
  EXPECT_EQ(hello.as<ClientMessage::Hello>()->token, "token-1");
  // Back, it watches again the display it watched.
  again->sendText(test::welcomeToDesk());
  ASSERT_TRUE(viewer.waitUntil("document.getElementById('message').hidden && " + textIs("state", "Connected")));
  EXPECT_TRUE(decodeClient(server.text(1, 1)).as<ClientMessage::Watch>());
  for (const auto& entry : page.evaluate("window.shown"))
    EXPECT_FALSE(entry["state"].get<std::string>().starts_with("Disconnected")) << entry.dump();
}

// The computer closes a connection that has not paired a minute after its hello. The page opens another at once: the
// pairing view stays as it was (no "Disconnected" on its line, the button never disabled), and a code entered before
// the new connection is open goes out in its hello and pairs. The minute passes on the page's clock; the clock stands
// still from the close until the code is in.
TEST(ReceiverPageConnection, ACodeEnteredWhileAnUnpairedConnectionIsOpenedAgainIsSentAndPairs) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedPage opened("jpeg");
  ASSERT_TRUE(opened.opened());
  ASSERT_TRUE(opened.asksForTheCode());
  auto& [server, viewer] = opened;
  auto& page = opened.page();
  page.evaluate(kRecordWhatIsShown);

  stopTheClock(page);
  ASSERT_TRUE(runTheClock(page, 60'000));
  server.connection(0)->close();
  ASSERT_TRUE(viewer.waitUntil("receiver.state.socket === null"));
  page.evaluate("document.getElementById('pin').focus()");
  page.type("583 032");
  page.pressKey("Enter", "Enter", 13, "\r");
  EXPECT_EQ(page.evaluate("document.getElementById('pin').value"), "");
  EXPECT_EQ(server.connectionCount(), 1u);

  letTheClockGo(page);
  auto again = server.connection(1);
  ASSERT_TRUE(again);
  auto hello = decodeClient(server.text(1, 0));
  ASSERT_TRUE(hello.as<ClientMessage::Hello>());
  EXPECT_EQ(hello.as<ClientMessage::Hello>()->pin, "583032");
  again->sendText(test::welcomeToDesk());
  const std::string watchButton = test::watchButtonOf(kVirtual);
  ASSERT_TRUE(viewer.waitUntil(watchButton + " && !" + watchButton + ".disabled"));
  EXPECT_EQ(shownText(page, "state"), "Connected");
  for (const auto& entry : page.evaluate("window.shown")) {
    if (entry["state"] == "Connected") continue;
    EXPECT_EQ(entry["state"], "Pairing required") << entry.dump();
    EXPECT_EQ(entry["pairing"], true) << entry.dump();
    EXPECT_EQ(entry["pairButton"], true) << entry.dump();
  }
}

}  // namespace
}  // namespace jx
