#pragma once
// Where the application's own files (the viewer page, icons) are found.

#include <filesystem>

namespace jx {

// $JX_RESOURCES_DIR when set; else "share/vellumar-redozo" beside the executable's folder (installed);
// else "resources" next to the executable; else the source tree's "resources" (a build-tree run).
std::filesystem::path defaultResourcesFolder();

}  // namespace jx
