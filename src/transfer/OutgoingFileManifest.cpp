/*
 * Turns the chosen paths into the flat list of items to offer. build() runs one Walk over them:
 * addRoot() picks a top-level name, walk() checks and records one item, and walkFolder() calls
 * walk() again for the children, so a folder stands before its contents. An item that cannot be
 * sent is counted in skipped and the walk goes on; only tooLarge ends it. Links are first judged
 * one at a time, so dropChainedLinks() has to run after the last root, and before build() checks
 * for an empty list and adds up the sizes.
 */
#include "transfer/OutgoingFileManifest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include "transfer/FilePathRules.h"

namespace jx {

namespace {

class Walk {
 public:
  Expected<void, FileTransferIssue> addRoot(const std::filesystem::path& url) {
    std::filesystem::path chosen = url.lexically_normal();
    // "/data/Photos/" has no filename, so it becomes "/data/Photos". The slash has to go for a
    // link too: lstat() would follow a link written with one.
    if (!chosen.has_filename()) chosen = chosen.parent_path();
    auto nfc = normalizedNFC(chosen.filename().string());
    if (!nfc) {
      ++manifest.skipped;
      return {};
    }
    // Two chosen items never differ only by case.
    const std::string name = FileNameResolver::uniqueName(
        *nfc, [&](const std::string& candidate) { return usedNames.count(lowerCased(candidate)) > 0; });
    usedNames.insert(lowerCased(name));
    const std::size_t before = manifest.items.size();
    if (auto walked = walk(chosen, name); !walked) return walked;
    // A root that was skipped also returns success, so only the growth of the list tells whether
    // it gave an item.
    if (manifest.items.size() > before) manifest.names.push_back(name);
    return {};
  }

  Expected<void, FileTransferIssue> walk(const std::filesystem::path& url, const std::string& path) {
    auto components = FilePathRules::validate(path);
    if (!components) {
      ++manifest.skipped;
      return {};
    }
    // Checked before the item is looked at: once the list is full, one more valid path fails the
    // build, even one that would have been skipped.
    if (manifest.items.size() >= static_cast<std::size_t>(FileTransferLimits::maxItems))
      return Unexpected(FileTransferIssue::tooLarge);
    struct stat st;
    if (::lstat(url.c_str(), &st) != 0) {
      ++manifest.skipped;
      return {};
    }
    OutgoingFileManifest::Item item{url, path};
    item.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (S_ISREG(st.st_mode)) {
      item.kind = FileEntry::Kind::file;
      item.size = static_cast<std::uint64_t>(st.st_size);
      // One execute bit of owner, group or others is enough: 0755 & 0111 is nonzero, 0644 & 0111
      // is 0.
      item.executable = (st.st_mode & 0111) != 0;
      manifest.items.push_back(std::move(item));
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      addLink(std::move(item), *components);
      return {};
    }
    if (!S_ISDIR(st.st_mode)) {
      ++manifest.skipped;
      return {};
    }
    item.kind = FileEntry::Kind::folder;
    manifest.items.push_back(std::move(item));
    return walkFolder(url, path);
  }

  // A link goes as its target's text, when that stays within the transfer.
  void addLink(OutgoingFileManifest::Item item, const std::vector<std::string>& components) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(item.url.c_str(), target.data(), target.size());
    // readlink() cuts a long target without an error, so a full buffer may hold only part of it;
    // 4095 bytes is the longest text accepted.
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      ++manifest.skipped;
      return;
    }
    target.resize(static_cast<std::size_t>(length));
    if (!FilePathRules::isSafeLinkTarget(target, components)) {
      ++manifest.skipped;
      return;
    }
    item.kind = FileEntry::Kind::symlink;
    item.target = std::move(target);
    manifest.items.push_back(std::move(item));
  }

  // The folder's entries, each walked in turn.
  Expected<void, FileTransferIssue> walkFolder(const std::filesystem::path& url, const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(url.c_str()), ::closedir);
    if (!listing) {
      ++manifest.skipped;
      return {};
    }
    struct Child {
      std::string nfc;
      std::string name;
    };
    std::vector<Child> children;
    while (dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      // Passed over without being counted as skipped.
      if (name == "." || name == ".." || name == ".DS_Store") continue;
      auto nfc = normalizedNFC(name);
      if (!nfc) {
        ++manifest.skipped;
        continue;
      }
      children.push_back({std::move(*nfc), name});
    }
    // Closed before the recursion below, so that a deep tree does not hold one open descriptor per
    // level.
    listing.reset();
    // By the UTF-8 bytes of the names the receiver sees; of names equal once normalised only the first
    // can be made there.
    std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
      // An "é" stored as 65 CC 81 and one stored as C3 A9 both normalise to C3 A9. The tie is
      // broken by the stored bytes, so the first form is kept whatever order readdir() gave.
      return a.nfc != b.nfc ? a.nfc < b.nfc : a.name < b.name;
    });
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i > 0 && children[i].nfc == children[i - 1].nfc) {
        ++manifest.skipped;
        continue;
      }
      // The disk is read under the stored name while the offered path gets the normalised one; the
      // two can differ in bytes.
      if (auto walked = walk(url / children[i].name, path + "/" + children[i].nfc); !walked) return walked;
    }
    return {};
  }

  // Links that pass alone but chain out of the transfer with another (the receiver refuses those
  // transfers whole) are left out.
  void dropChainedLinks() {
    TransferLinks links;
    std::set<std::size_t> refused;
    std::vector<std::size_t> linkItems;
    for (std::size_t i = 0; i < manifest.items.size(); ++i) {
      const auto& item = manifest.items[i];
      if (item.kind != FileEntry::Kind::symlink) continue;
      // Recorded whatever the entry-time answer: the whole set is judged below.
      auto components = FilePathRules::validate(item.path);
      if (links.admitLink(*components, *item.target)) {
        // unsafeLinks() counts admitted links, not items. With admitted links at items 1 and 3,
        // linkItems is {1, 3}, and an unsafe link 1 refuses item 3.
        linkItems.push_back(i);
      } else {
        refused.insert(i);
      }
    }
    for (std::size_t unsafe : links.unsafeLinks()) refused.insert(linkItems[unsafe]);
    if (refused.empty()) return;
    std::vector<OutgoingFileManifest::Item> kept;
    for (std::size_t i = 0; i < manifest.items.size(); ++i)
      if (!refused.count(i)) kept.push_back(std::move(manifest.items[i]));
    manifest.skipped += static_cast<std::int64_t>(refused.size());
    manifest.items = std::move(kept);
  }

  OutgoingFileManifest manifest;
  std::set<std::string> usedNames;
};

}  // namespace

Expected<OutgoingFileManifest, FileTransferIssue> OutgoingFileManifest::build(
    const std::vector<std::filesystem::path>& urls) {
  Walk walk;
  for (const auto& url : urls)
    if (auto added = walk.addRoot(url); !added) return Unexpected(added.error());
  walk.dropChainedLinks();
  if (walk.manifest.items.empty()) return Unexpected(FileTransferIssue::fileChanged);
  std::uint64_t total = 0;
  for (const auto& item : walk.manifest.items) {
    // Compared by subtraction so that the sum cannot overflow: total never exceeds the limit here.
    // With a limit of 100 and a total of 70, a size of 30 passes and 31 fails.
    if (item.size > FileTransferLimits::maxTotalBytes - total) return Unexpected(FileTransferIssue::tooLarge);
    total += item.size;
  }
  return std::move(walk.manifest);
}

std::uint64_t OutgoingFileManifest::totalBytes() const {
  std::uint64_t total = 0;
  for (const auto& item : items) total += item.size;
  return total;
}

std::int64_t OutgoingFileManifest::fileCount() const {
  return std::count_if(items.begin(), items.end(), [](const Item& item) { return item.kind == FileEntry::Kind::file; });
}

}  // namespace jx
