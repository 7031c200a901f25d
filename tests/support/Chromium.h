#pragma once
// Headless Chromium for tests: the test runs itself again inside a network namespace of its own with
// only loopback (Chromium still tries to reach update and time servers), starts the browser there and
// drives its page through the DevTools protocol on loopback.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/Uuid.h"
#include "support/TestViewer.h"
#include "support/TestSupport.h"

namespace jx::test {

// Outside the private network: runs the current test again in `unshare -rn` with loopback up and returns
// that run's result (check it with passedInPrivateNetwork). Inside: returns none, and the test goes on.
std::optional<CommandResult> rerunInPrivateNetwork();
// The run inside ended well and ran its one test.
bool passedInPrivateNetwork(const CommandResult& result);

// One headless Chromium in a process group of its own, ended whole when it goes. Its profile and log live
// in `folder`.
class Chromium {
 public:
  struct Options {
    std::string url = "about:blank";
    // Page area of the window, in CSS pixels.
    int width = 1280;
    int height = 800;
    // For the self-signed certificate of the system's HTTPS listener.
    bool ignoreCertificateErrors = true;
    std::vector<std::string> extraFlags;
  };

  Chromium(const std::filesystem::path& folder, Options options);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The DevTools port on loopback, once Chromium has written it; none when it did not in time.
  std::optional<std::uint16_t> devToolsPort(std::chrono::seconds limit = std::chrono::seconds(60));
  // What Chromium wrote to standard output and error.
  std::string log() const;

 private:
  std::filesystem::path folder_;
  int pid_ = -1;
};

// A DevTools protocol client attached to Chromium's first page.
class DevTools {
 public:
  static std::unique_ptr<DevTools> attach(Chromium& chromium, std::chrono::seconds limit = std::chrono::seconds(60));
  ~DevTools();
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  // Calls a method and returns its result; throws std::runtime_error with the protocol's error.
  json::Json call(const std::string& method, json::Json params = json::Json::object());
  // Evaluates a JavaScript expression in the page (awaiting a promise) and returns its value; throws when
  // the script throws.
  json::Json evaluate(const std::string& expression);
  // Polls the expression until it is true (a script error counts as false); false when `limit` passes first.
  bool waitUntil(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void navigate(const std::string& url);
  // Types `text` key by key into the focused element, as a user does (each character's key down with its
  // text, then up); digits, letters and spaces.
  void type(const std::string& text);
  // Presses and lets go one key: `code` as KeyboardEvent.code names it ("KeyA"), `key` its value ("a"),
  // `text` what it types (empty: nothing), `modifiers` DevTools' bit mask (1 Alt, 2 Control, 4 Meta, 8 Shift).
  void pressKey(const std::string& code, const std::string& key, int windowsKeyCode, const std::string& text = "",
                int modifiers = 0);
  // A mouse event at a page point in CSS pixels: "mouseMoved", "mousePressed" or "mouseReleased".
  void mouse(const std::string& type, double x, double y, const std::string& button = "left", int buttons = 0);
  // The page as a PNG.
  std::vector<std::uint8_t> screenshotPNG();
  // Lays the page out in a viewport of this many CSS pixels, as a phone's (a headless window is at least 500
  // wide); it holds over reloads.
  void setViewport(int width, int height);
  // In every page opened from now on (a reload included), the "type" of each message the page's WebSockets send is
  // noted in window.sent, in order.
  void noteWhatThePageSends();

 private:
  struct Connection;
  explicit DevTools(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

// An 8-bit RGBA picture read from PNG bytes.
struct RGBAPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  // 0xRRGGBB of a pixel.
  std::uint32_t rgbAt(int x, int y) const;
};
std::optional<RGBAPicture> readPNG(const std::vector<std::uint8_t>& bytes);

// Waits for a condition that polls; a test whose server runs in its own process lets its main actor work
// meanwhile.
using PollRunner = std::function<bool(const std::function<bool()>& poll)>;

// How the viewer page's Chromium is started: for the tests (WebRTC allowed on loopback, host addresses not hidden
// behind mDNS names, video that plays by itself), or with none of that, as a user's browser is.
enum class BrowserFlags { testing, stock };

// The viewer page at `url` in headless Chromium, its streaming chosen through the address ("jpeg" for
// Compatibility Streaming, "webrtc" for Efficient Streaming, empty: the page's own default).
class ViewerPage {
 public:
  ViewerPage(const std::string& url, const std::string& mode, PollRunner run = nullptr,
             BrowserFlags flags = BrowserFlags::testing);
  ~ViewerPage();
  ViewerPage(const ViewerPage&) = delete;
  ViewerPage& operator=(const ViewerPage&) = delete;

  // Chromium runs and its page answers.
  explicit operator bool() const { return devTools_ != nullptr; }
  Chromium& chromium() { return *chromium_; }
  DevTools& devTools() { return *devTools_; }
  bool waitUntil(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Types the code the page asks for, then watches `display` once its button can be pressed.
  bool pairAndWatch(const std::string& pin, const Uuid& display);
  // The page's figures of its WebRTC video (codec, width, height, framesDecoded, framesPerSecond, ...); none
  // before a video arrives.
  std::optional<json::Json> webRTCStats();
  // The colour in the middle of the WebRTC video, drawn into a canvas.
  std::optional<RGBColor> videoCentre();
  // A screenshot kept in the test output as `name`.
  std::optional<RGBAPicture> screenshot(const std::string& name);

 private:
  TempFolder profile_;
  std::unique_ptr<Chromium> chromium_;
  std::unique_ptr<DevTools> devTools_;
  PollRunner run_;
};

// Headless Chromium opens the viewer page at `url` in Compatibility Streaming (JPEG), pairs with `pin`, watches
// `display` until a frame is drawn, and returns the colour in the middle of the page's picture; the screenshot is
// kept in the test output as `screenshotName`. Failures are reported through the test's assertions (none returned).
std::optional<RGBColor> watchInBrowser(const std::string& url, const std::string& pin, const Uuid& display,
                                       const std::string& screenshotName, const PollRunner& run = nullptr);

// The same in Efficient Streaming (WebRTC): once the video has decoded frames, the colour in its middle.
std::optional<RGBColor> watchOverWebRTC(const std::string& url, const std::string& pin, const Uuid& display,
                                        const std::string& screenshotName, const PollRunner& run = nullptr);

}  // namespace jx::test
