#pragma once
// Limits of this process that a server cares about.

#include <cstddef>

namespace jx::system {

// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in
// force (a failure to raise leaves it as it was).
std::size_t raiseOpenFileLimit();

// Lets the allocator keep up to 64 MiB of freed memory for reuse instead of handing it back to the kernel at once.
// A file link allocates and frees a 64 KiB buffer per chunk on different threads; returned at each free, every
// new buffer faulted its pages in again, which cost the sending side about as much CPU as the encryption.
void keepFreedHeapMemory();

}  // namespace jx::system
