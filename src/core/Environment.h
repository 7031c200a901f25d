#pragma once
// Everything a component takes from its surroundings, passed in through its constructor and never
// reached through globals. Later layers add the platform services they need as further members.

#include <string>

#include "core/Clock.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/MainActor.h"
#include "core/Random.h"
#include "core/SettingsStore.h"

namespace jx {

struct Environment {
  MainActor& mainActor;
  // The shared concurrent executor; actors and serial queues are strands on it.
  ThreadPool& pool;
  Clock& clock;
  SecureRandom& random;
  SettingsStore& settings;
  DataFolder& dataFolder;
  // Under the test runner the sharing and control settings are neither read nor written.
  bool isTestRunner = false;
  // The local address every listener binds: empty for every interface (the application); tests bind loopback.
  std::string listenAddress;
  // Where accepted connections do their reads and writes; none: on their listener's queue.
  IoThreads* io = nullptr;
  // Where file links read, write and do their file work: a thread apart from the viewers', so that a slow disk
  // never holds up video; none: the pool.
  IoThreads* fileIo = nullptr;
};

// True when JX_TEST_RUNNER=1 is set.
bool testRunnerFlagFromProcess();

}  // namespace jx
