// The viewer page laid out at a desktop's and two phones' widths in headless Chromium, with the fonts this
// computer has: the pairing field shows the whole code, and nothing reaches past the width of the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <sstream>

#include "resources/ScriptedPageServer.h"

namespace jx {
namespace {

using test::decodeClient;
using test::kVirtual;
using test::ScriptedPage;
using test::ScriptedServer;

// The font families fontconfig offers here, each by its first name.
std::vector<std::string> fontFamilies() {
  std::vector<std::string> families;
  std::istringstream lines(test::runCommand("fc-list : family").output);
  for (std::string line; std::getline(lines, line);) {
    const auto name = line.substr(0, line.find(','));
    if (!name.empty() && std::find(families.begin(), families.end(), name) == families.end()) families.push_back(name);
  }
  std::sort(families.begin(), families.end());
  return families;
}

// The fonts Chromium draws an element's text with, as DevTools names them.
std::string platformFonts(test::DevTools& page, const std::string& selector) {
  page.call("DOM.enable");
  page.call("CSS.enable");
  const auto root = page.call("DOM.getDocument")["root"]["nodeId"];
  const auto node = page.call("DOM.querySelector", {{"nodeId", root}, {"selector", selector}})["nodeId"];
  const auto fonts = page.call("CSS.getPlatformFontsForNode", {{"nodeId", node}});
  std::string names;
  for (const auto& font : fonts["fonts"])
    names += (names.empty() ? "" : ", ") + font.value("familyName", std::string("?"));
  return names;
}

// What reaches past the right edge of the page, and whether the page scrolls sideways; empty when nothing does.
const std::string kPastTheEdge = R"((() => {
    const width = document.documentElement.clientWidth;
    const past = [...document.querySelectorAll('body *')]
      .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > width + 0.5)
      .map((e) => `${e.id || e.className || e.tagName} ends at ${Math.round(e.getBoundingClientRect().right)}`);
    if (document.documentElement.scrollWidth > width)
      past.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    return past;
  })())";

// The field with the code as typed, and in every given font family: those whose text scrolls in it.
const std::string kCodeScrolls = R"(((families) => {
    const pin = document.getElementById('pin');
    const scrolls = () => pin.scrollWidth !== pin.clientWidth || pin.scrollLeft !== 0;
    const found = scrolls() ? [`the page's font: ${pin.scrollWidth} px in ${pin.clientWidth}`] : [];
    for (const family of families) {
      pin.style.fontFamily = JSON.stringify(family);
      if (scrolls()) found.push(`${family}: ${pin.scrollWidth} px in ${pin.clientWidth}`);
    }
    pin.style.fontFamily = '';
    return found;
  }))";

// One width of the page against the scripted server, through pairing, the display list and watching; the
// screenshot of each is kept as receiver-<state>-<width>.png. A phone's width is a touch device's.
struct PageAtWidth {
  ScriptedPage& opened;
  std::size_t connection;
  int width;
  bool touch;
  ScriptedServer& server = opened.server;
  test::ViewerPage& viewer = opened.viewer;

  test::DevTools& page() { return viewer.devTools(); }
  std::shared_ptr<WebSocketConnection> socket() { return server.connection(connection); }
  void screenshot(const std::string& state) {
    viewer.screenshot("receiver-" + state + "-" + std::to_string(width) + ".png");
  }
  void expectWithinTheWidth(const std::string& state) {
    EXPECT_EQ(page().evaluate(kPastTheEdge), json::Json::array()) << state;
  }

  // The code typed as the computer shows it, then sent.
  void pairs(const std::vector<std::string>& families) {
    ASSERT_TRUE(opened.asksForTheCode(connection));
    page().evaluate("document.getElementById('pin').focus()");
    page().type("583 032");
    ASSERT_EQ(page().evaluate("document.getElementById('pin').value"), "583 032");
    std::cout << width << " px: the pairing field is drawn in " << platformFonts(page(), "#pin") << std::endl;
    EXPECT_EQ(page().evaluate(kCodeScrolls + "(" + json::Json(families).dump() + ")"), json::Json::array());
    expectWithinTheWidth("pairing");
    screenshot("pairing");
    page().pressKey("Enter", "Enter", 13, "\r");
    const auto hello = decodeClient(server.text(connection, 1));
    ASSERT_TRUE(hello.as<JXProtocol::ClientMessage::Hello>());
    EXPECT_EQ(hello.as<JXProtocol::ClientMessage::Hello>()->pin, "583032");
  }

  void listsDisplays() {
    socket()->sendText(R"({"type":"welcome","session":"33333333-3333-4333-8333-333333333333","token":"token-1",)"
                       R"("maxInFlight":2,"version":1,"control":"allowed","displays":[{"id":")" +
                       kVirtual.string() +
                       R"(","name":"Virtual Display 1","width":1920,"height":1080,"hiDPI":true,"connected":true,)"
                       R"("screen":false,"locked":false},{"id":")" +
                       test::kScreen.string() +
                       R"(","name":"Display 1","width":2560,"height":1440,"hiDPI":false,"connected":true,)"
                       R"("screen":true,"locked":false}]})");
    ASSERT_TRUE(viewer.waitUntil("document.querySelectorAll('#display-list li').length === 2"));
    expectWithinTheWidth("list");
    screenshot("list");
  }

  // Watching with control on, then off, whose line is the bar's longest.
  void watches() {
    page().evaluate(test::watchButtonOf(kVirtual) + ".click()");
    ASSERT_TRUE(decodeClient(server.text(connection, 2)).as<JXProtocol::ClientMessage::Watch>());
    socket()->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
    socket()->sendBinary(shareBytes(test::jpegMessage({40, 144, 220}, 1).bytes()));
    ASSERT_TRUE(
        viewer.waitUntil("receiver.state.acks >= 1 && /^320 × 240 · Compatibility Streaming/.test("
                         "document.getElementById('frame-info').textContent)"));
    ASSERT_EQ(page().evaluate("document.getElementById('control-info').textContent"), "Remote control on");
    // A touch device has a button for its on-screen keyboard while it may control.
    EXPECT_EQ(page().evaluate("!document.getElementById('keyboard').hidden"), touch);
    expectWithinTheWidth("watching, control on");
    screenshot("watching-control-on");
    socket()->sendText(R"({"type":"control","state":"off"})");
    ASSERT_TRUE(
        viewer.waitUntil("document.getElementById('control-info').textContent === "
                         "'View only: remote control is off on the computer'"));
    EXPECT_EQ(page().evaluate("document.getElementById('keyboard').hidden"), true);
    expectWithinTheWidth("watching, control off");
    screenshot("watching-control-off");
  }
};

// At 1280, 390 and 320 px wide, with the fonts a Debian that ran scripts/install-deps has: the pairing field shows
// the whole code typed as the computer shows it ("583 032"), in the page's font and in every font family here;
// pairing, the display list and the bar while watching (control on, with the keyboard button of a touch device at
// the phones' widths, and off with its longest line) stay within the width, and the page never scrolls sideways.
TEST(ReceiverPageLayout, EveryWidthFrom320PixelsShowsTheWholeCodeAndNothingPastTheEdge) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    static const std::regex drawn("[0-9]+ px: the pairing field is drawn in [^\n]*");
    for (std::sregex_iterator line(outside->output.begin(), outside->output.end(), drawn), end; line != end; ++line)
      std::cout << line->str() << std::endl;
    return;
  }
  const auto families = fontFamilies();
  ASSERT_NE(std::find(families.begin(), families.end(), "DejaVu Sans"), families.end())
      << "DejaVu Sans is missing: scripts/install-deps installs it (fonts-dejavu-core)";
  ScriptedPage opened("jpeg");
  ASSERT_TRUE(opened.opened());
  auto& [server, viewer] = opened;
  struct Size {
    int width;
    int height;
  };
  std::size_t connection = 0;
  for (const auto [width, height] : {Size{1280, 800}, Size{390, 844}, Size{320, 568}}) {
    SCOPED_TRACE(std::to_string(width) + " px wide");
    viewer.devTools().setViewport(width, height);
    const bool touch = width < 1280;
    viewer.devTools().call("Emulation.setTouchEmulationEnabled", {{"enabled", touch}, {"maxTouchPoints", 5}});
    // Each width from the start: a new page that remembers nothing, on a new connection.
    if (connection > 0) viewer.devTools().evaluate("localStorage.clear(); location.reload()");
    PageAtWidth at{opened, connection++, width, touch};
    ASSERT_TRUE(at.socket());
    ASSERT_TRUE(decodeClient(server.text(at.connection, 0)).as<JXProtocol::ClientMessage::Hello>());
    ASSERT_NO_FATAL_FAILURE(at.pairs(families));
    ASSERT_NO_FATAL_FAILURE(at.listsDisplays());
    ASSERT_NO_FATAL_FAILURE(at.watches());
  }
}

}  // namespace
}  // namespace jx
