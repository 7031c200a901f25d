#pragma once
// For capture tests: a sink that keeps what it received, and a way to run the registry's coroutines on the main
// actor until they finish.

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/CaptureController.h"

namespace jx::test {

class RecordingSink final : public CaptureSink {
 public:
  struct Received {
    media::PixelBufferRef frame;
    bool onQueue = false;  // called on the capture's serial queue
    std::chrono::steady_clock::time_point at;
    media::PixelBuffer::TimePoint presented;  // the capture's own time of the picture
  };

  // Runs inside didOutput after the frame is recorded.
  std::function<void(DisplayCapture&)> onFrame;
  // Keeps only the newest frame, so that the capture's pool is not drained by the test.
  bool keepsOnlyNewest = false;

  void didOutput(DisplayCapture& capture, const media::PixelBufferRef& frame) override {
    using Strand = asio::strand<asio::thread_pool::executor_type>;
    const auto* strand = capture.queue().target<Strand>();
    {
      std::lock_guard lock(mutex_);
      if (keepsOnlyNewest) {
        for (auto& earlier : received_) earlier.frame.reset();
      }
      received_.push_back({frame, strand && strand->running_in_this_thread(), std::chrono::steady_clock::now(),
                           frame->presentationTime()});
    }
    if (onFrame) onFrame(capture);
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  media::PixelBufferRef last() const {
    std::lock_guard lock(mutex_);
    return received_.empty() ? nullptr : received_.back().frame;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

using Acquired = Expected<std::shared_ptr<DisplayCapture>, CaptureFailure>;

// Starts an acquire on the main actor; the result appears once it finishes.
inline std::shared_ptr<std::optional<Acquired>> startAcquire(MainActor& actor,
                                                             const std::shared_ptr<CaptureController>& registry,
                                                             const Uuid& display, const CaptureConfiguration& wanted) {
  auto result = std::make_shared<std::optional<Acquired>>();
  spawnDetached(
      actor.executor(),
      [](std::shared_ptr<CaptureController> registry, Uuid display, CaptureConfiguration wanted,
         std::shared_ptr<std::optional<Acquired>> result) -> Task<void> {
        auto acquired = co_await registry->acquire(display, wanted);
        result->emplace(std::move(acquired));
      }(registry, display, wanted, result),
      "test acquire");
  return result;
}

// Starts a task on the main actor; the flag turns true once it finished.
inline std::shared_ptr<bool> startTask(MainActor& actor, Task<void> task) {
  auto done = std::make_shared<bool>(false);
  spawnDetached(
      actor.executor(),
      [](Task<void> inner, std::shared_ptr<bool> done) -> Task<void> {
        co_await std::move(inner);
        *done = true;
      }(std::move(task), done),
      "test task");
  return done;
}

}  // namespace jx::test
