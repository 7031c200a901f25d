#pragma once
// What a sending side offers: every item below the chosen files and folders, in sending order, with the
// paths, kinds, sizes, times and link targets the receiver will check and write. Links are never
// followed; what the receiver would refuse is left out and counted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "transfer/FileMessage.h"

namespace jx {

struct OutgoingFileManifest {
  struct Item {
    std::filesystem::path url;
    // The root's top-level name, then the names below it, NFC, joined with "/".
    std::string path;
    FileEntry::Kind kind = FileEntry::Kind::file;
    std::uint64_t size = 0;
    double modified = 0;
    bool executable = false;
    std::optional<std::string> target;
    bool operator==(const Item&) const = default;
  };

  std::vector<Item> items;
  // Top-level names of the roots that gave at least one item, in the order chosen.
  std::vector<std::string> names;
  // Items found but left out: vanished, unreadable, a name the receiver would refuse (not UTF-8, a clash
  // with a sibling once normalised, a forbidden character), a link it would refuse, a special file.
  std::int64_t skipped = 0;

  // Reads the file system; fails with tooLarge (over 100000 items or 2 TiB) or fileChanged (nothing to send).
  static Expected<OutgoingFileManifest, FileTransferIssue> build(const std::vector<std::filesystem::path>& urls);

  std::uint64_t totalBytes() const;
  std::int64_t fileCount() const;
};

}  // namespace jx
