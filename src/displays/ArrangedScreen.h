#pragma once
// One screen of the arrangement map: where it lies in the global display space, what it is called, whether
// it is the main display, whether it is one of the system's live virtual displays and whether it may be
// dragged. A snapshot: the map asks for a new list when it needs one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Uuid.h"
#include "platform/x11/DisplayServices.h"

namespace jx {

class VirtualDisplayManager;

struct ArrangedScreen {
  struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
  };

  DisplayId id = 0;
  Frame frame;  // the display's bounds in the global display space
  std::string name;
  bool isMain = false;
  // The configuration of the live virtual display this is; none for built-in and connected screens.
  std::optional<Uuid> configurationID;
  bool canMove = true;  // false while the display is part of a mirror set

  // A virtual display of this system.
  bool hasOtherConfiguration() const { return configurationID.has_value(); }
  friend bool operator==(const ArrangedScreen&, const ArrangedScreen&) = default;

  // Every online display in the order of the online list: named by its live virtual display's
  // configuration, else by its localized name (as the screen directory names it), else by its place in the
  // list. Main actor; empty when the display server does not answer.
  static std::vector<ArrangedScreen> currentArrangement(const VirtualDisplayManager& manager);
};

}  // namespace jx

template <>
struct std::hash<jx::ArrangedScreen> {
  std::size_t operator()(const jx::ArrangedScreen& screen) const noexcept;
};
