#pragma once
// A small window of another client that changes colour every few milliseconds, faster than any capture rate, so a
// capture of the display under it always has a new frame. Header only: tests that include it link XCB through
// jx_platform.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace jx::test {

class AnimatedWindow {
 public:
  AnimatedWindow(const std::string& display, std::int16_t x, std::int16_t y)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, x, y, 16, 16, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    thread_ = std::thread([this] {
      for (std::uint32_t colour = 0; !stop_; colour += 0x010203) {
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t all{0, 0, 16, 16};
        xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
        xcb_flush(connection_);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
    });
  }
  ~AnimatedWindow() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(connection_);
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace jx::test
