#pragma once
// The real surroundings of the running application: system clock and random source, the settings file,
// the data folder and the shared thread pool.

#include <memory>

#include "core/Environment.h"

namespace jx {

class AppEnvironment {
 public:
  explicit AppEnvironment(MainActor& mainActor);
  Environment& environment() { return environment_; }

 private:
  SystemClock clock_;
  SystemRandom random_;
  SettingsStore settings_;
  DataFolder dataFolder_;
  ThreadPool pool_;
  Environment environment_;
};

}  // namespace jx
