/*
 * Builds the choices of the page's menus by pairing each model value with the text shown for it,
 * so a choice is told by its tag and not by its wording. The label functions in the outer
 * namespace supply the words; the caption with the two counts is put together here.
 */
#include "shell/SharingOptions.h"

#include "shell/OptionLabels.h"

namespace jx::labels {

Option<std::int64_t> frameRateOptionLabel(std::int64_t framesPerSecond) {
  // The jx:: prefix is needed: inside this namespace the bare name finds the function being
  // defined, which hides the outer one.
  return {framesPerSecond, jx::frameRateOptionLabel(framesPerSecond)};
}

Option<std::optional<std::int64_t>> bitrateOptionLabel(std::int64_t megabits) {
  return {megabits, jx::bitrateOptionLabel(megabits)};
}

namespace ReceiverAppCard {
Option<ReceiverCodec> codecLabel(ReceiverCodec codec) { return {codec, receiverCodecLabel(codec)}; }
}  // namespace ReceiverAppCard

namespace ControlCard {
Option<JXProtocol::PointerMode> pointerModeLabel(JXProtocol::PointerMode mode) {
  return {mode, jx::pointerModeLabel(mode)};
}
}  // namespace ControlCard

namespace PairingCard {
std::string countsCaption(std::int64_t pairedDevices, std::int64_t streamLinks) {
  std::string caption;
  if (pairedDevices >= 1)
    caption = std::to_string(pairedDevices) + " paired device" + (pairedDevices == 1 ? "" : "s");
  if (streamLinks >= 1) {
    // The dot appears only between two parts: 0 and 3 give "3 stream links" alone.
    if (!caption.empty()) caption += " \u00B7 ";
    caption += std::to_string(streamLinks) + " stream link" + (streamLinks == 1 ? "" : "s");
  }
  return caption;
}
}  // namespace PairingCard

namespace WebRTCCard {
Option<WebRTCCodec> codecLabel(WebRTCCodec codec, bool hardwareH264) {
  return {codec, webRTCCodecLabel(codec, hardwareH264)};
}

Option<std::int64_t> bitrateLabel(std::int64_t megabits) {
  return {megabits, webRTCBitrateLabel(megabits)};
}
}  // namespace WebRTCCard

}  // namespace jx::labels
