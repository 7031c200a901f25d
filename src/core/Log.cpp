/*
 * Hands out one logger per category, with all of them writing through one distributing sink, so a
 * sink added later also reaches loggers made earlier. The registry's mutex guards the map and the
 * level; the sink does its own locking and the private flag is atomic.
 */
#include "core/Log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace jx::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, LoggerPtr, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    return dist;
  }();
  spdlog::level::level_enum level = spdlog::level::info;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives every static that logs while exiting
  return *instance;
}

std::atomic<bool> privateShown{false};

}  // namespace

LoggerPtr logger(std::string_view category) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Lookup and insertion share one lock, so two threads asking for a new category get the same
  // logger.
  if (auto it = r.loggers.find(category); it != r.loggers.end()) return it->second;
  auto created = std::make_shared<spdlog::logger>(std::string(category), r.sinks);
  // fmt fills in the subsystem here and leaves the % fields to spdlog, where %n is the category.
  created->set_pattern(fmt::format("%Y-%m-%d %H:%M:%S.%e [{}:%n] %^%l%$ %v", kSubsystem));
  created->set_level(r.level);
  created->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(category), created);
  return created;
}

void setLevel(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Remembered for loggers created later; the loop updates those that exist.
  r.level = level;
  for (auto& [name, l] : r.loggers) l->set_level(level);
}

void configureFromEnvironment() {
  // spdlog reads an unknown level name as off.
  if (const char* level = std::getenv("JX_LOG_LEVEL")) setLevel(spdlog::level::from_str(level));
  if (const char* shown = std::getenv("JX_LOG_PRIVATE")) setShowsPrivate(std::string_view(shown) == "1");
}

void addSink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sinks->add_sink(std::move(sink)); }

void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sinks->remove_sink(sink); }

bool showsPrivate() { return privateShown.load(); }

void setShowsPrivate(bool shows) { privateShown.store(shows); }

// Backslashes are doubled so that a typed "\n" and a real line break stay distinct in the log.
std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, because as signed chars the bytes of UTF-8 text would be negative and pass for
  // control characters. Here they go through unchanged, while byte 27 becomes \x1b.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace jx::log
