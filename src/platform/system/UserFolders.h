#pragma once
// The user's well-known folders as the desktop names them (xdg-user-dirs).

#include <filesystem>

namespace jx {

// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Downloads. "$HOME" in the file is expanded;
// a relative or unreadable entry falls back.
std::filesystem::path downloadsFolder();

}  // namespace jx
