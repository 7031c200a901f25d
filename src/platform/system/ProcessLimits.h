#pragma once
// Limits of this process that a server cares about.

#include <cstddef>

namespace jx::system {

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in
// force (a failure to raise leaves it as it was).
std::size_t raiseOpenFileLimit();

}  // namespace jx::system
