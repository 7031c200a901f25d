#pragma once
// The reference sender of the streaming benchmarks, the classic low-latency X11 H.264 stream:
//   gst-launch-1.0 -q ximagesrc display-name=:N use-damage=false startx.. endy.. ! video/x-raw,framerate=R/1
//     ! videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast [bitrate=K]
//     ! rtph264pay ! udpsink host=127.0.0.1 port=P
// The format is pinned to 4:2:0, as ours encodes: left to itself videoconvert hands x264enc 4:4:4 (Y444), which
// costs about half as much again to encode.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/x11/DisplayServices.h"

namespace jx::bench {

// `kilobitsPerSecond` 0 keeps x264enc's own rate (2048 kbit/s).
inline std::vector<std::string> x264SenderArguments(const std::string& display, const DisplayRect& region,
                                                    int frameRate, int udpPort, int kilobitsPerSecond = 0) {
  std::vector<std::string> arguments{"gst-launch-1.0",
          "-q",
          "ximagesrc",
          "display-name=" + display,
          "use-damage=false",
          fmt::format("startx={}", region.x),
          fmt::format("starty={}", region.y),
          fmt::format("endx={}", region.x + region.width - 1),
          fmt::format("endy={}", region.y + region.height - 1),
          "!",
          fmt::format("video/x-raw,framerate={}/1", frameRate),
          "!",
          "videoconvert",
          "!",
          "video/x-raw,format=I420",
          "!",
          "x264enc",
          "tune=zerolatency",
          "speed-preset=ultrafast"};
  if (kilobitsPerSecond > 0) arguments.push_back(fmt::format("bitrate={}", kilobitsPerSecond));
  for (std::string word : {"!", "rtph264pay", "!", "udpsink", "host=127.0.0.1"}) arguments.push_back(word);
  arguments.push_back(fmt::format("port={}", udpPort));
  return arguments;
}

}  // namespace jx::bench
