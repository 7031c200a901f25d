// The Display Sharing cards' rules without Qt: which rows show in each state, the texts that follow the state,
// the choices each card offers (the same lists the models keep and accept) and when "Restore Defaults" is on.

#include <gtest/gtest.h>

#include <algorithm>

#include "capture/StreamCoordinator.h"
#include "shell/SharingCardModels.h"
#include "webrtc/WebRTCFeed.h"

namespace jx::cards {
namespace {

// Collects the visible labels in list order, so one comparison checks wording, order and count
// together. An empty option list gives an empty vector.
template <class T>
std::vector<std::string> texts(const std::vector<labels::Option<T>>& options) {
  std::vector<std::string> made;
  for (const auto& option : options) made.push_back(option.text);
  return made;
}

// The counterpart of texts() for the values behind the labels. Comparing both for one list pins
// which label stands for which value, since the two results share their indexes.
template <class T>
std::vector<T> tags(const std::vector<labels::Option<T>>& options) {
  std::vector<T> made;
  for (const auto& option : options) made.push_back(option.tag);
  return made;
}

using Strings = std::vector<std::string>;

// The two rows depend on different inputs. The code follows the pairing switch, while the forget
// row needs at least one remembered device or stream link and ignores the switch. So {false, 2, 1}
// hides the code yet still offers to forget "2 paired devices · 1 stream link".
TEST(PairingCardModel, TheCodeShowsWhileRequiredAndForgettingWhileAnythingIsRemembered) {
  struct Case {
    PairingState state;
    bool codeShown;
    bool forgetShown;
    std::string forgetTitle;
    // Expected to be true exactly where streamLinks is above zero: the detail text speaks of
    // stream-link permissions when there are some to lose.
    bool mentionsLinks;
  };
  // The title leaves out a count of zero, picks singular or plural for each count by itself, and
  // joins two counts with a middle dot. With nothing remembered it is empty.
  const std::vector<Case> cases{
      {{true, 0, 0}, true, false, "", false},
      {{false, 0, 0}, false, false, "", false},
      {{true, 1, 0}, true, true, "1 paired device", false},
      {{false, 2, 1}, false, true, "2 paired devices \u00B7 1 stream link", true},
      {{true, 0, 3}, true, true, "3 stream links", true},
  };
  for (const auto& c : cases) {
    const auto view = pairingView(c.state);
    // The cases carry no name, so the three inputs are printed as a tuple to tell which one
    // failed.
    const auto what =
        ::testing::PrintToString(std::tuple{c.state.requiresPairing, c.state.pairedDevices, c.state.streamLinks});
    EXPECT_EQ(view.required, c.state.requiresPairing) << what;
    EXPECT_EQ(view.codeShown, c.codeShown) << what;
    EXPECT_EQ(view.forgetShown, c.forgetShown) << what;
    EXPECT_EQ(view.forgetTitle, c.forgetTitle) << what;
    EXPECT_EQ(view.forgetDetail.find("stream-link permissions") != std::string::npos, c.mentionsLinks) << what;
    // Checked in each case, including those where the forget row is hidden: the detail text is
    // filled in regardless of forgetShown.
    EXPECT_NE(view.forgetDetail.find("must enter the code again to control this computer."), std::string::npos);
  }
  EXPECT_EQ(pairingView({true, 0, 0}).requiredDetail,
            "Enter this code on each new device. Paired devices are remembered.");
  EXPECT_EQ(pairingView({false, 0, 0}).requiredDetail,
            "Anyone on the same network can view shared displays without a code.");
}

TEST(ScreensCardModel, TheSharedNamesShowOnlyWhileScreensAreSharedAndThereAreAny) {
  // Compares the whole view, so a field added to ScreensView counts here too. Names are joined
  // with a comma and a space, in the order given.
  EXPECT_EQ(screensView({true, {"Built-in", "DP-1"}}),
            (ScreensView{.on = true, .namesText = "Currently shared: Built-in, DP-1", .namesShown = true}));
  // Sharing is on but the list is empty, so the row is hidden rather than shown with nothing after
  // its label.
  EXPECT_EQ(screensView({true, {}}).namesShown, false);
  // Names read before sharing went off are not shown.
  const auto off = screensView({false, {"Built-in"}});
  EXPECT_FALSE(off.on);
  EXPECT_FALSE(off.namesShown);
  // The old name is dropped from the text itself, not merely hidden: only the label is left.
  EXPECT_EQ(off.namesText, "Currently shared: ");
}

// Three rows depend on control being on. With it on, a false third field of the state brings up
// the permission row and a false fourth field brings up the code row; the first case has both
// false and shows neither, because control is off. The pointer mode is passed through even then.
TEST(ControlCardModel, ThePointerPermissionAndCodeRowsFollowControlPermissionAndPairing) {
  using JXProtocol::PointerMode;
  struct Case {
    ControlState state;
    ControlView view;
  };
  // Fields not named in a view keep their defaults, so each case also asserts that the rows it
  // leaves out stay hidden.
  const std::vector<Case> cases{
      {{false, PointerMode::both, false, false}, {.on = false, .pointerMode = PointerMode::both}},
      {{true, PointerMode::local, true, true}, {.on = true, .pointerShown = true, .pointerMode = PointerMode::local}},
      {{true, PointerMode::both, false, true},
       {.on = true, .pointerShown = true, .pointerMode = PointerMode::both, .permissionShown = true}},
      {{true, PointerMode::remote, true, false},
       {.on = true, .pointerShown = true, .pointerMode = PointerMode::remote, .codeShown = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(controlView(c.state), c.view) << static_cast<int>(c.state.pointerMode);
  // Read with the tags on the next line, index by index: "Viewing Device Only" is local and "This
  // Computer Only" is remote, so local and remote are meant from the viewer's side. Changing the
  // order of one list without the other would swap the meaning.
  EXPECT_EQ(texts(pointerModeOptions()), (Strings{"Viewing Device Only", "This Computer Only", "Both (Recommended)"}));
  EXPECT_EQ(tags(pointerModeOptions()), (std::vector{PointerMode::local, PointerMode::remote, PointerMode::both}));
}

// With receiving on, the folder row shows in each case, undecided adds the access row and denied
// adds the denied row. With it off, the folder, error, access and denied flags are all false
// whatever the folder state.
TEST(ReceiveFilesCardModel, EachFolderStateShowsItsRowAndNothingShowsWhileReceivingIsOff) {
  const std::filesystem::path downloads = "/home/ana/Downloads";
  const std::filesystem::path chosen = "/media/ana/Drive/Inbox";
  struct Case {
    std::string what;
    ReceiveFilesState state;
    bool folderShown;
    // Follows the chosen folder and not the switch: it is true in "off, denied, with an error",
    // where folderShown is false. Code that lays out the card must not read it as proof that the
    // folder row is visible.
    bool useDownloadsShown;
    bool errorShown;
    bool accessShown;
    bool deniedShown;
    // Filled in even while the denied row is hidden. For a chosen folder it uses the last part of
    // the path, so /media/ana/Drive/Inbox gives "Can't Save to Inbox"; the Downloads folder has a
    // wording of its own.
    std::string deniedTitle;
  };
  const std::vector<Case> cases{
      {"downloads, allowed",
       {true, downloads, {}, {}, ReceiveFolderState::allowed},
       true,
       false,
       false,
       false,
       false,
       "Downloads Access Is Off"},
      {"downloads, undecided",
       {true, downloads, {}, {}, ReceiveFolderState::undecided},
       true,
       false,
       false,
       true,
       false,
       "Downloads Access Is Off"},
      {"downloads, denied",
       {true, downloads, {}, {}, ReceiveFolderState::denied},
       true,
       false,
       false,
       false,
       true,
       "Downloads Access Is Off"},
      {"chosen, denied",
       {true, chosen, chosen, {}, ReceiveFolderState::denied},
       true,
       true,
       false,
       false,
       true,
       "Can't Save to Inbox"},
      {"chosen with an error",
       {true, chosen, chosen, "The folder is gone.", ReceiveFolderState::allowed},
       true,
       true,
       true,
       false,
       false,
       "Can't Save to Inbox"},
      {"off, denied, with an error",
       {false, chosen, chosen, "The folder is gone.", ReceiveFolderState::denied},
       false,
       true,
       false,
       false,
       false,
       "Can't Save to Inbox"},
      {"off, undecided",
       {false, downloads, {}, {}, ReceiveFolderState::undecided},
       false,
       false,
       false,
       false,
       false,
       "Downloads Access Is Off"},
  };
  for (const auto& c : cases) {
    const auto view = receiveFilesView(c.state);
    EXPECT_EQ(view.on, c.state.receivesFiles) << c.what;
    EXPECT_EQ(view.folderShown, c.folderShown) << c.what;
    // The expected name comes from the same function other code can call, so the card cannot drift
    // to a different spelling of the folder. The tooltip below holds the full path.
    EXPECT_EQ(view.saveToDetail, ReceiveFolderChoice::displayName(c.state.target)) << c.what;
    EXPECT_EQ(view.saveToToolTip, c.state.target.string()) << c.what;
    EXPECT_EQ(view.useDownloadsShown, c.useDownloadsShown) << c.what;
    EXPECT_EQ(view.chooseErrorShown, c.errorShown) << c.what;
    // The text is passed through whether or not its row shows. In the off case it still reads "The
    // folder is gone." while chooseErrorShown is false; with no error it is empty.
    EXPECT_EQ(view.chooseError, c.state.chooseError.value_or("")) << c.what;
    EXPECT_EQ(view.accessShown, c.accessShown) << c.what;
    EXPECT_EQ(view.deniedShown, c.deniedShown) << c.what;
    EXPECT_EQ(view.deniedTitle, c.deniedTitle) << c.what;
  }
}

TEST(ClipboardCardModel, TheAccessRowSaysWhatIsMissingAndOffersTheButtonOnlyWhereAskingHelps) {
  struct Case {
    ClipboardState state;
    ClipboardView view;
  };
  // Wraps the status in an optional because the state may also hold none, as the second case does.
  const auto status = [](ClipboardAccess access, bool copyFirst = false) {
    return std::optional(ClipboardSync::Status{access, copyFirst});
  };
  // With syncing off the view equals a default one, even when access is denied. With it on, both a
  // missing status and allowed access leave the access row out. The last field is the button, true
  // just for unasked; copyFirst changes the detail and leaves title and button alone.
  const std::vector<Case> cases{
      {{false, status(ClipboardAccess::denied)}, {}},
      {{true, std::nullopt}, {.on = true}},
      {{true, status(ClipboardAccess::allowed)}, {.on = true}},
      {{true, status(ClipboardAccess::unasked)},
       {true, true, "Allow Clipboard Access",
        "To send what you copy on this computer, Vellumar Redozo needs to read your clipboard.", true}},
      {{true, status(ClipboardAccess::unasked, true)},
       {true, true, "Allow Clipboard Access", "Copy some text first, then click Allow Clipboard Access again.", true}},
      {{true, status(ClipboardAccess::ask)},
       {true, true, "Clipboard Access Is Limited",
        "Text copied on your other computer still arrives here, but nothing copied here is sent.", false}},
      {{true, status(ClipboardAccess::denied)},
       {true, true, "Clipboard Access Is Off", "Nothing copied on this computer is sent.", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboardView(c.state), c.view) << c.view.accessTitle;
}

TEST(ReceiverAppCardModel, ChoicesAreTheCoordinatorsAndTheQualityRowFollowsSharedScreens) {
  EXPECT_EQ(texts(receiverCodecOptions()), (Strings{"Automatic (Recommended)", "H.264", "HEVC"}));
  // The tags are optionals. The loop below dereferences them from index 1 on, which skips
  // "Automatic" at the front, so that entry has to stay first.
  const auto ceilings = receiverBitrateOptions();
  EXPECT_EQ(texts(ceilings), (Strings{"Automatic", "3 Mbps", "5 Mbps", "8 Mbps", "15 Mbps", "25 Mbps", "40 Mbps"}));
  // Every ceiling offered is one the coordinator accepts.
  for (std::size_t index = 1; index < ceilings.size(); ++index)
    EXPECT_TRUE(std::ranges::count(StreamCoordinator::receiverBitrates, *ceilings[index].tag)) << index;

  // sharesScreens and atDefaults are left at their initial values. Restore stays off below
  // although 120 fps differs from the 30 fps default, which shows that the view takes atDefaults
  // from the state and doesn't work it out from the values.
  ReceiverAppState state{.frameRateChoices = {15, 30, 60, 120}, .frameRate = 120, .maxBitrate = 8};
  auto view = receiverAppView(state);
  EXPECT_EQ(texts(view.frameRateOptions), (Strings{"15 fps", "30 fps", "60 fps", "120 fps"}));
  EXPECT_EQ(view.frameRate, 120);
  EXPECT_EQ(view.maxBitrate, 8);
  EXPECT_TRUE(view.qualityShown);
  EXPECT_FALSE(view.restoreEnabled);
  state.sharesScreens = false;
  state.atDefaults = false;
  view = receiverAppView(state);
  EXPECT_FALSE(view.qualityShown);
  EXPECT_TRUE(view.restoreEnabled);

  EXPECT_EQ(receiverCodecDetail(true),
            "Automatic chooses a format supported by both devices. HEVC can provide better image quality at the same "
            "data rate.");
  // Built from the other text, so the hardware note must be appended to the common explanation and
  // not replace it.
  EXPECT_EQ(receiverCodecDetail(false), receiverCodecDetail(true) +
                                            " This computer has no hardware HEVC encoder, so Automatic sends H.264. "
                                            "HEVC is slow here.");
  EXPECT_EQ(receiverDefaultsText(),
            "Defaults: Automatic codec, 30 fps, Automatic bitrate, Reduce Delay on, Standard shared screen quality");
}

// All four combinations are tried because the two inputs act separately. Without the listener the
// switch is disabled but keeps showing the stored setting.
TEST(BrowserEncryptionCardModel, TheSwitchNeedsTheHTTPSListenerAndTheDetailFollowsTheSetting) {
  for (bool on : {false, true})
    for (bool listener : {false, true}) {
      const auto view = browserEncryptionView({on, listener});
      EXPECT_EQ(view.on, on);
      EXPECT_EQ(view.switchEnabled, listener);
      // Checks just the opening words, which must depend on the setting alone; the rest of the
      // text is left free.
      EXPECT_EQ(view.detail.starts_with(on ? "Uses HTTPS" : "Browser connections use HTTP."), true) << view.detail;
    }
}

// Unlike the receiver card's, this state has no atDefaults flag: restore is worked out from the
// values. {30, 10} turns it on through the bitrate alone, {15, none} through the frame rate alone.
TEST(JPEGCardModel, TheWarningIsForSixtyAndRestoreIsOnAwayFromTheDefaults) {
  struct Case {
    JPEGState state;
    bool warning;
    bool restore;
  };
  const std::vector<Case> cases{
      {{30, std::nullopt}, false, false},
      {{15, std::nullopt}, false, true},
      {{60, std::nullopt}, true, true},
      {{30, 10}, false, true},
  };
  for (const auto& c : cases) {
    const auto view = jpegView(c.state);
    EXPECT_EQ(view.frameRate, c.state.frameRate);
    EXPECT_EQ(view.maxBitrate, c.state.maxBitrate);
    EXPECT_EQ(view.frameRateDetailShown, c.warning) << c.state.frameRate;
    EXPECT_EQ(view.restoreEnabled, c.restore) << c.state.frameRate;
  }
  EXPECT_EQ(texts(jpegFrameRateOptions()), (Strings{"15 fps", "30 fps", "60 fps"}));
  EXPECT_EQ(texts(jpegBitrateOptions()), (Strings{"No Limit", "5 Mbps", "10 Mbps", "20 Mbps", "40 Mbps"}));
  EXPECT_EQ(jpegDefaultsText(), "Defaults: 30 fps, no bitrate limit");
}

TEST(WebRTCCardModel, TheCeilingsFollowTheCodecAndRetinaNeedsH264) {
  // A default state stands for the card's defaults: enabled, H.264 and nothing to restore.
  WebRTCState state;
  auto view = webRTCView(state);
  EXPECT_TRUE(view.detailsShown);
  EXPECT_TRUE(view.qualityEnabled);
  EXPECT_EQ(texts(view.bitrateOptions),
            (Strings{"3 Mbps (Lower Data Use)", "8 Mbps", "15 Mbps", "25 Mbps", "50 Mbps"}));
  EXPECT_NE(view.qualityDetail.find("choose 25 Mbps or more"), std::string::npos);
  EXPECT_FALSE(view.restoreEnabled);

  // Three inputs change at once, each with its own effect: the codec alters the ceilings and the
  // quality text, enabled hides the details, and atDefaults turns restore on.
  state.codec = WebRTCCodec::vp8;
  state.enabled = false;
  state.atDefaults = false;
  view = webRTCView(state);
  EXPECT_FALSE(view.detailsShown);
  EXPECT_FALSE(view.qualityEnabled);
  EXPECT_EQ(view.qualityDetail, "Retina needs the H.264 codec.");
  // VP8 stops at 25, one step short of the H.264 list, which goes on to 50.
  EXPECT_EQ(tags(view.bitrateOptions), (std::vector<std::int64_t>{3, 8, 15, 25}));
  EXPECT_TRUE(view.restoreEnabled);
  for (auto codec : {WebRTCCodec::h264, WebRTCCodec::vp8}) {
    const auto choices = WebRTCFeed::maxBitrateChoices(codec);
    // The feed's choices are copied into a vector of the tags' type so both sides compare element
    // by element, order included.
    EXPECT_EQ(tags(webRTCBitrateOptions(codec)), (std::vector<std::int64_t>(choices.begin(), choices.end())));
  }

  EXPECT_EQ(texts(webRTCFrameRateOptions()), (Strings{"30 fps", "60 fps"}));
  EXPECT_EQ(texts(qualityOptions()), (Strings{"Standard", "Retina"}));
  // The codec, not its encoder, is the setting.
  EXPECT_EQ(webRTCDefaultsText(), "Defaults: H.264, 30 fps, 8 Mbps for each codec, Reduce Delay on, Standard quality");
}

// One rule for which codec sends Retina: the card's and the feed's.
TEST(WebRTCCardModel, RetinaFollowsTheFeedsRule) {
  // Walks the shared codec list with an otherwise default state, so the codec is the sole input
  // that varies and a codec added to that list is covered without a change here.
  for (auto codec : kWebRTCCodecs) {
    WebRTCState state;
    state.codec = codec;
    EXPECT_EQ(webRTCView(state).qualityEnabled, WebRTCFeed::sendsRetina(codec)) << rawValue(codec);
  }
}

// "Hardware" only with a hardware encoder, in the card's options as in the menu's.
TEST(WebRTCCardModel, TheCodecOptionsSayWhatEncodesEachCodec) {
  // hardwareH264 starts as false. Setting it changes the H.264 label and leaves VP8 at "Software".
  WebRTCState state;
  EXPECT_EQ(texts(webRTCView(state).codecOptions), (Strings{"H.264 (Software)", "VP8 (Software)"}));
  state.hardwareH264 = true;
  EXPECT_EQ(texts(webRTCView(state).codecOptions), (Strings{"H.264 (Hardware)", "VP8 (Software)"}));
  EXPECT_EQ(tags(webRTCCodecOptions(true)), (std::vector<WebRTCCodec>{kWebRTCCodecs.begin(), kWebRTCCodecs.end()}));
}

TEST(BrowserPresetMenuModel, ThePresetsComeFirstAndCustomIsAddedAndMarkedWhileNoneMatches) {
  auto view = presetMenuView(BrowserPreset::tv);
  EXPECT_EQ(view.buttonTitle, "TV Compatibility");
  // ASSERT stops the test here, since indexing a shorter list below would be out of bounds.
  ASSERT_EQ(view.items.size(), 2u);
  EXPECT_EQ(view.items[0],
            (PresetMenuItem{"Standard", "Default settings for most browsers. Applies to all browser viewers.", false,
                            BrowserPreset::standard}));
  EXPECT_TRUE(view.items[1].checked);

  // No preset matches: a third item appears, checked and without a preset value, and the button
  // takes its title. With a match, as above, the list holds just the two presets.
  view = presetMenuView(std::nullopt);
  EXPECT_EQ(view.buttonTitle, "Custom");
  ASSERT_EQ(view.items.size(), 3u);
  EXPECT_FALSE(view.items[0].checked);
  EXPECT_FALSE(view.items[1].checked);
  EXPECT_EQ(view.items[2], (PresetMenuItem{"Custom", "", true, std::nullopt}));
}

}  // namespace
}  // namespace jx::cards
