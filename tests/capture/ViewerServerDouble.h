#pragma once
// A viewer server for streaming tests and benchmarks: viewers that watch a display in a feed, on a strand of its
// own, and deliverFrame under exactly the viewer server's window rules: an overdue window is emptied first (and a
// viewer that acknowledged nothing since its last time-out does not ask again); a video viewer with a full window
// skips and is owed a key frame, one owed a key frame skips every other frame and asks for a key frame once, when its
// window has room; a JPEG viewer with a full window only skips; a frame sent joins the viewer's window, and an ack
// releases the window up to its number. A feed that cannot stream ends its viewers' watching, as the viewer server
// does. Deliveries can be held at a gate to play a slow network.

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/SharedOutcome.h"
#include "capture/StreamFeed.h"
#include "capture/ViewerServerServices.h"
#include "core/Clock.h"
#include "core/Executors.h"
#include "core/Uuid.h"
#include "protocol/JXProtocol.h"

namespace jx::test {

class ViewerServerDouble final : public ViewerServerServices, public std::enable_shared_from_this<ViewerServerDouble> {
 public:
  struct InFlight {
    std::uint64_t seq = 0;
    Clock::TimePoint sentAt;
  };
  struct Viewer {
    Uuid id;
    Uuid display;
    StreamFeed feed = StreamFeed::h264;
    int maxInFlight = JXProtocol::defaultMaxInFlight;
    std::optional<Clock::Duration> ackTimeout = JXProtocol::ackTimeout;
    // Acknowledges every frame as it is sent.
    bool acksAtOnce = false;
    // Keeps the frames sent (a benchmark only counts them).
    bool keepsFrames = true;
    std::vector<InFlight> inFlight;
    bool needsKeyframe = true;
    bool keyframeAsked = false;
    bool acknowledgedSinceTimeout = true;
    bool keyframeAskWithheld = false;
    std::vector<SharedFrame> received;
    std::size_t receivedCount = 0;
  };
  // One call of deliverFrame as the server saw it.
  struct Delivery {
    FrameHeader header;
    SharedFrame frame;
    bool keyframeWanted = false;
  };

  ViewerServerDouble(ThreadPool& pool, Clock& clock) : strand_(pool.makeStrand()), clock_(clock) {}

  // The strand the viewers' state lives on.
  const Executor& strand() const { return strand_; }

  // The window a viewer of the feed gets: 4 for app viewers (once their feed is chosen), 1 for MJPEG, else 2.
  static int windowOf(StreamFeed feed) {
    switch (feed) {
      case StreamFeed::h264:
      case StreamFeed::hevc:
        return 4;
      case StreamFeed::mjpeg:
        return 1;
      case StreamFeed::jpeg:
        return JXProtocol::defaultMaxInFlight;
    }
    return JXProtocol::defaultMaxInFlight;
  }

  Uuid addViewer(const Uuid& display, StreamFeed feed, bool acksAtOnce = false, bool keepsFrames = true) {
    Viewer viewer;
    std::array<std::uint8_t, 16> bytes{0xAA};
    const std::uint64_t number = ++viewerNumber_;
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(number >> (8 * i));
    viewer.id = Uuid(bytes);
    viewer.display = display;
    viewer.feed = feed;
    viewer.maxInFlight = windowOf(feed);
    // A media player has no acknowledgement time-out: its connection acknowledges by itself.
    if (feed == StreamFeed::mjpeg) viewer.ackTimeout.reset();
    viewer.acksAtOnce = acksAtOnce;
    viewer.keepsFrames = keepsFrames;
    std::lock_guard lock(mutex_);
    viewers_.push_back(viewer);
    return viewer.id;
  }
  void removeViewer(const Uuid& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(viewers_, [&](const Viewer& viewer) { return viewer.id == id; });
  }
  void removeAll() {
    std::lock_guard lock(mutex_);
    viewers_.clear();
  }
  // The viewer acknowledges every frame up to `seq`.
  void ack(const Uuid& id, std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    Viewer* viewer = find(id);
    if (!viewer) return;
    std::erase_if(viewer->inFlight, [seq](const InFlight& entry) { return entry.seq <= seq; });
    viewer->acknowledgedSinceTimeout = true;
    if (std::exchange(viewer->keyframeAskWithheld, false)) viewer->keyframeAsked = false;
  }

  std::optional<Viewer> viewer(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    for (const Viewer& viewer : viewers_)
      if (viewer.id == id) return viewer;
    return std::nullopt;
  }
  std::vector<SharedFrame> received(const Uuid& id) const {
    auto found = viewer(id);
    return found ? found->received : std::vector<SharedFrame>{};
  }
  std::size_t receivedCount(const Uuid& id) const {
    auto found = viewer(id);
    return found ? found->receivedCount : 0;
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::size_t deliveryCount() const {
    std::lock_guard lock(mutex_);
    return deliveryCount_;
  }
  // Keeps a record of every delivery (on by default).
  void setRecordsDeliveries(bool records) {
    std::lock_guard lock(mutex_);
    recordsDeliveries_ = records;
  }
  int watcherQueries() const { return watcherQueries_; }
  // Each display and feed the streaming side said it cannot stream, in order.
  std::vector<std::pair<Uuid, StreamFeed>> unstreamable() const {
    std::lock_guard lock(mutex_);
    return unstreamable_;
  }

  // While held, deliveries wait (after they were counted as arrived) until the gate opens.
  void holdDeliveries() {
    std::lock_guard lock(mutex_);
    if (!gate_) gate_ = std::make_shared<SharedOutcome<bool>>();
  }
  void letDeliveriesGo() {
    std::shared_ptr<SharedOutcome<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      gate.swap(gate_);
    }
    if (gate) gate->set(true);
  }
  // Deliveries that arrived, including those waiting at the gate.
  int arrivedDeliveries() const { return arrived_; }

  Task<std::vector<ClientSummary>> watchers(Uuid display, StreamFeed feed) override {
    co_return co_await asio::co_spawn(strand_, watchersOnStrand(shared_from_this(), display, feed),
                                      asio::use_awaitable);
  }
  Task<bool> deliverFrame(SharedFrame frame, FrameHeader header, Uuid display, StreamFeed feed) override {
    co_return co_await asio::co_spawn(
        strand_, deliverOnStrand(shared_from_this(), std::move(frame), header, display, feed), asio::use_awaitable);
  }
  Task<void> cannotStream(Uuid display, StreamFeed feed) override {
    co_await asio::co_spawn(strand_, cannotStreamOnStrand(shared_from_this(), display, feed), asio::use_awaitable);
  }

 private:
  static Task<std::vector<ClientSummary>> watchersOnStrand(std::shared_ptr<ViewerServerDouble> self, Uuid display,
                                                           StreamFeed feed) {
    ++self->watcherQueries_;
    std::vector<ClientSummary> summaries;
    std::lock_guard lock(self->mutex_);
    for (const Viewer& viewer : self->viewers_) {
      if (viewer.display != display || viewer.feed != feed) continue;
      ClientSummary summary;
      summary.id = viewer.id;
      summary.watching = viewer.display;
      summary.codec = std::string(rawValue(feed));
      summaries.push_back(summary);
    }
    co_return summaries;
  }

  static Task<void> cannotStreamOnStrand(std::shared_ptr<ViewerServerDouble> self, Uuid display, StreamFeed feed) {
    std::lock_guard lock(self->mutex_);
    self->unstreamable_.emplace_back(display, feed);
    std::erase_if(self->viewers_,
                  [&](const Viewer& viewer) { return viewer.display == display && viewer.feed == feed; });
    co_return;
  }

  static Task<bool> deliverOnStrand(std::shared_ptr<ViewerServerDouble> self, SharedFrame frame, FrameHeader header,
                                    Uuid display, StreamFeed feed) {
    ++self->arrived_;
    std::shared_ptr<SharedOutcome<bool>> gate;
    {
      std::lock_guard lock(self->mutex_);
      gate = self->gate_;
    }
    if (gate) co_await gate->wait();
    co_return self->send(frame, header, display, feed);
  }

  bool send(const SharedFrame& frame, const FrameHeader& header, const Uuid& display, StreamFeed feed) {
    std::lock_guard lock(mutex_);
    const bool video = header.codec != FrameHeader::Codec::jpeg;
    const Clock::TimePoint now = clock_.now();
    bool keyframeWanted = false;
    for (Viewer& viewer : viewers_) {
      if (viewer.display != display || viewer.feed != feed) continue;
      if (viewer.ackTimeout && !viewer.inFlight.empty() && now - viewer.inFlight.front().sentAt > *viewer.ackTimeout) {
        viewer.inFlight.clear();
        if (!std::exchange(viewer.acknowledgedSinceTimeout, false) && viewer.needsKeyframe && !viewer.keyframeAsked)
          viewer.keyframeAsked = viewer.keyframeAskWithheld = true;
      }
      const bool windowFull = viewer.inFlight.size() >= static_cast<std::size_t>(viewer.maxInFlight);
      if (video && windowFull) {
        viewer.needsKeyframe = true;
        viewer.keyframeAsked = false;
        viewer.keyframeAskWithheld = false;
        continue;
      }
      if (video && viewer.needsKeyframe && !header.isKeyframe) {
        if (!std::exchange(viewer.keyframeAsked, true)) keyframeWanted = true;
        continue;
      }
      if (windowFull) continue;
      viewer.needsKeyframe = false;
      viewer.keyframeAsked = false;
      if (viewer.keepsFrames) viewer.received.push_back(frame);
      ++viewer.receivedCount;
      if (!viewer.acksAtOnce) viewer.inFlight.push_back({header.seq, now});
    }
    ++deliveryCount_;
    if (recordsDeliveries_) deliveries_.push_back({header, frame, keyframeWanted});
    return keyframeWanted;
  }

  Viewer* find(const Uuid& id) {
    for (Viewer& viewer : viewers_)
      if (viewer.id == id) return &viewer;
    return nullptr;
  }

  const Executor strand_;
  Clock& clock_;
  std::atomic<std::uint64_t> viewerNumber_{0};
  mutable std::mutex mutex_;
  std::vector<Viewer> viewers_;
  std::vector<Delivery> deliveries_;
  std::vector<std::pair<Uuid, StreamFeed>> unstreamable_;
  std::size_t deliveryCount_ = 0;
  bool recordsDeliveries_ = true;
  std::shared_ptr<SharedOutcome<bool>> gate_;
  std::atomic<int> watcherQueries_{0};
  std::atomic<int> arrived_{0};
};

}  // namespace jx::test
