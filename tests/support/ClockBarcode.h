#pragma once
// The monotonic clock as a barcode, for glass-to-decoded latency: a painter shows CLOCK_MONOTONIC microseconds on a
// display every few milliseconds, and a reader finds the value again in a decoded frame. The bars are wide, flat and
// black or white so that they survive H.264 and JPEG at ordinary bitrates; guard bars and a check sum turn a torn or
// smeared picture into no reading rather than a wrong one.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace jx::test {

// Where the barcode lies: frame pixels for the reader and the pictures painted here, root-window pixels for the X
// painter. The width is split into equal cells; what is left over at the right stays white.
struct ClockBarcodeArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class ClockBarcode {
 public:
  static constexpr int valueBits = 48;  // microseconds: eight years of uptime
  static constexpr int checkBits = 16;  // CRC-16 of the value's six bytes
  static constexpr int guardCells = 4;  // black, white, black, white at each end
  static constexpr int cellCount = 2 * guardCells + valueBits + checkBits;
  // A band this tall is two H.264 macroblock rows whatever the alignment.
  static constexpr int defaultHeight = 48;

  using Cells = std::array<bool, cellCount>;  // true: black

  // CLOCK_MONOTONIC in microseconds, as the painter shows it.
  static std::int64_t nowMicros();

  // The cells that show `micros` (its low 48 bits).
  static Cells cells(std::int64_t micros);
  // The cell width for an area: nothing when the area is too narrow for cells of at least 4 pixels.
  static std::optional<int> cellWidth(const ClockBarcodeArea& area);

  // Paints `micros` into `area` of a BGRA picture.
  static void paintBGRA(std::uint8_t* bgra, int bytesPerRow, const ClockBarcodeArea& area, std::int64_t micros);

  // The value in `area` of a decoded picture, or nothing when the bars are not there, are torn between two values
  // or do not pass the check sum.
  static std::optional<std::int64_t> readLuma(const std::uint8_t* luma, int bytesPerRow, const ClockBarcodeArea& area);
  static std::optional<std::int64_t> readBGRA(const std::uint8_t* bgra, int bytesPerRow, const ClockBarcodeArea& area);

  // The painter: an X client that shows the clock in an override-redirect window over `rootArea` of the root
  // window of `display`, repainted every `interval` until the process ends. Each repaint is a single copy from an
  // off-screen picture, so no capture sees half of one. Returns only on failure (1).
  static int runPainter(const std::string& display, const ClockBarcodeArea& rootArea,
                        std::chrono::microseconds interval);
};

}  // namespace jx::test
