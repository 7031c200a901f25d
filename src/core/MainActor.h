#pragma once
// The one executor that model objects live on. Headless it is an io_context run on the main thread;
// the Qt application posts into Qt's event loop instead (app/QtMainActor). Either way timers and
// sockets bound to it use an io_context, so the executor's context() is always that io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cassert>
#include <optional>
#include <thread>

#include "core/UniqueFunction.h"

namespace jx {

namespace asio = boost::asio;

class MainActor;

// Executor of the main actor; satisfies Asio's executor requirements so it fits any_io_executor.
class MainExecutor {
 public:
  explicit MainExecutor(MainActor* actor) noexcept : actor_(actor) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept;
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  MainExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    enqueue(UniqueFunction<void()>(std::forward<F>(f)));
  }

  friend bool operator==(const MainExecutor& a, const MainExecutor& b) noexcept { return a.actor_ == b.actor_; }
  friend bool operator!=(const MainExecutor& a, const MainExecutor& b) noexcept { return a.actor_ != b.actor_; }

 private:
  void enqueue(UniqueFunction<void()> work) const;
  MainActor* actor_;
};

class MainActor {
 public:
  virtual ~MainActor() = default;
  MainActor(const MainActor&) = delete;
  MainActor& operator=(const MainActor&) = delete;

  asio::any_io_executor executor() { return asio::any_io_executor(MainExecutor(this)); }
  // The io_context behind timers and sockets of this actor; not where its work runs in the Qt form.
  asio::io_context& ioContext() { return io_; }
  // True on the thread that runs the actor's work.
  virtual bool isCurrent() const = 0;

 protected:
  MainActor() = default;
  friend class MainExecutor;
  // Runs `work` later on the actor, in the order posted.
  virtual void enqueue(UniqueFunction<void()> work) = 0;
  // Destroys work still queued while the derived actor is whole (a handler's destructor may post);
  // derived destructors call it first. Work posted afterwards is dropped.
  void shutDown();

 private:
  std::optional<asio::io_context> ioStorage_{std::in_place};

 protected:
  asio::io_context& io_ = *ioStorage_;
  std::atomic<bool> closed_{false};
};

// The main actor of tests and of the --headless run: the io_context itself, run by the caller's thread.
class HeadlessMainActor final : public MainActor {
 public:
  HeadlessMainActor();
  ~HeadlessMainActor() override;
  bool isCurrent() const override;
  // Runs until stop() (or until no work is left when nothing keeps it alive).
  void run();
  void stop();
  // Runs whatever is ready now, including work that this posts; returns the count of handlers run.
  std::size_t runUntilIdle();
  // Runs for at most the given real time, returning early once `done` holds (checked after each handler).
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void enqueue(UniqueFunction<void()> work) override;
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive_;
};

// Debug builds check that model state is touched on the main actor only.
#define JX_ASSERT_ON_MAIN_ACTOR(actor) assert((actor).isCurrent() && "must run on the main actor")

}  // namespace jx
