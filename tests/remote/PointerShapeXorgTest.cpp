// The pointer-shape watcher over XFixes on the private Xorg: two windows with the arrow and the I-beam of the
// cursor font, and the pointer moved between them through XTest. The expected pictures come from the font's
// own metrics: a glyph pointer covers its mask glyph's box, with the hot spot at the glyph's origin.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/MainActor.h"
#include "platform/x11/XFixesCursorSource.h"
#include "platform/x11/XTestEventPoster.h"
#include "remote/PointerShapeTestSupport.h"
#include "remote/PointerShapeWatcher.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using JXProtocol::PointerShape;

// Glyphs of the standard cursor font; each one's mask is the next glyph.
constexpr std::uint16_t leftPointerGlyph = 68;
constexpr std::uint16_t iBeamGlyph = 152;

struct ExpectedPointer {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
};

// Windows of a test client, each showing a pointer from the cursor font.
class PointerWindows {
 public:
  explicit PointerWindows(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to " + display);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    font_ = xcb_generate_id(connection_);
    if (auto* error = xcb_request_check(connection_, xcb_open_font_checked(connection_, font_, 6, "cursor"))) {
      std::free(error);
      throw std::runtime_error("the X server has no cursor font");
    }
  }
  ~PointerWindows() { xcb_disconnect(connection_); }

  // A window at root x, y whose pointer is `glyph`; what the pointer's picture should be.
  ExpectedPointer add(std::int16_t x, std::int16_t y, std::uint16_t glyph) {
    xcb_cursor_t cursor = xcb_generate_id(connection_);
    xcb_create_glyph_cursor(connection_, cursor, font_, font_, glyph, glyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    xcb_window_t window = xcb_generate_id(connection_);
    std::uint32_t values[] = {screen_->white_pixel, 1, cursor};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, x, y, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
    xcb_map_window(connection_, window);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));

    auto* font = xcb_query_font_reply(connection_, xcb_query_font(connection_, font_), nullptr);
    if (!font) throw std::runtime_error("the cursor font cannot be read");
    const xcb_charinfo_t mask = xcb_query_font_char_infos(font)[glyph + 1 - font->min_char_or_byte2];
    std::free(font);
    return {mask.right_side_bearing - mask.left_side_bearing, mask.ascent + mask.descent, -mask.left_side_bearing,
            mask.ascent};
  }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  xcb_font_t font_ = 0;
};

void expectShape(const PointerShape& shape, const ExpectedPointer& expected) {
  EXPECT_EQ(shape.width, expected.width);
  EXPECT_EQ(shape.height, expected.height);
  EXPECT_EQ(shape.hotX, expected.hotX);
  EXPECT_EQ(shape.hotY, expected.hotY);
  auto png = test::decodePng(shape.png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 2 * expected.width);
  EXPECT_EQ(png->height, 2 * expected.height);
}

TEST(PointerShapeXorgTest, MovingBetweenWindowsWithTwoPointersReportsEachOnce) {
  const std::string display = test::XorgServer::shared().display();
  PointerWindows windows(display);
  const ExpectedPointer arrow = windows.add(100, 100, leftPointerGlyph);
  const ExpectedPointer iBeam = windows.add(400, 100, iBeamGlyph);
  ASSERT_NE(arrow.width, iBeam.width);

  HeadlessMainActor mainActor;
  auto xtest = x11::XTestEventPoster::open(display, mainActor.executor());
  ASSERT_TRUE(xtest) << xtest.error();
  auto moveTo = [&](double x, double y) {
    SystemEvent move;
    move.type = SystemEventType::mouseMoved;
    move.location = {x, y};
    (*xtest)->post(move);
    // A round trip: the server has moved the pointer once this answers.
    ASSERT_TRUE((*xtest)->pointerLocation());
  };
  moveTo(200, 200);

  auto source = x11::XFixesCursorSource::open(display);
  ASSERT_TRUE(source) << source.error();
  test::TestEnvironment environment;
  PointerShapeWatcher watcher(environment.env(), **source);
  std::vector<PointerShape> reports;
  watcher.onShape = [&](const PointerShape& shape) { reports.push_back(shape); };
  asio::post(environment.mainActor().executor(), [&] { watcher.setRunning(true); });
  environment.mainActor().runUntilIdle();
  ASSERT_EQ(reports.size(), 1u) << "the first report comes before the first tick";
  expectShape(reports[0], arrow);

  // The notice of the new pointer reaches the watcher's connection a moment later.
  auto tickFor = [&](std::chrono::milliseconds span, auto done) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      environment.clock().advance(PointerShapeWatcher::pollInterval);
    }
  };
  moveTo(500, 200);
  tickFor(std::chrono::seconds(5), [&] { return reports.size() >= 2; });
  ASSERT_EQ(reports.size(), 2u);
  expectShape(reports[1], iBeam);

  // Moving over the same pointer changes nothing.
  moveTo(520, 230);
  moveTo(540, 260);
  tickFor(std::chrono::milliseconds(300), [] { return false; });
  EXPECT_EQ(reports.size(), 2u);
}

TEST(PointerShapeXorgTest, NoXServerNoSource) {
  auto source = x11::XFixesCursorSource::open(test::XorgServer::unusedDisplay());
  ASSERT_FALSE(source);
  EXPECT_NE(source.error().find("No X server answers"), std::string::npos);
}

}  // namespace
}  // namespace jx
