/*
 * Runs update under observation tracking and, after a change, posts the next run to the main
 * actor, so each run sets up the one that follows.
 */
#include "ui/ObservedBinding.h"

#include <boost/asio/post.hpp>

#include <memory>

#include "core/Observed.h"

namespace jx::ui {

namespace {

struct Binding : std::enable_shared_from_this<Binding> {
  QPointer<QObject> owner;
  MainActor& mainActor;
  std::function<void()> update;

  Binding(QObject* owner, MainActor& mainActor, std::function<void()> update)
      : owner(owner), mainActor(mainActor), update(std::move(update)) {}

  void run() {
    // A QPointer turns null when its object is destroyed, so a run posted before that ends here
    // and the chain stops.
    if (!owner) return;
    withObservationTracking([this] { update(); },
                            [self = shared_from_this()] {
                              // Not inside the setter that notified: the new values are all in place by then.
                              asio::post(self->mainActor.executor(), [self] { self->run(); });
                            });
  }
};

}  // namespace

void bindObserved(QObject* owner, MainActor& mainActor, std::function<void()> update) {
  // No pointer is kept here; the change callback's copy keeps the binding alive.
  std::make_shared<Binding>(owner, mainActor, std::move(update))->run();
}

}  // namespace jx::ui
