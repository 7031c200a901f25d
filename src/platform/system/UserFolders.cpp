/*
 * Finds the user's download folder by scanning the desktop's user-dirs.dirs for its entry. The
 * environment variables that lead to that file count as missing when they are empty, and an entry
 * that cannot be used ends in Downloads under the home folder.
 */
#include "platform/system/UserFolders.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace jx {

namespace {

std::filesystem::path home() {
  const char* value = std::getenv("HOME");
  return value && *value ? std::filesystem::path(value) : std::filesystem::path("/");
}

std::filesystem::path configHome() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  return value && *value ? std::filesystem::path(value) : home() / ".config";
}

}  // namespace

std::filesystem::path downloadsFolder() {
  std::ifstream dirs(configHome() / "user-dirs.dirs");
  const std::string key = "XDG_DOWNLOAD_DIR=";
  for (std::string line; std::getline(dirs, line);) {
    if (!line.starts_with(key)) continue;
    auto value = line.substr(key.size());
    // The file's form: XDG_DOWNLOAD_DIR="$HOME/Downloads", or an absolute path, in double quotes.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') break;
    value = value.substr(1, value.size() - 2);
    // "$HOME" is five characters, so "$HOME/Videos" leaves "/Videos". relative_path() drops the
    // leading slash, because appending an absolute path would replace the home folder.
    if (value.starts_with("$HOME")) return home() / std::filesystem::path(value.substr(5)).relative_path();
    if (value.starts_with("/")) return value;
    break;
  }
  return home() / "Downloads";
}

}  // namespace jx
