#pragma once
// The fixed words of the Display Sharing page's cards: row titles, the explanations under them and button
// titles. Words that follow the state (a switch's detail, the defaults, an error) come from the card views in
// SharingCardModels.h instead.

#include <string_view>

namespace jx::cards {

struct RowText {
  std::string_view title;
  // Empty: the row has no explanation, or one that follows the state.
  std::string_view detail;
};

struct PairingTexts {
  RowText required;
  std::string_view newCode;
  std::string_view forgetAll;
};

struct ScreensTexts {
  RowText share;
};

struct ControlTexts {
  RowText allow;
  RowText pointer;
  // Control is on but this X server takes no input from programs.
  RowText unavailable;
  // Over the code, for viewers that needed none to view.
  std::string_view codeExplanation;
};

struct ReceiveFilesTexts {
  RowText receive;
  RowText saveTo;
  std::string_view useDownloads;
  std::string_view choose;
  // The row and its button share the title.
  RowText access;
};

struct ClipboardTexts {
  RowText sync;
  std::string_view allowAccess;
};

struct ReceiverAppTexts {
  // The card's title and the line under it.
  RowText card;
  RowText codec;
  RowText frameRate;
  RowText maxBitrate;
  RowText reduceDelay;
  RowText quality;
};

struct BrowserEncryptionTexts {
  RowText encrypt;
};

struct JPEGTexts {
  RowText card;
  RowText frameRate;
  RowText maxBitrate;
};

struct WebRTCTexts {
  RowText enabled;
  RowText codec;
  RowText frameRate;
  RowText maxBitrate;
  RowText quality;
  RowText reduceDelay;
};

extern const PairingTexts kPairingTexts;
extern const ScreensTexts kScreensTexts;
extern const ControlTexts kControlTexts;
extern const ReceiveFilesTexts kReceiveFilesTexts;
extern const ClipboardTexts kClipboardTexts;
extern const ReceiverAppTexts kReceiverAppTexts;
extern const BrowserEncryptionTexts kBrowserEncryptionTexts;
extern const JPEGTexts kJPEGTexts;
extern const WebRTCTexts kWebRTCTexts;
// The footer's button, under every card with defaults.
inline constexpr std::string_view kRestoreDefaults = "Restore Defaults";
// The "Web Browsers" group's menu.
inline constexpr std::string_view kBrowserPreset = "Browser Preset";

}  // namespace jx::cards
