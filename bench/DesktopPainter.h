#pragma once
// For benchmarks: desktop-like content painted on an X server the way applications paint, run as a helper
// process. The scene of the encoder benchmarks, scaled to the area: wallpaper, a menu bar whose clock changes
// every second, a page of text that scrolls up three pixels a frame (the server copies the page up and the
// painter draws the uncovered strip) and a small window that moves around the wallpaper beside the page.
// Glyphs are filled rectangles, so no fonts are needed.

#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11/XcbHandles.h"
#include "support/media/SyntheticPictures.h"

namespace jx::bench {

class DesktopPainter {
 public:
  struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  // Paints `area` of the root window of `display` `framesPerSecond` times a second until killed; 1 when the
  // server cannot be reached or drops the connection.
  static int run(const std::string& display, const Area& area, int framesPerSecond) {
    DesktopPainter painter(display, area);
    if (!painter.connected()) return 1;
    painter.paintAll();
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    const long interval = 1'000'000'000L / std::max(framesPerSecond, 1);
    for (int frame = 1;; ++frame) {
      painter.paintFrame(frame);
      // A round trip, so that a busy server slows the painter instead of queueing frames.
      x11::owned(xcb_get_input_focus_reply(painter.c_, xcb_get_input_focus(painter.c_), nullptr));
      if (xcb_connection_has_error(painter.c_)) return 1;
      next.tv_nsec += interval;
      while (next.tv_nsec >= 1'000'000'000L) {
        next.tv_nsec -= 1'000'000'000L;
        ++next.tv_sec;
      }
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > next.tv_sec + 1) next = now;  // stalled: carry on from now rather than in a burst
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }

 private:
  static constexpr int lineHeight = 20;
  static constexpr int scrollPerFrame = 3;
  static constexpr std::uint32_t wallpaper = 0x3A6EA5;
  static constexpr std::uint32_t paper = 0xFFFFFF;
  static constexpr std::uint32_t ink = 0x202020;
  static constexpr std::uint32_t menu = 0xECECEC;
  static constexpr std::uint32_t windowBody = 0xF4F4F4;
  static constexpr std::uint32_t titleBar = 0xD0D0D0;
  static constexpr std::uint32_t accent = 0xE07030;

  struct Rect {
    int x, y, width, height;
  };

  DesktopPainter(const std::string& display, const Area& area)
      : area_(area), connection_(xcb_connect(display.c_str(), nullptr)), c_(connection_.get()) {
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t windowValues[] = {wallpaper, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, windowValues);
    gc_ = xcb_generate_id(c_);
    const std::uint32_t gcValues[] = {ink, 0};
    xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, gcValues);
    xcb_map_window(c_, window_);

    const int menuHeight = 28;
    menu_ = {0, 0, area.width, menuHeight};
    clock_ = {area.width - 120, 0, 110, menuHeight};
    page_ = {area.width / 12, menuHeight + 12, area.width * 5 / 8, area.height - menuHeight - 24};
    const int besideX = page_.x + page_.width + 16;
    beside_ = {besideX, menuHeight + 8, std::max(area.width - 8 - besideX, 1), area.height - menuHeight - 16};
    moving_ = {beside_.x, beside_.y, std::max(beside_.width * 2 / 3, 40), std::max(area.height / 4, 60)};
  }
  bool connected() const { return !xcb_connection_has_error(c_); }

  void fill(std::uint32_t colour, const Rect& rect) {
    setColour(colour);
    const xcb_rectangle_t r{static_cast<std::int16_t>(rect.x), static_cast<std::int16_t>(rect.y),
                            static_cast<std::uint16_t>(rect.width), static_cast<std::uint16_t>(rect.height)};
    xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
  }
  void setColour(std::uint32_t colour) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
  }
  void clipTo(const Rect* rect) {
    if (!rect) {
      const std::uint32_t none = XCB_NONE;
      xcb_change_gc(c_, gc_, XCB_GC_CLIP_MASK, &none);
      return;
    }
    const xcb_rectangle_t r{static_cast<std::int16_t>(rect->x), static_cast<std::int16_t>(rect->y),
                            static_cast<std::uint16_t>(rect->width), static_cast<std::uint16_t>(rect->height)};
    xcb_set_clip_rectangles(c_, XCB_CLIP_ORDERING_UNSORTED, gc_, 0, 0, 1, &r);
  }

  // One line of word-like glyphs (`line` picks which), its top at `top`, at most `width` wide.
  void text(int line, int left, int top, int width, std::uint32_t colour) {
    glyphs_.clear();
    const int length = std::min(width - 24, 200 + static_cast<int>(test::mix(static_cast<std::uint32_t>(line * 7 + 1)) % 900));
    for (int column = 0; column * 8 < length; ++column) {
      const std::uint32_t glyph = test::mix(static_cast<std::uint32_t>(line * 131 + column * 7));
      if (glyph % 7 == 0) continue;  // a space between words
      const auto x = static_cast<std::int16_t>(left + 12 + column * 8);
      glyphs_.push_back({static_cast<std::int16_t>(x + glyph % 6), static_cast<std::int16_t>(top + 4), 1, 11});
      glyphs_.push_back({x, static_cast<std::int16_t>(top + 4 + (glyph >> 3) % 11), 6, 1});
      if (glyph & 0x100) glyphs_.push_back({x, static_cast<std::int16_t>(top + 14), 6, 1});
    }
    setColour(colour);
    xcb_poly_fill_rectangle(c_, window_, gc_, static_cast<std::uint32_t>(glyphs_.size()), glyphs_.data());
  }

  void paintAll() {
    fill(wallpaper, {0, 0, area_.width, area_.height});
    fill(menu, menu_);
    text(0, 0, 4, std::min(700, area_.width), 0x000000);
    paintClock(0);
    fill(paper, page_);
    clipTo(&page_);
    for (int line = 0; line * lineHeight < page_.height; ++line)
      text(line, page_.x, page_.y + line * lineHeight, page_.width, ink);
    clipTo(nullptr);
    paintWindow(moving_);
  }

  void paintFrame(int frame) {
    // The page scrolls: the server moves it up, the painter draws what comes in at the bottom.
    const int scroll = frame * scrollPerFrame;
    xcb_copy_area(c_, window_, window_, gc_, static_cast<std::int16_t>(page_.x),
                  static_cast<std::int16_t>(page_.y + scrollPerFrame), static_cast<std::int16_t>(page_.x),
                  static_cast<std::int16_t>(page_.y), static_cast<std::uint16_t>(page_.width),
                  static_cast<std::uint16_t>(page_.height - scrollPerFrame));
    const Rect strip{page_.x, page_.y + page_.height - scrollPerFrame, page_.width, scrollPerFrame};
    fill(paper, strip);
    clipTo(&strip);
    const int firstRow = scroll + page_.height - scrollPerFrame;  // of the whole page
    for (int line = firstRow / lineHeight; line <= (scroll + page_.height - 1) / lineHeight; ++line)
      text(line, page_.x, page_.y + line * lineHeight - scroll, page_.width, ink);
    clipTo(nullptr);

    // The window bounces around the wallpaper beside the page.
    const Rect before = moving_;
    moving_.x = bounce(frame * 5, beside_.x, beside_.x + beside_.width - moving_.width);
    moving_.y = bounce(frame * 3, beside_.y, beside_.y + beside_.height - moving_.height);
    fill(wallpaper, before);
    paintWindow(moving_);

    if (frame % 60 == 0) paintClock(frame / 60);
  }

  void paintWindow(const Rect& at) {
    fill(windowBody, at);
    fill(titleBar, {at.x, at.y, at.width, 24});
    clipTo(&at);
    for (int line = 0; line * lineHeight + 30 < at.height; ++line)
      text(1000 + line, at.x, at.y + 30 + line * lineHeight, at.width, 0x303060);
    clipTo(nullptr);
    fill(accent, {at.x + at.width * 2 / 3, at.y + 40, at.width / 4, at.height / 4});
  }

  void paintClock(int tick) {
    fill(menu, clock_);
    clipTo(&clock_);
    text(5000 + tick, clock_.x, 4, clock_.width, 0x000000);
    clipTo(nullptr);
  }

  // Goes from `low` to `high` and back, `travelled` pixels along.
  static int bounce(int travelled, int low, int high) {
    const int range = std::max(high - low, 1);
    int offset = travelled % (2 * range);
    if (offset > range) offset = 2 * range - offset;
    return low + offset;
  }

  Area area_;
  x11::Connection connection_;
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  Rect menu_{}, clock_{}, page_{}, beside_{}, moving_{};
  std::vector<xcb_rectangle_t> glyphs_;
};

}  // namespace jx::bench
