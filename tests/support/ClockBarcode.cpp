/*
 * Turns a microsecond clock value into a row of black and white cells and back again. One function
 * fixes the layout of guards, value bits and check bits; both the picture painter and the X
 * painter draw from it. Reading goes the other way: the picture is reduced to one mean brightness
 * per cell, the guard cells set the black and white levels, and the bits found are encoded again
 * and compared with what was seen. Nothing is kept between calls, so a reader needs just the
 * picture and the area the bars were painted in.
 */
#include "support/ClockBarcode.h"

#include <time.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/x11/XcbHandles.h"

namespace jx::test {
namespace {

// The low 48 bits. A larger clock value loses its upper bits when painted, so a reading equals the
// painted time only below 2^48 microseconds.
constexpr std::uint64_t valueMask = (std::uint64_t{1} << ClockBarcode::valueBits) - 1;

// CRC-16/CCITT-FALSE of the value's six bytes, most significant first.
std::uint16_t checkSum(std::uint64_t value) {
  std::uint16_t crc = 0xFFFF;
  // The shifts run 40, 32, 24, 16, 8, 0, one for each byte of the 48-bit value.
  for (int shift = ClockBarcode::valueBits - 8; shift >= 0; shift -= 8) {
    crc ^= static_cast<std::uint16_t>(((value >> shift) & 0xFF) << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The mean of a picture's samples over the middle half of each cell, both ways: the edges are where compression
// smears one bar into the next.
template <typename Sample>
std::optional<std::array<double, ClockBarcode::cellCount>> cellMeans(const ClockBarcodeArea& area, Sample sample) {
  const auto width = ClockBarcode::cellWidth(area);
  // At least 4 pixels each way leave a middle half that is not empty, so the division by its size
  // below is never by zero. That the area lies within the picture is up to the caller.
  if (!width || area.height < 4) return std::nullopt;
  const int top = area.y + area.height / 4;
  const int bottom = area.y + area.height - area.height / 4;
  std::array<double, ClockBarcode::cellCount> means{};
  for (int cell = 0; cell < ClockBarcode::cellCount; ++cell) {
    // For a cell width of 11 the quarter is 2, so cell 0 is measured over columns 2 to 8 of the
    // area.
    const int left = area.x + cell * *width + *width / 4;
    const int right = area.x + (cell + 1) * *width - *width / 4;
    std::uint64_t sum = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) sum += sample(x, y);
    means[cell] = static_cast<double>(sum) / static_cast<double>((bottom - top) * (right - left));
  }
  return means;
}

std::optional<std::int64_t> decode(const std::optional<std::array<double, ClockBarcode::cellCount>>& means) {
  if (!means) return std::nullopt;
  constexpr int guards = ClockBarcode::guardCells;
  // With 72 cells in all, the closing guards are cells 68 to 71.
  constexpr int last = ClockBarcode::cellCount - guards;
  double black = 0;
  double white = 0;
  for (int index = 0; index < guards; ++index) {
    ((index % 2 == 0) ? black : white) += (*means)[index] + (*means)[last + index];
  }
  // Half of the guard positions are black, but each is summed at both ends, so either sum holds as
  // many means as there are guards at one end.
  black /= guards;
  white /= guards;
  // Black and white far apart, and every cell clearly one or the other: anything else is not a barcode, or two
  // barcodes blended.
  if (white - black < 64) return std::nullopt;
  // With black at 20 and white at 230 the threshold is 125 and the margin 35: a mean between 90
  // and 160 rejects the whole reading. Taking the levels from the guards allows for a picture
  // whose contrast or range has changed.
  const double threshold = (black + white) / 2;
  const double margin = (white - black) / 6;
  ClockBarcode::Cells cells{};
  for (int cell = 0; cell < ClockBarcode::cellCount; ++cell) {
    const double mean = (*means)[cell];
    if (mean > threshold - margin && mean < threshold + margin) return std::nullopt;
    cells[cell] = mean < threshold;
  }
  std::uint64_t value = 0;
  // Most significant bit first, the order in which cells() lays them out.
  for (int bit = 0; bit < ClockBarcode::valueBits; ++bit) value = (value << 1) | (cells[guards + bit] ? 1 : 0);
  std::uint64_t check = 0;
  for (int bit = 0; bit < ClockBarcode::checkBits; ++bit)
    check = (check << 1) | (cells[guards + ClockBarcode::valueBits + bit] ? 1 : 0);
  // Encoding the value again also checks the guard cells, which the value and its check sum do not
  // cover.
  if (cells != ClockBarcode::cells(static_cast<std::int64_t>(value)) || check != checkSum(value)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

// The clock is shared by all processes of one machine, so a painter's value can be subtracted from
// a reader's there, but not across machines or reboots.
std::int64_t ClockBarcode::nowMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

ClockBarcode::Cells ClockBarcode::cells(std::int64_t micros) {
  // Masked before the check sum is taken, so that the sum covers exactly the bits that are shown.
  const std::uint64_t value = static_cast<std::uint64_t>(micros) & valueMask;
  const std::uint16_t check = checkSum(value);
  Cells cells{};
  // Cells 0 to 3 are the opening guards, 4 to 51 the value, 52 to 67 the check sum and 68 to 71
  // the closing guards.
  for (int index = 0; index < guardCells; ++index) {
    cells[index] = index % 2 == 0;
    cells[cellCount - guardCells + index] = index % 2 == 0;
  }
  for (int bit = 0; bit < valueBits; ++bit) cells[guardCells + bit] = (value >> (valueBits - 1 - bit)) & 1;
  for (int bit = 0; bit < checkBits; ++bit) cells[guardCells + valueBits + bit] = (check >> (checkBits - 1 - bit)) & 1;
  return cells;
}

std::optional<int> ClockBarcode::cellWidth(const ClockBarcodeArea& area) {
  // Rounded down: a width of 800 gives cells of 11 pixels and leaves 8 over at the right. The
  // narrowest area that works is 288 pixels, 72 cells of 4.
  const int width = area.width / cellCount;
  if (width < 4) return std::nullopt;
  return width;
}

void ClockBarcode::paintBGRA(std::uint8_t* bgra, int bytesPerRow, const ClockBarcodeArea& area, std::int64_t micros) {
  const auto width = cellWidth(area);
  const Cells shown = cells(micros);
  for (int y = area.y; y < area.y + area.height; ++y) {
    std::uint8_t* row = bgra + static_cast<std::ptrdiff_t>(y) * bytesPerRow;
    for (int x = 0; x < area.width; ++x) {
      // An area too narrow for the bars, like the pixels left over at the right, gets an index
      // past the last cell and is painted white; the test below then does not look into the array.
      const int cell = width ? x / *width : cellCount;
      const std::uint8_t level = cell < cellCount && shown[cell] ? 0 : 255;
      std::uint8_t* pixel = row + static_cast<std::ptrdiff_t>(area.x + x) * 4;
      pixel[0] = pixel[1] = pixel[2] = level;
      pixel[3] = 255;
    }
  }
}

std::optional<std::int64_t> ClockBarcode::readLuma(const std::uint8_t* luma, int bytesPerRow,
                                                   const ClockBarcodeArea& area) {
  return decode(cellMeans(area, [&](int x, int y) { return luma[static_cast<std::ptrdiff_t>(y) * bytesPerRow + x]; }));
}

std::optional<std::int64_t> ClockBarcode::readBGRA(const std::uint8_t* bgra, int bytesPerRow,
                                                   const ClockBarcodeArea& area) {
  return decode(cellMeans(area, [&](int x, int y) {
    const std::uint8_t* pixel =
        bgra + static_cast<std::ptrdiff_t>(y) * bytesPerRow + static_cast<std::ptrdiff_t>(x) * 4;
    // Close enough to luma for grey bars, and cheap.
    return (pixel[0] + 2 * pixel[1] + pixel[2]) / 4;
  }));
}

int ClockBarcode::runPainter(const std::string& display, const ClockBarcodeArea& rootArea,
                             std::chrono::microseconds interval) {
  const auto width = cellWidth(rootArea);
  if (!width || rootArea.height <= 0) return 1;
  x11::Connection connection(xcb_connect(display.c_str(), nullptr));
  xcb_connection_t* c = connection.get();
  // xcb_connect returns a connection object even when it fails, so the error has to be asked for.
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const auto areaWidth = static_cast<std::uint16_t>(rootArea.width);
  const auto areaHeight = static_cast<std::uint16_t>(rootArea.height);
  xcb_window_t window = xcb_generate_id(c);
  // The values follow the order of the mask bits, background first. Override-redirect keeps a
  // window manager from moving or framing the window, which must stay exactly over the area.
  std::uint32_t windowValues[] = {screen->white_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(rootArea.x),
                    static_cast<std::int16_t>(rootArea.y), areaWidth, areaHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, windowValues);
  xcb_pixmap_t picture = xcb_generate_id(c);
  // The depth must match the window's, which is copied from the root, or the server would refuse
  // the copy between them.
  xcb_create_pixmap(c, screen->root_depth, picture, window, areaWidth, areaHeight);
  xcb_gcontext_t white = xcb_generate_id(c);
  xcb_gcontext_t black = xcb_generate_id(c);
  // The 0 turns graphics exposures off; otherwise each copy would send an event back, and nothing
  // here reads events.
  std::uint32_t whiteValues[] = {screen->white_pixel, 0};
  std::uint32_t blackValues[] = {screen->black_pixel, 0};
  xcb_create_gc(c, white, picture, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, whiteValues);
  xcb_create_gc(c, black, picture, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, blackValues);
  xcb_map_window(c, window);

  std::vector<xcb_rectangle_t> bars;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    // Read anew for each repaint, just before drawing, so that the value shown is as fresh as
    // possible.
    const std::int64_t micros = nowMicros();
    const Cells shown = cells(micros);
    bars.clear();
    for (int cell = 0; cell < cellCount; ++cell) {
      if (!shown[cell]) continue;
      bars.push_back(
          xcb_rectangle_t{static_cast<std::int16_t>(cell * *width), 0, static_cast<std::uint16_t>(*width), areaHeight});
    }
    xcb_rectangle_t all{0, 0, areaWidth, areaHeight};
    // White over the whole picture first wipes the bars of the previous value; the black cells
    // then go on top.
    xcb_poly_fill_rectangle(c, picture, white, 1, &all);
    xcb_poly_fill_rectangle(c, picture, black, static_cast<std::uint32_t>(bars.size()), bars.data());
    xcb_copy_area(c, picture, window, white, 0, 0, 0, 0, areaWidth, areaHeight);
    // A round trip, so that a busy server makes the painter wait instead of queueing stale values.
    x11::Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!reply || xcb_connection_has_error(c)) return 1;
    // Counted from the last deadline rather than from now, so the time spent painting does not
    // lengthen the period.
    next.tv_nsec += static_cast<long>(interval.count()) * 1000;
    // The sleep accepts nanoseconds below one second only; a loop, since an interval may span
    // several seconds.
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    // Behind (a stalled server): start again from now rather than paint a burst.
    const std::int64_t nextMicros = static_cast<std::int64_t>(next.tv_sec) * 1'000'000 + next.tv_nsec / 1000;
    if (nextMicros < nowMicros()) ::clock_gettime(CLOCK_MONOTONIC, &next);
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

}  // namespace jx::test
