#pragma once
// Display services in memory, following the same rules as RandrDisplays (the shared DisplayLayout): a main
// screen DUMMY0 (1920×1080 at 60 Hz, primary) and spare outputs DUMMY1..DUMMY15 for virtual displays.
// Tests add screens, act as another client (switch an output off, change the primary, drop the
// connection) and make the server refuse things. Change events reach observers on the main actor, several
// changes in a row as one call, as on X.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MainActor.h"
#include "platform/x11/DisplayLayout.h"
#include "platform/x11/DisplayServices.h"

namespace jx::test {

class FakeDisplays final : public DisplayServices {
 public:
  explicit FakeDisplays(MainActor& mainActor);
  ~FakeDisplays() override;

  bool isAvailable() override;
  std::vector<DisplayInfo> activeDisplays() override;
  std::vector<DisplayMode> modes(DisplayId display) override;
  Expected<void, ConfigurationFailure> configure(const DisplayConfiguration& configuration) override;
  Subscription observeChanges(std::function<void()> changed) override;
  Expected<std::unique_ptr<VirtualOutput>, VirtualOutputFailure> createVirtualOutput(
      const VirtualOutputDescription& description, std::function<void()> terminated) override;

  // Set-up. A screen is an active output with one mode of its size; it returns the display number.
  DisplayId addScreen(const std::string& outputName, DisplayRect rootBounds, double refreshRate = 60,
                      DisplayIdentity identity = {}, std::vector<std::uint8_t> edid = {});
  // Adds a mode to a display's list and returns its id.
  std::uint32_t addMode(DisplayId display, std::int64_t width, std::int64_t height, double refreshRate);
  // Whether a display server answers at all.
  void setServerAnswers(bool answers);
  // Only the first `count` of DUMMY1..DUMMY15 exist.
  void setSpareOutputCount(int count);
  // Screens beyond this size are refused, as X refuses a screen its video memory cannot hold.
  void setScreenLimit(std::int64_t width, std::int64_t height);
  // While held, a virtual output accepts its modes but stays off, as a display that does not come online;
  // lifting the hold switches the waiting ones on.
  void holdVirtualOutputsOffline(bool hold);
  // The next transaction that reaches `step` is refused with `code`; nothing of it stays.
  void failNextAt(ConfigurationStep step, int code);

  // Another client's doing.
  void switchOffFromOutside(DisplayId display);
  void setPrimaryFromOutside(DisplayId display);
  void loseConnection();

  // Inspection.
  int configurationCount() const;
  std::optional<DisplayConfiguration> lastConfiguration() const;
  // The outputs that carry a virtual display's identity, by output name.
  std::vector<std::string> claimedOutputs() const;
  std::int64_t screenWidth() const;
  std::int64_t screenHeight() const;
  DisplayId primary() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace jx::test
