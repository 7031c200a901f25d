#pragma once
// The virtual-display bridge: the one way the system makes virtual displays. A display is described by a
// JXDisplayDescriptor, made by JXVirtualDisplayBridge and owned by the JXDisplayHandle it returns; the
// display exists exactly as long as the handle holds it. Everything runs on the main actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/MainActor.h"
#include "platform/x11/DisplayServices.h"

namespace jx {

// One display mode, in points; immutable.
class JXDisplayMode {
 public:
  JXDisplayMode(std::uint64_t width, std::uint64_t height, double refreshRate)
      : width_(width), height_(height), refreshRate_(refreshRate) {}
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }
  double refreshRate() const { return refreshRate_; }
  friend bool operator==(const JXDisplayMode&, const JXDisplayMode&) = default;

 private:
  std::uint64_t width_;
  std::uint64_t height_;
  double refreshRate_;
};

// What to make. A plain value: copies are independent, so changing it after a call changes nothing made.
struct JXDisplayDescriptor {
  struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };

  std::string name = "Virtual Display";
  std::uint32_t maxPixelsWide = 0;
  std::uint32_t maxPixelsHigh = 0;
  Size sizeInMillimeters;
  std::uint32_t vendorID = 0;
  std::uint32_t productID = 0;
  std::uint32_t serialNumber = 0;
  bool hiDPI = true;
  std::vector<JXDisplayMode> modes;  // in order of preference
};

// A failure of the bridge: its domain, code and the sentence shown to the user.
struct JXVirtualDisplayError {
  static constexpr std::string_view kDomain = "com.quillfen.jx.VirtualDisplayBridge";
  static constexpr int kAPIMissing = 1;
  static constexpr int kNoModes = 2;
  static constexpr int kCreationRefused = 3;
  static constexpr int kModesRejected = 4;

  int code = 0;
  std::string_view domain() const { return kDomain; }
  std::string localizedDescription() const;
  friend bool operator==(const JXVirtualDisplayError&, const JXVirtualDisplayError&) = default;
};

// The owner of one live virtual display. Dropping the last reference ends the display.
class JXDisplayHandle {
 public:
  JXDisplayHandle(std::shared_ptr<VirtualOutput> display, std::string name);
  JXDisplayHandle(const JXDisplayHandle&) = delete;
  JXDisplayHandle& operator=(const JXDisplayHandle&) = delete;

  const std::string& name() const { return name_; }
  // Runs on the main actor when the display is removed without its owner asking; the last one set counts.
  void setTerminationHandler(std::function<void()> handler) { terminationHandler_ = std::move(handler); }
  const std::function<void()>& terminationHandler() const { return terminationHandler_; }
  const std::shared_ptr<VirtualOutput>& display() const { return display_; }
  // The display number (RandR output id); 0 once the handle holds no display.
  std::uint32_t displayID() const { return display_ ? display_->displayId() : 0; }
  bool isValid() const { return display_ != nullptr; }
  // Clears the termination handler first, then lets the display go, so an asked-for removal never calls
  // the handler. A second call does nothing.
  void invalidate();

 private:
  std::string name_;
  std::function<void()> terminationHandler_;
  std::shared_ptr<VirtualOutput> display_;
};

class JXVirtualDisplayBridge {
 public:
  // The application makes one bridge; its availability answer is computed once and kept.
  JXVirtualDisplayBridge(MainActor& mainActor, DisplayServices& displays);

  // True when virtual displays can be made here: a display server answers with RandR 1.2 or later and a
  // spare output exists. Asked once; later calls return the first answer.
  bool isAvailable();

  // Makes a display from the descriptor. On failure returns nothing, stores the error in `error` when
  // given, and leaves nothing of the attempt behind.
  std::shared_ptr<JXDisplayHandle> createDisplayWithDescriptor(const JXDisplayDescriptor& descriptor,
                                                               JXVirtualDisplayError* error = nullptr);

 private:
  MainActor& mainActor_;
  DisplayServices& displays_;
  std::once_flag availabilityChecked_;
  bool available_ = false;
};

}  // namespace jx
