/*
 * Stores files so that a crash or a failed read does not cost the old content. A write goes to a
 * temporary file, is flushed and then takes the final name in one rename. A read tells a missing
 * file, which is an empty optional, from a failure, which is a FileError. When a damaged file
 * cannot be moved aside, or a read fails, DataFolder notes the name in a map its copies share
 * under a mutex, and writeJson refuses that name. The refusal therefore depends on the load coming
 * before the save.
 */
#include "core/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace jx {

namespace fs = std::filesystem;

// The errno comes in by value, since building the text may itself change errno.
FileError systemFileError(std::string_view what, const fs::path& path, int error) {
  return FileError{.message = std::string(what) + " " + path.string() + ": " + std::strerror(error), .code = error};
}

namespace {

// Owns one descriptor and closes it at the end of the scope; -1 means it holds none. It cannot be
// copied, because a second owner would close the same number again, perhaps after another open had
// been given it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it, for a caller that wants to see the result of close
  // itself.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

fs::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  fs::path base;
  // An empty or relative value counts as unset. With HOME=/home/u and no variable, ".config" gives
  // /home/u/.config plus the bundle identifier; without HOME the base is under /tmp.
  if (value && *value && fs::path(value).is_absolute()) {
    base = value;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && *home ? home : "/tmp") / fallbackUnderHome;
  }
  return base / std::string(kBundleIdentifier);
}

// A rename reaches the disk with its folder's own flush.
void syncFolderOf(const fs::path& path) {
  // A bare name such as "a.json" has an empty parent path, so "." stands for its folder. A failure
  // here is not reported, as the rename has already taken effect.
  FileDescriptor folder(
      ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
}

// Renames `from` to `to` unless something is at `to` already (EEXIST then).
int renameWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL is the answer of a file system that does not know the flag; other errors go straight to
  // the caller.
  if (errno != EINVAL) return errno;
  // A file system without the flag: check first.
  struct stat info {};
  // lstat does not follow links, so even a link that leads nowhere counts as a taken name.
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Expected<void, FileError> writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  // The temporary file sits in the target's folder because rename cannot cross file systems. For
  // "a.json" the pattern is ".a.json.XXXXXX"; mkostemp replaces the X's in place, so the string
  // then holds the real name.
  std::string pattern = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.get() < 0) return Unexpected(systemFileError("cannot create a file beside", path, errno));
  fs::path temporary = pattern;
  // Copies errno first, since close and unlink may change it. After the descriptor has been
  // released, reset does nothing, so the later steps can use this too.
  auto fail = [&](std::string_view what) {
    int error = errno;
    fd.reset();
    ::unlink(temporary.c_str());
    return Unexpected(systemFileError(what, path, error));
  };
  // mkostemp creates the file for its owner alone; fchmod sets the mode exactly, whatever the
  // umask.
  if (::fchmod(fd.get(), mode) != 0) return fail("cannot set the mode of");
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // One write may take less than it was given: if 4 of 10 bytes go out, the next round starts at
  // byte 4 with 6 left. An interrupted call is simply repeated.
  while (left > 0) {
    ssize_t written = ::write(fd.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail("cannot flush");
  // Released first, so the destructor does not close the same number a second time.
  if (::close(fd.release()) != 0) return fail("cannot close");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot replace");
  syncFolderOf(path);
  return {};
}

Expected<std::optional<std::string>, FileError> readWholeFile(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is a success with an empty optional, while an existing file of no bytes gives
    // an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return Unexpected(systemFileError("cannot open", path, errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected(systemFileError("cannot read", path, errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(content));
}

// Climbs to the nearest existing folder, then creates the missing ones on the way back. For a/b/c
// with only a present, it makes b and then c. An empty path ends the climb of a relative one.
Expected<void, FileError> createFolders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return Unexpected(FileError{folder.string() + " is not a folder"});
  }
  if (auto parent = createFolders(folder.parent_path(), mode); !parent) return parent;
  // EEXIST is accepted because another process may create the folder between stat and mkdir.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return Unexpected(systemFileError("cannot create", folder, errno));
  return {};
}

Expected<fs::path, FileError> moveAside(const fs::path& path) {
  // The time on the name is for whoever finds the file: the real wall clock, in UTC.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  const std::string name = path.filename().string() + ".unreadable-" + stamp;
  // The stamp counts whole seconds, so two moves within one second want the same name and the
  // second gets "-2". An error other than EEXIST ends the loop.
  for (int taken = 1;; ++taken) {
    fs::path aside = path.parent_path() / (taken == 1 ? name : name + "-" + std::to_string(taken));
    const int error = renameWithoutReplacing(path, aside);
    if (error == 0) {
      syncFolderOf(aside);
      return aside;
    }
    if (error != EEXIST) return Unexpected(systemFileError("cannot move aside", path, error));
  }
}

namespace detail {

Expected<std::optional<json::Json>, FileError> readJsonFile(const fs::path& path, const FileReader& reader) {
  auto content = reader(path);
  // The reader's code is passed on unchanged, while the parse error below leaves it at 0.
  // readStoredJson chooses by this code between keeping the file and moving it aside.
  if (!content) return Unexpected(std::move(content).error());
  if (!content->has_value()) return std::optional<json::Json>();
  auto parsed = json::parse(**content);
  if (!parsed) return Unexpected(FileError{path.string() + ": " + parsed.error().message});
  return std::optional<json::Json>(std::move(parsed).value());
}

FileError setAside(const fs::path& path, FileError error) {
  auto moved = moveAside(path);
  if (moved) {
    error.setAside = "moved aside to " + moved->string();
    return error;
  }
  // Left in place, it must not be replaced by the next save either.
  error.kept = true;
  error.setAside = "it could not be moved aside (" + moved.error().message + "); left where it is, not written over "
                   "in this run";
  return error;
}

FileError keep(FileError error) {
  error.kept = true;
  error.setAside = "left where it is, not written over in this run";
  return error;
}

}  // namespace detail

fs::path defaultSettingsFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

fs::path defaultDataFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

FileError KeptFile::saveRefused() const {
  return FileError{path.string() + " is left as it was: it could not be read at start (" + error.message + ")"};
}

Expected<std::optional<json::Json>, FileError> DataFolder::readJson(std::string_view name) const {
  return detail::readJsonFile(file(name), reader_);
}

Expected<void, FileError> DataFolder::writeJson(std::string_view name, const json::Json& value, mode_t mode) const {
  {
    // Held for the lookup alone, so encoding and disk work do not block the other users of the
    // map.
    std::lock_guard lock(kept_->mutex);
    if (auto found = kept_->files.find(name); found != kept_->files.end())
      return Unexpected(KeptFile{file(name), found->second}.saveRefused());
  }
  // Encoding comes before anything on disk is touched, so a value that cannot be encoded leaves
  // the old file as it was.
  auto text = json::encodePretty(value);
  if (!text) return Unexpected(FileError{text.error().message});
  if (auto made = createFolders(root_); !made) return made;
  return writeFileAtomically(file(name), *text, mode);
}

Expected<fs::path, FileError> DataFolder::setAside(std::string_view name) const {
  auto moved = moveAside(file(name));
  // detail::keep marks a copy of the error and the member keep records it; the caller still gets
  // the unmarked error.
  if (!moved) keep(name, detail::keep(moved.error()));
  return moved;
}

// Returns copies made under the lock, sorted by name because the map is.
std::vector<KeptFile> DataFolder::keptFiles() const {
  std::lock_guard lock(kept_->mutex);
  std::vector<KeptFile> files;
  for (const auto& [name, error] : kept_->files) files.push_back(KeptFile{file(name), error});
  return files;
}

// A later error for the same name replaces the earlier one. Names are not removed, so a refusal
// lasts as long as the shared map.
void DataFolder::keep(std::string_view name, const FileError& error) const {
  std::lock_guard lock(kept_->mutex);
  kept_->files.insert_or_assign(std::string(name), error);
}

}  // namespace jx
