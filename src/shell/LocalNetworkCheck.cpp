#include "shell/LocalNetworkCheck.h"

namespace jx {

LocalNetworkCheck::LocalNetworkCheck(Environment& env, Browse browse)
    : env_(env), browse_(std::move(browse)), lifetime_(std::make_shared<LocalNetworkCheck*>(this)) {}

LocalNetworkCheck::~LocalNetworkCheck() {
  stop();
}

void LocalNetworkCheck::start() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  if (browsing_) return;
  browsing_ = true;
  answered_ = false;
  std::weak_ptr<LocalNetworkCheck*> weak = lifetime_;
  auto answer = [weak](Result result) {
    return [weak, result] {
      auto alive = weak.lock();
      if (!alive) return;
      (*alive)->answered_ = true;
      (*alive)->result_.set(result);
    };
  };
  if (browse_.start)
    browse_.start({.found = answer(Result::allowed),
                   .denied = answer(Result::denied),
                   .unreachable = answer(Result::unreachable)});
  isChecking_.set(true);
  checking_ = env_.clock.schedule(env_.mainActor.executor(), kCheckingPeriod, [weak] {
    auto alive = weak.lock();
    if (!alive) return;
    auto& self = **alive;
    if (!self.answered_) self.result_.set(Result::notFound);
    self.isChecking_.set(false);
  });
}

void LocalNetworkCheck::stop() {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  if (browsing_ && browse_.stop) browse_.stop();
  browsing_ = false;
  checking_.reset();
  isChecking_.set(false);
}

std::optional<std::string> localNetworkProblem(LocalNetworkCheck::Result result,
                                               const std::optional<std::string>& pageAddress, bool sharingOn) {
  const std::string still = pageAddress ? "They can still connect to its address, " + *pageAddress + "."
                                        : "They can still connect to its address once it has one on the local network.";
  switch (result) {
    case LocalNetworkCheck::Result::unreachable:
      return "Devices on this network can't find this computer by name: the Avahi daemon (avahi-daemon) isn't "
             "running. " + still;
    case LocalNetworkCheck::Result::notFound:
      if (!sharingOn) return std::string("Devices on this network find this computer only while Display Sharing is on.");
      return "This computer wasn't seen on the local network, so devices may not find it by name. " + still;
    case LocalNetworkCheck::Result::unknown:
    case LocalNetworkCheck::Result::allowed:
    case LocalNetworkCheck::Result::denied:
      break;
  }
  return std::nullopt;
}

}  // namespace jx
