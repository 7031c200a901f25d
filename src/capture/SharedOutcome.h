#pragma once
// The outcome of one piece of work that any number of coroutines wait for, each resumed on its own executor
// once the outcome is there (or at once when it already is). Thread-safe.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <optional>
#include <vector>

#include "core/Executors.h"
#include "core/UniqueFunction.h"

namespace jx {

template <class T>
class SharedOutcome {
 public:
  // The first outcome counts; later ones are ignored.
  void set(T value) {
    std::vector<UniqueFunction<void(const T&)>> waiting;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_.emplace(std::move(value));
      waiting.swap(waiters_);
    }
    for (auto& resume : waiting) resume(*outcome_);
  }

  // A copy of the outcome, once it is there.
  Task<T> wait() {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          auto resume = [handler = std::move(handler)](const T& value) mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), value]() mutable { std::move(handler)(value); });
          };
          std::unique_lock lock(mutex_);
          if (!outcome_) {
            waiters_.emplace_back(std::move(resume));
            return;
          }
          lock.unlock();
          resume(*outcome_);
        },
        asio::use_awaitable);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> outcome_;
  std::vector<UniqueFunction<void(const T&)>> waiters_;
};

}  // namespace jx
