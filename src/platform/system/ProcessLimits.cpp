#include "platform/system/ProcessLimits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <limits>

namespace jx::system {

std::size_t raiseOpenFileLimit() {
  rlimit limit{};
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

}  // namespace jx::system
