#pragma once
// The saved virtual displays: "displays.json" in the data folder, one JSON array of configurations in the
// order they are restored. Neither operation fails towards its caller; failures are logged.

#include <filesystem>
#include <vector>

#include "core/Files.h"
#include "core/Log.h"
#include "displays/VirtualDisplayConfiguration.h"

namespace jx {

class DisplayStore {
 public:
  static constexpr std::string_view kFileName = "displays.json";

  // `log` is the "store" category's logger in the application.
  DisplayStore(DataFolder folder, log::LoggerPtr log) : folder_(std::move(folder)), log_(std::move(log)) {}

  // Where the file lives in a data folder.
  static std::filesystem::path defaultFileURL(const DataFolder& folder) { return folder.file(kFileName); }
  std::filesystem::path fileURL() const { return folder_.file(kFileName); }

  // The saved configurations; empty when there is no file, and (logged) when it cannot be read or one
  // record is bad. A damaged file is moved aside, so that the next save keeps it; one that cannot be opened or
  // read is left as it is and not written over in this run.
  std::vector<VirtualDisplayConfiguration> load() const;
  // Replaces the file with `configurations`, pretty-printed with sorted keys, atomically.
  void save(const std::vector<VirtualDisplayConfiguration>& configurations) const;

 private:
  DataFolder folder_;
  log::LoggerPtr log_;
};

}  // namespace jx
