// The viewer page laid out at a desktop's and two phones' widths in headless Chromium, with the fonts this
// computer has: the pairing field shows the whole code, and nothing reaches past the width of the page, also once the
// watched display went, codes are refused or the computer stopped sharing. And every text of the page reads against
// what is behind it, in the light and the dark scheme.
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
using test::letTheClockGo;
using test::ScriptedPage;
using test::ScriptedServer;
using test::stopTheClock;
using test::textIs;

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
    const std::size_t before = server.textCount(connection);
    page().evaluate(test::watchButtonOf(kVirtual) + ".click()");
    ASSERT_TRUE(decodeClient(server.text(connection, before)).as<JXProtocol::ClientMessage::Watch>());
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

  // The watched display is switched off: back at the list, with the page's sentence.
  void displayGoes() {
    socket()->sendText(R"({"type":"displays","displays":[{"id":")" + kVirtual.string() +
                       R"(","name":"Virtual Display 1","width":1920,"height":1080,"hiDPI":true,"connected":false,)"
                       R"("screen":false,"locked":false}]})");
    ASSERT_TRUE(viewer.waitUntil(textIs("message", "That display is no longer available on the computer.") +
                                 " && !document.getElementById('displays').hidden"));
    expectWithinTheWidth("display gone");
    screenshot("display-gone");
  }

  // Connected again and asked for the code, then refused codes for some minutes: the field is locked and says when
  // it opens.
  void refusesCodes() {
    letTheClockGo(page());
    ++connection;
    ASSERT_TRUE(opened.asksForTheCode(connection));
    socket()->sendText(R"({"type":"error","reason":"too many wrong pairing codes","retryInMinutes":9})");
    ASSERT_TRUE(viewer.waitUntil(textIs("pairing-prompt", "You can enter a pairing code again in 9 minutes.") +
                                 " && document.getElementById('pin').disabled"));
    expectWithinTheWidth("codes refused");
    screenshot("codes-refused");
  }

  // The computer quits: the page says it stopped sharing. Its clock stands still from then on, so it stays so.
  void computerQuits() {
    stopTheClock(page());
    socket()->goAway();
    ASSERT_TRUE(viewer.waitUntil(
        textIs("message", "The computer stopped sharing. This page connects again once it shares again.")));
    expectWithinTheWidth("stopped sharing");
    screenshot("stopped-sharing");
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

namespace jx {
namespace {

// At 1280, 390 and 320 px wide, each in a page of its own: the list once the watched display was switched off, the
// page once the computer stopped sharing, and the pairing field while codes are refused stay within the width.
TEST(ReceiverPageLayout, TheEndsOfWatchingAndOfSharingStayWithinEveryWidth) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{390, 844}, std::pair{320, 568}}) {
    SCOPED_TRACE(std::to_string(width) + " px wide");
    ScriptedPage opened("jpeg");
    ASSERT_TRUE(opened.opened());
    opened.page().setViewport(width, height);
    PageAtWidth at{opened, 0, width};
    ASSERT_NO_FATAL_FAILURE(at.listsDisplays());
    ASSERT_NO_FATAL_FAILURE(at.watches());
    ASSERT_NO_FATAL_FAILURE(at.displayGoes());
    ASSERT_NO_FATAL_FAILURE(at.computerQuits());
    ASSERT_NO_FATAL_FAILURE(at.refusesCodes());
  }
}

// The contrast of every text of the page with what is behind it (the colours of its ancestors laid over the page's
// own, in the scheme the page is shown in), for a table of [name, selector, pseudo-element]: each shown, enabled
// element's ratio and whether its text is large; an entry that matched nothing says so.
const std::string kContrasts = R"(((table) => {
    const rgba = (text) => {
      const parts = text.match(/[0-9.]+/g).map(Number);
      return { r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1 };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a), a: 1,
    });
    const probe = document.createElement('div');
    probe.style.backgroundColor = 'Canvas';
    document.body.append(probe);
    const canvas = rgba(getComputedStyle(probe).backgroundColor);
    probe.remove();
    const behind = (element) => {
      const chain = [];
      for (let e = element; e; e = e.parentElement) chain.unshift(e);
      return chain.reduce((under, e) => over(rgba(getComputedStyle(e).backgroundColor), under), canvas);
    };
    const channel = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
    const luminance = (c) => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    const text = (c) => `rgb(${Math.round(c.r)}, ${Math.round(c.g)}, ${Math.round(c.b)})`;
    const results = [];
    for (const [name, selector, pseudo] of table) {
      const shown = [...document.querySelectorAll(selector)].filter((e) => e.getClientRects().length && !e.disabled);
      if (!shown.length) results.push({ name, missing: true });
      for (const e of shown) {
        const style = getComputedStyle(e, pseudo || null);
        const background = behind(e);
        const color = over(rgba(style.color), background);
        const [lighter, darker] = [luminance(color), luminance(background)].sort((x, y) => y - x);
        const size = parseFloat(style.fontSize);
        results.push({
          name, ratio: (lighter + 0.05) / (darker + 0.05), color: text(color), background: text(background),
          large: size >= 24 || (Number(style.fontWeight) >= 700 && size >= 18.66),
        });
      }
    }
    return results;
  }))";

// Every text class of the page, in the states that show them all, in the light and the dark scheme: small text at
// 4.5 : 1 at least against what is behind it, large text at 3 : 1 (disabled controls aside).
TEST(ReceiverPageLayout, EveryTextReadsAgainstItsBackgroundInBothSchemes) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedPage opened("jpeg");
  ASSERT_TRUE(opened.opened());
  // Plain references: clang before 16 cannot capture structured bindings in a lambda.
  ScriptedServer& server = opened.server;
  test::ViewerPage& viewer = opened.viewer;
  auto& page = opened.page();
  auto socket = server.connection(0);
  using Table = std::vector<std::vector<std::string>>;
  auto measure = [&](const Table& table, const std::string& where) {
    for (const std::string scheme : {"light", "dark"}) {
      page.call("Emulation.setEmulatedMedia",
                {{"features", json::Json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}});
      ASSERT_EQ(page.evaluate("matchMedia('(prefers-color-scheme: dark)').matches"), scheme == "dark");
      viewer.screenshot("receiver-contrast-" + where + "-" + scheme + ".png");
      for (const auto& found : page.evaluate(kContrasts + "(" + json::Json(table).dump() + ")")) {
        SCOPED_TRACE(scheme + " scheme, " + found["name"].get<std::string>());
        ASSERT_FALSE(found.contains("missing")) << "not shown";
        EXPECT_GE(found["ratio"].get<double>(), found["large"].get<bool>() ? 3.0 : 4.5)
            << found["color"].get<std::string>() << " on " << found["background"].get<std::string>();
      }
    }
  };

  // The list of an unpaired viewer: a virtual display, an inactive one and a locked screen; the field that asks for
  // the code (empty: its placeholder shows), and a message.
  socket->sendText(R"({"type":"welcome","session":"33333333-3333-4333-8333-333333333333","maxInFlight":2,)"
                   R"("version":1,"control":"needsPairing","displays":[{"id":")" +
                   kVirtual.string() +
                   R"(","name":"Desk","width":1280,"height":720,"hiDPI":false,"connected":true,"screen":false,)"
                   R"("locked":false},{"id":"55555555-5555-4555-8555-555555555555","name":"Spare","width":800,)"
                   R"("height":600,"hiDPI":false,"connected":false,"screen":false,"locked":false},{"id":")" +
                   test::kScreen.string() +
                   R"(","name":"Display 1","width":2560,"height":1440,"hiDPI":false,"connected":true,)"
                   R"("screen":true,"locked":true}]})");
  socket->sendText(R"({"type":"error","reason":"wrong pairing code"})");
  ASSERT_TRUE(
      viewer.waitUntil("!document.getElementById('pairing').hidden && "
                       "!document.getElementById('message').hidden && "
                       "document.querySelectorAll('#display-list li').length === 3"));
  const Table listed = {
      {"the computer's name", "#title"},
      {"its host name", "#host"},
      {"the status line", "#state"},
      {"the streaming menu", "#mode"},
      {"a message", "#message"},
      {"the pairing prompt", "#pairing-prompt"},
      {"the pairing field", "#pin"},
      {"the pairing field's placeholder", "#pin", "::placeholder"},
      {"a button that stands out", "button.primary"},
      {"a display's name", "#displays li .name"},
      {"a display's details", "#displays li .details"},
      {"a locked display's mark", "#displays li.locked .details", "::after"},
  };
  ASSERT_NO_FATAL_FAILURE(measure(listed, "list"));

  // Watching: the bar with control on, then view only, and a notice beside the picture.
  page.evaluate(test::watchButtonOf(kVirtual) + ".click()");
  socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
  socket->sendText(R"({"type":"control","state":"allowed"})");
  socket->sendBinary(shareBytes(test::jpegMessage({40, 144, 220}, 1).bytes()));
  ASSERT_TRUE(
      viewer.waitUntil("receiver.state.acks >= 1 && document.getElementById('control-info').dataset.state "
                       "=== 'allowed'"));
  page.evaluate(
      "(() => { const notice = document.getElementById('notice'); notice.textContent = 'A notice.'; "
      "notice.hidden = false; })()");
  const Table watching = {
      {"a button", "#stop"},
      {"the watched display's name", "#watching-name"},
      {"the picture's figures", "#frame-info"},
      {"remote control on", "#control-info[data-state=allowed]"},
      {"a notice", "#notice"},
  };
  ASSERT_NO_FATAL_FAILURE(measure(watching, "watching"));
  socket->sendText(R"({"type":"control","state":"off"})");
  ASSERT_TRUE(viewer.waitUntil("document.getElementById('control-info').dataset.state === 'off'"));
  ASSERT_NO_FATAL_FAILURE(measure(Table{{"view only", "#control-info[data-state=off]"}}, "view-only"));
}

}  // namespace
}  // namespace jx
