// The viewer page served by the application binary, in Chromium, in a private network with only loopback (the
// run offers its page to this computer only): a stock browser that chooses Efficient Streaming (WebRTC) still
// shows the display within 3 s of Watch, the page's mode menu holds against a ?mode= in its address, and a watched
// display switched off, then the application quitting, are each told in the page's own words.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <regex>

#include "support/AnimatedWindow.h"
#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kPainted = 0x2890DC;
const std::string kPage = "http://127.0.0.1:8377/";

// The application with one saved 1280x720 virtual display, painted, with a small square in its corner that
// changes all the time so frames keep coming; and the code it printed.
struct SharingApp {
  test::AppProcess app;
  VirtualDisplayConfiguration saved;
  // Its RandR output.
  std::string output;
  std::optional<std::string> pin;
  std::unique_ptr<test::PaintedWindow> painted;
  std::unique_ptr<test::AnimatedWindow> animated;

  explicit SharingApp(std::uint64_t seed) {
    auto& xorg = test::XorgServer::shared();
    saved = test::saveDisplay(app, "Desk", 1280, 720, test::seededUuid(seed));
    app.start({.arguments = {"--headless"}, .display = xorg.display()});
    pin = app.pairingCode(30s);
    if (!pin) return;
    for (const auto& [name, bounds] : test::virtualOutputs(xorg)) {
      if (bounds.width != 1280 || bounds.height != 720) continue;
      output = name;
      painted = test::paint(xorg, bounds, kPainted);
      animated = std::make_unique<test::AnimatedWindow>(xorg.display(), static_cast<std::int16_t>(bounds.x),
                                                        static_cast<std::int16_t>(bounds.y));
      return;
    }
  }

  std::string watchButton() const {
    return "document.querySelector('li[data-display=\"" + saved.id.string() + "\"] button')";
  }
};

// Pairs with the code; returns once the display's Watch button can be pressed.
bool pairUntilWatchable(test::ViewerPage& page, const SharingApp& sharing) {
  if (!page.waitUntil("!document.getElementById('pairing').hidden")) return false;
  page.devTools().evaluate("document.getElementById('pin').value = '" + *sharing.pin +
                           "'; document.getElementById('pair-button').click()");
  return page.waitUntil(sharing.watchButton() + " && !" + sharing.watchButton() + ".disabled");
}

// The page's picture shows the painted colour: the canvas's middle in Compatibility Streaming, the video's in
// Efficient Streaming (drawn into a canvas to read it).
std::string shownColourIs(std::uint32_t rgb) {
  return "(() => { const webRTC = receiver.state.mode === 'webrtc'; "
         "const source = document.getElementById(webRTC ? 'video' : 'screen'); "
         "const width = webRTC ? source.videoWidth : source.width, height = webRTC ? source.videoHeight : "
         "source.height; if (width < 100) return false; "
         "const canvas = document.createElement('canvas'); canvas.width = width; canvas.height = height; "
         "const context = canvas.getContext('2d'); context.drawImage(source, 0, 0); "
         "const p = context.getImageData(width / 2, height / 2, 1, 1).data; "
         "return Math.abs(p[0] - " + std::to_string(rgb >> 16) + ") < 12 && Math.abs(p[1] - " +
         std::to_string((rgb >> 8) & 0xFF) + ") < 12 && Math.abs(p[2] - " + std::to_string(rgb & 0xFF) +
         ") < 12; })()";
}

// Frames of the display keep coming in the page's mode: JPEG frames drawn, or WebRTC frames presented.
bool framesKeepComing(test::ViewerPage& page, const std::string& mode) {
  const std::string count = mode == "webrtc" ? "receiver.state.videoFrames" : "receiver.state.acks";
  if (!page.waitUntil("receiver.state.mode === '" + mode + "' && " + count + " > 0", 20s)) return false;
  const auto before = page.devTools().evaluate(count).get<double>();
  return page.waitUntil(count + " > " + std::to_string(before) + " && " + shownColourIs(kPainted), 20s);
}

// Chromium leaves loopback out of WebRTC unless started with a flag of its own, so with only loopback a stock one
// has no network path at all. The page, at its default Efficient Streaming (WebRTC), finds that out as it opens,
// says why, and shows the display over Compatibility Streaming (JPEG): the first frame is there within 3 s of
// Watch. WebRTC chosen in the menu then is tried again and gives way again, with the same line.
TEST(ViewerPageEndToEnd, AStockBrowserOnThisComputerOnlyShowsTheDisplayWithinThreeSecondsOfWatch) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    static const std::regex measured("first frame [0-9]+ ms after Watch");
    std::smatch line;
    if (std::regex_search(outside->output, line, measured)) std::cout << line.str() << std::endl;
    return;
  }
  SharingApp sharing(21);
  ASSERT_TRUE(sharing.pin) << sharing.app.output() << sharing.app.log();
  ASSERT_TRUE(sharing.painted) << test::XorgServer::shared().xrandr("");
  EXPECT_NE(sharing.app.output().find("(this computer only: no address on the local network)"), std::string::npos)
      << sharing.app.output();

  test::ViewerPage page(kPage, "", nullptr, test::BrowserFlags::stock);
  ASSERT_TRUE(page);
  ASSERT_TRUE(pairUntilWatchable(page, sharing)) << page.chromium().log() << sharing.app.log();
  EXPECT_EQ(page.devTools().evaluate("receiver.state.choice"), "webrtc");

  const auto pressed = std::chrono::steady_clock::now();
  page.devTools().evaluate(sharing.watchButton() + ".click()");
  const bool shown = page.waitUntil("receiver.state.presented.length > 0", 3s);
  const auto firstFrame = std::chrono::steady_clock::now() - pressed;
  std::cout << "first frame " << std::chrono::duration_cast<std::chrono::milliseconds>(firstFrame).count()
            << " ms after Watch" << std::endl;
  page.screenshot("stock-browser-this-computer-only.png");
  EXPECT_TRUE(shown) << "no frame within 3 s of Watch\n" << sharing.app.log();
  EXPECT_TRUE(framesKeepComing(page, "jpeg")) << sharing.app.log();

  // The line says why, and the menu shows what plays.
  const std::string why =
      "Efficient Streaming (WebRTC) found no network path from this browser to the computer, so the picture comes "
      "over Compatibility Streaming (JPEG).";
  EXPECT_EQ(page.devTools().evaluate("document.getElementById('notice').textContent"), why);
  EXPECT_EQ(page.devTools().evaluate("document.getElementById('notice').hidden"), false);
  EXPECT_EQ(page.devTools().evaluate("document.getElementById('mode').value"), "jpeg");

  // The user asks for WebRTC while watching: it is offered, finds no path, and JPEG frames come again.
  page.devTools().evaluate("(() => { const menu = document.getElementById('mode'); menu.value = 'webrtc'; "
                           "menu.dispatchEvent(new Event('change')); })()");
  EXPECT_EQ(page.devTools().evaluate("document.getElementById('notice').hidden"), true);
  ASSERT_TRUE(page.waitUntil("receiver.state.mode === 'webrtc' && document.getElementById('video').srcObject"))
      << sharing.app.log();
  EXPECT_TRUE(framesKeepComing(page, "jpeg")) << sharing.app.log();
  EXPECT_EQ(page.devTools().evaluate("document.getElementById('notice').textContent"), why);
  EXPECT_EQ(page.devTools().evaluate("document.getElementById('mode').value"), "jpeg");
  EXPECT_EQ(sharing.app.stop(SIGTERM, 10s), 0) << sharing.app.log();
}

// Opened as /?mode=jpeg, Efficient Streaming (WebRTC) chosen in the menu stays chosen and plays; the address
// follows the choice, so a reload keeps it; Compatibility Streaming (JPEG) chosen then holds the same way.
TEST(ViewerPageEndToEnd, TheModeMenusChoiceOutlivesTheModeInTheAddress) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  SharingApp sharing(22);
  ASSERT_TRUE(sharing.pin) << sharing.app.output() << sharing.app.log();
  ASSERT_TRUE(sharing.painted) << test::XorgServer::shared().xrandr("");

  test::ViewerPage page(kPage, "jpeg");
  ASSERT_TRUE(page);
  ASSERT_TRUE(pairUntilWatchable(page, sharing)) << page.chromium().log() << sharing.app.log();
  page.devTools().evaluate(sharing.watchButton() + ".click()");
  ASSERT_TRUE(framesKeepComing(page, "jpeg")) << sharing.app.log();

  auto choose = [&](const std::string& mode) {
    page.devTools().evaluate("(() => { const menu = document.getElementById('mode'); menu.value = '" + mode +
                             "'; menu.dispatchEvent(new Event('change')); })()");
  };
  auto address = [&] { return page.devTools().evaluate("location.search").get<std::string>(); };
  struct Step {
    std::string chosen;
    bool reload;
  };
  for (const auto& step : {Step{"webrtc", true}, Step{"jpeg", false}}) {
    SCOPED_TRACE(step.chosen);
    choose(step.chosen);
    EXPECT_TRUE(framesKeepComing(page, step.chosen)) << sharing.app.log();
    EXPECT_EQ(page.devTools().evaluate("document.getElementById('mode').value"), step.chosen);
    EXPECT_EQ(address(), "?mode=" + step.chosen);
    page.screenshot("mode-menu-" + step.chosen + ".png");
    if (!step.reload) continue;
    // The reload comes back paired, watching the same display, in the chosen mode.
    page.devTools().evaluate("location.reload()");
    ASSERT_TRUE(page.waitUntil("receiver.state.watching === '" + sharing.saved.id.string() + "'"))
        << sharing.app.log();
    EXPECT_TRUE(framesKeepComing(page, step.chosen)) << sharing.app.log();
    EXPECT_EQ(page.devTools().evaluate("document.getElementById('mode').value"), step.chosen);
  }
  EXPECT_EQ(sharing.app.stop(SIGTERM, 10s), 0) << sharing.app.log();
}

std::string shownTextIs(const std::string& id, const std::string& text) {
  return "document.getElementById('" + id + "').textContent === " + json::Json(text).dump();
}

// In either streaming, the watched display is switched off on the computer as `xrandr --off` does: within 2 s the
// page leaves Watching, says in its own words that the display is gone (WebRTC is not blamed) and shows the list
// with the display inactive; reloaded, it does not ask for that display. Then the application quits, and the page
// says that the computer stopped sharing.
TEST(ViewerPageEndToEnd, AWatchedDisplaySwitchedOffIsLeftWithASentenceAndAQuitIsToldToo) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  const std::string gone = "That display is no longer available on the computer.";
  const std::string backAtTheList =
      "document.getElementById('viewer').hidden && !document.getElementById('displays').hidden && "
      "document.getElementById('state').dataset.state === 'connected' && document.getElementById('notice').hidden && " +
      shownTextIs("message", gone);
  std::uint64_t seed = 23;
  for (const std::string mode : {"jpeg", "webrtc"}) {
    SCOPED_TRACE(mode);
    SharingApp sharing(seed++);
    ASSERT_TRUE(sharing.pin) << sharing.app.output() << sharing.app.log();
    ASSERT_TRUE(sharing.painted) << test::XorgServer::shared().xrandr("");
    test::ViewerPage page(kPage, mode);
    ASSERT_TRUE(page);
    auto& devTools = page.devTools();
    devTools.noteWhatThePageSends();
    ASSERT_TRUE(pairUntilWatchable(page, sharing)) << page.chromium().log() << sharing.app.log();
    devTools.evaluate(sharing.watchButton() + ".click()");
    ASSERT_TRUE(framesKeepComing(page, mode)) << sharing.app.log();

    test::XorgServer::shared().run("xrandr --output " + sharing.output + " --off");
    EXPECT_TRUE(page.waitUntil(backAtTheList, 2s))
        << devTools.evaluate("document.getElementById('state').textContent") << " / "
        << devTools.evaluate("document.getElementById('message').textContent") << "\n"
        << sharing.app.log();
    page.screenshot("display-switched-off-" + mode + ".png");

    // The page that reloads forgets the mark the old one had.
    devTools.evaluate("window.beforeTheReload = true; location.reload()");
    ASSERT_TRUE(page.waitUntil("!window.beforeTheReload && " + sharing.watchButton() + " && " +
                               sharing.watchButton() + ".disabled"))
        << sharing.app.log();
    EXPECT_EQ(devTools.evaluate("document.querySelector('#display-list .details').textContent"),
              "1280 × 720 · virtual display · inactive");
    EXPECT_EQ(devTools.evaluate("window.sent.includes('watch')"), false) << devTools.evaluate("window.sent");
    EXPECT_EQ(devTools.evaluate("document.getElementById('viewer').hidden"), true);

    auto quit = std::async(std::launch::async, [&] { return sharing.app.stop(SIGTERM, 10s); });
    EXPECT_TRUE(page.waitUntil(
        shownTextIs("message", "The computer stopped sharing. This page connects again once it shares again.") +
        " && " + shownTextIs("state", "Not sharing")))
        << devTools.evaluate("document.getElementById('message').textContent");
    page.screenshot("computer-quit-" + mode + ".png");
    EXPECT_EQ(quit.get(), 0) << sharing.app.log();
  }
}

}  // namespace
}  // namespace jx
