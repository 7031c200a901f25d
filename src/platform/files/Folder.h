#pragma once
// File-system calls relative to an open folder, for writing what another machine sends: every relative
// path is resolved beneath the folder and never through a symbolic link (openat2 with RESOLVE_BENEATH
// and RESOLVE_NO_SYMLINKS), files are created exclusively, renames never replace anything. Failures are
// the errno value of the failed call.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/Expected.h"

namespace jx::files {

using Errno = int;

// An owned file descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

class Folder {
 public:
  Folder() = default;

  // The folder at `path` as the user named it, links followed: it is the user's own choice of folder.
  // Only what lies below it is held to the rules above.
  static Expected<Folder, Errno> open(const std::filesystem::path& path);

  // Everything below takes `relative`: components joined by "/", without "." or "..", never empty.
  Expected<Folder, Errno> openFolder(std::string_view relative) const;
  // O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW.
  Expected<Descriptor, Errno> createFile(std::string_view relative, mode_t mode) const;
  Expected<void, Errno> makeFolder(std::string_view relative, mode_t mode) const;
  Expected<void, Errno> makeSymlink(std::string_view relative, std::string_view target) const;
  // The item itself, a link not followed.
  Expected<struct stat, Errno> status(std::string_view relative) const;
  // Follows the links of `relative` (the item's own included) and fails with EXDEV when that leaves this
  // folder. A dangling link gives ENOENT.
  Expected<void, Errno> resolveBeneath(std::string_view relative) const;
  // renameat2 with RENAME_NOREPLACE: EEXIST when something is already at `newName` of `to`; EINVAL where
  // the file system has no exclusive rename.
  Expected<void, Errno> renameExclusively(std::string_view name, const Folder& to, std::string_view newName) const;
  // A second name for a file or link (never a folder), EEXIST when taken; the exclusive move of file
  // systems without an exclusive rename, with removeName after it.
  Expected<void, Errno> linkExclusively(std::string_view name, const Folder& to, std::string_view newName) const;
  Expected<void, Errno> removeName(std::string_view name) const;
  // Deletes `name` and, for a folder, everything in it, never following a link; missing is fine.
  Expected<void, Errno> removeTree(std::string_view name) const;
  // Bytes available to this process on the folder's volume.
  Expected<std::uint64_t, Errno> freeBytes() const;

  int descriptor() const { return fd_.get(); }
  bool isOpen() const { return bool(fd_); }

  // The exclusive rename the move uses; tests replace it to act as a file system without one.
  static int (*exclusiveRename)(int fromFolder, const char* from, int toFolder, const char* to);

 private:
  explicit Folder(Descriptor fd) : fd_(std::move(fd)) {}
  // The parent of `relative`, opened beneath this folder, and the last component.
  Expected<Folder, Errno> parentOf(std::string_view relative, std::string& name) const;

  Descriptor fd_;
};

}  // namespace jx::files
