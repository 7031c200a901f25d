/*
 * Queues work on an io_context and runs it on the thread that calls run or runUntilIdle.
 * MainExecutor passes work to its actor until shutDown, after which new work is dropped.
 */
#include "core/MainActor.h"

#include <boost/asio/post.hpp>

namespace jx {

asio::execution_context& MainExecutor::query(asio::execution::context_t) const noexcept { return actor_->io_; }

void MainExecutor::enqueue(UniqueFunction<void()> work) const {
  if (actor_->closed_.load()) return;
  actor_->enqueue(std::move(work));
}

void MainActor::shutDown() {
  // Set before the storage goes, so work handed in while it is being destroyed is dropped.
  closed_.store(true);
  ioStorage_.reset();
}

HeadlessMainActor::HeadlessMainActor() : keepAlive_(io_.get_executor()) {}

HeadlessMainActor::~HeadlessMainActor() {
  keepAlive_.reset();
  shutDown();
}

bool HeadlessMainActor::isCurrent() const {
  return const_cast<asio::io_context&>(io_).get_executor().running_in_this_thread();
}

void HeadlessMainActor::run() {
  // A stopped context would return from run at once until it is restarted.
  if (io_.stopped()) io_.restart();
  io_.run();
}

void HeadlessMainActor::stop() { io_.stop(); }

// Does not wait for future work. It polls until a round runs nothing, so work queued by earlier
// work is run and counted too.
std::size_t HeadlessMainActor::runUntilIdle() {
  if (io_.stopped()) io_.restart();
  std::size_t count = 0;
  while (std::size_t ran = io_.poll()) count += ran;
  return count;
}

void HeadlessMainActor::enqueue(UniqueFunction<void()> work) {
  asio::post(io_, [work = std::move(work)]() mutable { work(); });
}

}  // namespace jx
