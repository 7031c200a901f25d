/*
 * Picks the resources folder from the environment, then from folders around the running
 * executable, then from a path fixed at build time.
 */
#include "core/Resources.h"

#include <cstdlib>
#include <system_error>

namespace jx {

std::filesystem::path defaultResourcesFolder() {
  // An empty variable counts as unset; a non-empty one is returned without checking that the
  // folder exists.
  if (const char* chosen = std::getenv("JX_RESOURCES_DIR"); chosen && *chosen) return chosen;
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto folder = executable.parent_path();
    for (const auto& candidate : {folder.parent_path() / "share" / "vellumar-redozo", folder / "resources"})
      if (std::filesystem::is_directory(candidate, error)) return candidate;
  }
  return JX_BUILD_RESOURCES_DIR;
}

}  // namespace jx
