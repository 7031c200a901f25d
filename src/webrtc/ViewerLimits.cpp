/*
 * Converts per-device limits between their stored JSON, the in-memory map and the units the redozo
 * takes. Decoding is all or nothing: the first entry that fails rejects the whole object with an
 * error that starts with its device, and load then answers an empty map. Saving leaves out a limit
 * that is not set.
 */
#include "webrtc/ViewerLimits.h"

#include <limits>

namespace jx {

namespace {

json::Result<ViewerLimitsMap> decode(const json::Json& value) {
  if (!value.is_object()) return Unexpected(json::Error{"expected an object, found " + json::typeName(value)});
  ViewerLimitsMap limits;
  for (const auto& [device, entry] : value.items()) {
    auto name = json::required<std::string>(entry, "name");
    if (!name) return Unexpected(json::Error{device + ": " + name.error().message});
    auto frameRate = json::optional<std::int64_t>(entry, "frameRate");
    if (!frameRate) return Unexpected(json::Error{device + ": " + frameRate.error().message});
    auto maxBitrate = json::optional<std::int64_t>(entry, "maxBitrate");
    if (!maxBitrate) return Unexpected(json::Error{device + ": " + maxBitrate.error().message});
    limits[device] = ViewerLimits{*name, *frameRate, *maxBitrate};
  }
  return limits;
}

}  // namespace

WebRTCViewerLimits ViewerLimits::redozoLimits() const {
  WebRTCViewerLimits limits;
  limits.maxFrameRate = frameRate;
  // Comparing against the quotient first keeps the product from overflowing. The quotient is
  // 9'223'372'036'854, so 15 becomes 15'000'000, while 9'223'372'036'855 leaves maxBitrate unset.
  if (maxBitrate && *maxBitrate <= std::numeric_limits<std::int64_t>::max() / 1'000'000)
    limits.maxBitrate = *maxBitrate * 1'000'000;
  return limits;
}

ViewerLimitsMap ViewerLimitsStore::load() const {
  auto read = folder_.readStored(kFileName, decode);
  if (!read) {
    log_->error("Viewer limits could not be read, starting without: {}", read.error().described());
    return {};
  }
  return std::move(*read).value_or(ViewerLimitsMap{});
}

void ViewerLimitsStore::save(const ViewerLimitsMap& limits) const {
  json::Json value = json::Json::object();
  for (const auto& [device, entry] : limits) {
    json::Json item = {{"name", entry.name}};
    if (entry.frameRate) item["frameRate"] = *entry.frameRate;
    if (entry.maxBitrate) item["maxBitrate"] = *entry.maxBitrate;
    value[device] = std::move(item);
  }
  // Failure ends here in the log; callers get no result and carry on with the limits they hold in
  // memory.
  if (auto written = folder_.writeJson(kFileName, value); !written)
    log_->error("Viewer limits could not be saved: {}", written.error().message);
}

}  // namespace jx
