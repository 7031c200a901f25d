#pragma once
// Limits of this process that a server cares about.

#include <spawn.h>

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

// A write to a peer that has gone then fails with EPIPE instead of raising SIGPIPE, which would end the process. Call
// first thing in main, before any thread starts.
void ignoreBrokenPipes();
// For a program this process starts: SIGPIPE at its default again (an ignored signal stays ignored across exec).
void restoreBrokenPipesFor(posix_spawnattr_t& attributes);

}  // namespace jx::system
