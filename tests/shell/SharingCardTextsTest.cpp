// The Display Sharing cards' fixed words, which the window shows as they are: every row has a title, every
// explanation is a sentence that says what is true here, and the rows that differ between cards say so.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/SharingCardTexts.h"

namespace jx::cards {
namespace {

std::vector<RowText> everyRow() {
  return {kPairingTexts.required,
          kScreensTexts.share,
          kControlTexts.allow,
          kControlTexts.pointer,
          kControlTexts.unavailable,
          kReceiveFilesTexts.receive,
          kReceiveFilesTexts.saveTo,
          kReceiveFilesTexts.access,
          kClipboardTexts.sync,
          kReceiverAppTexts.card,
          kReceiverAppTexts.codec,
          kReceiverAppTexts.frameRate,
          kReceiverAppTexts.maxBitrate,
          kReceiverAppTexts.reduceDelay,
          kReceiverAppTexts.quality,
          kBrowserEncryptionTexts.encrypt,
          kJPEGTexts.card,
          kJPEGTexts.frameRate,
          kJPEGTexts.maxBitrate,
          kWebRTCTexts.enabled,
          kWebRTCTexts.codec,
          kWebRTCTexts.frameRate,
          kWebRTCTexts.maxBitrate,
          kWebRTCTexts.quality,
          kWebRTCTexts.reduceDelay};
}

TEST(SharingCardTexts, EveryRowHasATitleAndEachExplanationIsASentenceAboutThisComputer) {
  // The places and names of another platform that a text of this program never sends the user to.
  const std::vector<std::string> foreign{"macOS", "System Settings", "Finder", "menu bar", "this Mac", "your Mac"};
  for (const auto& row : everyRow()) {
    const std::string title(row.title);
    const std::string detail(row.detail);
    EXPECT_FALSE(title.empty());
    EXPECT_EQ(title.find_first_of(".\n"), std::string::npos) << title;
    if (!detail.empty()) {
      EXPECT_EQ(detail.back(), '.') << title;
    }
    for (const auto& name : foreign) {
      EXPECT_EQ(title.find(name), std::string::npos) << title;
      EXPECT_EQ(detail.find(name), std::string::npos) << title << ": " << detail;
    }
  }
  for (auto button : {kPairingTexts.newCode, kPairingTexts.forgetAll, kReceiveFilesTexts.useDownloads,
                      kReceiveFilesTexts.choose, kClipboardTexts.allowAccess, kRestoreDefaults, kBrowserPreset})
    EXPECT_FALSE(button.empty());
}

// The same control on two cards explains where it applies.
TEST(SharingCardTexts, RowsSharedByTwoCardsSayWhereTheyApply) {
  EXPECT_EQ(kReceiverAppTexts.reduceDelay.title, kWebRTCTexts.reduceDelay.title);
  EXPECT_NE(kReceiverAppTexts.reduceDelay.detail.find("iPhone and iPad viewers"), std::string_view::npos);
  EXPECT_NE(kWebRTCTexts.reduceDelay.detail.find("browser viewers using WebRTC"), std::string_view::npos);
  EXPECT_NE(kWebRTCTexts.maxBitrate.detail.find("Each codec remembers its own limit."), std::string_view::npos);
  // Input here goes through the X server's XTest extension; there is no settings place to name.
  EXPECT_EQ(kControlTexts.unavailable.detail,
            "This X server does not let programs post mouse and keyboard input (the XTest extension), so viewers "
            "can't control this computer.");
  EXPECT_EQ(kControlTexts.codeExplanation,
            "To control this computer, enter this code on the other device\u2014even if no code was needed to view.");
}

}  // namespace
}  // namespace jx::cards
