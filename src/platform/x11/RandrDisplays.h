#pragma once
// The display services over X11 RandR (1.2 or later), on a connection of their own.
//
// A virtual display takes a spare output DUMMY1..DUMMY15 of the dummy driver: under a server grab the
// first output without a CRTC and without an owner is claimed by writing the owner's process id and the
// display's identity into output properties of ours (JX_OWNER_PID, JX_NAME, JX_VENDOR, JX_PRODUCT,
// JX_SERIAL). Its modes are named "jx-<output>-<w>x<h>@<rate>". A process that dies without releasing
// its outputs leaves them on; the next RandrDisplays to start switches them off (crash sweep).
// Change events are read on a thread of the layer's own, from a second connection, and handled on the main
// actor.

#include <memory>
#include <string>
#include <thread>

#include "core/MainActor.h"
#include "platform/x11/DisplayServices.h"

namespace jx::x11 {

class RandrDisplays final : public DisplayServices {
 public:
  // Connects to `displayName` (empty: $DISPLAY), sweeps the outputs of ended owners and starts watching.
  // A server that does not answer leaves the layer unavailable, with empty answers; it never throws.
  // The main actor must outlive the layer.
  explicit RandrDisplays(MainActor& mainActor, std::string displayName = {});
  ~RandrDisplays() override;
  RandrDisplays(const RandrDisplays&) = delete;
  RandrDisplays& operator=(const RandrDisplays&) = delete;

  bool isAvailable() override;
  std::vector<DisplayInfo> activeDisplays() override;
  std::vector<DisplayMode> modes(DisplayId display) override;
  Expected<void, ConfigurationFailure> configure(const DisplayConfiguration& configuration) override;
  Subscription observeChanges(std::function<void()> changed) override;
  Expected<std::unique_ptr<VirtualOutput>, VirtualOutputFailure> createVirtualOutput(
      const VirtualOutputDescription& description, std::function<void()> terminated) override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int wakeFd_ = -1;
  std::thread watcher_;
};

}  // namespace jx::x11
