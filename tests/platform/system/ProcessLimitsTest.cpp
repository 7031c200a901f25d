/*
 * Checks that this process ignores SIGPIPE while programs it starts can get the default behaviour
 * back. The test ignores the signal first, shows that a write to a closed socket returns an error,
 * then starts grep twice to read the signal mask a child really has.
 */
#include "platform/system/ProcessLimits.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace jx {
namespace {

// Whether a program started from here, with or without SIGPIPE restored, ignores SIGPIPE (its SigIgn mask).
bool startedProgramIgnoresBrokenPipes(bool restored) {
  int output[2];
  if (::pipe(output) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (restored) system::restoreBrokenPipesFor(attributes);
  char grep[] = "grep", pattern[] = "^SigIgn:", status[] = "/proc/self/status";
  char* argv[] = {grep, pattern, status, nullptr};
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, grep, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  // The parent's write end is closed by now, so read returns 0 once grep has exited; with it open
  // this loop would never end.
  std::string line;
  char buffer[256];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;)
    line.append(buffer, static_cast<std::size_t>(got));
  ::close(output[0]);
  EXPECT_EQ(started, 0);
  if (started == 0) ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(line.starts_with("SigIgn:")) << line;
  // The mask is hexadecimal and starts after the seven characters of "SigIgn:" and some white
  // space.
  const auto mask = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
  // Signal n is bit n - 1: SIGPIPE is 13 on Linux, so a mask of 1000 hex means it is ignored.
  return (mask >> (SIGPIPE - 1) & 1) != 0;
}

TEST(ProcessLimits, BrokenPipesAreIgnoredHereButNotInTheProgramsThisProcessStarts) {
  system::ignoreBrokenPipes();
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // A write to a socket the peer has closed fails instead of ending the process.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  EXPECT_EQ(::write(pair[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[0]);

  EXPECT_TRUE(startedProgramIgnoresBrokenPipes(false)) << "an ignored signal stays ignored across exec";
  EXPECT_FALSE(startedProgramIgnoresBrokenPipes(true));
}

}  // namespace
}  // namespace jx
