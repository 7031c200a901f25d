#pragma once
// The application as the end-to-end tests of peers that drop or stall run it: headless on the shared private X
// server, whose screen a window of noise covers (every frame large and costly to encode), with sockets that hold at
// most 16 KiB unsent and receiving into Downloads allowed; then its pairing code and the screen it offers. The send
// buffers are set for the whole network namespace: run it after rerunInPrivateNetwork.

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/Uuid.h"
#include "support/AppProcess.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx::test {

// A window of random pixels over the whole screen, mapped before the constructor returns.
class NoiseWindow {
 public:
  explicit NoiseWindow(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const std::uint16_t width = screen->width_in_pixels, height = screen->height_in_pixels;
    xcb_pixmap_t picture = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, picture, screen->root, width, height);
    xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, picture, 0, nullptr);
    std::mt19937 random(49);
    // In strips within the core protocol's request size.
    const std::uint16_t rows = static_cast<std::uint16_t>(std::max(1, 60000 / width));
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * rows);
    for (std::uint16_t y = 0; y < height; y += rows) {
      const auto strip = static_cast<std::uint16_t>(std::min<int>(rows, height - y));
      for (auto& pixel : pixels) pixel = static_cast<std::uint32_t>(random()) & 0xFFFFFF;
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, picture, gc, width, strip, 0, static_cast<std::int16_t>(y),
                    0, screen->root_depth, static_cast<std::uint32_t>(width) * strip * 4,
                    reinterpret_cast<const std::uint8_t*>(pixels.data()));
    }
    xcb_window_t window = xcb_generate_id(connection_);
    std::uint32_t values[] = {picture, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_free_gc(connection_, gc);
    xcb_free_pixmap(connection_, picture);
    xcb_map_window(connection_, window);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  ~NoiseWindow() { xcb_disconnect(connection_); }
  NoiseWindow(const NoiseWindow&) = delete;
  NoiseWindow& operator=(const NoiseWindow&) = delete;

 private:
  xcb_connection_t* connection_;
};

class HeadlessOnNoise {
  // First made and last gone: the application runs on the noise throughout.
  NoiseWindow noise_;
  const std::uint16_t webSocketPort_;

 public:
  // The viewer port that tells the screen's id.
  explicit HeadlessOnNoise(std::uint16_t webSocketPort = 8378)
      : noise_(XorgServer::shared().display()), webSocketPort_(webSocketPort) {}

  // Starts the application and reads its code and screen; a failure fails the test (call it inside
  // ASSERT_NO_FATAL_FAILURE).
  void start() {
    using namespace std::chrono_literals;
    // This process's own peers write to sockets the application may have closed already; the application itself
    // starts with SIGPIPE at its default (AppProcess).
    ::signal(SIGPIPE, SIG_IGN);
    // Sockets of this network namespace hold 16 KiB unsent and never grow their buffers: a viewer that stops reading
    // leaves most of a frame of noise with the application, whose write then waits on a socket that stays full.
    const std::string smallSendBuffers = "4096\t16384\t16384\n";
    std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << smallSendBuffers;
    ASSERT_EQ(readFile("/proc/sys/net/ipv4/tcp_wmem"), smallSendBuffers) << "the send buffers could not be set";
    // Offers are taken without asking: receiving into Downloads was allowed before.
    std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done", "downloadsAccess": "allowed"})";
    app.start({.arguments = {"--headless"}, .display = XorgServer::shared().display()});
    pin = app.pairingCode(30s);
    ASSERT_TRUE(pin) << app.output() << app.log();
    ASSERT_TRUE(eventually([] { return runCommand("ss -Hltn").output.find(":8381 ") != std::string::npos; }, 20s))
        << "the file-link port never opened\n"
        << app.log();

    // The screen's id, from a viewer's welcome.
    TestViewer::Options options;
    options.port = webSocketPort_;
    auto probe = TestViewer::connect(options);
    ASSERT_TRUE(probe) << probe.error().message();
    ASSERT_TRUE((*probe)->pairWithHello(*pin)) << app.log();
    for (const auto& display : (*probe)->displays())
      if (display.screen) screen = display.id;
    (*probe)->close();
    ASSERT_TRUE(screen) << "no screen offered";
  }

  AppProcess app;
  std::optional<std::string> pin;
  std::optional<Uuid> screen;
};

}  // namespace jx::test
