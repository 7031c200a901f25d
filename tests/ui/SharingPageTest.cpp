// The Display Sharing page on a real sharing controller whose server listens on free ports: the hero in its
// states, the QR code, copying the address, the setting cards writing the settings file, pairing and
// forgetting, the browser preset and the reset; and pictures of the whole page in its main states.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QMessageBox>
#include <QPushButton>

#include <cerrno>
#include <fstream>

#include "capture/StreamCoordinator.h"
#include "server/PairedDevice.h"
#include "sharing/ServerController.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/PINDigits.h"
#include "ui/QRCodeView.h"
#include "ui/SharingCards.h"
#include "ui/SharingPage.h"
#include "ui/Symbols.h"
#include "ui/UiTestSupport.h"
#include "webrtc/WebRTCFeed.h"

namespace jx::ui {
namespace {

using namespace std::chrono_literals;
using Rig = test::WindowRig;

// Gives the rig one LAN interface, so the server's URL is built on 192.168.1.20. A rig made
// without these options has no LAN address, and its hero falls back to loopback.
Rig::Options withAddress() {
  Rig::Options options;
  options.addresses = {{"eth0", "192.168.1.20"}};
  return options;
}

// The settings file as written, parsed.
json::Json settingsFile(Rig& rig) {
  // Opened anew on each call, so the result is what the file holds at that moment. Text that does
  // not parse gives an empty object, and a later lookup then reports a missing key.
  std::ifstream in(rig.settingsFile());
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  return parsed ? *parsed : json::Json::object();
}

// Nullopt means the key is not in the file, which is different from a key that holds false or a
// default. Comparing the result with a Json value fails plainly when the key is absent.
std::optional<json::Json> stored(Rig& rig, const std::string& key) {
  const auto file = settingsFile(rig);
  if (!file.contains(key)) return std::nullopt;
  return file.at(key);
}

// A page in a window of the main window's detail size.
struct ShownPage {
  // The page works on the rig's models, so the rig has to be declared first and outlive this
  // object, as it does in each test here.
  explicit ShownPage(Rig& rig) : page(rig.models()) {
    page.resize(860, 720);
    page.show();
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(test::spinUntilIdle());
  }
  StreamingPage page;
};

using test::settle;

// Asks whether the widget or a parent below the window has been hidden, not whether it is on
// screen: a card scrolled out of view still counts as shown. A null widget counts as not shown.
bool shows(QWidget* widget) {
  return widget && widget->isVisibleTo(widget->window());
}

// Nothing is started here: a new rig has sharing off, and that is the state under test.
TEST(SharingPage, OffShowsTheOffTextsAndNothingElse) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  auto& page = shown.page;
  EXPECT_EQ(page.header()->subtitleLabel()->text(), "Display Sharing is off.");
  EXPECT_FALSE(shows(page.resetButton()));
  EXPECT_FALSE(shows(page.groups()));
  EXPECT_FALSE(shows(page.errorRow()));
  auto* hero = page.hero();
  EXPECT_FALSE(hero->sharingSwitch()->isOn());
  EXPECT_EQ(hero->message()->text(), "Turn on Display Sharing to view and control your displays on another device.");
  EXPECT_FALSE(shows(hero->qrFrame()));
  EXPECT_FALSE(shows(hero->copyButton()));
  EXPECT_FALSE(shows(hero->openButton()));
  EXPECT_FALSE(shows(hero->pinRow()));
}

TEST(SharingPage, TheHeroSwitchStartsAndStopsSharingAndTheHeroShowsTheAddressItsCodeAndThePairingCode) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  auto& page = shown.page;
  auto* hero = page.hero();
  test::click(hero->sharingSwitch());
  // Starting finishes some time after the click, so the test spins the event loop until the server
  // runs. It is fatal because the port and URL are dereferenced below, and a failed start prints
  // the server's own error.
  ASSERT_TRUE(test::spinUntil([&] { return rig.server().isRunning(); })) << rig.server().lastError().value_or("");
  settle();
  const auto url = rig.server().serverURL();
  ASSERT_TRUE(url);
  // The port is a free one that differs from run to run, so the expected address takes it from the
  // server.
  EXPECT_EQ(*url, "http://192.168.1.20:" + std::to_string(*rig.server().httpPort()) + "/");
  EXPECT_TRUE(hero->sharingSwitch()->isOn());
  EXPECT_EQ(page.header()->subtitleLabel()->text(), "View your displays on another device on the same network.");
  EXPECT_TRUE(shows(page.groups()));
  EXPECT_TRUE(shows(page.resetButton()));
  // Sharing being on does not count as a changed setting, so the button is visible but has nothing
  // to reset.
  EXPECT_FALSE(page.resetButton()->isEnabled()) << "every setting is at its default";
  EXPECT_EQ(hero->address()->text().toStdString(), *url);
  EXPECT_TRUE(hero->address()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(shows(hero->message()));
  EXPECT_FALSE(shows(hero->alternateAddress())) << "no local host name here";
  // The code as drawn, framed in white as the hero draws it, reads back as the address.
  const auto picture = hero->grab().toImage();
  // Comparing whole vectors demands exactly one code in the picture, as well as the right text in
  // it.
  EXPECT_EQ(test::decodeQRCodes(picture), std::vector<std::string>{*url});
  EXPECT_EQ(hero->qrFrame()->size(), QSize(136, 136));
  // The pairing code, large and selectable; copying it puts it on the clipboard.
  ASSERT_TRUE(shows(hero->pinRow()));
  // The rig's first pairing code is always this one, so the tests can compare it literally.
  EXPECT_EQ(hero->pinDigits()->pin(), "482913");
  hero->pinDigits()->copy();
  // The mode is named because X11 also has a primary selection, which is a different buffer.
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "482913");

  test::click(hero->sharingSwitch());
  ASSERT_TRUE(test::spinUntil([&] { return !rig.server().isRunning(); }));
  settle();
  EXPECT_FALSE(hero->sharingSwitch()->isOn());
  EXPECT_FALSE(shows(page.groups()));
  EXPECT_FALSE(shows(hero->qrFrame()));
  EXPECT_EQ(page.header()->subtitleLabel()->text(), "Display Sharing is off.");
}

// Without a LAN address the page still answers on loopback: the hero gives that address, marked as this
// computer's only, with the Open button but no QR code and no Copy button, which no other device could use.
TEST(SharingPage, WithOnlyLoopbackTheHeroShowsTheLoopbackAddressForThisComputerAndTheGroupsStillShow) {
  // No options, so no LAN address: the case the hero has to fall back for.
  Rig rig;
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  auto* hero = shown.page.hero();
  // The address expected in the hero, not the page widget, which is shown.page in this test.
  const auto page = "http://127.0.0.1:" + std::to_string(*rig.server().httpPort()) + "/";
  EXPECT_EQ(hero->address()->text().toStdString(), page);
  EXPECT_TRUE(shows(hero->address()));
  ASSERT_TRUE(shows(hero->thisComputerOnly()));
  EXPECT_TRUE(hero->thisComputerOnly()->text().startsWith("This computer only: no address on the local network."))
      << hero->thisComputerOnly()->text().toStdString();
  EXPECT_TRUE(shows(hero->openButton()));
  EXPECT_FALSE(shows(hero->qrFrame()));
  // Looks at the drawn picture as well as the frame's visibility, so a code painted anywhere else
  // in the hero would be noticed.
  EXPECT_TRUE(test::decodeQRCodes(hero->grab().toImage()).empty());
  EXPECT_FALSE(shows(hero->copyButton()));
  EXPECT_FALSE(shows(hero->copiedButton()));
  EXPECT_FALSE(shows(hero->message()));
  EXPECT_FALSE(shows(hero->alternateAddress()));
  EXPECT_TRUE(shows(hero->pinRow()));
  EXPECT_TRUE(shows(shown.page.groups()));
  // The address shown is one the page answers on.
  EXPECT_TRUE(test::acceptsOnLoopback(*rig.server().httpPort()));

  // The address comes when the network does (a menu opening reads it again).
  rig.setAddresses({{"eth0", "10.0.0.7"}});
  // Stands in for the menu opening, at which the controller reads the changed addresses; the hero
  // is expected to follow without a restart of sharing.
  rig.server().menuWillOpen();
  settle();
  EXPECT_TRUE(shows(hero->qrFrame()));
  EXPECT_TRUE(shows(hero->copyButton()));
  EXPECT_FALSE(shows(hero->thisComputerOnly()));
  EXPECT_TRUE(hero->address()->text().startsWith("http://10.0.0.7:"));
}

// Timeline, with the first press at 0 ms: the second comes at about 1000, the first press's 1.5 s
// would end at 1500, the check at about 1900 must still find Copied, and the state ends near 2500.
// If the second press did not start the time afresh, the check at 1900 would fail.
TEST(SharingPage, CopyAddressPutsTheURLOnTheClipboardAndCopiedLastsUntilAFullTimeAfterTheLastPress) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  auto* hero = shown.page.hero();
  // The clipboard is shared by the tests of this process, so known text goes in first; an address
  // left by an earlier test cannot then pass for this copy.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"), QClipboard::Clipboard);
  test::click(hero->copyButton());
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(), *rig.server().serverURL());
  EXPECT_TRUE(hero->copied());
  EXPECT_TRUE(shows(hero->copiedButton()));
  EXPECT_FALSE(shows(hero->copyButton()));
  // The Copied state runs on a real timer: the second press comes a real second after the first.
  test::spinFor(1000ms);
  // The Copy button is hidden by now, so the second press goes to the button that took its place.
  test::click(hero->copiedButton());
  // Taken after the click, so the timer began slightly before this moment. That is why the lower
  // bound below is 1400 ms and not the full 1500.
  const auto second = std::chrono::steady_clock::now();
  // Past the first press's 1.5 s, still within the second's.
  test::spinUntil([&] { return std::chrono::steady_clock::now() - second >= 900ms; }, 2s);
  EXPECT_TRUE(hero->copied());
  EXPECT_TRUE(test::spinUntil([&] { return !hero->copied(); }, 2s));
  EXPECT_GE(std::chrono::steady_clock::now() - second, 1400ms);
  EXPECT_TRUE(shows(hero->copyButton()));
}

TEST(SharingPage, AStartErrorShowsInOrangeUntilSharingIsSwitchedOnAgain) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  auto& page = shown.page;
  // The error is put into the model directly, so no port has to be occupied to see how the page
  // shows it.
  rig.server().setLastError("Display Sharing: Address already in use");
  settle();
  ASSERT_TRUE(shows(page.errorRow()));
  EXPECT_EQ(page.errorLabel()->text(), "Display Sharing: Address already in use");
  // The coordinator's error shows only when the controller has none.
  rig.server().coordinator().lastError.set("The stream could not start");
  settle();
  EXPECT_EQ(page.errorLabel()->text(), "Display Sharing: Address already in use");
  EXPECT_EQ(StreamingPage::errorText(rig.server()), "Display Sharing: Address already in use");
  // Switching on clears the controller's error but leaves the coordinator's, which then moves into
  // the label. The row goes away only when both are empty.
  test::click(page.hero()->sharingSwitch());
  ASSERT_TRUE(test::spinUntil([&] { return rig.server().isRunning(); }));
  settle();
  EXPECT_EQ(page.errorLabel()->text(), "The stream could not start");
  rig.server().coordinator().lastError.set(std::nullopt);
  settle();
  EXPECT_FALSE(shows(page.errorRow()));
}

// Paired devices that cannot be read are told on the page for the whole run: alone, and below a start error.
TEST(SharingPage, StoredFilesLeftAsTheyWereAreToldBelowAnyErrorForTheWholeRun) {
  auto options = withAddress();
  // Only reads of the paired devices file fail, with EACCES; its system text is the "Permission
  // denied" expected in the notice. The reader has to be in the options because the rig is built
  // with it.
  options.dataReader = test::failingReader(EACCES, std::string(PairedDeviceStore::kFileName));
  Rig rig(options);
  ShownPage shown(rig);
  auto& page = shown.page;
  const auto notice = "Paired devices could not be read (Permission denied). " +
                      (rig.dataPath() / std::string(PairedDeviceStore::kFileName)).string() +
                      " is left as it is, and changes made in this run are not saved to it.";
  settle();
  ASSERT_TRUE(shows(page.errorRow()));
  EXPECT_EQ(page.errorLabel()->text().toStdString(), notice);
  rig.server().setLastError("Display Sharing: Address already in use");
  settle();
  // The start error comes first and the notice follows on a line of its own.
  EXPECT_EQ(page.errorLabel()->text().toStdString(), "Display Sharing: Address already in use\n" + notice);
  test::snapshot(page, "sharing-stored-files-kept");
  // Switching sharing on clears the start error, not the notice.
  rig.startSharing();
  settle();
  ASSERT_TRUE(shows(page.errorRow()));
  EXPECT_EQ(page.errorLabel()->text().toStdString(), notice);
}

TEST(SharingPage, ARealPairingShowsTheForgetRowAndForgetAllEmptiesThePairedDevicesFile) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  auto* card = shown.page.cards().pairing;
  settle();
  EXPECT_FALSE(shows(card->forgetRow()));
  // The viewer is held in a variable until the end of the test, and the pairing it makes is a real
  // one through the running server.
  auto viewer = rig.connectViewer("Tablet");
  ASSERT_TRUE(viewer);
  // Waits for the model's count first, then lets the page settle, since the row is drawn from the
  // model.
  ASSERT_TRUE(test::spinUntil([&] { return rig.server().pairedDeviceCount() == 1; }));
  settle();
  ASSERT_TRUE(shows(card->forgetRow()));
  EXPECT_EQ(card->forgetRow()->titleLabel()->text(), "1 paired device");
  EXPECT_TRUE(card->forgetRow()->detailLabel()->text().startsWith("Removes saved pairings. Devices"));
  const auto file = rig.dataPath() / std::string(PairedDeviceStore::kFileName);
  // The file is waited for separately from the count: the model can know the device before the
  // file holds it.
  ASSERT_TRUE(test::spinUntil([&] { return test::readFile(file).find("Tablet") != std::string::npos; }))
      << test::readFile(file);
  test::click(card->forgetButton());
  ASSERT_TRUE(test::spinUntil([&] { return rig.server().pairedDeviceCount() == 0; }));
  settle();
  EXPECT_FALSE(shows(card->forgetRow()));
  // Looks for the device's name instead of an empty file, so the test does not depend on how an
  // empty list is written.
  EXPECT_TRUE(test::spinUntil([&] { return test::readFile(file).find("Tablet") == std::string::npos; }))
      << test::readFile(file);
}

TEST(SharingPage, ThePairingSwitchWritesTheFileAndMovesTheCodeToTheControlCard) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  auto* pairing = shown.page.cards().pairing;
  auto* control = shown.page.cards().control;
  EXPECT_TRUE(shows(pairing->codeRow()));
  EXPECT_FALSE(shows(control->codeBlock()));
  // Turning pairing off leaves viewing open to the network but control still behind the code, so
  // the code moves from the pairing card to the control card.
  test::click(pairing->pairingSwitch());
  settle();
  EXPECT_FALSE(rig.server().requiresPairing());
  EXPECT_EQ(stored(rig, "requiresPairing"), json::Json(false));
  EXPECT_FALSE(shows(pairing->codeRow()));
  EXPECT_TRUE(shows(control->codeBlock()));
  EXPECT_EQ(pairing->pairingRow()->detailLabel()->text(),
            "Anyone on the same network can view shared displays without a code.");
  EXPECT_TRUE(shown.page.resetButton()->isEnabled());
  // New Pairing Code gives a new code to both rows.
  const auto before = rig.server().pin();
  auto* codeRow = control->codeRow();
  test::click(codeRow->newCodeButton());
  ASSERT_TRUE(test::spinUntil([&] { return rig.server().pin() != before; }));
  settle();
  EXPECT_EQ(codeRow->digits()->pin().toStdString(), rig.server().pin());
}

// Each switch of the cards, the key it writes and the value after one click from the default.
struct ToggleCase {
  const char* name;
  // A function and not a pointer, because the table is written before any page exists; the test
  // calls it with its own page.
  std::function<Switch*(StreamingPage&)> control;
  std::string key;
  // The value expected in the file. Clipboard and encryption start off and become true; the other
  // switches start on and become false.
  json::Json after;
};

TEST(SharingPage, EachSwitchWritesItsSettingToTheSettingsFile) {
  // The cases share one rig and no switch is put back, so order matters: the WebRTC delay switch
  // comes before the WebRTC switch, which hides the card's other rows when turned off.
  const std::vector<ToggleCase> cases = {
      {"pairing", [](StreamingPage& page) { return page.cards().pairing->pairingSwitch(); }, "requiresPairing", false},
      {"screens", [](StreamingPage& page) { return page.cards().screens->screensSwitch(); }, "shareScreens", false},
      {"control", [](StreamingPage& page) { return page.cards().control->controlSwitch(); }, "allowsControl", false},
      {"files", [](StreamingPage& page) { return page.cards().receiveFiles->receiveSwitch(); }, "receivesFiles", false},
      {"clipboard", [](StreamingPage& page) { return page.cards().clipboard->clipboardSwitch(); }, "syncsClipboard",
       true},
      {"app delay", [](StreamingPage& page) { return page.cards().receiverApp->delaySwitch(); },
       "receiverLowestLatency", false},
      {"webrtc delay", [](StreamingPage& page) { return page.cards().webRTC->delaySwitch(); }, "webRTCLowestLatency",
       false},
      {"webrtc", [](StreamingPage& page) { return page.cards().webRTC->enabledSwitch(); }, "webRTCEnabled", false},
      {"encryption", [](StreamingPage& page) { return page.cards().browserEncryption->encryptionSwitch(); },
       "encryptsBrowsers", true},
  };
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  for (const auto& toggle : cases) {
    SCOPED_TRACE(toggle.name);
    auto* control = toggle.control(shown.page);
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(control->isEnabled());
    // Read from the switch rather than the table, so the on-screen change and the stored value are
    // checked independently.
    const bool before = control->isOn();
    test::click(control);
    settle();
    EXPECT_EQ(control->isOn(), !before) << "the switch shows the model's new value";
    // Fails both for a wrong value and for a key never written, and prints the whole file in
    // either case.
    EXPECT_EQ(stored(rig, toggle.key), toggle.after) << settingsFile(rig).dump();
  }
}

TEST(SharingPage, TheTVPresetWritesItsWebRTCBitrateAndAHandChangeMakesItCustom) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  auto* menu = shown.page.cards().browserPreset;
  EXPECT_EQ(menu->button()->text(), "Standard");
  menu->choose("TV Compatibility");
  settle();
  EXPECT_EQ(menu->button()->text(), "TV Compatibility");
  // Compared with the preset's own function, so the test still holds if the preset's bitrate is
  // changed.
  EXPECT_EQ(rig.server().webRTC().maxBitrate(), h264MaxBitrate(BrowserPreset::tv));
  EXPECT_EQ(stored(rig, "webRTCMaxBitrate.h264"), json::Json(h264MaxBitrate(BrowserPreset::tv)))
      << settingsFile(rig).dump();
  const std::vector<std::pair<QString, bool>> tv{{"Standard", false}, {"TV Compatibility", true}};
  EXPECT_EQ(menu->items(), tv);
  // By hand: no preset matches.
  shown.page.cards().webRTC->frameRates()->choose(60);
  settle();
  EXPECT_EQ(menu->button()->text(), "Custom");
  const std::vector<std::pair<QString, bool>> custom{
      {"Standard", false}, {"TV Compatibility", false}, {"Custom", true}};
  // Custom is listed only while it is the current state; the list above, with a preset matching,
  // has two entries and no Custom.
  EXPECT_EQ(menu->items(), custom);
  menu->choose("Standard");
  settle();
  EXPECT_EQ(menu->button()->text(), "Standard");
  EXPECT_EQ(rig.server().webRTC().frameRate(), 30);
}

TEST(SharingPage, TheWebRTCCardFollowsTheCodecAndRestoresItsDefaults) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  auto* card = shown.page.cards().webRTC;
  auto& feed = rig.server().webRTC();
  EXPECT_FALSE(card->footer()->button()->isEnabled());
  EXPECT_EQ(card->bitratePicker()->count(), 5);
  EXPECT_EQ(card->bitratePicker()->itemText(0), "3 Mbps (Lower Data Use)");
  // Chosen while H.264 is the codec, so 25 belongs to H.264. After the change to VP8 the picker
  // shows VP8's untouched 8 and one entry fewer, 4 against 5.
  card->bitratePicker()->choose(25);
  card->codecs()->choose(WebRTCCodec::vp8);
  settle();
  EXPECT_EQ(feed.codec(), WebRTCCodec::vp8);
  EXPECT_EQ(card->bitratePicker()->count(), 4);
  EXPECT_EQ(card->bitratePicker()->selectedTag(), 8) << "each codec keeps its own ceiling";
  EXPECT_FALSE(card->quality()->isEnabled());
  EXPECT_EQ(card->qualityRow()->detailLabel()->text(), "Retina needs the H.264 codec.");
  EXPECT_TRUE(card->footer()->button()->isEnabled());
  test::click(card->footer()->button());
  settle();
  EXPECT_TRUE(feed.isAtDefaults());
  // This 8 is H.264's again: the restore brought the codec back and also dropped the 25 chosen for
  // it, which a look at VP8's ceiling alone would not show.
  EXPECT_EQ(card->bitratePicker()->selectedTag(), 8);
  EXPECT_FALSE(card->footer()->button()->isEnabled());
  // The default codec is written out by name, not left out of the file.
  EXPECT_EQ(stored(rig, "webRTCCodec"), json::Json("h264")) << settingsFile(rig).dump();
  // Off hides every row but the first.
  test::click(card->enabledSwitch());
  settle();
  EXPECT_FALSE(shows(card->details()));
}

// "Hardware" only where a hardware encoder runs H.264 for browsers, as the log says; the footer names the codec.
TEST(SharingPage, TheWebRTCCodecSaysWhatEncodesIt) {
  for (bool hardware : {false, true}) {
    auto options = withAddress();
    // Only the H.264 label depends on this; VP8 is labelled as software in both turns. The rig
    // takes it as an option, so each turn builds a new one.
    options.hardwareEncoders.webRTCH264 = hardware;
    Rig rig(options);
    ShownPage shown(rig);
    rig.startSharing();
    settle();
    auto* card = shown.page.cards().webRTC;
    const QStringList codecs{hardware ? "H.264 (Hardware)" : "H.264 (Software)", "VP8 (Software)"};
    EXPECT_EQ(card->codecs()->control()->options(), codecs) << hardware;
    EXPECT_EQ(card->codecs()->selectedTag(), WebRTCCodec::h264);
    EXPECT_EQ(card->footer()->label()->text(),
              "Defaults: H.264, 30 fps, 8 Mbps for each codec, Reduce Delay on, Standard quality");
  }
}

TEST(SharingPage, TheAppAndJPEGCardsWriteTheirSettingsAndRestoreDefaults) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  auto& coordinator = rig.server().coordinator();
  auto* app = shown.page.cards().receiverApp;
  EXPECT_FALSE(app->footer()->button()->isEnabled());
  app->codecPicker()->choose(ReceiverCodec::h264);
  app->frameRates()->choose(60);
  // The tag type is an optional, in which nullopt stands for no limit, so the number has to be
  // wrapped to match.
  app->bitratePicker()->choose(std::optional<std::int64_t>(15));
  settle();
  EXPECT_EQ(rig.server().receiverCodec(), ReceiverCodec::h264);
  EXPECT_EQ(stored(rig, "receiverCodec"), json::Json("h264"));
  EXPECT_EQ(coordinator.storedReceiverFrameRate(), 60);
  EXPECT_EQ(coordinator.storedReceiverMaxBitrate(), 15);
  EXPECT_EQ(app->frameRates()->selectedTag(), 60);
  EXPECT_TRUE(app->footer()->button()->isEnabled());
  // Shared screens have a quality of their own.
  EXPECT_TRUE(shows(app->qualityRow()));
  // Set on the model and not through the card, to check that the receiver card follows a setting
  // that belongs to another card.
  rig.server().setSharesScreens(false);
  settle();
  EXPECT_FALSE(shows(app->qualityRow()));
  rig.server().setSharesScreens(true);
  test::click(app->footer()->button());
  settle();
  EXPECT_TRUE(rig.server().receiverSettingsAreDefault());
  EXPECT_EQ(stored(rig, "receiverCodec"), json::Json("automatic"));
  EXPECT_FALSE(app->footer()->button()->isEnabled());

  auto* jpeg = shown.page.cards().jpeg;
  // The detail text under the frame rate is hidden at the default 30 and appears at 60.
  EXPECT_FALSE(shows(jpeg->frameRateRow()->detailLabel()));
  jpeg->frameRates()->choose(60);
  jpeg->bitratePicker()->choose(std::optional<std::int64_t>(10));
  settle();
  EXPECT_EQ(coordinator.jpegSettings().maxFrameRate, 60);
  EXPECT_TRUE(shows(jpeg->frameRateRow()->detailLabel()));
  EXPECT_EQ(jpeg->bitratePicker()->currentText(), "10 Mbps");
  test::click(jpeg->footer()->button());
  settle();
  EXPECT_EQ(coordinator.jpegSettings().maxFrameRate, 30);
  // No limit is stored as the absence of a number, not as zero, and the picker shows it as "No
  // Limit".
  EXPECT_EQ(coordinator.storedJPEGMaxBitrate(), std::nullopt);
  EXPECT_EQ(jpeg->bitratePicker()->currentText(), "No Limit");
  EXPECT_FALSE(jpeg->footer()->button()->isEnabled());
}

TEST(SharingPage, ResetAllAsksFirstAndBringsTheSettingsFileBackToTheDefaults) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  auto& page = shown.page;
  auto& server = rig.server();
  // One change in each area that the reset has to reach: the controller itself, the control model,
  // WebRTC through the preset, and the coordinator's JPEG stream.
  server.setRequiresPairing(false);
  server.setEncryptsBrowsers(true);
  server.setReceiverCodec(ReceiverCodec::hevc);
  server.control().setPointerMode(JXProtocol::PointerMode::local);
  server.applyBrowserPreset(BrowserPreset::tv);
  server.coordinator().setJPEGStreamFrameRate(15);
  settle();
  ASSERT_TRUE(page.resetButton()->isEnabled());
  // "Cancel" changes nothing.
  auto* dialog = page.confirmReset();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->text(), "Reset streaming settings?");
  dialog->button(QMessageBox::Cancel)->click();
  settle();
  EXPECT_FALSE(server.settingsAreDefault());
  // The first dialog has been answered, so the question is asked again and the pointer replaced;
  // the old one is not used after this.
  dialog = page.confirmReset();
  QAbstractButton* reset = nullptr;
  // The button carries its own text and is looked up by that, where Cancel above is a standard
  // button.
  for (auto* button : dialog->buttons())
    if (button->text() == "Reset Settings") reset = button;
  ASSERT_NE(reset, nullptr);
  reset->click();
  settle();
  EXPECT_TRUE(server.settingsAreDefault());
  EXPECT_TRUE(server.isRunning()) << "sharing stays on";
  EXPECT_FALSE(page.resetButton()->isEnabled());
  const auto file = settingsFile(rig);
  EXPECT_EQ(file.at("requiresPairing"), json::Json(true));
  EXPECT_EQ(file.at("encryptsBrowsers"), json::Json(false));
  EXPECT_EQ(file.at("receiverCodec"), json::Json("automatic"));
  EXPECT_EQ(file.at("controlPointer"), json::Json("both"));
  // Unlike the keys above, which are written back with their default values, a bitrate ceiling is
  // removed from the file.
  EXPECT_FALSE(file.contains("webRTCMaxBitrate.h264")) << "no ceiling stored: the default";
  EXPECT_EQ(file.at("jpegStreamFrameRate"), json::Json(30)) << file.dump();
}

TEST(SharingPage, TheReceiveFolderRowsFollowTheChoiceAndUseDownloadsClearsIt) {
  Rig rig(withAddress());
  ShownPage shown(rig);
  rig.startSharing();
  settle();
  auto* card = shown.page.cards().receiveFiles;
  auto& folder = rig.server().receiveFolder();
  EXPECT_EQ(card->saveToRow()->detailLabel()->text(), "Downloads");
  EXPECT_FALSE(shows(card->useDownloadsButton()));
  // Placed beside the rig's data folder. The row shows only the last part of the path, "Received".
  const auto chosen = rig.dataPath().parent_path() / "Received";
  std::filesystem::create_directories(chosen);
  // Goes straight to the model, which avoids a folder dialog; the row and the button have to
  // follow the model.
  folder.useFolder(chosen);
  settle();
  EXPECT_EQ(card->saveToRow()->detailLabel()->text(), "Received");
  EXPECT_TRUE(shows(card->useDownloadsButton()));
  test::click(card->useDownloadsButton());
  settle();
  EXPECT_FALSE(folder.hasChosenFolder());
  EXPECT_FALSE(shows(card->useDownloadsButton()));
  EXPECT_EQ(card->saveToRow()->detailLabel()->text(), "Downloads");
}

// Pictures of the whole page, as tall as it is, for a person to look at.
struct PageState {
  // Names both the picture and, through the generator at the end, the test.
  std::string name;
  Rig::Options options;
  // Brings the rig into the state once the page is shown; null leaves it as built. Viewers are put
  // into the caller's vector so that they stay connected after the function returns.
  std::function<void(Rig&, std::vector<std::unique_ptr<test::TestViewer>>&)> prepare;
};

// The parameter is an index into pageStates(), not the state itself.
class SharingPageSnapshots : public ::testing::TestWithParam<std::size_t> {};

const std::vector<PageState>& pageStates() {
  // Built on the first call, which happens while the tests are registered and before any test body
  // runs. Being static, it lets the returned reference stay valid for the whole run.
  static const std::vector<PageState> all = {
      {"sharing-page-off", withAddress(), nullptr},
      {"sharing-page-on", withAddress(), [](Rig& rig, auto&) { rig.startSharing(); }},
      {"sharing-page-this-computer-only", {}, [](Rig& rig, auto&) { rig.startSharing(); }},
      {"sharing-page-start-error", withAddress(),
       [](Rig& rig, auto&) {
         rig.server().setLastError("Display Sharing: The HTTP port 8377 is in use by another program.");
       }},
      {"sharing-page-viewer-connected", withAddress(),
       [](Rig& rig, auto& viewers) {
         rig.startSharing();
         rig.server().setRequiresPairing(false);
         // Kept in the vector, since a viewer destroyed at the end of this function would be gone
         // before the picture is taken.
         viewers.push_back(rig.connectViewer("Tablet"));
         rig.server().webRTC().setCodec(WebRTCCodec::vp8);
         // The client and its pairing can arrive at different moments, so both are waited for. The
         // result is not checked here.
         test::spinUntil([&] { return rig.server().clients().size() == 1 && rig.server().pairedDeviceCount() == 1; });
       }},
  };
  return all;
}

TEST_P(SharingPageSnapshots, RendersTheWholePage) {
  const auto& state = pageStates()[GetParam()];
  Rig rig(state.options);
  // Declared after the rig and outside the block below, so the page is destroyed first, then the
  // viewers, and the rig last.
  std::vector<std::unique_ptr<test::TestViewer>> viewers;
  {
    ShownPage shown(rig);
    if (state.prepare) state.prepare(rig, viewers);
    settle();
    auto* content = shown.page.widget();
    // Much taller than the content, so the layout gives each part its full height before the parts
    // are measured.
    shown.page.resize(842, 6000);
    settle();
    // As tall as the page's parts, with its margin below the last one.
    int bottom = 0;
    // Direct children only, because geometry() is relative to the parent and deeper widgets would
    // count from another origin. Hidden parts are skipped, so the off state gives a short picture.
    for (auto* part : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (part->isVisible()) bottom = std::max(bottom, part->geometry().bottom());
    // With the last part ending at 1500, the page becomes 1530 high. The width stays the same as
    // in the measuring pass, so texts wrap as they did then.
    shown.page.resize(842, bottom + 28 + 2);
    settle();
    // Takes the content widget and not the page around it, so the picture holds the whole content.
    const auto picture = test::snapshot(*content, state.name);
    EXPECT_FALSE(picture.isNull());
    // Asked after the drawing, when the symbols the page uses have been requested.
    EXPECT_EQ(missingSymbols(), std::set<std::string>{});
    for (const auto& text : test::userVisibleTexts(shown.page))
      EXPECT_EQ(test::foreignPlaceNames(text), std::vector<QString>{}) << text.toStdString();
    if (state.name == "sharing-page-on") {
      // Reads the code out of the picture of the whole page, so it must still be legible at the
      // size it has there.
      EXPECT_EQ(test::decodeQRCodes(picture), std::vector<std::string>{*rig.server().serverURL()});
    }
  }
  viewers.clear();
}

// The end of the range is exclusive: the five states give the indices 0 to 4, and a state added to
// the table gets its test by itself. The names pass through parameterName because GoogleTest
// accepts only letters, digits and underscores, and the state names contain hyphens.
INSTANTIATE_TEST_SUITE_P(States, SharingPageSnapshots, ::testing::Range<std::size_t>(0, pageStates().size()),
                         [](const auto& info) { return test::parameterName(pageStates()[info.param].name); });

}  // namespace
}  // namespace jx::ui
