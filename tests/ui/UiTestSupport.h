#pragma once
// The windows' tests: an offscreen Qt application with a fixed style, font and palette (so pictures are the
// same on every machine), the event loop turned until something holds, pictures of widgets written to
// <build>/snapshots, and a rig of the application's models on fake display and capture layers around a real
// sharing controller, whose server listens on free ports.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/QtMainActor.h"
#include "fakes/FakeDisplays.h"
#include "fakes/FakeLocalNetworkBrowse.h"
#include "fakes/FakeOnboardingSystem.h"
#include "fakes/FakeScreenCapture.h"
#include "fakes/FakeScreenGrabber.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "sharing/ServerController.h"
#include "shell/LocalNetworkCheck.h"
#include "shell/LoginItem.h"
#include "shell/Onboarding.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "ui/CapturePreview.h"
#include "ui/WindowModels.h"

namespace jx::test {

// The application of this test process, made on first use. Fails the test when the fixed font is missing.
QApplication& uiApplication();
// Turns Qt's event loop until `done` holds or `limit` passes; whether it holds.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Turns Qt's event loop until the work posted on this thread has run out: the main actor's work, queued calls,
// layouts and polishes, and whatever they posted in turn. Timers and painting do not count as work. Whether it
// ran out within `limit`.
bool spinUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
// The shown page after its models changed: their bindings and the layouts they asked for have run.
inline void settle() {
  EXPECT_TRUE(spinUntilIdle()) << "the page's posted work did not run out";
}
// Turns the event loop for a real time: only for tests whose subject is real time itself (a Qt timer's length).
void spinFor(std::chrono::milliseconds duration);
// Runs `call` on a thread of its own while the event loop turns (calls that wait for the main actor).
template <class Call>
auto whileSpinning(Call call) {
  auto result = std::async(std::launch::async, std::move(call));
  spinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(30));
  return result.get();
}
// The texts of the QR codes in the picture, as encoded.
std::vector<std::string> decodeQRCodes(const QImage& picture);
// A state's name ("sharing-on") as a test parameter's name ("SharingOn").
std::string parameterName(const std::string& stateName);

// The widget's picture, laid out at its size; written to <build>/snapshots/<name>.png when a name is given.
// A named picture is one a person reviews, so it is also held to the readability rules (expectReadable).
QImage snapshot(QWidget& widget, const std::string& name = {});

// What makes a shown text hard or impossible to read in `picture` (a grab of `root`), one line per fault:
// - a label whose wrapped lines need more height than it has, or whose line is wider than it is;
// - a label or button cut off by a widget around it (other than by a scrolled view's edge);
// - a push button whose text comes closer than a few pixels to its edges;
// - text (labels, buttons, badges and segments) under 4.5 : 1 contrast against the colour most of its rectangle has
//   in the picture;
// - a switch's track or knob, or a segmented control's chosen segment, under 3 : 1 against what is around it;
// - when `root` is a menu, a row (enabled, or an information row) whose text, as drawn, is under 4.5 : 1
//   against the row.
// Disabled widgets are left out, as the contrast rules leave them out.
std::vector<std::string> readabilityProblems(QWidget& root, const QImage& picture);
// Fails the test with every fault readabilityProblems finds.
void expectReadable(QWidget& root, const QImage& picture, const std::string& name);
// Every text a person can meet in `root`, shown or not yet shown: labels, buttons, tool tips, accessible
// names and window titles.
std::vector<QString> userVisibleTexts(QWidget& root);
// The words of another platform that no text of this application's own pages may use, found in `text`, and
// the names that call this computer or its file-link peer a Mac.
std::vector<QString> foreignPlaceNames(const QString& text);
// Whether something accepts a TCP connection on 127.0.0.1 at `port`.
bool acceptsOnLoopback(std::uint16_t port);
// Sends a left click to `widget` at `position` (its centre when not given).
void click(QWidget* widget, std::optional<QPoint> position = std::nullopt);

class FakeCaptureAccess final : public ScreenCaptureAccess {
 public:
  bool granted = true;
  bool preflight() override { return granted; }
  bool request() override { return granted; }
};

class WindowRig {
 public:
  struct Options {
    // "setupStep" when the setup model is made; none leaves it unset (the setup starts at its first step).
    std::optional<std::string> setupStep = "done";
    // Whether input may be posted (remote control's permission), for the controller and the setup alike.
    bool controlPermission = true;
    // Whether screen recording is allowed, for the Permissions page and the setup alike.
    bool screenRecording = true;
    bool canAddDisplays = true;
    // Saved virtual displays (1280 by 720, named "Display N").
    int savedDisplays = 0;
    std::vector<LANAddresses::Address> addresses;
    // The models' clock: virtual (moved by virtualClock().advance) instead of the system's.
    bool virtualTime = false;
    // Thumbnails of the displays (a plain colour) on the Virtual Displays page.
    bool thumbnails = true;
    // Which encoders the controller says run in hardware (the same on every machine).
    HardwareEncoders hardwareEncoders;
    // How the data folder's files are read (a test puts a failure in the way).
    FileReader dataReader = readWholeFile;
  };

  WindowRig();
  explicit WindowRig(Options options);
  // The setup at `step` (none: not begun), with the permissions given.
  static Options setupAt(std::optional<std::string> step, bool screenRecording = true, bool controlPermission = true);
  ~WindowRig();
  WindowRig(const WindowRig&) = delete;
  WindowRig& operator=(const WindowRig&) = delete;

  ui::WindowModels& models() { return *models_; }
  ServerController& server() { return *controller_; }
  LoginItem& loginItem() { return *loginItem_; }
  Onboarding& onboarding() { return *onboarding_; }
  LocalNetworkCheck& localNetworkCheck() { return *check_; }
  FakeOnboardingSystem& setup() { return setup_; }
  FakeCaptureAccess& captureAccess() { return access_; }
  SettingsStore& settings() { return settings_; }
  // The file the settings are written to, and the data folder (paired devices).
  std::filesystem::path settingsFile() const { return folder_.path() / "config" / "defaults.json"; }
  std::filesystem::path dataPath() const { return folder_.path() / "data"; }
  MainActor& actor() { return actor_; }
  // The network probe's own clock.
  VirtualClock& checkClock() { return checkClock_; }
  // The models' clock when the rig was made with virtualTime.
  VirtualClock& virtualClock() { return virtualClock_; }
  const std::filesystem::path& autostartFolder() const { return autostart_; }
  FakeDisplays& displays() { return displays_; }
  FakeScreenCapture& capture() { return capture_; }
  ui::PreviewWindows& previews() { return *previews_; }
  // The colour every thumbnail grab shows (0xAARRGGBB).
  static constexpr std::uint32_t kThumbnailColour = 0xff2e7d5b;
  // What the quit action was asked for.
  int quits() const { return quits_; }

  // The probe's browse: started and stopped how often, and its answers.
  FakeLocalNetworkBrowse& browse() { return browse_; }

  // Brings saved display `index` up; waits for it.
  void activate(int index);
  // The fake capture service offers what the fake display layer has on, so watches of those displays stream.
  void offerActiveDisplays();
  // Turns sharing on or off and waits until the controller says so.
  void startSharing();
  void stopSharing();
  // A viewer that said hello (and is listed among the clients).
  std::unique_ptr<TestViewer> connectViewer(const std::string& name);
  // The LAN addresses the controller reads from now on (read again when a menu opens).
  void setAddresses(std::vector<LANAddresses::Address> addresses) { addresses_ = std::move(addresses); }
  // The same, kept by the rig until it goes.
  void connectKeptViewer(const std::string& name) { keptViewers_.push_back(connectViewer(name)); }

 private:
  QApplication& application_;
  QtMainActor actor_;
  SystemClock clock_;
  VirtualClock virtualClock_;
  VirtualClock checkClock_;
  DeterministicRandom random_;
  TempFolder folder_;
  SettingsStore settings_;
  DataFolder dataFolder_;
  ThreadPool pool_{2};
  std::optional<Environment> env_;
  std::optional<Environment> checkEnv_;
  FakeDisplays displays_{actor_};
  JXVirtualDisplayBridge bridge_{actor_, displays_};
  FakeScreenCapture capture_;
  FakeCaptureAccess access_;
  std::vector<LANAddresses::Address> addresses_;
  std::shared_ptr<ServerController> controller_;
  std::filesystem::path autostart_;
  std::optional<LoginItem> loginItem_;
  FakeOnboardingSystem setup_;
  std::optional<Onboarding> onboarding_;
  FakeLocalNetworkBrowse browse_;
  std::optional<LocalNetworkCheck> check_;
  int quits_ = 0;
  std::unique_ptr<ui::PreviewWindows> previews_;
  std::optional<ui::WindowModels> models_;
  std::vector<std::unique_ptr<TestViewer>> keptViewers_;
};

}  // namespace jx::test
