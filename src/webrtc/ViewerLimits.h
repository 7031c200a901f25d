#pragma once
// One browser device's own WebRTC frame rate and maximum bitrate, and the file that keeps them,
// "viewer-limits.json": one object whose members are device identifiers, each with "name" and, when set,
// "frameRate" (fps) and "maxBitrate" (Mbit/s).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/Files.h"
#include "core/Log.h"
#include "webrtc/WebRTCTypes.h"

namespace jx {

struct ViewerLimits {
  // The device's name when the limits were last set.
  std::string name;
  std::optional<std::int64_t> frameRate;
  // Mbit/s.
  std::optional<std::int64_t> maxBitrate;
  bool operator==(const ViewerLimits&) const = default;

  // In the redozo's units (bits per second); a bitrate too large for them counts as none.
  WebRTCViewerLimits redozoLimits() const;
};

using ViewerLimitsMap = std::map<std::string, ViewerLimits>;

class ViewerLimitsStore {
 public:
  static constexpr std::string_view kFileName = "viewer-limits.json";

  explicit ViewerLimitsStore(DataFolder folder) : folder_(std::move(folder)), log_(log::logger("webrtc-feed")) {}

  // A missing file is empty; an unreadable one is logged and read as empty (moved aside when damaged, else left
  // as it is and not written over in this run).
  ViewerLimitsMap load() const;
  // The whole map, pretty-printed with sorted keys, atomically; a failure is logged.
  void save(const ViewerLimitsMap& limits) const;

  const DataFolder& folder() const { return folder_; }

 private:
  DataFolder folder_;
  log::LoggerPtr log_;
};

}  // namespace jx
