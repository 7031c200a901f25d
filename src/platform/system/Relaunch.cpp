#include "platform/system/Relaunch.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/Log.h"
#include "platform/system/ProcessLimits.h"

extern char** environ;

namespace jx {

ProcessLaunch ProcessLaunch::current(int argc, const char* const* argv) {
  ProcessLaunch launch;
  std::error_code error;
  launch.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error && argc > 0) launch.executable = std::filesystem::absolute(argv[0], error);
  for (int i = 1; i < argc; ++i) launch.arguments.emplace_back(argv[i]);
  return launch;
}

std::string relaunchScript(pid_t waitFor) {
  return "while /bin/kill -0 " + std::to_string(waitFor) + " 2>/dev/null; do /bin/sleep 0.2; done; exec \"$0\" \"$@\"";
}

bool startRelaunchScript(const ProcessLaunch& launch, pid_t waitFor) {
  auto log = log::logger("app");
  std::string script = relaunchScript(waitFor);
  std::string executable = launch.executable.string();
  std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), executable.data()};
  std::vector<std::string> arguments = launch.arguments;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Asio's sockets are not close-on-exec: without this the shell, and the next run after it, would hold
  // this run's listening ports.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session, so that a signal to this process's group does not end the wait too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  system::restoreBrokenPipesFor(attributes);
  pid_t pid = 0;
  int result = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    log->error("the relaunch could not start /bin/sh: {}", std::strerror(result));
    return false;
  }
  log->info("relaunching {} once process {} has ended", executable, waitFor);
  return true;
}

}  // namespace jx
