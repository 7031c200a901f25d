/*
 * Gives the codec setting its picker text and settles from a viewer's offered codecs whether it
 * gets HEVC, which is false whenever hevc was not offered.
 */
#include "capture/StreamFeed.h"

#include <algorithm>

namespace jx {

std::string_view label(ReceiverCodec codec) {
  switch (codec) {
    case ReceiverCodec::automatic:
      return "Automatic (Recommended)";
    case ReceiverCodec::h264:
      return "H.264";
    case ReceiverCodec::hevc:
      return "HEVC";
  }
  return "";
}

bool usesHEVC(std::span<const std::string> codecs, bool hardwareHEVC, ReceiverCodec setting) {
  auto has = [&](std::string_view name) { return std::find(codecs.begin(), codecs.end(), name) != codecs.end(); };
  bool hasH264 = has("h264");
  bool hasHEVC = has("hevc");
  switch (setting) {
    case ReceiverCodec::hevc:
      return hasHEVC;
    case ReceiverCodec::h264:
      return hasHEVC && !hasH264;
    case ReceiverCodec::automatic:
      // With hardware encoding, hevc before h264 returns true here; h264 before hevc falls through
      // to false.
      if (hardwareHEVC && !codecs.empty() && codecs.front() == "hevc") return true;
      return !hasH264 && hasHEVC;
  }
  return false;
}

}  // namespace jx
