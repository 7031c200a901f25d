#pragma once
// Time as components see it: steady and wall clocks and timers, real or virtual (tests).

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Executors.h"
#include "core/UniqueFunction.h"

namespace jx {

// A scheduled callback. Cancelling (or destroying the handle) guarantees the callback does not start later.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTimePoint wallNow() const = 0;
  // Runs `fire` on `executor` once `delay` has passed.
  [[nodiscard]] virtual std::unique_ptr<Timer> schedule(Executor executor, Duration delay,
                                                        UniqueFunction<void()> fire) = 0;

  // Wall-clock microseconds since 1970, the unit of every time exchanged with viewers.
  std::uint64_t wallMicros() const;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTimePoint wallNow() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> schedule(Executor executor, Duration delay, UniqueFunction<void()> fire) override;
};

// Time that moves only when a test says so. Due timers fire in deadline order (ties in scheduling order);
// after each one the settle hook runs, so work the callback posted can run before time moves on.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTimePoint wallStart = WallTimePoint(std::chrono::seconds(1'800'000'000)));
  TimePoint now() const override;
  WallTimePoint wallNow() const override;
  std::unique_ptr<Timer> schedule(Executor executor, Duration delay, UniqueFunction<void()> fire) override;

  void setSettle(std::function<void()> settle) { settle_ = std::move(settle); }
  void advance(Duration by);
  std::size_t pendingTimers() const;

 private:
  struct Entry;
  void settle();
  mutable std::mutex mutex_;
  TimePoint now_;
  WallTimePoint wallStart_;
  TimePoint steadyStart_;
  std::uint64_t nextSequence_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<Entry>> entries_;
  std::function<void()> settle_;
};

// Waits `delay` on `clock`; completes with operation_aborted when cancelled through the token's slot.
template <class Token = asio::use_awaitable_t<>>
auto asyncSleep(Clock& clock, Clock::Duration delay, Token&& token = {}) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&clock, delay](auto handler) {
        using Handler = decltype(handler);
        struct State {
          std::mutex mutex;
          std::optional<Handler> handler;
          std::unique_ptr<Timer> timer;
          void complete(boost::system::error_code ec) {
            std::optional<Handler> taken;
            {
              std::lock_guard lock(mutex);
              if (handler) taken.emplace(std::move(*handler));
              handler.reset();
            }
            if (taken) std::move (*taken)(ec);
          }
        };
        Executor executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto state = std::make_shared<State>();
        state->handler.emplace(std::move(handler));
        auto timer = clock.schedule(executor, delay, [state] { state->complete({}); });
        {
          std::lock_guard lock(state->mutex);
          state->timer = std::move(timer);
        }
        if (slot.is_connected()) {
          slot.assign([state, executor](asio::cancellation_type) {
            {
              std::lock_guard lock(state->mutex);
              if (state->timer) state->timer->cancel();
            }
            asio::post(executor, [state] { state->complete(asio::error::operation_aborted); });
          });
        }
      },
      token);
}

// Calls `tick` on `executor` every `period` until stopped or destroyed.
class RepeatingTimer {
 public:
  RepeatingTimer(Clock& clock, Executor executor, Clock::Duration period, std::function<void()> tick);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void start();
  void stop();
  bool isRunning() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace jx
