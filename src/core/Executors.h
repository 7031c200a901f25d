#pragma once
// Executors of the system: the main actor, the shared thread pool and a strand per actor or serial queue.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>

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
