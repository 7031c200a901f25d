/*
 * Runs the built application as a child process and judges it from outside, by its exit status and
 * printed output. The two SIGTERM tests share one helper, which forks, gives the child its own
 * folders and display, waits for the start line, then signals and reaps it. The unknown option
 * test uses test::runCommand instead, since that process ends by itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// Starts the application with its output in a file, waits for the start line, sends SIGTERM and
// returns the exit status and the whole output.
std::pair<int, std::string> runUntilTerminated(const std::vector<std::string>& arguments, const std::string& display) {
  test::TempFolder home;
  auto logPath = home.path() / "out.log";
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // An empty display removes the variable, so a headless run cannot pick up the display of
    // whoever runs the tests.
    if (display.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(JX_APP_BINARY)};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(JX_APP_BINARY, argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Reaching the deadline fails nothing here: the child is still signalled, and the callers miss
  // their expected text in the output.
  while (test::readFile(logPath).find("started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "data" / "com.quillfen.jx"));
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by a signal gives -1, so a child that SIGTERM kills outright fails the callers' check
  // for 0.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(logPath)};
}

TEST(ApplicationRun, HeadlessLogsStartAndQuitsCleanlyOnSigterm) {
  auto [exitCode, output] = runUntilTerminated({"--headless"}, "");
  EXPECT_EQ(exitCode, 0) << output;
  EXPECT_NE(output.find("started"), std::string::npos) << output;
  EXPECT_NE(output.find("quitting: stopping captures and displays"), std::string::npos) << output;
}

TEST(ApplicationRun, WithWindowsOnThePrivateServerQuitsCleanlyOnSigterm) {
  auto& server = test::XorgServer::shared();
  auto [exitCode, output] = runUntilTerminated({}, server.display());
  EXPECT_EQ(exitCode, 0) << output;
  EXPECT_NE(output.find("with windows"), std::string::npos) << output;
  EXPECT_NE(output.find("quitting: stopping captures and displays"), std::string::npos) << output;
}

TEST(ApplicationRun, RefusesUnknownOptions) {
  auto result = test::runCommand(std::string(JX_APP_BINARY) + " --bogus");
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("unknown option --bogus"), std::string::npos);
}

}  // namespace
}  // namespace jx
