#pragma once
// Atomic file writes and the two folders of the system: the settings folder and the data folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/Expected.h"
#include "core/Json.h"

namespace jx {

inline constexpr std::string_view kBundleIdentifier = "com.quillfen.jx";

struct FileError {
  std::string message;
  // For a stored file that could not be read: where it was moved aside, or why it could not be.
  std::string setAside;
  // The message and where the file went, as a log line wants them.
  std::string described() const { return setAside.empty() ? message : message + "; " + setAside; }
};

// Writes `bytes` to a temporary file beside `path` (mode `mode`), flushes it to disk and renames it over
// `path`. On any failure the old file is untouched and the temporary file is gone.
Expected<void, FileError> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                              mode_t mode = 0644);

// Reads a whole file; nullopt in the result means there is no such file.
Expected<std::optional<std::string>, FileError> readWholeFile(const std::filesystem::path& path);

// Moves a stored file that cannot be read out of the way of the next save: beside it, renamed to
// "<name>.unreadable-<UTC time, 20261217T165301>" (with "-2", "-3"... when that name is taken). Returns the new path.
Expected<std::filesystem::path, FileError> moveAside(const std::filesystem::path& path);

namespace detail {
// The JSON in the file, nullopt when there is no such file; an error when it cannot be read or parsed.
Expected<std::optional<json::Json>, FileError> readJsonFile(const std::filesystem::path& path);
// `error` about the stored file at `path`, after moving that file aside.
FileError setAside(const std::filesystem::path& path, FileError error);
}  // namespace detail

// Reads a stored JSON file and decodes it with `decode` (Json -> json::Result<T>). A missing file reads as
// nullopt. A file that cannot be read, is not JSON or is refused by `decode` is moved aside (moveAside) before
// the error returns, so that the next save cannot overwrite it; the error says where it went.
template <class Decode>
auto readStoredJson(const std::filesystem::path& path, Decode&& decode)
    -> Expected<std::optional<typename std::invoke_result_t<Decode&, const json::Json&>::value_type>, FileError> {
  using Value = typename std::invoke_result_t<Decode&, const json::Json&>::value_type;
  auto read = detail::readJsonFile(path);
  if (!read) return Unexpected(detail::setAside(path, std::move(read).error()));
  if (!read->has_value()) return std::optional<Value>();
  auto decoded = decode(**read);
  if (!decoded) return Unexpected(detail::setAside(path, FileError{path.string() + ": " + decoded.error().message}));
  return std::optional<Value>(std::move(decoded).value());
}

// Creates a folder and its parents; the folders created get `mode`.
Expected<void, FileError> createFolders(const std::filesystem::path& folder, mode_t mode = 0700);

// $XDG_CONFIG_HOME/com.quillfen.jx (default ~/.config/com.quillfen.jx).
std::filesystem::path defaultSettingsFolder();
// $XDG_DATA_HOME/com.quillfen.jx (default ~/.local/share/com.quillfen.jx).
std::filesystem::path defaultDataFolder();

// The folder of the system's JSON files and secrets.
class DataFolder {
 public:
  explicit DataFolder(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file(std::string_view name) const { return root_ / std::string(name); }

  // A stored file as its owner loads it: see readStoredJson (a file that cannot be read is moved aside).
  template <class Decode>
  auto readStored(std::string_view name, Decode&& decode) const {
    return readStoredJson(file(name), std::forward<Decode>(decode));
  }
  // Only looks: a missing file reads as nullopt, an unreadable or malformed one is an error and stays.
  Expected<std::optional<json::Json>, FileError> readJson(std::string_view name) const;
  // Pretty, sorted keys, unescaped "/", atomic; creates the folder (0700) first.
  Expected<void, FileError> writeJson(std::string_view name, const json::Json& value, mode_t mode = 0644) const;

 private:
  std::filesystem::path root_;
};

}  // namespace jx
