#pragma once
// A shown pointer in memory: the test shows pictures, each under a new serial unless it says otherwise, and
// counts how often the serial and the picture were asked for.

#include <optional>

#include "platform/x11/CursorSource.h"

namespace jx::test {

class FakeCursorSource final : public x11::CursorSource {
 public:
  // Shows `image` as another pointer (a new serial).
  void show(x11::CursorImage image) {
    shown = std::move(image);
    ++serial;
  }

  std::optional<std::uint32_t> shownSerial() override {
    ++serialLooks;
    if (!serialKnown) return std::nullopt;
    return serial;
  }
  std::optional<x11::SystemCursor> currentCursor() override {
    ++pictureReads;
    if (!shown) return std::nullopt;
    return x11::SystemCursor{serial, *shown};
  }

  std::optional<x11::CursorImage> shown;
  std::uint32_t serial = 100;
  // Off: like a source that cannot tell without asking the server.
  bool serialKnown = true;
  int serialLooks = 0;
  int pictureReads = 0;
};

}  // namespace jx::test
