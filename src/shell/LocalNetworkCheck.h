#pragma once
// The Permissions page's probe of local-network access: while the page shows, it browses for this system's
// own service; a result means the network can be used. The answer is kept for the whole run, so a later
// visit starts from it while a new probe runs. Confined to the main actor.

#include <chrono>
#include <functional>
#include <memory>

#include "core/Environment.h"
#include "core/Observed.h"

namespace jx {

class LocalNetworkCheck {
 public:
  enum class Result { unknown, allowed, denied };

  // How long "Checking…" shows after a probe starts.
  static constexpr std::chrono::seconds kCheckingPeriod{3};

  // The browse behind the probe. `start` calls `found` on the main actor for every update that finds the
  // service, and `denied` when the system refuses the network (a platform that cannot tell never calls it).
  struct Browse {
    std::function<void(std::function<void()> found, std::function<void()> denied)> start;
    std::function<void()> stop;
  };

  LocalNetworkCheck(Environment& env, Browse browse);
  ~LocalNetworkCheck();
  LocalNetworkCheck(const LocalNetworkCheck&) = delete;
  LocalNetworkCheck& operator=(const LocalNetworkCheck&) = delete;

  // Observed. `result` never goes back to unknown.
  Result result() const { return result_.get(); }
  bool isChecking() const { return isChecking_.get(); }

  // Starts a probe unless one runs: browsing, and checking for the next three seconds.
  void start();
  // Ends the probe; the result stays.
  void stop();

 private:
  Environment& env_;
  Browse browse_;
  Observed<Result> result_{Result::unknown};
  Observed<bool> isChecking_{false};
  bool browsing_ = false;
  std::unique_ptr<Timer> checking_;
  // What the browse's callbacks hold weakly.
  std::shared_ptr<LocalNetworkCheck*> lifetime_;
};

}  // namespace jx
