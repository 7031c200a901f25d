#pragma once
// Shared by the encoder benchmarks: 1920x1080 test content, pinning to one core and the statistics printed.
//
// Desktop content: a menu bar, a page of text that scrolls up three pixels a frame and a window that moves across
// it. Full motion: a colour field that changes everywhere every frame, with grain.

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "capture/FrameEncoder.h"
#include "core/Expected.h"
#include "platform/media/PixelBuffer.h"
#include "support/media/SyntheticPictures.h"

namespace jx::bench {

constexpr int width = 1920;
constexpr int height = 1080;

enum class Content { desktop, motion };

inline const char* contentName(Content content) {
  return content == Content::desktop ? "desktop" : "full motion";
}

using test::mix;

inline void fillRect(media::PixelBuffer& picture, int x0, int y0, int w, int h, std::uint32_t bgra) {
  const int x1 = std::min(x0 + w, picture.width());
  const int y1 = std::min(y0 + h, picture.height());
  for (int y = std::max(y0, 0); y < y1; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(0));
    std::fill(row + std::max(x0, 0), row + x1, bgra);
  }
}

// Lines of word-like glyph blocks, 20 pixels apart, scrolled by `scroll` pixels, clipped to the rectangle.
inline void drawText(media::PixelBuffer& picture, int x0, int y0, int w, int h, int scroll, std::uint32_t ink) {
  const int lineHeight = 20;
  for (int y = std::max(y0, 0); y < std::min(y0 + h, picture.height()); ++y) {
    const int pageY = y - y0 + scroll;
    const int line = pageY / lineHeight;
    const int inLine = pageY % lineHeight;
    if (inLine < 4 || inLine > 14) continue;
    auto* row = reinterpret_cast<std::uint32_t*>(picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(0));
    const int lineLength = 200 + static_cast<int>(mix(line * 7 + 1) % 900);
    for (int x = std::max(x0 + 12, 0); x < std::min(x0 + std::min(w - 12, lineLength), picture.width()); ++x) {
      const int column = (x - x0) / 8;
      const std::uint32_t glyph = mix(static_cast<std::uint32_t>(line * 131 + column * 7));
      if (glyph % 7 == 0) continue;  // a space between words
      const int gx = (x - x0) % 8;
      if (gx == 7) continue;
      if ((glyph >> (gx * 3 + inLine % 4)) & 1) row[x] = ink;
    }
  }
}

inline void drawDesktop(media::PixelBuffer& picture, int index) {
  fillRect(picture, 0, 0, width, height, 0xFF3A6EA5);  // wallpaper
  fillRect(picture, 160, 40, 1200, 1000, 0xFFFFFFFF);   // document
  drawText(picture, 160, 40, 1200, 1000, index * 3, 0xFF202020);
  fillRect(picture, 0, 0, width, 28, 0xFFECECEC);  // menu bar
  drawText(picture, 0, 0, 700, 28, 0, 0xFF000000);
  // A window moving right and down, bouncing at the edges.
  const int range = width - 640;
  int x = (index * 6) % (2 * range);
  if (x > range) x = 2 * range - x;
  const int y = 200 + static_cast<int>(150 * std::sin(index * 0.05));
  fillRect(picture, x, y, 640, 420, 0xFFF4F4F4);
  fillRect(picture, x, y, 640, 30, 0xFFD0D0D0);
  drawText(picture, x, y + 30, 640, 390, 0, 0xFF303060);
  fillRect(picture, x + 400, y + 60, 200, 120, 0xFFE07030);
}

inline void drawMotion(media::PixelBuffer& picture, int index) {
  static const auto table = [] {
    std::array<std::uint8_t, 256> values{};
    for (int i = 0; i < 256; ++i) values[i] = static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(i * 2 * M_PI / 256));
    return values;
  }();
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(0);
    const int a = table[(y / 3 + index * 3) & 255];
    for (int x = 0; x < width; ++x) {
      const std::uint32_t grain = mix(static_cast<std::uint32_t>(x + y * width + index * 7919)) & 15;
      row[x * 4 + 0] = static_cast<std::uint8_t>((table[(x / 4 + index * 5) & 255] + a) / 2 - 8 + grain);
      row[x * 4 + 1] = static_cast<std::uint8_t>((table[((x + y) / 5 - index * 4) & 255] * 3 + a) / 4 - 8 + grain);
      row[x * 4 + 2] = static_cast<std::uint8_t>((table[(x / 7 - y / 6 + index * 2) & 255] + 255 - a) / 2 - 8 + grain);
      row[x * 4 + 3] = 255;
    }
  }
}

inline void draw(Content content, media::PixelBuffer& picture, int index) {
  if (content == Content::desktop)
    drawDesktop(picture, index);
  else
    drawMotion(picture, index);
}

// Runs this thread and every thread it starts later on the core it is on now.
inline int pinToOneCore() {
  const int core = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  sched_setaffinity(0, sizeof(set), &set);
  return core;
}

struct Stats {
  double median = 0;
  double p95 = 0;
  double mean = 0;
};

inline Stats stats(std::vector<double> millis) {
  std::sort(millis.begin(), millis.end());
  Stats result;
  result.median = millis[millis.size() / 2];
  result.p95 = millis[std::min(millis.size() - 1, millis.size() * 95 / 100)];
  result.mean = std::accumulate(millis.begin(), millis.end(), 0.0) / static_cast<double>(millis.size());
  return result;
}

inline double millisSince(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Run {
  std::vector<double> millis;
  std::size_t bytes = 0;
};

// Times one of our encoders from `encode` to the arrival of its frame, one picture at a time.
class TimedEncoder {
 public:
  // Exits with the error's description when the encoder could not be made.
  template <class Encoder, class Error>
  explicit TimedEncoder(Expected<std::shared_ptr<Encoder>, Error> created) {
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().description().c_str());
      std::exit(1);
    }
    encoder_ = *created;
    encoder_->setOnFrame([this](EncodedFrame frame) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mutex_);
      arrived_ = now;
      run.bytes += frame.data.payloadSize();
      arrivedChanged_.notify_one();
    });
  }
  ~TimedEncoder() { encoder_->invalidate(); }

  void encode(media::PixelBufferRef picture, Clock::TimePoint presentationTime) {
    std::unique_lock lock(mutex_);
    arrived_.reset();
    const auto start = std::chrono::steady_clock::now();
    encoder_->encode(std::move(picture), presentationTime, false);
    arrivedChanged_.wait(lock, [&] { return arrived_.has_value(); });
    run.millis.push_back(millisSince(start, *arrived_));
  }

  Run run;

 private:
  std::shared_ptr<FrameEncoder> encoder_;
  std::mutex mutex_;
  std::condition_variable arrivedChanged_;
  std::optional<std::chrono::steady_clock::time_point> arrived_;
};

}  // namespace jx::bench
