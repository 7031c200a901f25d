// The Display Sharing page of the application binary, used as a person at the private X server uses it: in
// a private network with one LAN address, the hero's switch closes and opens the sharing ports, its QR code
// reads as the address, and "Copy Address" puts the address on the clipboard, showing "Copied" until a full
// time after the last press.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zbar.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/media/BgraImage.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// A picture of part of the root window, kept (grabs share one buffer).
struct Picture {
  DisplayRect frame;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::int64_t x, std::int64_t y) const {
    return pixels[static_cast<std::size_t>((y - frame.y) * frame.width + (x - frame.x))];
  }
  bool operator==(const Picture&) const = default;
};

Picture grabPicture(const test::XorgServer& xorg, const DisplayRect& frame) {
  static auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  EXPECT_TRUE(grabber);
  Picture picture{frame, {}};
  if (!grabber) return picture;
  auto view = (*grabber)->grab(frame);
  EXPECT_TRUE(view);
  if (!view) return picture;
  for (int y = 0; y < view->height; ++y)
    for (int x = 0; x < view->width; ++x) picture.pixels.push_back(view->pixel(x, y) & 0xffffff);
  return picture;
}

void save(const Picture& picture, const std::string& name) {
  media::BgraImage image(static_cast<int>(picture.frame.width), static_cast<int>(picture.frame.height));
  auto view = image.view();
  for (int y = 0; y < view.height; ++y) {
    for (int x = 0; x < view.width; ++x) {
      const auto pixel = picture.pixels[static_cast<std::size_t>(y * view.width + x)];
      auto* out = view.data + y * view.bytesPerRow + x * 4;
      out[0] = pixel & 0xff;
      out[1] = (pixel >> 8) & 0xff;
      out[2] = (pixel >> 16) & 0xff;
      out[3] = 0xff;
    }
  }
  const auto file = test::testOutputFolder() / (name + ".png");
  const media::BgraImage& written = image;
  EXPECT_TRUE(media::writePng(file, written.view())) << file;
}

struct Found {
  std::string text;
  // The code's corners, in root-window coordinates.
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

std::vector<Found> decodeQRCodes(const Picture& picture) {
  std::vector<unsigned char> gray;
  for (auto pixel : picture.pixels)
    gray.push_back(
        static_cast<unsigned char>((((pixel >> 16) & 0xff) * 3 + ((pixel >> 8) & 0xff) * 6 + (pixel & 0xff)) / 10));
  zbar::ImageScanner scanner;
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  zbar::Image image(static_cast<unsigned>(picture.frame.width), static_cast<unsigned>(picture.frame.height), "Y800",
                    gray.data(), gray.size());
  scanner.scan(image);
  std::vector<Found> found;
  for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol) {
    Found code{symbol->get_data(), 1 << 30, 1 << 30, 0, 0};
    for (int point = 0; point < symbol->get_location_size(); ++point) {
      code.left = std::min<std::int64_t>(code.left, symbol->get_location_x(point) + picture.frame.x);
      code.right = std::max<std::int64_t>(code.right, symbol->get_location_x(point) + picture.frame.x);
      code.top = std::min<std::int64_t>(code.top, symbol->get_location_y(point) + picture.frame.y);
      code.bottom = std::max<std::int64_t>(code.bottom, symbol->get_location_y(point) + picture.frame.y);
    }
    found.push_back(code);
  }
  image.set_data(nullptr, 0);
  return found;
}

// The application's main window: where it lies on the root window.
std::optional<DisplayRect> mainWindowFrame(const test::XorgServer& xorg) {
  static const std::regex window(R"((0x[0-9a-f]+) "([^"]*)Vellumar Redozo": \("vellumar-redozo")");
  const auto tree = xorg.run("xwininfo -root -tree").output;
  std::smatch found;
  if (!std::regex_search(tree, found, window)) return std::nullopt;
  const auto info = xorg.run("xwininfo -id " + found[1].str()).output;
  if (info.find("IsViewable") == std::string::npos) return std::nullopt;
  auto number = [&](const char* label) -> std::int64_t {
    std::smatch value;
    if (!std::regex_search(info, value, std::regex(std::string(label) + R"(:\s+(-?\d+))"))) return 0;
    return std::stoll(value[1]);
  };
  return DisplayRect{number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                     number("Height")};
}

// Whether a connection to the port on the LAN address is refused (nothing listens).
bool refused(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = errno;
  ::close(fd);
  return result != 0 && error == ECONNREFUSED;
}

bool allRefused(const std::string& address) {
  for (int port : {8377, 8378, 8379, 8380})
    if (!refused(address, port)) return false;
  return true;
}

bool noneRefused(const std::string& address) {
  for (int port : {8377, 8378, 8379, 8380})
    if (refused(address, port)) return false;
  return true;
}

// The hero's colour: a blue far from the page's greys.
bool isHero(std::uint32_t pixel) {
  const int red = (pixel >> 16) & 0xff;
  const int blue = pixel & 0xff;
  return blue > red + 40;
}

int brightness(std::uint32_t pixel) {
  return ((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff);
}

void clickAt(const test::XorgServer& xorg, std::int64_t x, std::int64_t y) {
  xorg.run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

constexpr const char* kAddress = "10.77.0.1";

TEST(SharingPageEndToEnd, TheHeroSwitchesThePortsShowsTheAddressAsACodeAndCopiesIt) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  // One LAN address in this network of the test's own, on the default route's link.
  ASSERT_EQ(
      test::runCommand(std::string("ip link add eth0 type veth peer name jx1 && ip link set jx1 up && ip link set "
                                   "eth0 up && ip route add default dev eth0 && ip addr add ") +
                       kAddress + "/24 dev eth0")
          .exitCode,
      0);
  auto& xorg = test::XorgServer::shared();
  ASSERT_EQ(xorg.run("xdotool version").exitCode, 0) << "this machine needs xdotool";
  ASSERT_EQ(xorg.run("xclip -version").exitCode, 0) << "this machine needs xclip";
  test::AppProcess app;
  std::filesystem::create_directories(app.settingsFolder());
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done", "mainSection": "streaming"})";
  app.start({.arguments = {}, .display = xorg.display()});
  std::optional<DisplayRect> window;
  ASSERT_TRUE(test::eventually([&] { return (window = mainWindowFrame(xorg)).has_value(); }, 20s)) << app.log();
  ASSERT_TRUE(test::eventually([&] { return noneRefused(kAddress); }, 20s)) << app.log();
  const std::string url = std::string("http://") + kAddress + ":8377/";

  // The code, as the screen shows it, reads as the address.
  std::vector<Found> codes;
  ASSERT_TRUE(test::eventually(
      [&] {
        window = mainWindowFrame(xorg);
        codes = window ? decodeQRCodes(grabPicture(xorg, *window)) : std::vector<Found>{};
        return codes.size() == 1;
      },
      15s))
      << app.log();
  const auto shown = grabPicture(xorg, *window);
  save(shown, "app-sharing-page");
  EXPECT_EQ(codes[0].text, url);

  // Where the hero lies: left of the code's white frame, by its colour; its top and bottom are found in the gap
  // between the frame and the column of texts.
  const auto middleY = (codes[0].top + codes[0].bottom) / 2;
  auto frameLeft = codes[0].left;
  while (frameLeft > window->x && brightness(shown.at(frameLeft - 1, middleY)) > 700) --frameLeft;
  const auto gapX = frameLeft - 12;
  ASSERT_TRUE(isHero(shown.at(gapX, middleY)));
  auto top = middleY;
  while (top > window->y && isHero(shown.at(gapX, top - 1))) --top;
  auto bottom = middleY;
  while (bottom < window->y + window->height - 1 && isHero(shown.at(gapX, bottom + 1))) ++bottom;
  const auto rowY = bottom - 19;
  auto left = gapX;
  while (left > window->x && isHero(shown.at(left - 1, rowY))) --left;

  // The switch closes the right end of the title row: 24 left of the code's frame while there is one, else 22
  // inside the hero's trailing edge, found along its top padding where only its colour is. Switching moves it:
  // the code goes, and the page's scroll bar comes and goes with the setting groups.
  const auto switchPoint = [&](const Picture& picture,
                               bool withCode) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    auto right = gapX;
    while (right < window->x + window->width - 1 && brightness(picture.at(right + 1, top + 12)) < 600) ++right;
    const auto switchRight = withCode ? frameLeft - 24 : right - 22;
    // The track is lighter than the hero in both states (it keeps 3 : 1 against it); its top edge is found.
    for (auto trackY = top + 22; trackY < top + 70; ++trackY)
      for (auto x = switchRight - 28; x < switchRight; ++x)
        if (brightness(picture.at(x, trackY)) > 450) return std::pair{switchRight - 15, trackY + 4};
    return std::nullopt;
  };
  auto onSwitch = switchPoint(shown, true);
  ASSERT_TRUE(onSwitch) << "no switch at the hero's top right";
  clickAt(xorg, onSwitch->first, onSwitch->second);
  EXPECT_TRUE(test::eventually([&] { return allRefused(kAddress); }, 10s)) << "switching off closes the ports\n"
                                                                           << app.log();
  // The page as drawn once off: the code has gone.
  auto off = grabPicture(xorg, *window);
  EXPECT_TRUE(test::eventually([&] { return decodeQRCodes(off = grabPicture(xorg, *window)).empty(); }, 10s));
  save(off, "app-sharing-page-off");
  auto offSwitch = switchPoint(off, false);
  ASSERT_TRUE(offSwitch) << "no switch while off";
  clickAt(xorg, offSwitch->first, offSwitch->second);
  ASSERT_TRUE(test::eventually([&] { return noneRefused(kAddress); }, 15s)) << "switching on opens them\n" << app.log();
  ASSERT_TRUE(test::eventually([&] { return decodeQRCodes(grabPicture(xorg, *window)).size() == 1; }, 10s));

  // "Copy Address", the first capsule of the button row at the bottom of the hero's column.
  const auto buttonX = left + 22 + 24;
  const auto background = grabPicture(xorg, *window);
  std::optional<std::int64_t> buttonBottom;
  for (auto y = bottom - 22; y > top + 60 && !buttonBottom; --y)
    if (brightness(background.at(buttonX, y)) > brightness(background.at(left + 8, y)) + 40) buttonBottom = y;
  ASSERT_TRUE(buttonBottom) << "no button row";
  const auto buttonY = *buttonBottom - 8;
  const DisplayRect buttons{left + 22, *buttonBottom - 34, 260, 38};
  const auto idle = grabPicture(xorg, buttons);
  clickAt(xorg, buttonX, buttonY);
  const auto firstPress = std::chrono::steady_clock::now();
  std::string pasted;
  EXPECT_TRUE(test::eventually(
      [&] {
        pasted = xorg.run("xclip -o -selection clipboard").output;
        return pasted == url;
      },
      5s))
      << "another X client reads the address from the clipboard: " << pasted;
  auto copied = idle;
  EXPECT_TRUE(test::eventually([&] { return (copied = grabPicture(xorg, buttons)) != idle; }, 5s))
      << "the button reads \"Copied\"";
  save(grabPicture(xorg, *window), "app-sharing-page-copied");
  // A second press one second later: "Copied" stays past the first press's time.
  std::this_thread::sleep_until(firstPress + 1s);
  clickAt(xorg, buttonX, buttonY);
  const auto secondPress = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(secondPress + 900ms);
  EXPECT_EQ(grabPicture(xorg, buttons), copied) << "still \"Copied\" 1.9 s after the first press";
  EXPECT_TRUE(test::eventually([&] { return grabPicture(xorg, buttons) == idle; }, 3s)) << "back to \"Copy Address\"";
  // xdotool returns a little after the press it made.
  EXPECT_GE(std::chrono::steady_clock::now() - secondPress, 1200ms);

  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

}  // namespace
}  // namespace jx
