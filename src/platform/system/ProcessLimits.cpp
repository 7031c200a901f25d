/*
 * Adjusts settings that hold for the whole process, namely the descriptor limit, the allocator's
 * behaviour and the handling of SIGPIPE, and prepares spawn attributes that undo the last of these
 * for a child.
 */
#include "platform/system/ProcessLimits.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <limits>

namespace jx::system {

std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  // 1024 is the answer when the limit cannot even be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

void keepLargeAllocationsMapped() {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void returnFreedMemory() {
  ::malloc_trim(0);
}

void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

void restoreBrokenPipesFor(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  // setflags replaces the whole set, so the present flags are read first; startRelaunchScript's
  // POSIX_SPAWN_SETSID would otherwise be lost.
  short flags = 0;
  ::posix_spawnattr_getflags(&attributes, &flags);
  ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace jx::system
