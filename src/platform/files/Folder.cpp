/*
 * Carries out file operations relative to an open folder descriptor. Opening and creating resolve
 * the whole relative path with openat2, which refuses links and any way out of the folder. Calls
 * without such resolution, such as mkdirat, first open the parent that way and then act on the
 * last component alone. The rename, link and remove methods pass their names on directly, so they
 * expect a single component.
 */
#include "platform/files/Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace jx::files {

namespace {

constexpr std::uint64_t kBeneathNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// Deeper folders than this are left in place by removeTree (the writer never makes more than 64 levels).
constexpr int kMaxRemovalDepth = 256;

Expected<Descriptor, Errno> openat2(int folder, const std::string& path, std::uint64_t flags, mode_t mode,
                                    std::uint64_t resolve) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 answers EINVAL for a non-zero mode without O_CREAT, where open would ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  // The kernel answers EAGAIN when a concurrent rename raced the resolution; a few tries settle it.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
    if (fd >= 0) return Descriptor(static_cast<int>(fd));
    // Attempts 0 to 15 may be repeated, so at most 17 calls are made before the error is returned.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
    return Unexpected(errno);
  }
}

// Used around the system call itself, so errno is read before temporaries and the parent's
// descriptor are destroyed; closing a descriptor could change it.
Expected<void, Errno> check(int result) {
  if (result == 0) return {};
  return Unexpected(errno);
}

// Deletes depth first: the children go before their folder. A failed child does not stop its
// siblings, and the first error is the one returned. ENOENT counts as success throughout the
// removals, since the item is gone either way.
Expected<void, Errno> removeBelow(int folder, const std::string& name, int depth) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Unexpected(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return Unexpected(errno);
    return {};
  }
  // Each level keeps one descriptor open during the recursion, so this bounds descriptors as well
  // as stack. The named item has depth 0; a folder at depth 256 gives ELOOP.
  if (depth >= kMaxRemovalDepth) return Unexpected(ELOOP);
  // The name may have been swapped for a link since fstatat; these flags make the open fail
  // instead of entering the link's target.
  auto opened = openat2(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathNoLinks);
  if (!opened) return Unexpected(opened.error());
  Descriptor inner = std::move(*opened);
  // The listing gets its own descriptor: closedir closes it, `inner` stays for the removals.
  const int listingFd = ::fcntl(inner.get(), F_DUPFD_CLOEXEC, 0);
  if (listingFd < 0) return Unexpected(errno);
  DIR* listing = ::fdopendir(listingFd);
  if (!listing) {
    // close may overwrite errno, so the cause is saved first.
    const Errno error = errno;
    ::close(listingFd);
    return Unexpected(error);
  }
  // The names are collected before anything is deleted, so the folder does not change while it is
  // being read, and the listing is closed before the recursion.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  ::closedir(listing);
  Expected<void, Errno> result;
  for (const auto& child : names)
    if (auto removed = removeBelow(inner.get(), child, depth + 1); !removed && result) result = removed;
  // After a failed child this call fails too, as the folder is not empty; testing `result` keeps
  // the child's error, which tells the real cause.
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) result = Unexpected(errno);
  return result;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    // The source is left at -1, so only one object closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Descriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 stored, a second reset or the destructor does nothing.
  fd_ = -1;
}

Expected<Folder, Errno> Folder::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(errno);
  return Folder(Descriptor(fd));
}

Expected<Folder, Errno> Folder::openFolder(std::string_view relative) const {
  auto fd = openat2(fd_.get(), std::string(relative), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathNoLinks);
  if (!fd) return Unexpected(fd.error());
  return Folder(std::move(*fd));
}

Expected<Descriptor, Errno> Folder::createFile(std::string_view relative, mode_t mode) const {
  return openat2(fd_.get(), std::string(relative), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, kBeneathNoLinks);
}

// Splits at the last slash: "a/b/c" opens "a/b" and sets `name` to "c".
Expected<Folder, Errno> Folder::parentOf(std::string_view relative, std::string& name) const {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) {
    name = relative;
    // The returned Folder closes its descriptor when destroyed, so it gets a duplicate and this
    // folder's own stays open.
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Unexpected(errno);
    return Folder(Descriptor(fd));
  }
  name = relative.substr(slash + 1);
  return openFolder(relative.substr(0, slash));
}

Expected<void, Errno> Folder::makeFolder(std::string_view relative, mode_t mode) const {
  std::string name;
  auto parent = parentOf(relative, name);
  if (!parent) return Unexpected(parent.error());
  // Makes one level only: the parent must exist, and a name already taken gives EEXIST. The umask
  // still applies to `mode`.
  return check(::mkdirat(parent->descriptor(), name.c_str(), mode));
}

Expected<void, Errno> Folder::makeSymlink(std::string_view relative, std::string_view target) const {
  std::string name;
  auto parent = parentOf(relative, name);
  if (!parent) return Unexpected(parent.error());
  // The target is stored as given, without a check; resolveBeneath is what tests where a link
  // leads.
  return check(::symlinkat(std::string(target).c_str(), parent->descriptor(), name.c_str()));
}

Expected<struct stat, Errno> Folder::status(std::string_view relative) const {
  std::string name;
  auto parent = parentOf(relative, name);
  if (!parent) return Unexpected(parent.error());
  struct stat st;
  if (::fstatat(parent->descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Unexpected(errno);
  return st;
}

Expected<void, Errno> Folder::resolveBeneath(std::string_view relative) const {
  // O_PATH locates the item without opening its content, so no read permission on it is needed.
  // RESOLVE_NO_SYMLINKS is left out on purpose, as links are to be followed here.
  auto fd = openat2(fd_.get(), std::string(relative), O_PATH, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (!fd) return Unexpected(fd.error());
  return {};
}

Expected<void, Errno> Folder::renameExclusively(std::string_view name, const Folder& to,
                                                std::string_view newName) const {
  return check(::renameat2(fd_.get(), std::string(name).c_str(), to.descriptor(), std::string(newName).c_str(),
                           RENAME_NOREPLACE));
}

Expected<void, Errno> Folder::linkExclusively(std::string_view name, const Folder& to,
                                              std::string_view newName) const {
  // Without AT_SYMLINK_FOLLOW a link gets a second name itself; its target is never touched.
  return check(::linkat(fd_.get(), std::string(name).c_str(), to.descriptor(), std::string(newName).c_str(), 0));
}

Expected<void, Errno> Folder::removeName(std::string_view name) const {
  // Without AT_REMOVEDIR a folder is refused, so this removes files and links only.
  return check(::unlinkat(fd_.get(), std::string(name).c_str(), 0));
}

Expected<void, Errno> Folder::removeTree(std::string_view name) const {
  return removeBelow(fd_.get(), std::string(name), 0);
}

Expected<std::uint64_t, Errno> Folder::freeBytes() const {
  struct statvfs volume;
  if (::fstatvfs(fd_.get(), &volume) != 0) return Unexpected(errno);
  // The product can exceed 64 bits: 2^52 blocks of 4096 bytes make 2^64, which would wrap to 0. It
  // is computed in 128 bits and capped at the largest 64-bit value.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(volume.f_bavail) * volume.f_frsize;
  return static_cast<std::uint64_t>(std::min<unsigned __int128>(bytes, std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace jx::files
