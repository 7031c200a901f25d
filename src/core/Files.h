#pragma once
// Atomic file writes and the two folders of the system: the settings folder and the data folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "core/Json.h"

namespace jx {

inline constexpr std::string_view kBundleIdentifier = "com.quillfen.jx";

struct FileError {
  std::string message;
};

// Writes `bytes` to a temporary file beside `path` (mode `mode`), flushes it to disk and renames it over
// `path`. On any failure the old file is untouched and the temporary file is gone.
Expected<void, FileError> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                              mode_t mode = 0644);

// Reads a whole file; nullopt in the result means there is no such file.
Expected<std::optional<std::string>, FileError> readWholeFile(const std::filesystem::path& path);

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

  // A missing file reads as nullopt; an unreadable or malformed one is an error the caller logs.
  Expected<std::optional<json::Json>, FileError> readJson(std::string_view name) const;
  // Pretty, sorted keys, unescaped "/", atomic; creates the folder (0700) first.
  Expected<void, FileError> writeJson(std::string_view name, const json::Json& value, mode_t mode = 0644) const;

 private:
  std::filesystem::path root_;
};

}  // namespace jx
