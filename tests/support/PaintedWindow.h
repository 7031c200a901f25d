#pragma once
// A window of a test client that covers a rectangle of the root window and shows a known picture: areas of
// solid colour, kept as the window's background so the server repaints it by itself. Header only: tests
// that include it link XCB through jx_platform.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace jx::test {

struct PaintedArea {
  std::int16_t x = 0;  // within the window
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t rgb = 0;  // 0xRRGGBB
};

class PaintedWindow {
 public:
  // Shows the window at root coordinates x, y, painted black and then with `areas` in order; returns once
  // the server has shown it.
  PaintedWindow(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                const std::vector<PaintedArea>& areas)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    xcb_pixmap_t picture = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen->root_depth, picture, root_, width, height);
    xcb_gcontext_t gc = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc, picture, 0, nullptr);
    auto fill = [&](const PaintedArea& area) {
      std::uint32_t colour = area.rgb;
      xcb_change_gc(connection_, gc, XCB_GC_FOREGROUND, &colour);
      xcb_rectangle_t rectangle{area.x, area.y, area.width, area.height};
      xcb_poly_fill_rectangle(connection_, picture, gc, 1, &rectangle);
    };
    fill({0, 0, width, height, 0x000000});
    for (const auto& area : areas) fill(area);
    window_ = xcb_generate_id(connection_);
    std::uint32_t values[] = {picture, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_free_gc(connection_, gc);
    xcb_free_pixmap(connection_, picture);
    xcb_map_window(connection_, window_);
    sync();
  }
  ~PaintedWindow() { xcb_disconnect(connection_); }
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;

  // Moves the pointer to root coordinates x, y.
  void warpPointer(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
};

}  // namespace jx::test
