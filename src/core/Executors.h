#pragma once
// Executors of the system: the main actor, the shared thread pool and a strand per actor or serial queue.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace jx {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// The shared concurrent executor; each actor or serial queue of the system is a strand on it.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  Executor executor() { return pool_.get_executor(); }
  // A new serial executor on the pool: work posted to it runs in order, one item at a time.
  Executor makeStrand() { return asio::make_strand(pool_.get_executor()); }
  void join();

 private:
  asio::thread_pool pool_;
};

// A few threads that each run an I/O context of their own. A connection given one of their executors has all its
// reads and writes on one thread, which wakes for I/O and for what is handed to it, not to trade work with a pool.
// Whatever uses their executors must be gone before they are.
class IoThreads {
 public:
  explicit IoThreads(std::size_t threads = 1);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The threads' executors in turn; each is serial (one thread).
  Executor next();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// A serial executor over any executor (the main actor's, a pool's).
inline Executor makeStrand(const Executor& base) { return asio::make_strand(base); }

// The explicit hop of a coroutine to another executor: the code after `co_await resumeOn(x)` runs on x.
// Completion of later asynchronous operations resumes on the coroutine's own executor again.
inline auto resumeOn(const Executor& target) {
  return asio::post(asio::bind_executor(target, asio::use_awaitable));
}

// Starts a coroutine on `executor` with nobody waiting for it; an escaping exception is logged, not rethrown.
void spawnDetached(const Executor& executor, Task<void> task, const char* what);

}  // namespace jx
