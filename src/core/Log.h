#pragma once
// Logging under the subsystem "com.quillfen.jx", one logger per category ("capture", "server", ...).
// Peer-supplied values go through log::Private so they are redacted unless private logging is on.

#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace jx::log {

inline constexpr std::string_view kSubsystem = "com.quillfen.jx";

using Logger = spdlog::logger;
using LoggerPtr = std::shared_ptr<spdlog::logger>;

// The logger of a category; created on first use, shared afterwards. Thread-safe.
LoggerPtr logger(std::string_view category);

// Level from JX_LOG_LEVEL (trace, debug, info, warn, error, off), private values from JX_LOG_PRIVATE=1.
void configureFromEnvironment();
void setLevel(spdlog::level::level_enum level);

// Adds or removes a sink that receives every category's lines (tests read log lines this way).
void addSink(std::shared_ptr<spdlog::sinks::sink> sink);
void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

bool showsPrivate();
void setShowsPrivate(bool shows);

template <class T>
struct Private {
  const T& value;
};
// Marks a peer-supplied value (a name, a report text) as private.
template <class T>
Private<T> priv(const T& value) {
  return Private<T>{value};
}

// Control characters as \n, \t, \xNN, so a logged peer value cannot forge lines or terminal codes.
std::string escapeControl(std::string_view text);

}  // namespace jx::log

template <class T>
struct fmt::formatter<jx::log::Private<T>> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const jx::log::Private<T>& item, Context& context) const {
    if (!jx::log::showsPrivate()) return fmt::formatter<std::string_view>::format("<private>", context);
    return fmt::formatter<std::string_view>::format(jx::log::escapeControl(fmt::format("{}", item.value)), context);
  }
};
