#pragma once
// The thread an encoder compresses on, so that the capture queue only hands pictures over and never waits for a
// compressor. At most `capacity` jobs wait. When another arrives the oldest waiting job is dropped, since the
// encoder is behind and the newest picture matters most; `carryOver` moves what the dropped job owed (a forced key
// frame) onto the job that now comes first.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace jx {

template <class Job>
class EncoderThread {
 public:
  struct Handlers {
    std::function<void(Job&)> run;
    std::function<void(Job& dropped, Job& next)> carryOver;
  };

  struct Submitted {
    bool accepted = false;      // false once stopped
    bool droppedOlder = false;  // a waiting job made room
  };

  EncoderThread(const char* name, std::size_t capacity, Handlers handlers) : state_(std::make_shared<State>()) {
    state_->capacity = capacity < 1 ? 1 : capacity;
    state_->handlers = std::move(handlers);
    thread_ = std::thread(&EncoderThread::loop, state_);
    pthread_setname_np(thread_.native_handle(), name);
  }

  // Stops; waits for the job under way unless called from the thread itself (the thread then ends on its own).
  ~EncoderThread() {
    stop();
    if (isCurrent())
      thread_.detach();
    else
      thread_.join();
  }

  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

  Submitted submit(Job job) {
    Submitted result;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return result;
      result.accepted = true;
      if (state_->jobs.size() >= state_->capacity) {
        Job dropped = std::move(state_->jobs.front());
        state_->jobs.pop_front();
        if (state_->handlers.carryOver) state_->handlers.carryOver(dropped, state_->jobs.empty() ? job : state_->jobs.front());
        result.droppedOlder = true;
      }
      state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
    return result;
  }

  // No job starts after this and waiting jobs are discarded. Once it returns the encoder is untouched: a job under
  // way on the thread is waited for (it may read the clock and the compressor to the end), unless stop is called
  // from inside it.
  void stop() {
    std::deque<Job> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      discarded.swap(state_->jobs);
    }
    state_->wake.notify_all();
    if (isCurrent()) {
      state_->outputClosed = true;
      return;
    }
    {
      std::lock_guard lock(state_->outputMutex);
      state_->outputClosed = true;
    }
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return !state_->running; });
  }

  // Runs `deliver` unless stopped. Called on the thread, from a job.
  template <class F>
  void deliver(F&& deliver) {
    std::lock_guard lock(state_->outputMutex);
    if (!state_->outputClosed) deliver();
  }

  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::size_t capacity = 1;
    Handlers handlers;
    std::mutex outputMutex;
    std::atomic<bool> outputClosed = false;
    bool running = false;
    std::condition_variable idle;
  };

  static void loop(std::shared_ptr<State> state) {
    while (true) {
      std::optional<Job> job;
      {
        std::unique_lock lock(state->mutex);
        state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        if (state->stopping) return;
        job.emplace(std::move(state->jobs.front()));
        state->jobs.pop_front();
        state->running = true;
      }
      state->handlers.run(*job);
      job.reset();
      {
        std::lock_guard lock(state->mutex);
        state->running = false;
      }
      state->idle.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace jx
