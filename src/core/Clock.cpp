/*
 * Runs callbacks after a delay, on real steady timers or on a virtual time that moves only in
 * advance(). In both, the timer handle shares a cancelled flag with the scheduled callback, and
 * the flag is read on the executor just before the callback would run. The repeating timer is a
 * chain of one-shot timers from the clock it was given, each armed after the previous tick
 * returns.
 */
#include "core/Clock.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace jx {

std::uint64_t Clock::wallMicros() const {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wallNow().time_since_epoch()).count();
  // A wall time before 1970 gives 0; the cast alone would wrap it to a huge value.
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

namespace {

class SteadyTimer final : public Timer {
 public:
  struct Shared {
    explicit Shared(const Executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::atomic<bool> cancelled{false};
  };

  explicit SteadyTimer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~SteadyTimer() override { cancel(); }
  void cancel() override {
    // Only the first call posts, so the destructor after an explicit cancel adds nothing.
    if (shared_->cancelled.exchange(true)) return;
    // The timer object belongs to its executor; the flag already keeps the callback from running.
    asio::post(shared_->timer.get_executor(), [shared = shared_] { shared->timer.cancel(); });
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Timer> SystemClock::schedule(Executor executor, Duration delay, UniqueFunction<void()> fire) {
  auto shared = std::make_shared<SteadyTimer::Shared>(executor);
  shared->timer.expires_after(delay);
  // The handler holds the shared state, so the timer outlives its handle. The flag is needed
  // besides the error code: a wait that has already expired is queued with success and can no
  // longer be aborted.
  shared->timer.async_wait([shared, fire = std::move(fire)](boost::system::error_code ec) mutable {
    if (!ec && !shared->cancelled.load()) fire();
  });
  return std::make_unique<SteadyTimer>(shared);
}

struct VirtualClock::Entry {
  Executor executor;
  UniqueFunction<void()> fire;
  std::atomic<bool> cancelled{false};
};

namespace {

class VirtualTimer final : public Timer {
 public:
  VirtualTimer(std::weak_ptr<void> entry, std::atomic<bool>* cancelled) : entry_(std::move(entry)), flag_(cancelled) {}
  ~VirtualTimer() override { cancel(); }
  void cancel() override {
    // The flag lives inside the entry, so the entry is locked alive before the pointer is used.
    if (auto alive = entry_.lock()) flag_->store(true);
  }

 private:
  std::weak_ptr<void> entry_;
  std::atomic<bool>* flag_;
};

}  // namespace

VirtualClock::VirtualClock(WallTimePoint wallStart)
    : now_(TimePoint(std::chrono::hours(1000))), wallStart_(wallStart), steadyStart_(now_) {}

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::WallTimePoint VirtualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - steadyStart_);
}

std::unique_ptr<Timer> VirtualClock::schedule(Executor executor, Duration delay, UniqueFunction<void()> fire) {
  auto entry = std::make_shared<Entry>();
  entry->executor = std::move(executor);
  entry->fire = std::move(fire);
  std::lock_guard lock(mutex_);
  // A negative delay counts as zero. The sequence number keeps keys unique when deadlines are
  // equal.
  entries_.emplace(std::make_pair(now_ + std::max(delay, Duration::zero()), nextSequence_++), entry);
  return std::make_unique<VirtualTimer>(entry, &entry->cancelled);
}

void VirtualClock::advance(Duration by) {
  TimePoint target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  // Work posted earlier runs first, so timers it schedules within the span still fire in this
  // call.
  settle();
  for (;;) {
    std::shared_ptr<Entry> due;
    {
      std::lock_guard lock(mutex_);
      while (!entries_.empty() && entries_.begin()->second->cancelled.load()) entries_.erase(entries_.begin());
      if (entries_.empty() || entries_.begin()->first.first > target) break;
      // Time stops at each deadline on the way: with timers due at 10 and 30 ms, advancing by 20
      // ms runs the first at 10, ends at 20 and leaves the second pending.
      now_ = std::max(now_, entries_.begin()->first.first);
      due = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
    }
    // Posted with the mutex released, since the callback may read the clock or schedule again, and
    // both lock it.
    asio::post(due->executor, [due] {
      if (!due->cancelled.load()) due->fire();
    });
    settle();
  }
  {
    std::lock_guard lock(mutex_);
    now_ = target;
  }
  settle();
}

std::size_t VirtualClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, entry] : entries_) count += entry->cancelled.load() ? 0 : 1;
  return count;
}

void VirtualClock::settle() {
  if (settle_) settle_();
}

struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
  State(Clock& clock, Executor executor, Clock::Duration period, std::function<void()> tick)
      : clock(clock), executor(std::move(executor)), period(period), tick(std::move(tick)) {}
  Clock& clock;
  Executor executor;
  Clock::Duration period;
  std::function<void()> tick;
  std::mutex mutex;
  std::unique_ptr<Timer> timer;
  bool running = false;

  // The caller holds the mutex. The callback keeps only a weak reference, because the state owns
  // the timer and a strong one could keep the state alive.
  void armLocked() {
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock.schedule(executor, period, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex);
        if (!self->running) return;
      }
      // The tick runs unlocked so it may call stop(); running is then read again, so a stopped
      // timer is not rearmed. The next period counts from the tick's end.
      self->tick();
      std::lock_guard lock(self->mutex);
      if (self->running) self->armLocked();
    });
  }
};

RepeatingTimer::RepeatingTimer(Clock& clock, Executor executor, Clock::Duration period, std::function<void()> tick)
    : state_(std::make_shared<State>(clock, std::move(executor), period, std::move(tick))) {}

RepeatingTimer::~RepeatingTimer() { stop(); }

void RepeatingTimer::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->running) return;
  state_->running = true;
  state_->armLocked();
}

void RepeatingTimer::stop() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    // The handle is taken under the lock but cancelled outside it. A tick already under way is not
    // waited for.
    timer = std::move(state_->timer);
  }
  if (timer) timer->cancel();
}

bool RepeatingTimer::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace jx
