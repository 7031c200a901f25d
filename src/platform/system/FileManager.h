#pragma once
// Showing files to the user: the desktop's file manager selects them (org.freedesktop.FileManager1.ShowItems
// over the session bus), else their folder opens (xdg-open). Paths reach the programs as arguments, never
// through a shell.

#include <filesystem>
#include <string>
#include <vector>

namespace jx {

// The file:// URI of an absolute path, each byte outside the unreserved set and "/" percent-encoded.
std::string fileURI(const std::filesystem::path& path);

// Starts showing `items` (all in one folder) and returns at once; failures are logged.
void revealInFileManager(std::vector<std::filesystem::path> items);

}  // namespace jx
