#pragma once
// A connection to an X display that has the XFixes extension at a version the caller needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

struct XFixesConnection {
  Connection connection;
  // XFixes' first event number: its notices come as this plus their own number.
  std::uint8_t firstEvent = 0;
};

// Connects to `displayName` (empty: $DISPLAY); fails with a sentence when no X server answers or its XFixes
// is missing or older than `major`.
Expected<XFixesConnection, std::string> connectWithXFixes(std::string_view displayName, std::uint32_t major);

}  // namespace jx::x11
