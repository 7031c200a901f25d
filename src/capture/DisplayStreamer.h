#pragma once
// One encoded feed of one display: a sink of a shared capture that encodes every new captured picture, keeps the
// encoded frames in a queue and hands them, one at a time and behind their frame header, to the viewer server,
// which sends the same bytes to every viewer of the display in that feed. The capture queue only hands pictures to
// the encoder; waiting for the network happens in the delivery task alone.
//
// A key frame asked for (by a newcomer, by a viewer whose window reopened) is made from the next captured picture.
// The capture delivers nothing while the screen stays unchanged, so when none comes the streamer encodes the last
// picture it had again, once per ask: at once on a still screen, and on a screen that changed a moment ago only if
// no new picture has come one and a half frame intervals after the last.
//
// The stream coordinator makes, starts, moves and stops streamers on the main actor; the capture calls didOutput
// on its queue, the encoder delivers on its own thread, and delivery runs on the shared pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/DisplayCapture.h"
#include "capture/FrameEncoder.h"
#include "capture/StreamFeed.h"
#include "capture/ViewerServerServices.h"
#include "core/Environment.h"
#include "core/Expected.h"
#include "core/Log.h"
#include "core/Uuid.h"

namespace jx {

class DisplayStreamer final : public CaptureSink, public std::enable_shared_from_this<DisplayStreamer> {
  struct Private {};

 public:
  // Makes an encoder for a picture size, or says why it cannot (the sentence is logged). Called on the capture
  // queue.
  using MakeEncoder =
      std::function<Expected<std::shared_ptr<FrameEncoder>, std::string>(std::int64_t width, std::int64_t height)>;

  // The frame queue between the encoder's thread and the delivery task.
  class FrameQueue;

  static std::shared_ptr<DisplayStreamer> create(Environment& env, Uuid displayID, StreamFeed feed,
                                                 std::shared_ptr<DisplayCapture> capture,
                                                 std::shared_ptr<ViewerServerServices> server, MakeEncoder makeEncoder);
  DisplayStreamer(Private, Environment& env, Uuid displayID, StreamFeed feed, std::shared_ptr<DisplayCapture> capture,
                  std::shared_ptr<ViewerServerServices> server, MakeEncoder makeEncoder);
  ~DisplayStreamer() override;
  DisplayStreamer(const DisplayStreamer&) = delete;
  DisplayStreamer& operator=(const DisplayStreamer&) = delete;

  const Uuid& displayID() const { return displayID_; }
  StreamFeed feed() const { return feed_; }
  std::shared_ptr<DisplayCapture> capture() const;

  // Starts the delivery task, then joins the capture. Once, right after creation.
  void start();
  // Joins another capture of the same display, then leaves the old one; the encoder stays.
  void move(std::shared_ptr<DisplayCapture> capture);
  // Leaves the capture and ends delivery and encoding for good: frames still waiting are dropped, a delivery under
  // way completes.
  void stop();
  // The next picture given to the encoder is encoded as a key frame; the last picture is encoded again when none
  // comes (above). Any thread.
  void requestKeyframe();
  // Whether that is still to come.
  bool keyframeRequested() const;

  void didOutput(DisplayCapture& capture, const media::PixelBufferRef& frame) override;
  // The encoder's output: offered to the frame queue (which may drop an older waiting JPEG frame).
  void enqueue(EncodedFrame frame);

 private:
  struct State {
    std::shared_ptr<FrameEncoder> encoder;
    std::uint64_t seq = 0;
    bool keyframeRequested = true;
    std::optional<Clock::TimePoint> lastPresentationTime;
    // The last picture the encoder was given, and when it came (host clock): what a repeat encodes again.
    media::PixelBufferRef lastPicture;
    Clock::TimePoint lastPictureArrived{};
    // A repeat is on its way (posted to the capture queue or waiting for its timer).
    bool repeatPending = false;
    std::unique_ptr<Timer> repeatTimer;
  };

  static Task<void> deliveryLoop(std::weak_ptr<DisplayStreamer> weak, std::shared_ptr<FrameQueue> frames);
  Task<void> deliver(EncodedFrame frame);
  // When the screen counts as still: no new picture for one and a half of the capture's frame intervals.
  Clock::TimePoint stillAtLocked(const DisplayCapture& capture) const;
  // Arms the repeat for a request under way: on the capture queue once the screen counts as still.
  void armRepeatLocked(const DisplayCapture& capture);
  // On the capture queue: the last picture again as a key frame, unless a picture came since the request.
  void repeatLastPicture();

  Environment& env_;
  const Uuid displayID_;
  const StreamFeed feed_;
  const std::shared_ptr<ViewerServerServices> server_;
  const MakeEncoder makeEncoder_;
  const std::shared_ptr<FrameQueue> frames_;
  const log::LoggerPtr log_;

  mutable std::mutex captureMutex_;
  std::shared_ptr<DisplayCapture> capture_;

  mutable std::mutex stateMutex_;
  State state_;
};

// The header codec of a feed's frames: jpeg for both JPEG feeds.
FrameHeader::Codec headerCodec(StreamFeed feed);

}  // namespace jx
