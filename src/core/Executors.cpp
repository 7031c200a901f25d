#include "core/Executors.h"

#include <exception>
#include <thread>

#include "core/Log.h"

namespace jx {

ThreadPool::ThreadPool(std::size_t threads)
    : pool_(threads ? threads : std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::join() {
  pool_.stop();
  pool_.join();
}

void spawnDetached(const Executor& executor, Task<void> task, const char* what) {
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
