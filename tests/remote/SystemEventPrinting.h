#pragma once
// GoogleTest prints system events in failure messages as the remote control's log describes them.

#include <ostream>

#include "platform/input/SystemEvent.h"

namespace jx {

inline void PrintTo(const SystemEvent& event, std::ostream* out) {
  *out << describe(event);
}

}  // namespace jx
