// Pictures of the main window in its named states, for a person to review: written to <build>/snapshots as
// "<state>.png" by every test run, with a fixed style, font and palette. Each state also checks that every
// symbol drawn has its icon, that every text reads (test::snapshot holds each picture to expectReadable: no
// text cut or overflowing its widget, 4.5 : 1 contrast) and that no text sends the user to another platform's
// places. A state added to the table below gets all of these checks.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QScrollArea>

#include <fstream>

#include "displays/ScreenSnapshots.h"
#include "ui/ArrangementMap.h"
#include "ui/CapturePreview.h"
#include "ui/DisplaysPage.h"
#include "ui/GeneralPage.h"
#include "ui/HelpPage.h"
#include "ui/MainPages.h"
#include "ui/MainWindow.h"
#include "ui/NewDisplaySheet.h"
#include "ui/Symbols.h"
#include "ui/UiTestSupport.h"

namespace jx::ui {
namespace {

using Rig = test::WindowRig;

struct State {
  std::string name;
  Rig::Options options;
  // Brings the models and the window into the state once the window shows.
  std::function<void(Rig&, MainWindow&)> prepare;
  // What the picture shows, when not the whole window (a sheet, a card, another window).
  std::function<QWidget*(Rig&, MainWindow&)> subject = nullptr;
};

Rig::Options withDisplaysAndNetwork(std::vector<LANAddresses::Address> addresses) {
  Rig::Options options;
  options.savedDisplays = 3;
  options.addresses = std::move(addresses);
  return options;
}

// The setup at `step` on a machine with a LAN address.
Rig::Options setupWithNetwork(std::string step) {
  auto options = Rig::setupAt(std::move(step));
  options.addresses = {{"eth0", "192.168.1.20"}};
  return options;
}

// Sharing on a machine where the paired devices and the viewer limits meet I/O errors.
Rig::Options storedFilesKept() {
  Rig::Options options = withDisplaysAndNetwork({{"eth0", "192.168.1.20"}});
  options.dataReader = [](const std::filesystem::path& path) {
    const auto name = path.filename().string();
    if (name != "paired-devices.json" && name != "viewer-limits.json") return readWholeFile(path);
    return Expected<std::optional<std::string>, FileError>(Unexpected(systemFileError("cannot read", path, EIO)));
  };
  return options;
}

void select(MainWindow& window, MainSection section) {
  window.pages()->select(section);
  // The new page shows (and starts what it starts) in the next turns of the event loop.
  EXPECT_TRUE(test::spinUntilIdle());
}

// Sharing on, one of three saved displays live and two devices connected: both badges and the viewer count.
void sharingWithViewers(Rig& rig, MainWindow&) {
  rig.activate(0);
  rig.startSharing();
  rig.connectKeptViewer("Tablet");
  rig.connectKeptViewer("Phone");
  test::spinUntil([&] { return rig.server().clients().size() == 2; });
}

DisplaysPage& displaysPage(MainWindow& window) {
  return *static_cast<DisplaysPage*>(window.pages()->page());
}

// Two of three saved displays live, with their thumbnails, the map of three screens and an error line.
void displaysWithThumbnails(Rig& rig, MainWindow& window) {
  rig.activate(0);
  rig.activate(2);
  select(window, MainSection::displays);
  test::spinUntil([&] { return displaysPage(window).snapshots()->images().size() == 2; });
  rig.server().manager().lastError.set("Moving Display 2 failed with CGError 1001");
  EXPECT_TRUE(test::spinUntilIdle());
}

// The three saved displays under long names, all live: the map's tiles give each whole.
void displaysWithLongNames(Rig& rig, MainWindow& window) {
  auto& manager = rig.server().manager();
  const char* names[] = {"Virtual Display 2", "Virtual Display 12", "Studio Monitor Left"};
  for (std::size_t i = 0; i < std::size(names); ++i) manager.rename(manager.configurations().at(i).id, names[i]);
  for (int i = 0; i < 3; ++i) rig.activate(i);
  select(window, MainSection::displays);
  auto* map = displaysPage(window).map();
  EXPECT_TRUE(test::spinUntil([&] { return map->screens().size() == 4; }));
  for (const auto& screen : map->screens()) {
    const auto text = map->tileText(screen.id);
    ASSERT_TRUE(text) << screen.name;
    EXPECT_EQ(text->nameLines.join(QLatin1Char(' ')).toStdString(), screen.name);
  }
}

QWidget* openSheet(Rig&, MainWindow& window, bool retina) {
  window.pages()->addDisplay();
  auto* sheet = displaysPage(window).sheet();
  sheet->setRetina(retina);
  EXPECT_TRUE(test::spinUntilIdle());
  return sheet;
}

const std::vector<State>& states() {
  static const std::vector<State> all = {
      {"setup-local-network", Rig::setupAt(std::nullopt), nullptr},
      // One Continue moves on.
      {"setup-local-network-continued", Rig::setupAt(std::nullopt),
       [](Rig& rig, MainWindow&) { rig.onboarding().continuePressed(); }},
      {"setup-screen-recording", Rig::setupAt("screenRecording", false), nullptr},
      {"setup-screen-recording-asked", Rig::setupAt("screenRecording", false),
       [](Rig& rig, MainWindow&) { rig.onboarding().continuePressed(); }},
      {"setup-remote-control", Rig::setupAt("remoteControl"), nullptr},
      {"setup-remote-control-asked", Rig::setupAt("remoteControl", true, false),
       [](Rig& rig, MainWindow&) { rig.onboarding().continuePressed(); }},
      {"setup-reopen", Rig::setupAt("remoteControl", true, false),
       [](Rig& rig, MainWindow&) {
         rig.onboarding().continuePressed();
         rig.onboarding().continuePressed();
       }},
      {"setup-all-set", Rig::setupAt("finished"), nullptr},
      // The closing page says what the local-network probe found wrong.
      {"setup-all-set-avahi-not-running", setupWithNetwork("finished"),
       [](Rig& rig, MainWindow&) {
         rig.startSharing();
         rig.localNetworkCheck().start();
         rig.browse().unreachable();
         test::spinFor(std::chrono::milliseconds(30));
       }},
      {"setup-all-set-not-announced", setupWithNetwork("finished"),
       [](Rig& rig, MainWindow&) {
         rig.startSharing();
         rig.localNetworkCheck().start();
         rig.checkClock().advance(LocalNetworkCheck::kCheckingPeriod);
         test::spinFor(std::chrono::milliseconds(30));
       }},
      {"setup-screen-recording-needed", Rig::setupAt("finished", false), nullptr},
      {"window-sharing-off", {}, nullptr},
      {"window-sharing-on-with-viewers", withDisplaysAndNetwork({{"eth0", "192.168.1.20"}}), sharingWithViewers},
      // Only loopback: the page is this computer's only.
      {"window-this-computer-only", withDisplaysAndNetwork({}), [](Rig& rig, MainWindow&) { rig.startSharing(); }},
      // Two stored files could not be read at start: the page says so for the whole run.
      {"window-stored-files-kept", storedFilesKept(), [](Rig& rig, MainWindow&) { rig.startSharing(); }},
      {"window-virtual-displays", withDisplaysAndNetwork({}),
       [](Rig&, MainWindow& window) { select(window, MainSection::displays); }},
      {"virtual-displays-empty", {}, [](Rig&, MainWindow& window) { select(window, MainSection::displays); }},
      {"virtual-displays-active", withDisplaysAndNetwork({}), displaysWithThumbnails},
      {"arrangement-map", withDisplaysAndNetwork({}), displaysWithThumbnails,
       [](Rig&, MainWindow& window) -> QWidget* { return displaysPage(window).arrangementCard(); }},
      {"arrangement-map-long-names", withDisplaysAndNetwork({}), displaysWithLongNames,
       [](Rig&, MainWindow& window) -> QWidget* { return displaysPage(window).arrangementCard(); }},
      {"new-display-sheet", {}, nullptr,
       [](Rig& rig, MainWindow& window) { return openSheet(rig, window, false); }},
      {"new-display-sheet-retina", {}, nullptr,
       [](Rig& rig, MainWindow& window) { return openSheet(rig, window, true); }},
      {"new-display-custom-size", {}, nullptr,
       [](Rig& rig, MainWindow& window) -> QWidget* {
         auto* sheet = static_cast<NewDisplaySheet*>(openSheet(rig, window, false));
         sheet->chooseCustomSize();
         sheet->customSizeForm()->widthField()->setText("12000");
         return sheet->customSizeForm();
       }},
      {"window-connected-devices", {}, [](Rig&, MainWindow& window) { select(window, MainSection::viewers); }},
      {"permissions-checking", {}, [](Rig&, MainWindow& window) { select(window, MainSection::general); }},
      {"permissions-allowed",
       {},
       [](Rig& rig, MainWindow& window) {
         select(window, MainSection::general);
         rig.browse().found();
       }},
      {"permissions-sharing-off",
       {},
       [](Rig& rig, MainWindow& window) {
         select(window, MainSection::general);
         rig.checkClock().advance(LocalNetworkCheck::kCheckingPeriod);
       }},
      {"permissions-not-announced-while-sharing",
       withDisplaysAndNetwork({{"eth0", "192.168.1.20"}}),
       [](Rig& rig, MainWindow& window) {
         rig.startSharing();
         select(window, MainSection::general);
         rig.checkClock().advance(LocalNetworkCheck::kCheckingPeriod);
       }},
      {"permissions-avahi-not-running",
       withDisplaysAndNetwork({{"eth0", "192.168.1.20"}}),
       [](Rig& rig, MainWindow& window) {
         rig.startSharing();
         select(window, MainSection::general);
         rig.browse().unreachable();
         rig.checkClock().advance(LocalNetworkCheck::kCheckingPeriod);
       }},
      // The case: an address, sharing off, the Avahi daemon out of reach.
      {"permissions-avahi-not-running-sharing-off",
       withDisplaysAndNetwork({{"eth0", "192.168.1.20"}}),
       [](Rig& rig, MainWindow& window) {
         select(window, MainSection::general);
         rig.browse().unreachable();
         rig.checkClock().advance(LocalNetworkCheck::kCheckingPeriod);
       }},
      {"permissions-no-address-while-sharing", withDisplaysAndNetwork({}),
       [](Rig& rig, MainWindow& window) {
         rig.startSharing();
         select(window, MainSection::general);
         rig.checkClock().advance(LocalNetworkCheck::kCheckingPeriod);
       }},
      {"permissions-denied-and-missing", Rig::setupAt("done", false, false),
       [](Rig& rig, MainWindow& window) {
         select(window, MainSection::general);
         rig.browse().denied();
         rig.server().control().setAllowsControl(true);
       }},
      {"permissions-login-on",
       {},
       [](Rig& rig, MainWindow& window) {
         select(window, MainSection::general);
         rig.loginItem().setEnabled(true);
       }},
      {"permissions-login-error",
       {},
       [](Rig& rig, MainWindow& window) {
         select(window, MainSection::general);
         // The autostart folder's place is taken by a file, so the entry cannot be written.
         std::ofstream(rig.autostartFolder()) << "not a folder";
         rig.loginItem().setEnabled(true);
       }},
      {"help-closed", {}, [](Rig&, MainWindow& window) { select(window, MainSection::help); }},
      {"help-open",
       {},
       [](Rig&, MainWindow& window) {
         select(window, MainSection::help);
         auto* help = static_cast<HelpPage*>(window.pages()->page());
         help->rows()[0]->toggle();
         help->rows()[1]->toggle();
       }},
      {"help-open-further-down",
       {},
       [](Rig&, MainWindow& window) {
         select(window, MainSection::help);
         auto* help = static_cast<HelpPage*>(window.pages()->page());
         help->rows()[12]->toggle();
         help->rows()[14]->toggle();
         EXPECT_TRUE(test::spinUntilIdle());
         help->ensureWidgetVisible(help->rows()[14], 0, 200);
       }},
  };
  return all;
}

class PageSnapshotsTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PageSnapshotsTest, RendersTheState) {
  const auto& state = states()[GetParam()];
  Rig rig(state.options);
  {
    MainWindow window(rig.models());
    window.show();
    EXPECT_TRUE(test::spinUntilIdle());
    if (state.prepare) state.prepare(rig, window);
    QWidget* subject = state.subject ? state.subject(rig, window) : &window;
    const auto picture = test::snapshot(*subject, state.name);
    EXPECT_FALSE(picture.isNull());
    EXPECT_EQ(missingSymbols(), std::set<std::string>{});
    // Hidden texts too (closed help answers, rows of other states of the page).
    for (const auto& text : test::userVisibleTexts(window))
      EXPECT_EQ(test::foreignPlaceNames(text), std::vector<QString>{}) << text.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(States, PageSnapshotsTest, ::testing::Range<std::size_t>(0, states().size()),
                         [](const auto& info) { return test::parameterName(states()[info.param].name); });

}  // namespace
}  // namespace jx::ui
