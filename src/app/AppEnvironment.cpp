#include "app/AppEnvironment.h"

#include "core/Log.h"

namespace jx {

AppEnvironment::AppEnvironment(MainActor& mainActor)
    : settings_(SettingsStore::defaultFile()),
      dataFolder_(defaultDataFolder()),
      environment_{mainActor, pool_, clock_, random_, settings_, dataFolder_, testRunnerFlagFromProcess()} {
  if (auto made = createFolders(dataFolder_.root(), 0700); !made)
    log::logger("app")->error("The data folder could not be created: {}", made.error().message);
}

}  // namespace jx
