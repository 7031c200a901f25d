// The sharing controller on the fake display layer: construction, its settings (stored values, the keys each
// setter writes, the test runner's fixed values), the offered display list and the browser presets.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "capture/CaptureTestSupport.h"
#include "core/Json.h"
#include "displays/DisplayStore.h"
#include "server/PairedDevice.h"
#include "sharing/FakeSharingRig.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// Zero bytes: the smallest code, so its padding shows.
class ZeroRandom final : public SecureRandom {
 public:
  void fill(std::span<std::byte> bytes) override { std::fill(bytes.begin(), bytes.end(), std::byte{0}); }
};

class ServerControllerTest : public ::testing::Test {
 protected:
  HeadlessMainActor actor;
  SystemClock clock;
  test::DeterministicRandom random;
  test::TempFolder folder;
  std::filesystem::path settingsFile = folder.path() / "config" / "defaults.json";
  std::optional<SettingsStore> settings;
  DataFolder dataFolder{folder.path() / "data"};
  ThreadPool pool{2};
  std::optional<Environment> env;
  test::FakeSharingRig rig{actor};
  std::shared_ptr<ServerController> controller;

  void TearDown() override {
    if (controller) run(controller->manager().tearDownAllDisplays());
    destroy();
  }

  // Settings as another run left them.
  void store(const json::Json& values) {
    std::filesystem::create_directories(settingsFile.parent_path());
    std::ofstream(settingsFile) << values.dump();
  }
  json::Json storedFile() const {
    auto text = test::readFile(settingsFile);
    return text.empty() ? json::Json::object() : json::Json::parse(text);
  }

  ServerController& make(bool testRunner, ServerController::Options options = test::FakeSharingRig::options(),
                         SecureRandom* source = nullptr, std::vector<LANAddresses::Address> lan = {}) {
    std::filesystem::create_directories(settingsFile.parent_path());
    settings.emplace(settingsFile);
    env.emplace(
        Environment{actor, pool, clock, source ? *source : random, *settings, dataFolder, testRunner, "127.0.0.1"});
    options.watchNetwork = false;
    options.lanAddresses = [lan] { return lan; };
    controller = rig.make(*env, std::move(options));
    return *controller;
  }
  void destroy() {
    std::weak_ptr<ServerController> weak = controller;
    rig.destroy(controller);
    EXPECT_TRUE(weak.expired());
  }
  void run(Task<void> task) {
    auto done = test::startTask(actor, std::move(task));
    ASSERT_TRUE(actor.runUntil([&] { return *done; }, 15s));
  }
  // Lets every task the controller started (pushes, hand-overs) reach the server. They pass between the main actor
  // and the server's strand only: both run until the strand hands nothing more back.
  void settle() {
    actor.runUntilIdle();
    do test::runOn(controller->server()->executor(), [] {});
    while (actor.runUntilIdle() > 0);
  }
  template <class Work>
  auto onServer(Work work) {
    return test::runOn(controller->server()->executor(), std::move(work));
  }
};

// An announcer that tells the host name it announces under, which the test changes.
class AnnouncingPublisher final : public ServicePublisher {
 public:
  void publish(uint16_t, std::map<std::string, std::string>) override {}
  void withdraw() override {}
  void followAnnouncedHostName(std::function<void(std::optional<std::string>)> changed) override {
    std::lock_guard lock(mutex_);
    follower_ = std::move(changed);
    if (follower_) follower_(name_);
  }
  void announce(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
    if (follower_) follower_(name_);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> name_;
  std::function<void(std::optional<std::string>)> follower_;
};

// The address shown, copied and put in the QR code, and the name in the viewer page's header, are ones that
// answer now: the .local name only while the announcer says it is announced, else the LAN address.
TEST_F(ServerControllerTest, TheLocalNameIsOfferedOnlyWhileItIsAnnounced) {
  auto publisher = std::make_shared<AnnouncingPublisher>();
  auto options = test::FakeSharingRig::options();
  options.servicePublisher = publisher;
  auto& made = make(true, std::move(options), nullptr, {{"eth0", "192.168.1.20"}});
  run(made.start());
  ASSERT_TRUE(made.httpPort() && made.secureHTTPPort());
  const auto http = std::to_string(*made.httpPort()), https = std::to_string(*made.secureHTTPPort());
  struct Case {
    std::optional<std::string> announced;
    bool encrypted;
    std::string url;
    std::optional<std::string> alternate;
  };
  const Case cases[] = {
      {std::nullopt, true, "https://192.168.1.20:" + https + "/", std::nullopt},
      {"studio.local", true, "https://studio.local:" + https + "/", "https://192.168.1.20:" + https},
      {"studio-2.local", true, "https://studio-2.local:" + https + "/", "https://192.168.1.20:" + https},
      {"studio-2.local", false, "http://192.168.1.20:" + http + "/", "http://studio-2.local:" + http},
      {std::nullopt, false, "http://192.168.1.20:" + http + "/", std::nullopt},
      {std::nullopt, true, "https://192.168.1.20:" + https + "/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced.value_or("(not announced)") + (c.encrypted ? " encrypted" : " plain"));
    publisher->announce(c.announced);
    test::runOn(actor.executor(), [&] { made.setEncryptsBrowsers(c.encrypted); }, &actor);
    EXPECT_TRUE(actor.runUntil([&] { return made.announcedHostName() == c.announced; }, 5s));
    EXPECT_EQ(made.serverURL(), c.url);
    EXPECT_EQ(made.alternateAddress(), c.alternate);
    // The viewer page's header names the machine by the same rule.
    settle();
    const auto page = test::runCommand("curl -sk --max-time 10 " + (c.encrypted ? "https://127.0.0.1:" + https
                                                                                : "http://127.0.0.1:" + http) +
                                       "/");
    EXPECT_NE(page.output.find("id=\"host\">" + c.announced.value_or("") + "</span>"), std::string::npos)
        << page.output.substr(0, 1500);
  }
  run(made.stop());
}

// A stream link's watch-only token opens a screen only while pairing is off: while it is required no such link
// is made (no token kept, nothing copied) and the reason says why.
TEST_F(ServerControllerTest, AStreamLinkOfAScreenIsNotMadeWhilePairingIsRequired) {
  std::vector<std::string> copied;
  auto options = test::FakeSharingRig::options();
  options.copyText = [&copied](const std::string& text) { copied.push_back(text); };
  auto& made = make(true, std::move(options));
  run(made.start());
  ASSERT_FALSE(made.screens().screens().empty());
  const Uuid screen = made.screens().screens().front().id;
  const Uuid virtualDisplay = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
  const std::string base = "http://192.168.1.20:8377/";
  ASSERT_TRUE(made.requiresPairing());
  EXPECT_EQ(made.streamLinkUnavailable(screen),
            "Stream links show built-in and connected displays only while Require Pairing Code is off");
  EXPECT_EQ(made.streamLinkUnavailable(virtualDisplay), std::nullopt);
  run(made.copyStreamLink(base, screen));
  run(made.refresh());
  EXPECT_TRUE(copied.empty());
  EXPECT_EQ(made.streamLinkCount(), 0) << "no watch-only token was kept";

  test::runOn(actor.executor(), [&] { made.setRequiresPairing(false); }, &actor);
  EXPECT_EQ(made.streamLinkUnavailable(screen), std::nullopt);
  run(made.copyStreamLink(base, screen));
  EXPECT_EQ(copied, std::vector<std::string>{base + "stream.mjpg?display=" + screen.string()});
  run(made.stop());
}

TEST_F(ServerControllerTest, ConstructionOpensNothingAndTheCodeHasSixDigits) {
  ZeroRandom zeros;
  auto& made = make(false, {}, &zeros);
  EXPECT_FALSE(made.isRunning());
  EXPECT_EQ(made.httpPort(), std::nullopt);
  EXPECT_EQ(made.webSocketPort(), std::nullopt);
  EXPECT_EQ(onServer([&] { return made.server()->webSocketPort(); }), std::nullopt);
  EXPECT_EQ(onServer([&] { return made.server()->pin(); }), "000000");
  EXPECT_EQ(made.pin(), "");  // until the first refresh
  run(made.refresh());
  EXPECT_EQ(made.pin(), "000000");
  EXPECT_EQ(made.pinDisplayText(), "000 000");
}

// The main actor is the application's event loop: neither making the controller nor dropping it may wait there
// for the server's strand. Dropping it asks the strand to stop the server, which happens once the strand is free.
TEST_F(ServerControllerTest, DroppingTheControllerNeverWaitsForTheServersStrand) {
  auto& made = make(false);
  run(made.start());
  const auto port = made.httpPort();
  ASSERT_TRUE(port);
  auto listens = [&] {
    for (const auto& socket : test::listeningSockets())
      if (socket.port == *port) return true;
    return false;
  };
  ASSERT_TRUE(listens());
  run(made.manager().tearDownAllDisplays());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  asio::post(made.server()->executor(), [released, &busy] {
    busy = true;
    released.wait();
  });
  ASSERT_TRUE(test::eventually([&] { return busy.load(); }));
  // The strand is let go once the teardown has returned; should the teardown wait for the strand after all, it ends
  // three seconds later, when the strand is let go anyway.
  std::promise<void> returned;
  std::thread releaser([&release, done = returned.get_future()] {
    done.wait_for(3s);
    release.set_value();
  });
  const auto before = std::chrono::steady_clock::now();
  destroy();
  const auto took = std::chrono::steady_clock::now() - before;
  returned.set_value();
  releaser.join();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(test::eventually([&] { return !listens(); })) << "the posted stop closes the listeners";
}

// A stored file that cannot be opened is named to the user once, for the whole run, and no save of the run replaces
// it; the files that read are used as ever.
TEST_F(ServerControllerTest, AStoredFileThatCannotBeReadIsToldOnceAndNotWrittenOverInTheRun) {
  const auto pairedFile = folder.path() / "data" / std::string(PairedDeviceStore::kFileName);
  dataFolder = DataFolder(folder.path() / "data", test::failingReader(EACCES, std::string(PairedDeviceStore::kFileName)));
  PairedDeviceStore(DataFolder(folder.path() / "data"))
      .save({{PairedDeviceStore::tokenHash("a"), "Studio", ClientKind::mac,
              std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)), false}});
  const auto bytes = test::readFile(pairedFile);
  test::LogCapture log;
  auto& made = make(false);
  EXPECT_EQ(made.keptFilesNotice(),
            std::optional(KeptFilesNotice{
                "Paired devices could not be read (Permission denied). " + pairedFile.string() +
                    " is left as it is, and changes made in this run are not saved to it.",
                "Paired devices could not be read: changes are not saved in this run"}));
  EXPECT_TRUE(log.contains("Paired devices could not be read, starting empty: cannot open " + pairedFile.string() +
                           ": Permission denied; left where it is, not written over in this run"));
  EXPECT_EQ(onServer([&] { return made.server()->paired().size(); }), 0u);

  // Forgetting every pairing saves the empty list, which is not written.
  run(made.forgetAllDevices());
  ASSERT_TRUE(log.waitFor("Paired devices could not be saved: " + pairedFile.string() + " is left as it was"));
  EXPECT_EQ(test::readFile(pairedFile), bytes);
  EXPECT_TRUE(test::filesSetAside(pairedFile).empty());
}

TEST(KeptFilesNotice, NamesEachFileWithWhyAndWhereAndAllOfThemInOneShortLine) {
  auto kept = [](const char* path, int code) {
    return KeptFile{path, systemFileError(code == EIO ? "cannot read" : "cannot open", path, code)};
  };
  EXPECT_EQ(keptFilesNotice(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(keptFilesNotice(kept("/c/defaults.json", EACCES), {})->brief,
            "Settings could not be read: changes are not saved in this run");
  const auto notice = keptFilesNotice(
      kept("/c/defaults.json", EIO), {kept("/d/displays.json", EMFILE), kept("/d/viewer-limits.json", EISDIR)});
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            "Settings could not be read (Input/output error). /c/defaults.json is left as it is, and changes made in "
            "this run are not saved to it.\n"
            "Saved displays could not be read (Too many open files). /d/displays.json is left as it is, and changes "
            "made in this run are not saved to it.\n"
            "Viewer limits could not be read (Is a directory). /d/viewer-limits.json is left as it is, and changes "
            "made in this run are not saved to it.");
  EXPECT_EQ(notice->brief, "Settings, saved displays and viewer limits could not be read: changes are not saved in "
                           "this run");
}

TEST_F(ServerControllerTest, AGivenCodeReplacesTheRandomOne) {
  ServerController::Options options;
  options.pin = "012345";
  auto& made = make(false, options);
  EXPECT_EQ(onServer([&] { return made.server()->pin(); }), "012345");
}

TEST_F(ServerControllerTest, StoredSettingsAreReadWithTheirDefaultsForMissingOrWrongValues) {
  store({{"requiresPairing", false},
         {"receivesFiles", false},
         {"syncsClipboard", true},
         {"encryptsBrowsers", true},
         {"receiverLowestLatency", false},
         {"receiverCodec", "hevc"},
         {"shareScreens", false},
         {"screensRetina", true}});
  {
    auto& made = make(false);
    EXPECT_FALSE(made.requiresPairing());
    EXPECT_FALSE(made.receivesFiles());
    EXPECT_TRUE(made.syncsClipboard());
    EXPECT_TRUE(made.encryptsBrowsers());
    EXPECT_FALSE(made.receiverLowestLatency());
    EXPECT_EQ(made.receiverCodec(), ReceiverCodec::hevc);
    EXPECT_FALSE(made.sharesScreens());
    EXPECT_TRUE(made.screensRetina());
    EXPECT_TRUE(made.coordinator().screensRetina());
    // The server starts with the stored values.
    EXPECT_FALSE(onServer([&] { return made.server()->requiresPairing(); }));
    EXPECT_TRUE(made.server()->browserEncryption());
    EXPECT_EQ(onServer([&] { return made.server()->receiverCodec(); }), ReceiverCodec::hevc);
    EXPECT_FALSE(onServer([&] { return made.server()->receiverSettings().lowestLatency; }));
  }
  destroy();

  // Wrong kinds and unknown texts read as the defaults; the unknown codec text stays stored until a pick.
  store({{"requiresPairing", "no"}, {"receiverCodec", "av1"}, {"shareScreens", 0}, {"encryptsBrowsers", "yes"}});
  auto& made = make(false);
  EXPECT_TRUE(made.requiresPairing());
  EXPECT_EQ(made.receiverCodec(), ReceiverCodec::automatic);
  EXPECT_TRUE(made.sharesScreens());
  EXPECT_FALSE(made.encryptsBrowsers());
  EXPECT_TRUE(made.settingsAreDefault());
  EXPECT_EQ(storedFile()["receiverCodec"], "av1");
  made.setReceiverCodec(ReceiverCodec::h264);
  EXPECT_EQ(storedFile()["receiverCodec"], "h264");
}

TEST_F(ServerControllerTest, EachSetterWritesExactlyItsOwnKey) {
  struct Case {
    std::function<void(ServerController&)> set;
    std::string key;
    json::Json stored;
  };
  const std::vector<Case> cases{
      {[](auto& c) { c.setRequiresPairing(false); }, "requiresPairing", false},
      {[](auto& c) { c.setReceivesFiles(false); }, "receivesFiles", false},
      {[](auto& c) { c.setSyncsClipboard(true); }, "syncsClipboard", true},
      {[](auto& c) { c.setEncryptsBrowsers(true); }, "encryptsBrowsers", true},
      {[](auto& c) { c.setReceiverLowestLatency(false); }, "receiverLowestLatency", false},
      {[](auto& c) { c.setReceiverCodec(ReceiverCodec::hevc); }, "receiverCodec", "hevc"},
      {[](auto& c) { c.setSharesScreens(false); }, "shareScreens", false},
      {[](auto& c) { c.setScreensRetina(true); }, "screensRetina", true},
  };
  for (const auto& test : cases) {
    std::filesystem::remove(settingsFile);
    auto& made = make(false);
    test::runOn(actor.executor(), [&] { test.set(made); }, &actor);
    EXPECT_EQ(storedFile(), json::Json({{test.key, test.stored}})) << test.key;
    destroy();
  }
}

TEST_F(ServerControllerTest, SettingsThatRunTheirWorkOnEverySetWriteEvenWhenUnchanged) {
  auto& made = make(false);
  made.setRequiresPairing(true);
  made.setReceivesFiles(true);
  made.setSyncsClipboard(false);
  // The others write only a change.
  made.setSharesScreens(true);
  made.setEncryptsBrowsers(false);
  made.setReceiverCodec(ReceiverCodec::automatic);
  EXPECT_EQ(storedFile(), json::Json({{"requiresPairing", true}, {"receivesFiles", true}, {"syncsClipboard", false}}));
}

TEST_F(ServerControllerTest, UnderTheTestRunnerOnlyThePairingRuleIsReadAndNothingIsWritten) {
  const json::Json stored{{"requiresPairing", false},  {"receivesFiles", false},        {"syncsClipboard", true},
                          {"encryptsBrowsers", true},  {"receiverLowestLatency", false}, {"receiverCodec", "hevc"},
                          {"shareScreens", true},      {"screensRetina", true}};
  store(stored);
  auto& made = make(true);
  EXPECT_FALSE(made.requiresPairing());
  EXPECT_TRUE(made.receivesFiles());
  EXPECT_FALSE(made.syncsClipboard());
  EXPECT_FALSE(made.encryptsBrowsers());
  EXPECT_TRUE(made.receiverLowestLatency());
  EXPECT_EQ(made.receiverCodec(), ReceiverCodec::automatic);
  EXPECT_FALSE(made.sharesScreens());
  EXPECT_FALSE(made.screensRetina());

  // Changes take effect but are not written.
  made.setRequiresPairing(true);
  made.setEncryptsBrowsers(true);
  made.setReceiverCodec(ReceiverCodec::h264);
  made.setSharesScreens(true);
  made.coordinator().setJPEGStreamFrameRate(15);
  settle();
  EXPECT_TRUE(onServer([&] { return made.server()->requiresPairing(); }));
  EXPECT_TRUE(made.server()->browserEncryption());
  EXPECT_EQ(onServer([&] { return made.server()->receiverCodec(); }), ReceiverCodec::h264);
  EXPECT_EQ(storedFile(), stored);
}

TEST_F(ServerControllerTest, TheOfferedDisplayListFollowsSavedDisplaysAndTheScreenSetting) {
  VirtualDisplayConfiguration saved;
  saved.id = Uuid::random(random);
  saved.name = "Side Panel";
  saved.width = 1280;
  saved.height = 720;
  DisplayStore(dataFolder, log::logger("store")).save({saved});

  auto& made = make(true);
  test::runOn(actor.executor(), [&] { made.observeDisplays(); }, &actor);
  const auto offered = [&] { return onServer([&] { return made.server()->offeredDisplays(); }); };
  const auto screen = made.screens().screens().at(0);

  // Saved but not live: offered, not connected; screens are not shared under the test runner.
  auto list = ServerController::displaySummaries(made.manager(), &made.screens(), made.sharesScreens());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (DisplaySummary{saved.id, "Side Panel", 1280, 720, false, false, false, false}));

  // Screens on: every screen of the directory follows, connected and marked as a screen, without a restart.
  test::runOn(actor.executor(), [&] { made.setSharesScreens(true); }, &actor);
  settle();
  list = offered();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (DisplaySummary{screen.id, screen.name, int(screen.width), int(screen.height), screen.hiDPI,
                                     true, true, false}));

  // The saved display comes online: connected.
  test::runOn(actor.executor(), [&] { made.manager().reactivate(saved.id); }, &actor);
  ASSERT_TRUE(actor.runUntil([&] { return made.manager().isActive(saved.id); }, 10s));
  settle();
  list = offered();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].connected);

  // Another client switches it to another mode: it is offered at the size it has now, and the saved size stays.
  const DisplayId number = made.manager().activeDisplay(saved.id)->handle->displayID();
  const auto switchTo = [&](std::int64_t width, std::int64_t height) {
    test::runOn(
        actor.executor(),
        [&] {
          DisplayConfiguration change;
          change.changes[number].modeId = rig.displays.addMode(number, width, height, 60);
          EXPECT_TRUE(rig.displays.configure(change));
        },
        &actor);
    settle();
  };
  switchTo(1024, 768);
  list = offered();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (DisplaySummary{saved.id, "Side Panel", 1024, 768, false, true, false, false}));
  EXPECT_EQ(made.manager().configurations().at(0).width, 1280);
  switchTo(1280, 720);
  EXPECT_EQ(offered().at(0), (DisplaySummary{saved.id, "Side Panel", 1280, 720, false, true, false, false}));

  // Screens off again, and nothing saved: empty.
  test::runOn(actor.executor(), [&] { made.setSharesScreens(false); }, &actor);
  run(made.manager().removeAll());
  settle();
  EXPECT_TRUE(offered().empty());
}

TEST_F(ServerControllerTest, ChangesMadeWhileAListTravelsAreHandedOverToo) {
  auto& made = make(true);
  test::runOn(actor.executor(), [&] { made.observeDisplays(); }, &actor);
  // Two changes before any hand-over has run: the last state arrives.
  test::runOn(actor.executor(), [&] {
    made.setSharesScreens(true);
    made.setSharesScreens(false);
    made.setSharesScreens(true);
  }, &actor);
  settle();
  EXPECT_EQ(onServer([&] { return made.server()->offeredDisplays(); }).size(), 1u);
  // A change right after a hand-over was asked, before it reached the server.
  test::runOn(actor.executor(), [&] { made.setSharesScreens(false); }, &actor);
  actor.runUntilIdle();
  test::runOn(actor.executor(), [&] { made.setSharesScreens(true); }, &actor);
  settle();
  EXPECT_EQ(onServer([&] { return made.server()->offeredDisplays(); }).size(), 1u);
}

TEST_F(ServerControllerTest, BrowserPresetsMatchAndApply) {
  auto& made = make(true);
  auto& webRTC = made.webRTC();
  auto& coordinator = made.coordinator();
  // Under the test runner WebRTC starts off, which neither preset has.
  EXPECT_FALSE(webRTC.isEnabled());
  EXPECT_EQ(made.browserPreset(), std::nullopt);

  struct Case {
    const char* what;
    std::function<void()> change;
    std::optional<BrowserPreset> expected;
  };
  const std::vector<Case> cases{
      {"tv applied", [&] { made.applyBrowserPreset(BrowserPreset::tv); }, BrowserPreset::tv},
      {"standard applied", [&] { made.applyBrowserPreset(BrowserPreset::standard); }, BrowserPreset::standard},
      {"encryption on", [&] { made.setEncryptsBrowsers(true); }, std::nullopt},
      {"vp8", [&] { webRTC.applyPreset(WebRTCCodec::vp8, 8, 30, true); }, std::nullopt},
      {"JPEG at 15 fps", [&] { coordinator.setJPEGStreamFrameRate(15); }, std::nullopt},
      {"a JPEG ceiling", [&] { coordinator.setJPEGStreamMaxBitrate(10); }, std::nullopt},
      {"H.264 at 5 Mbit/s", [&] { webRTC.applyPreset(WebRTCCodec::h264, 5, 30, true); }, std::nullopt},
      {"WebRTC off", [&] { webRTC.setIsEnabled(false); }, std::nullopt},
      {"Retina", [&] { webRTC.setRetina(true); }, std::nullopt},
  };
  for (const auto& test : cases) {
    made.applyBrowserPreset(BrowserPreset::standard);
    test.change();
    EXPECT_EQ(made.browserPreset(), test.expected) << test.what;
  }

  // Applying twice is applying once; standard puts the ceiling back to 8.
  webRTC.applyPreset(WebRTCCodec::h264, 5, 60, false);
  made.setEncryptsBrowsers(true);
  made.applyBrowserPreset(BrowserPreset::standard);
  made.applyBrowserPreset(BrowserPreset::standard);
  EXPECT_EQ(webRTC.maxBitrate(), 8);
  EXPECT_EQ(webRTC.frameRate(), 30);
  EXPECT_FALSE(made.encryptsBrowsers());
  EXPECT_EQ(made.browserPreset(), BrowserPreset::standard);
}

TEST_F(ServerControllerTest, ResetPutsEverySharingSettingBack) {
  auto& made = make(true);
  // Screens start unshared under the test runner, which is not the default.
  EXPECT_FALSE(made.settingsAreDefault());
  made.setRequiresPairing(false);
  made.setSyncsClipboard(true);
  made.setEncryptsBrowsers(true);
  made.setReceiverCodec(ReceiverCodec::hevc);
  made.coordinator().setReceiverStreamFrameRate(60);
  made.control().setPointerMode(JXProtocol::PointerMode::local);
  made.webRTC().applyPreset(WebRTCCodec::vp8, 3, 60, false);
  made.coordinator().setJPEGStreamMaxBitrate(10);
  EXPECT_FALSE(made.settingsAreDefault());
  EXPECT_FALSE(made.receiverSettingsAreDefault());
  made.resetSettings();
  EXPECT_TRUE(made.settingsAreDefault());
  EXPECT_TRUE(made.receiverSettingsAreDefault());
  settle();
  EXPECT_TRUE(onServer([&] { return made.server()->requiresPairing(); }));
  EXPECT_EQ(onServer([&] { return made.server()->receiverCodec(); }), ReceiverCodec::automatic);
}

}  // namespace
}  // namespace jx
