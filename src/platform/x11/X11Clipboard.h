#pragma once
// The X11 CLIPBOARD selection as clipboard sync uses it: a change count moved by XFixes selection notices
// (our own ownership does not count), the current owner's targets and UTF-8 text (INCR for large ones),
// and ownership with a text that other clients can paste (served by INCR when large). One connection with a
// thread of its own, which answers other clients' requests whenever they come; every call may come from any
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"

namespace jx::x11 {

class X11Clipboard {
 public:
  struct Contents {
    // The owner's target names, as it lists them.
    std::vector<std::string> targets;
    // The text, when there is one and the targets allowed reading it.
    std::optional<std::string> text;
    // The text went beyond the limit asked for: `text` holds only its beginning.
    bool cut = false;
  };

  // Connects to `displayName` (empty: $DISPLAY); fails without a display or XFixes.
  static Expected<std::unique_ptr<X11Clipboard>, std::string> open(std::string_view displayName);
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Moves each time another client takes the CLIPBOARD (or its owner goes).
  std::int64_t changeCount() const;
  // Asks the owner for its targets and, when `readText` accepts them, its text (at most `maxBytes`); waits
  // at most `limit` for an owner that does not answer. Our own text when we own it.
  Contents read(const std::function<bool(const std::vector<std::string>& targets)>& readText, std::size_t maxBytes,
                std::chrono::milliseconds limit = std::chrono::seconds(2));
  // Takes the CLIPBOARD with `text`; the change count afterwards.
  std::int64_t write(std::string text);

 private:
  class Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jx::x11
