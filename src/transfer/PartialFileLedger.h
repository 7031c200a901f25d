#pragma once
// The staging folders incoming transfers made and have not cleaned up yet, kept in the user defaults so
// that the next start can delete those a killed run left behind. One per process, shared by every
// session; safe from any thread.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/SettingsStore.h"

namespace jx {

// What every staging folder's name begins with; the sweep deletes nothing else.
inline constexpr std::string_view kStagingPrefix = ".Vellumar-partial-";

class PartialFileLedger {
 public:
  PartialFileLedger(SettingsStore& defaults, std::string key) : defaults_(defaults), key_(std::move(key)) {}

  void add(const std::filesystem::path& stagingFolder);
  // Forgets every entry equal to the path.
  void remove(const std::filesystem::path& stagingFolder);
  // Deletes the listed staging folders (never following a link out of them) and forgets the list.
  void sweep();
  // The listed paths, oldest first; a value that is not an array of strings reads as empty.
  std::vector<std::string> paths() const;

 private:
  std::vector<std::string> readLocked() const;

  SettingsStore& defaults_;
  const std::string key_;
  // One read-modify-write at a time: sessions of several links add and remove concurrently.
  mutable std::mutex mutex_;
};

}  // namespace jx
