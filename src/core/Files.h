#pragma once
// Atomic file writes and the two folders of the system: the settings folder and the data folder.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Expected.h"
#include "core/Json.h"

namespace jx {

inline constexpr std::string_view kBundleIdentifier = "com.quillfen.jx";

struct FileError {
  std::string message;
  // For a stored file that could not be read: where it was moved aside, or that it stays where it was.
  std::string setAside;
  // The errno of the system call that failed; 0 when the file's content is at fault.
  int code = 0;
  // The file stays where it was and is not to be written over in this run: it could not be read (or not moved
  // aside), so what it holds is unknown and may be whole.
  bool kept = false;
  // The message and where the file went, as a log line wants them.
  std::string described() const { return setAside.empty() ? message : message + "; " + setAside; }
};

// `what` (a verb phrase: "cannot open") about `path`, with the system's words for `error` (an errno).
FileError systemFileError(std::string_view what, const std::filesystem::path& path, int error);

// Writes `bytes` to a temporary file beside `path` (mode `mode`), flushes it to disk and renames it over
// `path`. On any failure the old file is untouched and the temporary file is gone.
Expected<void, FileError> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                              mode_t mode = 0644);

// Reads a whole file; nullopt in the result means there is no such file.
Expected<std::optional<std::string>, FileError> readWholeFile(const std::filesystem::path& path);

// How stored files are read: readWholeFile, or a stand-in through which a test makes reading fail. Its errors carry
// the errno (`code`, as systemFileError gives it): a read that fails is never taken for damaged content.
using FileReader =
    std::function<Expected<std::optional<std::string>, FileError>(const std::filesystem::path& path)>;

// Moves a stored file that cannot be read out of the way of the next save: beside it, renamed to
// "<name>.unreadable-<UTC time, 20261217T165301>" (with "-2", "-3"... when that name is taken). Returns the new path.
Expected<std::filesystem::path, FileError> moveAside(const std::filesystem::path& path);

// A stored file that could not be read for a reason other than its content (or could not be moved aside): it is
// left as it was and not written over in this run.
struct KeptFile {
  std::filesystem::path path;
  FileError error;
  // Why a save leaves it alone.
  FileError saveRefused() const;
};

namespace detail {
// The JSON in the file, nullopt when there is no such file; an error when it cannot be read or parsed (`code` tells
// which: an errno, or 0 for content that is not JSON).
Expected<std::optional<json::Json>, FileError> readJsonFile(const std::filesystem::path& path,
                                                            const FileReader& reader = readWholeFile);
// `error` about the stored file at `path`, after moving that file aside; kept when it could not be moved.
FileError setAside(const std::filesystem::path& path, FileError error);
// `error` about the stored file at `path`, which stays where it is.
FileError keep(FileError error);
}  // namespace detail

// Reads a stored JSON file with `reader` and decodes it with `decode` (Json -> json::Result<T>). A missing file
// reads as nullopt. A file whose content is damaged (not JSON, or refused by `decode`) is moved aside (moveAside)
// before the error returns, so that the next save cannot overwrite it; the error says where it went. A file that
// cannot be read (permissions, I/O) stays where it is and the error is `kept`: its owner must not write over it.
template <class Decode>
auto readStoredJson(const std::filesystem::path& path, Decode&& decode, const FileReader& reader = readWholeFile)
    -> Expected<std::optional<typename std::invoke_result_t<Decode&, const json::Json&>::value_type>, FileError> {
  using Value = typename std::invoke_result_t<Decode&, const json::Json&>::value_type;
  auto read = detail::readJsonFile(path, reader);
  if (!read && read.error().code != 0) return Unexpected(detail::keep(std::move(read).error()));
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

// The folder of the system's JSON files and secrets. Copies share what their reads found: a file one copy could
// not read is not written over through any of them.
class DataFolder {
 public:
  explicit DataFolder(std::filesystem::path root, FileReader reader = readWholeFile)
      : root_(std::move(root)), reader_(std::move(reader)) {}
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file(std::string_view name) const { return root_ / std::string(name); }

  // A stored file as its owner loads it: see readStoredJson. A file that cannot be read is kept (see keptFiles).
  template <class Decode>
  auto readStored(std::string_view name, Decode&& decode) const {
    auto read = readStoredJson(file(name), std::forward<Decode>(decode), reader_);
    if (!read && read.error().kept) keep(name, read.error());
    return read;
  }
  // Only looks: a missing file reads as nullopt, an unreadable or malformed one is an error and stays.
  Expected<std::optional<json::Json>, FileError> readJson(std::string_view name) const;
  // Pretty, sorted keys, unescaped "/", atomic; creates the folder (0700) first. A kept file is not written over.
  Expected<void, FileError> writeJson(std::string_view name, const json::Json& value, mode_t mode = 0644) const;
  // Moves a stored file whose content is partly damaged aside (moveAside); when that fails the file is kept.
  Expected<std::filesystem::path, FileError> setAside(std::string_view name) const;

  // The stored files of this run that could not be read and are left as they were, by name.
  std::vector<KeptFile> keptFiles() const;

 private:
  struct Kept {
    std::mutex mutex;
    std::map<std::string, FileError, std::less<>> files;
  };
  void keep(std::string_view name, const FileError& error) const;

  std::filesystem::path root_;
  FileReader reader_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace jx
