#pragma once
// For encoder tests: a collector of encoded frames.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/FrameEncoder.h"
#include "support/media/SyntheticPictures.h"

namespace jx::test {

// Receives an encoder's frames on its thread; tests wait for a count.
class FrameCollector {
 public:
  FrameEncoder::OnFrame callback() {
    return [this](EncodedFrame frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }

  // True when `count` frames have arrived; waits at most long enough for a slow machine.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_.size() >= count; });
  }

  std::vector<EncodedFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EncodedFrame> frames_;
  std::vector<std::thread::id> threads_;
};

}  // namespace jx::test
