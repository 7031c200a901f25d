/*
 * Runs a probe by handing three callbacks to the browse and arming a timer; each callback that
 * fires sets the result, so the latest answer wins. The timer ends only the checking display, and
 * browsing goes on until stop(), so a late answer can still replace notFound. The callbacks and
 * the timer hold the object weakly and do nothing once it is gone.
 */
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
  // Cleared for each probe, so that an earlier probe's answer cannot keep this one from ending in
  // notFound.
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

}  // namespace jx
