#pragma once
// Limits of this process that a server cares about.

#include <cstddef>

namespace jx::system {

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in
// force (a failure to raise leaves it as it was).
std::size_t raiseOpenFileLimit();

// Hands memory the allocator holds free back to the system (glibc keeps what a stream's buffers and threads freed
// in its arenas). Takes a few milliseconds: not on a thread that must stay responsive.
void returnFreedMemory();

}  // namespace jx::system
