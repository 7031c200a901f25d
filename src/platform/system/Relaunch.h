#pragma once
// Starting this application again once it has ended: a /bin/sh that waits for the process to go and then
// runs the executable it was started from. The executable and its arguments reach the shell as its own
// arguments ($0 and "$@"), never as part of the command text.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace jx {

// How this process was started, read once at start-up (the file behind /proc/self/exe may be replaced or
// removed later, e.g. by an update).
struct ProcessLaunch {
  std::filesystem::path executable;
  // The arguments after the program name.
  std::vector<std::string> arguments;

  // The running executable and `argv[1...]`; the executable is argv[0] when /proc/self/exe is unreadable.
  static ProcessLaunch current(int argc, const char* const* argv);
};

// The command text of the waiting shell: only the decimal process identifier varies.
std::string relaunchScript(pid_t waitFor);

// Starts the waiting shell in a session of its own, with none of this process's open files beyond standard
// input, output and error (listening sockets must be free for the next run). False when it cannot start.
bool startRelaunchScript(const ProcessLaunch& launch, pid_t waitFor);

}  // namespace jx
