#pragma once
// The probe of local-network access that the Permissions page and the first-run setup show: it browses for
// this system's own service; a result means devices on the network can find this computer. Each probe ends
// within its checking period in a state that says what it learnt: found, refused, the Avahi daemon out of
// reach, or not seen. The answer is kept for the whole run, so a later visit starts from it while a new
// probe runs. Confined to the main actor.

#include <chrono>
#include <functional>
#include <memory>

#include "core/Environment.h"
#include "core/Observed.h"

namespace jx {

class LocalNetworkCheck {
 public:
  // allowed: the service was seen; denied: the system refused the network; unreachable: the Avahi daemon
  // cannot be reached (devices cannot find this computer by name, but can still use its address);
  // notFound: a probe's period ended without seeing the service (it is not announced).
  enum class Result { unknown, allowed, denied, unreachable, notFound };

  // How long "Checking…" shows after a probe starts; by its end the probe has a result.
  static constexpr std::chrono::seconds kCheckingPeriod{3};

  // What the browse tells, each on the main actor: `found` for every update that finds the service,
  // `denied` when the system refuses the network (a platform that cannot tell never calls it),
  // `unreachable` whenever the service directory (the Avahi daemon) cannot be reached.
  struct Answers {
    std::function<void()> found;
    std::function<void()> denied;
    std::function<void()> unreachable;
  };
  // The browse behind the probe.
  struct Browse {
    std::function<void(Answers)> start;
    std::function<void()> stop;
  };

  LocalNetworkCheck(Environment& env, Browse browse);
  ~LocalNetworkCheck();
  LocalNetworkCheck(const LocalNetworkCheck&) = delete;
  LocalNetworkCheck& operator=(const LocalNetworkCheck&) = delete;

  // Observed. `result` never goes back to unknown.
  Result result() const { return result_.get(); }
  bool isChecking() const { return isChecking_.get(); }

  // Starts a probe unless one runs: browsing, and checking for the next three seconds, at whose end a probe
  // that heard nothing has the result notFound.
  void start();
  // Ends the probe; the result stays.
  void stop();

 private:
  Environment& env_;
  Browse browse_;
  Observed<Result> result_{Result::unknown};
  Observed<bool> isChecking_{false};
  bool browsing_ = false;
  // The running probe had an answer.
  bool answered_ = false;
  std::unique_ptr<Timer> checking_;
  // What the browse's callbacks hold weakly.
  std::shared_ptr<LocalNetworkCheck*> lifetime_;
};

}  // namespace jx
