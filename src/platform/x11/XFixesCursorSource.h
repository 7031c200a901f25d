#pragma once
// The shown pointer over XFixes: its own connection selects the display-cursor notices of the root window,
// whose serials tell a changed pointer apart without a round trip; the picture comes from GetCursorImage.
// Confined to one thread (the main actor).

#include <memory>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "platform/x11/CursorSource.h"

namespace jx::x11 {

class XFixesCursorSource final : public CursorSource {
 public:
  // Connects to `displayName` (empty: $DISPLAY). Fails when the display cannot be opened or has no XFixes 2.
  static Expected<std::unique_ptr<XFixesCursorSource>, std::string> open(std::string_view displayName);
  ~XFixesCursorSource() override;
  XFixesCursorSource(const XFixesCursorSource&) = delete;
  XFixesCursorSource& operator=(const XFixesCursorSource&) = delete;

  std::optional<std::uint32_t> shownSerial() override;
  std::optional<SystemCursor> currentCursor() override;

 private:
  class Impl;
  explicit XFixesCursorSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jx::x11
