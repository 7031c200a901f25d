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
  std::weak_ptr<LocalNetworkCheck*> weak = lifetime_;
  auto answer = [weak](Result result) {
    return [weak, result] {
      if (auto alive = weak.lock()) (*alive)->result_.set(result);
    };
  };
  if (browse_.start) browse_.start(answer(Result::allowed), answer(Result::denied));
  isChecking_.set(true);
  checking_ = env_.clock.schedule(env_.mainActor.executor(), kCheckingPeriod, [weak] {
    if (auto alive = weak.lock()) (*alive)->isChecking_.set(false);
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
