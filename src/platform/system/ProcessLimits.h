#pragma once
// Limits of this process that a server cares about.

#include <cstddef>

namespace jx::system {

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in
// force (a failure to raise leaves it as it was).
std::size_t raiseOpenFileLimit();

// Keeps allocations of 128 KiB and more (pictures, encoder frames, socket buffers) in mappings of their own, which
// go back to the system when freed. glibc otherwise raises that bound each time such a block is freed, and a
// stream's pictures then come from its arenas, which keep the memory after the stream. Call before the threads start.
void keepLargeAllocationsMapped();

// Hands memory the allocator holds free back to the system (glibc keeps what a stream's buffers and threads freed
// in its arenas). Takes a few milliseconds: not on a thread that must stay responsive.
void returnFreedMemory();

}  // namespace jx::system
