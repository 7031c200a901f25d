#pragma once
// An H.264/HEVC encoder for live streaming, standing in for a VideoToolbox compression session: libavcodec with
// VAAPI (h264_vaapi, hevc_vaapi) when the machine has a render node that takes it, libx264/libx265 otherwise. Real
// time, no frame reordering, average bitrate with a one-second data-rate limit; output is Annex B.
// Not thread-safe: one thread drives a session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/VideoFormat.h"

namespace jx::media {

struct VideoRateSettings {
  std::int64_t frameRate = 60;
  std::int64_t averageBitrate = 0;      // bits per second
  std::int64_t dataRateLimitBytes = 0;  // bytes in any one-second window
  bool operator==(const VideoRateSettings&) const = default;
};

// H.264 High for the app viewers; constrained baseline (no CABAC, no 8x8 transform, no B-frames) is what every
// browser decodes.
enum class H264Profile { high, constrainedBaseline };

struct VideoSessionOptions {
  VideoCodec codec = VideoCodec::h264;
  H264Profile h264Profile = H264Profile::high;
  int width = 0;
  int height = 0;
  std::int64_t keyframeInterval = 120;  // longest distance between key frames, in frames
  VideoRateSettings rate;
  int threads = 0;  // 0: what one stream of this size and rate needs (streamThreads)
  std::filesystem::path renderNodes = "/dev/dri";
};

// The software encoder threads one stream needs to keep up: x264 and x265 each start a pool of their own per
// encoder (neither can share one between encoders), and left to themselves size it to the whole machine.
int streamThreads(VideoCodec codec, int width, int height, std::int64_t frameRate);

// An encoder option the encoder did not take; the session goes on without it.
struct RefusedOption {
  std::string name;
  MediaStatus status = 0;
};

// One access unit in Annex B; the bytes are valid during the output call only.
struct EncodedPacket {
  std::span<const std::uint8_t> annexB;
  bool isKeyframe = false;
  std::int64_t presentationTimeMicros = 0;
};
using PacketOutput = std::function<void(const EncodedPacket&)>;

class VideoCompressionSession {
 public:
  enum class RateChange { unchanged, inPlace, reopened };

  // Fails with libavcodec's status when no encoder opens.
  // A software HEVC session may take over the encoder of an ended one with the same options (libx265 keeps memory
  // of every encoder it opens); its first picture is then a key frame.
  static Expected<std::unique_ptr<VideoCompressionSession>, MediaStatus> create(const VideoSessionOptions& options);
  // Ended software HEVC sessions leave their encoder, its memory and threads, for the next for a while (at most
  // two wait).
  ~VideoCompressionSession();
  // Closes the encoders that wait.
  static void closeParkedEncoders();
  // How long an ended session's encoder waits for the next (30 s unless set).
  static void setEncoderParkingTime(std::chrono::milliseconds time);
  VideoCompressionSession(const VideoCompressionSession&) = delete;
  VideoCompressionSession& operator=(const VideoCompressionSession&) = delete;

  bool isHardwareAccelerated() const;
  const std::string& encoderName() const;
  // Why the hardware encoder was passed over although a render node exists; nothing when it was not tried or runs.
  std::optional<MediaStatus> hardwareFailure() const;
  // 4:2:0 needs even sizes: an odd width or height loses its last column or row.
  PictureSize encodedSize() const;
  // Options refused when the encoder was last opened, in the order they were set.
  const std::vector<RefusedOption>& refusedOptions() const;
  // Out-of-band parameter sets (Annex B); usually empty, as key frames carry theirs.
  std::span<const std::uint8_t> extradata() const;

  // Bitrate and limit change in place where the encoder allows it (libx264). Otherwise, and for a new frame rate,
  // a new encoder is opened and the old one drained into `output`; the next picture is then a key frame. A failed
  // reopen keeps the running encoder and its settings.
  Expected<RateChange, MediaStatus> setRate(const VideoRateSettings& rate, const PacketOutput& output);

  // Encodes one picture (BGRA or NV12, at least the encoded size; converted or passed through as the encoder
  // needs). A forced picture comes out as an IDR. Packets that are ready go to `output` before this returns;
  // presentation times must rise and are nudged up by a microsecond when they do not.
  MediaStatus encode(const PixelBufferRef& picture, std::int64_t presentationTimeMicros, bool forceKeyframe,
                     const PacketOutput& output);

 private:
  struct Context;
  explicit VideoCompressionSession(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// The first render node (renderD*, by name) in `folder`; nothing when there is none.
std::optional<std::filesystem::path> findRenderNode(const std::filesystem::path& folder);

// Whether this machine's hardware encoder for `codec` (H.264 in `profile`) opens: a render node exists and the
// VAAPI encoder starts on it. Takes a moment; callers keep the answer.
bool hardwareEncoderAvailable(VideoCodec codec, const std::filesystem::path& renderNodes = "/dev/dri",
                              H264Profile profile = H264Profile::high);

}  // namespace jx::media
