/*
 * Keeps the list of staging folder paths as an array under one settings key. add() and remove()
 * read the whole list, change it and write it back under mutex_. sweep() cannot tell a folder in
 * use from an abandoned one, so it has to run before this process lists its own.
 */
#include "transfer/PartialFileLedger.h"

#include <algorithm>

#include "core/Log.h"
#include "platform/files/Folder.h"

namespace jx {

std::vector<std::string> PartialFileLedger::readLocked() const {
  std::vector<std::string> paths;
  auto stored = defaults_.value(key_);
  if (!stored || !stored->is_array()) return paths;
  for (const auto& item : *stored) {
    // One entry of another type discards the paths already read too: ["/a", 5] gives an empty
    // list.
    if (!item.is_string()) return {};
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

std::vector<std::string> PartialFileLedger::paths() const {
  std::lock_guard lock(mutex_);
  return readLocked();
}

void PartialFileLedger::add(const std::filesystem::path& stagingFolder) {
  std::lock_guard lock(mutex_);
  auto paths = readLocked();
  paths.push_back(stagingFolder.string());
  defaults_.set(key_, paths);
}

void PartialFileLedger::remove(const std::filesystem::path& stagingFolder) {
  std::lock_guard lock(mutex_);
  auto paths = readLocked();
  std::erase(paths, stagingFolder.string());
  defaults_.set(key_, paths);
}

void PartialFileLedger::sweep() {
  std::lock_guard lock(mutex_);
  for (const std::filesystem::path path : readLocked()) {
    const std::string name = path.filename().string();
    if (!name.starts_with(kStagingPrefix)) continue;
    // The destination folder is opened as the user named it; below it nothing is followed.
    auto parent = files::Folder::open(path.parent_path());
    if (!parent) continue;
    if (auto removed = parent->removeTree(name); !removed)
      log::logger("files")->info("a staging folder could not be removed entirely: {} (errno {})", path.string(),
                                 removed.error());
  }
  // The lock is held since the list was read, so no path added meanwhile is lost here.
  defaults_.remove(key_);
}

}  // namespace jx
