// The parts of the Chromium helpers that belong to tests: running a test again in a private network, and the
// viewer page driven through its pairing, watching and pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/Chromium.h"
#include "support/TestSupport.h"

namespace jx::test {

namespace fs = std::filesystem;

namespace {

// The inner run is told apart by this variable being set at all; its value is not looked at. The
// outer run sets it just for the command it starts.
constexpr const char* kInsideVariable = "JX_PRIVATE_NETWORK";

}  // namespace

std::optional<CommandResult> rerunInPrivateNetwork() {
  // Ends the recursion: without this check the inner run would start yet another run of itself,
  // and so on.
  if (std::getenv(kInsideVariable)) return std::nullopt;
  // GoogleTest gives a null pointer here when no test is running, so this has to be called from
  // within a test.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  // Resolved before the command starts, because inside the shell the same link would name the
  // shell's own binary.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  // The path is quoted once for the inner shell, then the whole script again as the single
  // argument of -c. The -r maps the user to root in a new user namespace, which lets ip bring
  // loopback up without real privileges. With && the test does not start if that fails, and the
  // exit code tells.
  return runCommand("unshare -rn sh -c " + shellQuote("ip link set lo up && " + std::string(kInsideVariable) +
                                                      "=1 exec " + shellQuote(self) + " --gtest_filter=" + test));
}

bool passedInPrivateNetwork(const CommandResult& result) {
  // Exit code 0 is not enough, since a GoogleTest filter that matches nothing also ends with 0.
  // The summary line proves that one test really ran and passed.
  return result.exitCode == 0 && result.output.find("[  PASSED  ] 1 test") != std::string::npos;
}

namespace {

// With mode "jpeg", "/view" becomes "/view?mode=jpeg" and "/view?a=1" becomes
// "/view?a=1&mode=jpeg".
std::string withMode(const std::string& url, const std::string& mode) {
  if (mode.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "mode=" + mode;
}

}  // namespace

ViewerPage::ViewerPage(const std::string& url, const std::string& mode, PollRunner run, BrowserFlags flags)
    : run_(std::move(run)) {
  Chromium::Options options;
  options.url = withMode(url, mode);
  options.ignoreCertificateErrors = true;
  if (flags == BrowserFlags::testing)
    options.extraFlags = {"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                          "--autoplay-policy=no-user-gesture-required"};
  chromium_ = std::make_unique<Chromium>(profile_.path(), options);
  // Attaching needs a browser already started. If it fails, devTools_ stays null, which makes the
  // object false and the methods that check it return nothing.
  devTools_ = DevTools::attach(*chromium_);
  EXPECT_TRUE(devTools_) << chromium_->log();
}

// Members go in reverse order of declaration: the DevTools client first, then the browser, and
// last the profile folder the browser writes to.
ViewerPage::~ViewerPage() = default;

bool ViewerPage::waitUntil(const std::string& expression, std::chrono::milliseconds limit) {
  if (!devTools_) return false;
  // One poll may block for the whole of `limit`. It refers to the arguments of this call, so a
  // runner must not keep it after returning.
  auto poll = [&] { return devTools_->waitUntil(expression, limit); };
  return run_ ? run_(poll) : poll();
}

bool ViewerPage::pairAndWatch(const std::string& pin, const Uuid& display) {
  if (!waitUntil("!document.getElementById('pairing').hidden")) return false;
  // The wait above succeeded, so devTools_ is not null here. `pin` goes into the script as it
  // stands and must hold no quotes or backslashes.
  devTools_->evaluate("document.getElementById('pin').value = '" + pin +
                      "'; document.getElementById('pair-button').click()");
  const std::string watchButton = "document.querySelector('li[data-display=\"" + display.string() + "\"] button')";
  // The button is null until the list has an entry for this display; the first operand keeps
  // .disabled from being read on null.
  if (!waitUntil(watchButton + " && !" + watchButton + ".disabled")) return false;
  devTools_->evaluate(watchButton + ".click()");
  return waitUntil("receiver.state.watching === '" + display.string() + "'");
}

std::optional<json::Json> ViewerPage::webRTCStats() {
  if (!devTools_) return std::nullopt;
  auto stats = devTools_->evaluate("receiver.webRTCStats()");
  if (!stats.is_object()) return std::nullopt;
  return stats;
}

std::optional<RGBColor> ViewerPage::videoCentre() {
  if (!devTools_) return std::nullopt;
  // The canvas takes the video's own size, not its size on the page, so scaling by the layout does
  // not matter: a 1280 by 720 video is read at 640, 360. Before the size is known videoWidth is 0
  // and the script returns null.
  auto centre = devTools_->evaluate(R"((() => {
      const video = document.getElementById('video');
      if (!video.videoWidth) return null;
      const canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const context = canvas.getContext('2d');
      context.drawImage(video, 0, 0);
      const pixel = context.getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
      return [pixel[0], pixel[1], pixel[2]];
    })())");
  if (!centre.is_array()) return std::nullopt;
  return RGBColor{centre[0].get<int>(), centre[1].get<int>(), centre[2].get<int>()};
}

std::optional<RGBAPicture> ViewerPage::screenshot(const std::string& name) {
  if (!devTools_) return std::nullopt;
  auto png = devTools_->screenshotPNG();
  const auto saved = testOutputFolder() / name;
  {
    std::ofstream out(saved, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  std::cout << "screenshot: " << saved.string() << std::endl;
  return readPNG(png);
}

std::optional<RGBColor> watchInBrowser(const std::string& url, const std::string& pin, const Uuid& display,
                                       const std::string& screenshotName, const PollRunner& run) {
  ViewerPage page(url, "jpeg", run);
  if (!page) return std::nullopt;
  // Expectations do not stop the function, so a screenshot is still taken after a failed pairing
  // and shows where the page got stuck.
  EXPECT_TRUE(page.pairAndWatch(pin, display)) << page.chromium().log();
  EXPECT_TRUE(page.waitUntil("receiver.state.lastFrame !== null && receiver.state.acks >= 1"))
      << page.chromium().log();

  auto picture = page.screenshot(screenshotName);
  EXPECT_TRUE(picture);
  if (!picture) return std::nullopt;
  auto rect = page.devTools().evaluate(R"((() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2, r.width, window.devicePixelRatio];
    })())");
  EXPECT_TRUE(rect.is_array());
  if (!rect.is_array()) return std::nullopt;
  // The rectangle is in CSS pixels, the screenshot in device pixels. With left 100, width 600 and
  // a ratio of 2, the middle is 400 in CSS pixels and 800 in the picture.
  const double scale = rect[3].get<double>();
  const int x = static_cast<int>(rect[0].get<double>() * scale);
  const int y = static_cast<int>(rect[1].get<double>() * scale);
  EXPECT_LT(x, picture->width);
  EXPECT_LT(y, picture->height);
  if (x >= picture->width || y >= picture->height) return std::nullopt;
  const std::uint32_t rgb = picture->rgbAt(x, y);
  return RGBColor{int(rgb >> 16), int((rgb >> 8) & 0xFF), int(rgb & 0xFF)};
}

std::optional<RGBColor> watchOverWebRTC(const std::string& url, const std::string& pin, const Uuid& display,
                                        const std::string& screenshotName, const PollRunner& run) {
  ViewerPage page(url, "webrtc", run);
  if (!page) return std::nullopt;
  EXPECT_TRUE(page.pairAndWatch(pin, display)) << page.chromium().log();
  std::optional<RGBColor> centre;
  auto decoded = [&] {
    auto stats = page.webRTCStats();
    // The order matters: the pixel is read once a frame has been decoded, and `centre` is filled
    // on the way, so success means that it holds a colour.
    return stats && (*stats)["framesDecoded"].get<double>() > 0 && (centre = page.videoCentre()).has_value();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool seen = false;
  // A runner that gives up early is called again until the 20 seconds are over.
  while (!seen && std::chrono::steady_clock::now() < until) {
    seen = run ? run([&] { return decoded(); }) : decoded();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen) << "no WebRTC video was decoded\n" << page.chromium().log();
  page.screenshot(screenshotName);
  return centre;
}

}  // namespace jx::test
