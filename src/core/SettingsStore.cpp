/*
 * Holds the settings as one JSON object in memory and mirrors changes to a file. The constructor
 * loads the file, and the typed readers all go through value(), which copies an entry out under
 * the mutex. set and remove edit a copy of the whole object and pass it to replaceLocked, which
 * encodes it, swaps it in and writes it. A file kept at load blocks saving for the store's
 * lifetime, though changes still reach memory.
 */
#include "core/SettingsStore.h"

#include "core/Log.h"

namespace jx {

SettingsStore::SettingsStore() = default;

SettingsStore::SettingsStore(std::filesystem::path file, FileReader reader) : file_(std::move(file)) {
  auto read = readStoredJson(
      file_,
      [](const json::Json& value) -> json::Result<json::Json> {
        if (!value.is_object()) return Unexpected(json::Error{"not a JSON object"});
        return value;
      },
      reader);
  if (!read) {
    log::logger("app")->error("Settings could not be read, using defaults: {}", read.error().described());
    if (read.error().kept) kept_ = KeptFile{file_, read.error()};
    return;
  }
  // A successful read may still hold nothing; values_ then stays the empty object it was
  // initialised with.
  if (*read) values_ = std::move(**read);
}

std::optional<KeptFile> SettingsStore::keptFile() const {
  return kept_;
}

std::optional<json::Json> SettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

bool SettingsStore::set(std::string_view key, json::Json value) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  // JSON equality calls 15 and 15.0 equal; a change of type is still a change.
  if (it != values_.end() && it->type() == value.type() && *it == value) return true;
  // The edit is made on a copy, so a refused value leaves values_ untouched.
  json::Json next = values_;
  next[std::string(key)] = std::move(value);
  return replaceLocked(std::move(next));
}

bool SettingsStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Removing an absent key counts as success and writes nothing.
  if (!values_.contains(key)) return true;
  json::Json next = values_;
  next.erase(std::string(key));
  return replaceLocked(std::move(next));
}

bool SettingsStore::boolean(std::string_view key, bool fallback) const {
  auto stored = value(key);
  if (!stored || !stored->is_boolean()) return fallback;
  return stored->get<bool>();
}

std::optional<std::string> SettingsStore::text(std::string_view key) const {
  auto stored = value(key);
  if (!stored || !stored->is_string()) return std::nullopt;
  return stored->get<std::string>();
}

std::string SettingsStore::text(std::string_view key, std::string_view fallback,
                                std::initializer_list<std::string_view> allowed) const {
  auto read = text(key);
  if (!read) return std::string(fallback);
  for (auto candidate : allowed)
    if (candidate == *read) return *read;
  return std::string(fallback);
}

// The caller must already hold mutex_; locking it again here would deadlock, as std::mutex is not
// recursive.
bool SettingsStore::replaceLocked(json::Json next) {
  // A value without a JSON form (not finite, not UTF-8) is refused before anything changes.
  auto text = json::encodePretty(next);
  if (!text) {
    log::logger("app")->error("Settings value refused: {}", text.error().message);
    return false;
  }
  // Memory changes before the file is tried, so a false from here on means "not saved", while
  // readers already see the new value.
  values_ = std::move(next);
  if (file_.empty()) return true;
  if (kept_) {
    log::logger("app")->error("Settings could not be saved: {}", kept_->saveRefused().message);
    return false;
  }
  Expected<void, FileError> written = createFolders(file_.parent_path());
  // Mode 0600 lets only the file's owner read and write it.
  if (written) written = writeFileAtomically(file_, *text, 0600);
  if (!written) {
    log::logger("app")->error("Settings could not be saved: {}", written.error().message);
    return false;
  }
  return true;
}

}  // namespace jx
