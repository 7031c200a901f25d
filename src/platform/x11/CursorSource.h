#pragma once
// The pointer the system shows now: a serial that changes whenever another pointer is shown, known without
// asking the display server, and the pointer's picture. XFixesCursorSource implements it over X11; tests use
// a fake.

#include <cstdint>
#include <optional>

#include "platform/x11/CursorImage.h"

namespace jx::x11 {

struct SystemCursor {
  std::uint32_t serial = 0;
  CursorImage image;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The shown pointer's serial as far as is known without a round trip; nothing when it is not known.
  virtual std::optional<std::uint32_t> shownSerial() = 0;
  // The shown pointer with its picture, asked of the display server; nothing when it gives none.
  virtual std::optional<SystemCursor> currentCursor() = 0;
};

}  // namespace jx::x11
