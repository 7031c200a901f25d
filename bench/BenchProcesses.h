#pragma once
// For benchmarks that run other programs and count CPU time: starting and reaping them, and the scheduler's
// accounting of any process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace jx::bench {

// CPU time of every thread of a running process, from the scheduler's own accounting (seconds).
inline double processSeconds(int pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t nanoseconds = 0;
    if (stat >> nanoseconds) total += nanoseconds;
  }
  return static_cast<double>(total) / 1e9;
}

inline double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// CPU seconds of this process so far, all threads.
inline double ownSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU a process uses over a span of wall time, in cores (CPU seconds per second); pid 0 is this process.
class CoreUse {
 public:
  explicit CoreUse(int pid = 0) : pid_(pid), startCPU_(cpu()), startWall_(std::chrono::steady_clock::now()) {}
  double cores() const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall_).count();
    return wall > 0 ? (cpu() - startCPU_) / wall : 0;
  }

 private:
  double cpu() const { return pid_ > 0 ? processSeconds(pid_) : ownSeconds(); }

  int pid_;
  double startCPU_;
  std::chrono::steady_clock::time_point startWall_;
};

// Starts a program, its messages thrown away, its output to `outputFd` and its input from `inputFd` when those
// are given; its pid, or -1.
inline int spawn(const std::vector<std::string>& arguments, int outputFd = -1, int inputFd = -1) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (outputFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  if (inputFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

// Waits for a program; the CPU seconds it used (all its threads).
inline double reap(int pid) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The value below which `fraction` of the values lie (nearest rank); 0 for none.
inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace jx::bench
