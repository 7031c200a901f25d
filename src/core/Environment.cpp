/*
 * Reads one environment variable; unset or other text, even "true", gives false.
 */
#include "core/Environment.h"

#include <cstdlib>
#include <string_view>

namespace jx {

bool testRunnerFlagFromProcess() {
  const char* flag = std::getenv("JX_TEST_RUNNER");
  return flag && std::string_view(flag) == "1";
}

}  // namespace jx
