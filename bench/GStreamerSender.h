#pragma once
// The reference sender of the streaming benchmarks, the classic low-latency X11 H.264 stream:
//   gst-launch-1.0 -q ximagesrc display-name=:N use-damage=false startx.. endy.. ! video/x-raw,framerate=R/1
//     ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay ! udpsink host=127.0.0.1 port=P

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/x11/DisplayServices.h"

namespace jx::bench {

inline std::vector<std::string> x264SenderArguments(const std::string& display, const DisplayRect& region,
                                                    int frameRate, int udpPort) {
  return {"gst-launch-1.0",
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
          "x264enc",
          "tune=zerolatency",
          "speed-preset=ultrafast",
          "!",
          "rtph264pay",
          "!",
          "udpsink",
          "host=127.0.0.1",
          fmt::format("port={}", udpPort)};
}

}  // namespace jx::bench
