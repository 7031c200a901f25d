#pragma once
// The user defaults: one JSON object in defaults.json of the settings folder, thread-safe, written
// atomically on every change. Readers give the built-in default for a value that is missing, of the
// wrong type or outside its allowed list.

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Files.h"
#include "core/Json.h"

namespace jx {

class SettingsStore {
 public:
  // Keeps values in memory only (tests).
  SettingsStore();
  // Loads `file` with `reader`: a missing file starts empty, and so does one that cannot be read (logged). A damaged
  // one is moved aside; one that cannot be read for another reason is left as it is and never written over in this
  // run (keptFile).
  explicit SettingsStore(std::filesystem::path file, FileReader reader = readWholeFile);

  static std::filesystem::path defaultFile() { return defaultSettingsFolder() / "defaults.json"; }

  // The file, when it could not be read at start and is left as it was.
  std::optional<KeptFile> keptFile() const;

  std::optional<json::Json> value(std::string_view key) const;
  // Stores and writes the file; false when the value has no JSON form (refused, nothing changes) or when
  // the write failed (logged; the value holds in memory for this run).
  bool set(std::string_view key, json::Json value);
  bool remove(std::string_view key);

  bool boolean(std::string_view key, bool fallback) const;
  // The stored text; nothing when the value is missing or not a text.
  std::optional<std::string> text(std::string_view key) const;
  std::string text(std::string_view key, std::string_view fallback, std::initializer_list<std::string_view> allowed) const;
  // A number of exactly type T (strict: no wrapping, no fraction for integers) from the allowed list; nothing
  // when it is missing, of another type or outside the list.
  template <class T>
  std::optional<T> allowedNumber(std::string_view key, std::span<const T> allowed) const {
    auto stored = value(key);
    if (!stored) return std::nullopt;
    auto read = json::as<T>(*stored);
    if (!read) return std::nullopt;
    for (const T& candidate : allowed)
      if (candidate == *read) return *read;
    return std::nullopt;
  }
  template <class T>
  T number(std::string_view key, T fallback, std::initializer_list<T> allowed) const {
    return number(key, fallback, std::span<const T>(allowed.begin(), allowed.size()));
  }
  template <class T>
  T number(std::string_view key, T fallback, std::span<const T> allowed) const {
    return allowedNumber(key, allowed).value_or(fallback);
  }

 private:
  bool replaceLocked(json::Json next);
  std::filesystem::path file_;
  std::optional<KeptFile> kept_;
  mutable std::mutex mutex_;
  json::Json values_ = json::Json::object();
};

}  // namespace jx
