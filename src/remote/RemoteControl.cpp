/*
 * Decides which viewer input reaches the injector and keeps the two settings behind that decision.
 * A delivery comes in through inputHandler_ on the server's side, waits in DeliveryQueue, is
 * drained on the main actor and ends in consume, which looks at the setting and the permission at
 * that moment, not at arrival. A settings change goes from the setter to its DidChange method,
 * which stores the value and then tells the state-change handler. The queue is the part shared
 * between threads, under its mutex.
 */
#include "remote/RemoteControl.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>

#include "core/Log.h"

namespace jx {

using JXProtocol::ControlState;

// The unbounded FIFO between the viewer server and the main actor. At most one drain is posted at a time,
// so deliveries are applied one after another in the order they were yielded; a burst waits, nothing is
// dropped while the remote control lives.
class RemoteControl::DeliveryQueue : public std::enable_shared_from_this<DeliveryQueue> {
 public:
  DeliveryQueue(asio::any_io_executor mainActor, std::function<void(InputDelivery)> consume)
      : mainActor_(std::move(mainActor)), consume_(std::move(consume)) {}

  // Of three deliveries yielded before the drain runs, only the first posts it, and that one drain
  // handles all three. The posted call holds a shared pointer, so the queue outlives the remote
  // control if the drain is still waiting then.
  void yield(InputDelivery delivery) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      pending_.push_back(std::move(delivery));
      if (drainPosted_) return;
      drainPosted_ = true;
    }
    asio::post(mainActor_, [self = shared_from_this()] { self->drain(); });
  }

  // On the main actor.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    pending_.clear();
    consume_ = nullptr;
  }

 private:
  void drain() {
    for (;;) {
      std::optional<InputDelivery> next;
      {
        // The empty check and the reset of drainPosted_ share one lock with yield. A delivery
        // added right after them therefore finds false and posts a new drain instead of being
        // stranded.
        std::lock_guard lock(mutex_);
        if (pending_.empty() || finished_) {
          drainPosted_ = false;
          return;
        }
        // Taken out under the lock but consumed after its release, so the server can go on
        // yielding while the injector works.
        next.emplace(std::move(pending_.front()));
        pending_.pop_front();
      }
      // Finishing happens on this actor too, so the consumer cannot go away during the call.
      consume_(std::move(*next));
    }
  }

  asio::any_io_executor mainActor_;
  std::mutex mutex_;
  std::deque<InputDelivery> pending_;
  bool drainPosted_ = false;
  bool finished_ = false;
  std::function<void(InputDelivery)> consume_;
};

namespace {

bool readAllowsControl(const Environment& env) {
  if (env.isTestRunner) return false;
  return env.settings.boolean(RemoteControl::allowsControlKey, true);
}

// A missing value, one that is not a string and an unknown name all end in the fallback, both.
RemoteControl::PointerMode readPointerMode(const Environment& env) {
  if (env.isTestRunner) return RemoteControl::PointerMode::local;
  auto stored = env.settings.value(RemoteControl::pointerModeKey);
  if (stored && stored->is_string())
    if (auto mode = fromRawValue<RemoteControl::PointerMode>(stored->get_ref<const std::string&>())) return *mode;
  return RemoteControl::PointerMode::both;
}

}  // namespace

// Members are initialized in the header's order, and the injector is built from poster_'s
// functions, so poster_ must stay declared before injector_.
RemoteControl::RemoteControl(Environment& env, EventPoster poster, InputInjector::PointerLocation pointerLocation,
                             Bounds bounds, Relaunch relaunch)
    : env_(env),
      allowsControl_(readAllowsControl(env)),
      pointerMode_(readPointerMode(env)),
      poster_(std::move(poster)),
      injector_(poster_.post, std::move(pointerLocation), poster_.forgetSource),
      bounds_(std::move(bounds)),
      relaunch_(std::move(relaunch)) {
  hasPermission_ = poster_.hasAccess && poster_.hasAccess();
  deliveries_ = std::make_shared<DeliveryQueue>(env.mainActor.executor(),
                                                [this](InputDelivery delivery) { consume(std::move(delivery)); });
  // The weak pointer lets the server keep copies of this handler without keeping the queue alive;
  // once the queue is gone a call does nothing.
  inputHandler_ = [queue = std::weak_ptr<DeliveryQueue>(deliveries_)](InputDelivery delivery) {
    if (auto live = queue.lock()) live->yield(std::move(delivery));
  };
}

// The queue's consumer holds a plain pointer to this object, and a posted drain can keep the queue
// alive longer, so the queue must be finished before the members go.
RemoteControl::~RemoteControl() {
  deliveries_->finish();
}

void RemoteControl::consume(InputDelivery delivery) {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  // Handled ahead of the permission checks, so that what a viewer holds down is released even when
  // control is off by now.
  if (auto* ended = std::get_if<InputDelivery::Ended>(&delivery.value)) {
    injector_.releaseClient(ended->client);
    return;
  }
  auto& event = std::get<InputDelivery::Event>(delivery.value);
  // A refused event is dropped, not kept until control is allowed.
  if (!allowsControl_.get() || !hasPermission_) return;
  auto rect = bounds_ ? bounds_(event.display) : std::nullopt;
  if (!rect) return;
  injector_.inject(event.event, event.client, *rect);
}

JXProtocol::ControlState RemoteControl::controlState() const {
  if (!allowsControl_.get()) return ControlState::off;
  return hasPermission_ ? ControlState::allowed : ControlState::needsPermission;
}

void RemoteControl::setAllowsControl(bool allows) {
  // Read before the set, because the change handling compares old and new and does nothing when
  // they are equal.
  bool old = allowsControl_.get();
  allowsControl_.set(allows);
  allowsControlDidChange(old);
}

void RemoteControl::setPointerMode(PointerMode mode) {
  PointerMode old = pointerMode_.get();
  pointerMode_.set(mode);
  pointerModeDidChange(old);
}

void RemoteControl::allowsControlDidChange(bool old) {
  bool allows = allowsControl_.get();
  if (allows == old) return;
  if (!env_.isTestRunner) env_.settings.set(allowsControlKey, allows);
  if (allows && !hasPermission_ && poster_.requestAccess) poster_.requestAccess();
  // Also runs when control is turned on without permission; only the allowed state leaves held
  // input alone.
  if (!(allows && hasPermission_)) injector_.releaseAll();
  changed();
}

void RemoteControl::pointerModeDidChange(PointerMode old) {
  PointerMode mode = pointerMode_.get();
  if (mode == old) return;
  if (!env_.isTestRunner) env_.settings.set(pointerModeKey, std::string(rawValue(mode)));
  changed();
}

void RemoteControl::changed() {
  if (onStateChange_) onStateChange_();
}

// Asks once at most: if control is already on, the request is made here and the setter sees no
// change; if it was off, this line is skipped and the setter's change handling asks.
void RemoteControl::enableControl(bool enable) {
  // The change handling asks only on a change from off to on.
  if (enable && allowsControl_.get() && !hasPermission_ && poster_.requestAccess) poster_.requestAccess();
  setAllowsControl(enable);
}

const std::string& RemoteControl::accessibilityName() {
  static const std::string name = "Accessibility";
  return name;
}

const std::string& RemoteControl::accessibilitySettingsPath() {
  static const std::string path = "Privacy & Security \u203A " + accessibilityName();
  return path;
}

void RemoteControl::relaunchApp() {
  if (!relaunch_.launch) {
    log::logger("input")->error("the relaunch is not possible: how this process was started is not known");
    return;
  }
  // The script gets this process's id to wait for. Quitting comes only after it has started, since
  // otherwise nothing would bring the application back.
  if (!startRelaunchScript(*relaunch_.launch, ::getpid())) return;
  if (relaunch_.terminate) relaunch_.terminate();
}

}  // namespace jx
