#pragma once
// For benchmarks that need X: a private Xorg of the dummy driver for the run (scripts/xorg-dummy), and shell
// commands with their output.

#include <cstdio>
#include <sstream>
#include <string>

namespace jx::bench {

inline std::string runCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

class PrivateXorg {
 public:
  PrivateXorg() {
    std::istringstream words(runCommand(std::string(JX_SOURCE_DIR) + "/scripts/xorg-dummy start"));
    int number = -1;
    words >> number >> pid_;
    if (number >= 0) display_ = std::string(":").append(std::to_string(number));
  }
  ~PrivateXorg() {
    if (pid_ > 0) runCommand(std::string(JX_SOURCE_DIR) + "/scripts/xorg-dummy stop " + std::to_string(pid_));
  }
  PrivateXorg(const PrivateXorg&) = delete;
  PrivateXorg& operator=(const PrivateXorg&) = delete;

  // ":N"; empty when the server did not start.
  const std::string& display() const { return display_; }
  int pid() const { return pid_; }

 private:
  std::string display_;
  int pid_ = -1;
};

}  // namespace jx::bench
