/*
 * Sets up and winds down the threads that run asynchronous work, and starts coroutines nobody
 * waits for.
 */
#include "core/Executors.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/Log.h"

namespace jx {

ThreadPool::ThreadPool(std::size_t threads)
    : pool_(threads ? threads : std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::join() {
  // Stopping first abandons queued work, so join waits only for handlers already running.
  pool_.stop();
  pool_.join();
}

IoThreads::IoThreads(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, run() would return as soon as its context had no work.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
}

IoThreads::~IoThreads() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

Executor IoThreads::next() {
  // Round robin: two contexts give 0, 1, 0.
  return contexts_[next_++ % contexts_.size()]->get_executor();
}

void spawnDetached(const Executor& executor, Task<void> task, const char* what) {
  // Only the pointer `what` is kept, so its text must outlive the task.
  asio::co_spawn(executor, std::move(task), [what](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::logger("app")->error("task {} ended with an error: {}", what, e.what());
    }
  });
}

}  // namespace jx
