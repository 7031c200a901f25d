#pragma once
// The application binary run as a user runs it, for end-to-end tests: a home of its own (settings and data
// folders), the display given, not under the test runner, so it takes its fixed ports and does its whole
// launch. Tests that start it run in a private network (rerunInPrivateNetwork), where those ports are theirs.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace jx::test {

class AppProcess {
 public:
  struct Options {
    std::vector<std::string> arguments{"--headless"};
    // DISPLAY; empty: none.
    std::string display;
    // Further environment variables.
    std::map<std::string, std::string> environment;
    // Standard input a terminal (a pseudo-terminal the test types on, see type()); otherwise /dev/null.
    bool terminal = false;
    // Started as a user starts it, through scripts/run (given the built application in JX_RUN_APP, so it
    // builds nothing), with `arguments` as the run command's.
    bool throughRunCommand = false;
  };

  // Where the application keeps its files, before it starts: write "displays.json" and settings here.
  AppProcess();
  // Ends a process still running with SIGKILL.
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  // $XDG_DATA_HOME/com.quillfen.jx and $XDG_CONFIG_HOME/com.quillfen.jx.
  std::filesystem::path dataFolder() const { return home() / "data" / "com.quillfen.jx"; }
  std::filesystem::path settingsFolder() const { return home() / "config" / "com.quillfen.jx"; }

  // Starts it with every signal at its default disposition and none blocked, as a shell would; again after it
  // ended, with the files the last run left (its output and log start afresh).
  void start(const Options& options);
  int pid() const { return pid_; }
  // Standard output, and the log on standard error, so far.
  std::string output() const;
  std::string log() const;
  // Waits until `text` is in standard output (or, with `inLog`, the log); false when the process ended or
  // `limit` passed first.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20),
               bool inLog = false) const;
  // The pairing code as the headless run prints it ("Pairing code: 123 456"), digits only.
  std::optional<std::string> pairingCode(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Sends `signal` and waits for the end: the exit status, or -1 when it did not end in `limit` (then it is
  // killed) or ended by a signal.
  int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool running() const;
  // How it ended ("exit status 0", "signal 13, Broken pipe"); empty while it runs.
  std::string ending() const;
  // Types `text` on the terminal of a process started with one; false without one.
  bool type(const std::string& text);

 private:
  TempFolder home_;
  int pid_ = -1;
  // The terminal's master side, or -1.
  int terminal_ = -1;
  mutable std::optional<int> status_;
};

}  // namespace jx::test
