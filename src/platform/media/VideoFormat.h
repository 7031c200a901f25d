#pragma once
// Compressed video as a decoder takes it, standing in for Core Media's format descriptions and sample buffers:
// a description built from a stream's parameter sets, and samples of length-prefixed units that refer to it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/Expected.h"

struct AVPacket;

namespace jx::media {

enum class VideoCodec : std::uint8_t { h264, hevc };

struct PictureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// Failures carry libavcodec's status (a negative AVERROR code).
using MediaStatus = std::int32_t;
std::string describeStatus(MediaStatus status);

class VideoFormatDescription {
 public:
  // `parameterSets` are whole NAL units in description order: SPS, PPS for H.264; VPS, SPS, PPS for HEVC. Fails
  // when the count is wrong, a set is empty or longer than 65535 bytes, or the SPS cannot be read.
  static Expected<std::shared_ptr<const VideoFormatDescription>, MediaStatus> create(
      VideoCodec codec, std::span<const std::span<const std::uint8_t>> parameterSets);

  VideoCodec codec() const { return codec_; }
  PictureSize dimensions() const { return dimensions_; }
  // avcC or hvcC with 4-byte NAL lengths: what libavcodec reads as extradata before length-prefixed samples.
  std::span<const std::uint8_t> decoderConfiguration() const { return configuration_; }

 private:
  VideoFormatDescription() = default;

  VideoCodec codec_ = VideoCodec::h264;
  PictureSize dimensions_;
  std::vector<std::uint8_t> configuration_;
};

// One access unit ready for a decoder: its bytes in a padded packet that libavcodec reads in place, its
// description and its presentation time.
class VideoSample {
 public:
  struct Error {
    enum class Step { blockBuffer, sampleBuffer };
    Step step;
    MediaStatus status;
    bool operator==(const Error&) const = default;
  };

  static Expected<VideoSample, Error> create(std::shared_ptr<const VideoFormatDescription> format,
                                             std::span<const std::uint8_t> data, std::int64_t presentationTimeMicros);

  VideoSample(VideoSample&&) noexcept;
  VideoSample& operator=(VideoSample&&) noexcept;
  ~VideoSample();

  const std::shared_ptr<const VideoFormatDescription>& format() const { return format_; }
  std::span<const std::uint8_t> data() const;
  std::int64_t presentationTimeMicros() const;

 private:
  friend class VideoDecoder;
  VideoSample() = default;

  std::shared_ptr<const VideoFormatDescription> format_;
  AVPacket* packet_ = nullptr;
};

}  // namespace jx::media
