// The process-wide side of the WebRTC layer: GStreamer's start-up, the field trials and the log bridge.
#include <gst/gst.h>

#include <charconv>
#include <mutex>

#include "core/Log.h"
#include "platform/webrtc/PeerConnection.h"

namespace jx::rtc {

namespace {

std::mutex trialsMutex;
std::optional<PlayoutDelay> trialDelay;

std::mutex loggerMutex;
std::function<void(std::string_view)> loggerCallback;
GstDebugLevel loggerLevel = GST_LEVEL_WARNING;
bool bridgeInstalled = false;

void bridge(GstDebugCategory*, GstDebugLevel level, const gchar*, const gchar* function, gint line, GObject* object,
            GstDebugMessage* message, gpointer) {
  // The callback is copied under the lock and called after the lock is released. Otherwise a
  // callback that starts or stops a logger would deadlock, and a slow one would hold up every
  // other thread that logs.
  std::function<void(std::string_view)> callback;
  {
    std::lock_guard lock(loggerMutex);
    // GStreamer's levels grow with detail: at GST_LEVEL_WARNING an error passes and an info line
    // is dropped.
    if (level > loggerLevel || !loggerCallback) return;
    callback = loggerCallback;
  }
  const gchar* text = gst_debug_message_get(message);
  std::string formatted = std::string(function ? function : "") + ":" + std::to_string(line) + " ";
  if (GST_IS_OBJECT(object)) {
    if (const gchar* name = GST_OBJECT_NAME(object)) formatted += std::string("<") + name + "> ";
  }
  formatted += text ? text : "";
  callback(formatted);
}

GstDebugLevel gstLevel(CallbackLogger::Severity severity) {
  switch (severity) {
    case CallbackLogger::Severity::verbose: return GST_LEVEL_DEBUG;
    case CallbackLogger::Severity::info: return GST_LEVEL_INFO;
    case CallbackLogger::Severity::warning: return GST_LEVEL_WARNING;
    case CallbackLogger::Severity::error: return GST_LEVEL_ERROR;
    case CallbackLogger::Severity::none: return GST_LEVEL_NONE;
  }
  return GST_LEVEL_WARNING;
}

}  // namespace

bool initializeSSL() {
  // A function-local static runs its initializer once, even when several threads arrive together,
  // so a failure is remembered and not tried again.
  static const bool ready = [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      log::logger("libwebrtc")->error("GStreamer does not start: {}", error ? error->message : "?");
      if (error) g_error_free(error);
      return false;
    }
    bool complete = true;
    // The loop goes on after a missing element, so that one run logs the whole list of what has to
    // be installed.
    for (const char* element : {"webrtcbin", "nicesrc", "dtlssrtpenc", "rtph264pay", "rtpvp8pay", "appsrc",
                                "capssetter"}) {
      if (GstElementFactory* factory = gst_element_factory_find(element)) {
        gst_object_unref(factory);
      } else {
        log::logger("libwebrtc")->error("the GStreamer element {} is missing", element);
        complete = false;
      }
    }
    return complete;
  }();
  return ready;
}

std::optional<PlayoutDelay> parsePlayoutDelayTrial(std::string_view value) {
  auto read = [&](std::string_view key) -> std::optional<int> {
    const auto at = value.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const char* begin = value.data() + at + key.size();
    const char* end = value.data() + value.size();
    int number = 0;
    auto [next, error] = std::from_chars(begin, end, number);
    // A number has to end at a comma or at the end of the text. "min_ms:0,max_ms:100" gives {0,
    // 100}, while "min_ms:5x,max_ms:100" is refused as a whole, as is a negative number or a
    // minimum above the maximum.
    if (error != std::errc() || next == begin || (next != end && *next != ',') || number < 0) return std::nullopt;
    return number;
  };
  auto minimum = read("min_ms:");
  auto maximum = read("max_ms:");
  if (!minimum || !maximum || *minimum > *maximum) return std::nullopt;
  return PlayoutDelay{*minimum, *maximum};
}

void initFieldTrials(const std::map<std::string, std::string>& trials) {
  std::lock_guard lock(trialsMutex);
  auto found = trials.find("WebRTC-ForceSendPlayoutDelay");
  // A map without the trial clears a delay that an earlier call had set.
  trialDelay = found == trials.end() ? std::nullopt : parsePlayoutDelayTrial(found->second);
}

std::optional<PlayoutDelay> forcedPlayoutDelay() {
  std::lock_guard lock(trialsMutex);
  return trialDelay;
}

CallbackLogger::~CallbackLogger() {
  stop();
}

void CallbackLogger::start(std::function<void(std::string_view)> callback) {
  gst_init(nullptr, nullptr);
  std::lock_guard lock(loggerMutex);
  loggerCallback = std::move(callback);
  loggerLevel = gstLevel(severity_);
  // GStreamer prints to standard error by itself unless its lines go elsewhere.
  if (!bridgeInstalled) {
    gst_debug_remove_log_function(gst_debug_log_default);
    // The bridge is added once per process and stays. Later starts just swap the callback and the
    // level it reads, since adding it again would report each line twice.
    gst_debug_add_log_function(bridge, nullptr, nullptr);
    bridgeInstalled = true;
  }
  // The threshold is raised and never lowered here; when a later logger wants less, the level test
  // in bridge() does the filtering.
  if (gst_debug_get_default_threshold() < loggerLevel) gst_debug_set_default_threshold(loggerLevel);
  started_ = true;
}

void CallbackLogger::stop() {
  if (!started_) return;
  std::lock_guard lock(loggerMutex);
  loggerCallback = nullptr;
  started_ = false;
}

}  // namespace jx::rtc
