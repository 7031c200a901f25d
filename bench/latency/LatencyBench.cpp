// Glass-to-decoded latency against a GStreamer reference and against our own floor, on a private Xorg of the dummy
// driver started for the run. Run: scripts/bench LatencyBench [seconds per measurement, default 10] [rounds,
// default 3]. Goals: our h264 median at most 0.4 of the reference's and at most 1.3 of the floor's, jpeg at most 1.0
// of the reference's, hevc at most 1.5 times our h264's; WebRTC h264 to headless Chromium is measured beside
// them, the whole run inside a private network of its own.
//
// A 1920x1080 virtual display at 60 Hz is made through the virtual display manager. A helper process paints the
// monotonic clock (microseconds) as a barcode across its top every 2 ms. A receiver decodes each frame, reads the
// barcode and records now minus the painted time: what a viewer would see, from the screen changing to the decoded
// picture, including up to 2 ms of the barcode's own age. Median and 95th percentile over each measurement.
//
// Ours: the virtual display's shared capture, the stream coordinator and its display streamers, the real viewer
// server started on a free port, and the test viewer decoding: h264 and hevc as an app viewer, jpeg as
// a browser, both feeds set to 60 fps. Ours over WebRTC: the same server with the WebRTC feed (H.264 at 60 fps,
// lowest latency) and Debian's headless Chromium playing the viewer page in Efficient Streaming; the page hands
// over a strip of the barcode band of each frame when it is presented (requestVideoFrameCallback), copied out of the
// decoded picture, and the page's clock is mapped onto the monotonic clock by the closest of twenty DevTools round
// trips. Its rate, which decides whether the row is valid, is the frames the browser decoded (its statistics).
// The reference, the classic low-latency X11 stream:
//   gst-launch-1.0 ximagesrc display-name=:N use-damage=false startx.. endy.. ! video/x-raw,framerate=60/1
//     ! videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay
//     ! udpsink host=127.0.0.1 port=P
// received by a second gst-launch-1.0 (udpsrc ! rtph264depay ! avdec_h264 ! videoconvert ! GRAY8 ! fdsink) whose
// decoded pictures this program reads from a pipe.
// The floor: the same pictures grabbed (MIT-SHM), converted to NV12, encoded with our encoder's settings, made into
// the viewers' payload and decoded, one after another in one thread paced at 60 fps, with no queue, socket or
// pacing between the steps: what ours would cost if nothing but the work itself took time.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchProcesses.h"
#include "GStreamerSender.h"
#include "StreamServerRig.h"
#include "VirtualDisplayRig.h"
#include "capture/VideoEncoder.h"
#include "platform/media/VideoCompressionSession.h"
#include "platform/media/VideoDecoder.h"
#include "platform/x11/FrameComposition.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "protocol/NALUnits.h"
#include "protocol/VideoSampleAssembler.h"
#include "protocol/Base64.h"
#include "support/Chromium.h"
#include "support/ClockBarcode.h"
#include "support/TestViewer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::ClockBarcode;
using test::ClockBarcodeArea;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr auto paintInterval = 2ms;
const ClockBarcodeArea barcodeInFrame{0, 0, width, ClockBarcode::defaultHeight};

struct Latencies {
  std::vector<double> millis;  // one per frame read
  std::size_t frames = 0;      // decoded in the measurement (for a browser: those its collector read)
  std::size_t unread = 0;      // decoded without a readable barcode
  // A browser's own count of the frames it decoded in the measurement (its statistics), which decides the rate:
  // its collector may see fewer than it presents.
  std::optional<std::size_t> browserDecoded;
  double wallSeconds = 0;

  double median() const { return bench::percentile(millis, 0.5); }
  double p95() const { return bench::percentile(millis, 0.95); }
  double fps() const {
    return wallSeconds > 0 ? static_cast<double>(browserDecoded.value_or(frames)) / wallSeconds : 0;
  }
  double readFps() const { return wallSeconds > 0 ? static_cast<double>(frames) / wallSeconds : 0; }
};

// Collects the latency of decoded frames between start and end of a measurement; any thread.
class LatencyRecorder {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    result_ = {};
    recording_ = true;
    began_ = std::chrono::steady_clock::now();
  }
  Latencies end() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    result_.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    return result_;
  }
  // A decoded frame's barcode (nothing: unreadable), read at `nowMicros`.
  void frame(std::optional<std::int64_t> painted, std::int64_t nowMicros) {
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    ++result_.frames;
    if (!painted) {
      ++result_.unread;
      return;
    }
    result_.millis.push_back(static_cast<double>(nowMicros - *painted) / 1000.0);
  }

 private:
  std::mutex mutex_;
  bool recording_ = false;
  std::chrono::steady_clock::time_point began_;
  Latencies result_;
};

// A free UDP port of the loopback address, for the reference to send to.
int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Whether some socket of this machine's namespace is bound to UDP `port`.
bool udpPortBound(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  const std::string wanted = fmt::format(":{:04X} ", port);
  while (std::getline(table, line))
    if (line.find(wanted) != std::string::npos && line.find(wanted) < 20) return true;
  return false;
}

bool readFully(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The reference pair of gst-launch-1.0 processes, running until destroyed; frames go to the recorder.
class ReferenceStream {
 public:
  ReferenceStream(const std::string& display, const DisplayRect& region, LatencyRecorder& recorder)
      : recorder_(recorder) {
    const int port = freeUdpPort();
    int pipe[2];
    if (port <= 0 || ::pipe2(pipe, O_CLOEXEC) != 0) return;
    ::fcntl(pipe[0], F_SETPIPE_SZ, 1 << 20);
    receiver_ = bench::spawn(
        {"gst-launch-1.0", "-q", "udpsrc", fmt::format("port={}", port),
         "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96", "!", "rtph264depay", "!",
         "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=GRAY8", "!", "fdsink", "fd=1", "sync=false"},
        pipe[1]);
    ::close(pipe[1]);
    output_ = pipe[0];
    // The first key frame must find the receiver listening: it carries the only parameter sets.
    for (int wait = 0; wait < 200 && !udpPortBound(port); ++wait) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(200ms);
    sender_ = bench::spawn(bench::x264SenderArguments(display, region, 60, port));
    reader_ = std::thread([this, frameBytes = static_cast<std::size_t>(region.width * region.height),
                           rowBytes = static_cast<int>(region.width)] {
      std::vector<std::uint8_t> frame(frameBytes);
      while (readFully(output_, frame.data(), frame.size())) {
        const std::int64_t now = ClockBarcode::nowMicros();
        recorder_.frame(ClockBarcode::readLuma(frame.data(), rowBytes, barcodeInFrame), now);
      }
    });
  }
  ~ReferenceStream() {
    for (int pid : {sender_, receiver_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      bench::reap(pid);
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
  }
  ReferenceStream(const ReferenceStream&) = delete;
  ReferenceStream& operator=(const ReferenceStream&) = delete;

  bool started() const { return sender_ > 0 && receiver_ > 0; }

 private:
  LatencyRecorder& recorder_;
  int receiver_ = -1;
  int sender_ = -1;
  int output_ = -1;
  std::thread reader_;
};

// The floor: grab, convert, encode, package and decode in one thread, paced as the capture paces.
class FloorStream {
 public:
  FloorStream(const std::string& display, const DisplayRect& region, LatencyRecorder& recorder)
      : recorder_(recorder), thread_([this, display, region] { run(display, region); }) {}
  ~FloorStream() {
    stop_ = true;
    thread_.join();
  }
  FloorStream(const FloorStream&) = delete;
  FloorStream& operator=(const FloorStream&) = delete;

  bool failed() const { return failed_; }

 private:
  void run(const std::string& display, const DisplayRect& region) {
    auto grabber = x11::XShmScreenGrabber::open(display);
    VideoEncoderSettings settings;
    settings.frameRate = 60;
    media::VideoSessionOptions options;
    options.width = static_cast<int>(region.width);
    options.height = static_cast<int>(region.height);
    options.keyframeInterval = settings.keyframeInterval;
    options.rate.frameRate = settings.frameRate;
    options.rate.averageBitrate = settings.bitrate(region.width, region.height);
    options.rate.dataRateLimitBytes = dataRateLimitBytes(options.rate.averageBitrate);
    auto session = media::VideoCompressionSession::create(options);
    if (!grabber || !session) {
      failed_ = true;
      return;
    }
    AnnexBConverter converter(FrameHeader::Codec::h264);
    converter.addParameterSets((*session)->extradata());
    VideoSampleAssembler assembler(FrameHeader::Codec::h264);
    media::VideoDecoder decoder;
    std::vector<std::uint8_t> scratch;
    const auto interval = std::chrono::microseconds(1'000'000 / 60);
    auto next = std::chrono::steady_clock::now();
    for (std::int64_t frame = 0; !stop_; ++frame) {
      auto pixels = (*grabber)->grabPixels(region);
      if (!pixels) {
        failed_ = true;
        return;
      }
      auto picture = media::PixelBuffer::create(media::PixelFormat::nv12, options.width, options.height);
      x11::composeFrame(*pixels, *picture, scratch);
      const std::int64_t time = frame * 1'000'000 / 60;
      FrameBuffer payload;
      (*session)->encode(media::PixelBufferRef(std::move(picture)), time, frame == 0,
                         [&](const media::EncodedPacket& packet) {
                           converter.convert(packet.annexB, packet.isKeyframe, payload);
                         });
      if (auto sample = assembler.assemble(payload.payload(), time); sample && *sample)
        if (auto decoded = decoder.decode(**sample))
          for (const auto& made : *decoded) {
            const std::int64_t now = ClockBarcode::nowMicros();
            recorder_.frame(ClockBarcode::readLuma(made.luma.data(), made.size.width, barcodeInFrame), now);
          }
      next += interval;
      std::this_thread::sleep_until(next);
    }
  }

  LatencyRecorder& recorder_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> failed_ = false;
  std::thread thread_;
};

// Ours: the real viewer server started on a free port with the stream coordinator on the rig's capture, and a test
// viewer that decodes each frame and reads the barcode.
class OurStream {
 public:
  OurStream(bench::VirtualDisplayRig& rig, const Uuid& display, const DisplayRect& region, std::string_view codec,
            LatencyRecorder& recorder)
      : rig_(rig), server_(rig, display, region) {
    if (server_.port() == 0) return;
    // Both feeds at the display's 60 fps, as the reference.
    server_.coordinator().setJPEGStreamFrameRate(60);
    server_.coordinator().setReceiverStreamFrameRate(60);
    test::TestViewer::Options options;
    options.port = server_.port();
    options.kind = codec == JXProtocol::codecJPEG ? ClientKind::browser : ClientKind::ios;
    options.codecs = {std::string(codec)};
    auto viewer =
        test::TestViewer::connect(options, [&recorder](const test::ViewerFrame&, const test::ViewerPicture* picture) {
          const std::int64_t now = ClockBarcode::nowMicros();
          if (!picture) return;
          recorder.frame(picture->bgra.empty()
                             ? ClockBarcode::readLuma(picture->luma.data(), picture->width, barcodeInFrame)
                             : ClockBarcode::readBGRA(picture->bgra.data(), picture->width * 4, barcodeInFrame),
                         now);
        });
    if (!viewer) return;
    viewer_ = std::move(*viewer);
    // The viewer waits on its own thread while the main actor runs the coordinator.
    auto watched = std::async(std::launch::async, [&] { return viewer_->hello() && viewer_->watch(display); });
    rig.actor.runUntil([&] { return watched.wait_for(0s) == std::future_status::ready; }, 20s);
    watching_ = watched.wait_for(0s) == std::future_status::ready && watched.get();
  }
  ~OurStream() {
    if (viewer_) viewer_->close();
    viewer_.reset();
    rig_.actor.runUntil([] { return false; }, 300ms);
  }
  OurStream(const OurStream&) = delete;
  OurStream& operator=(const OurStream&) = delete;

  bool watching() const { return watching_; }

 private:
  bench::VirtualDisplayRig& rig_;
  bench::StreamServerRig server_;
  std::unique_ptr<test::TestViewer> viewer_;
  bool watching_ = false;
};

// The page's collector: for each frame the page presents (requestVideoFrameCallback), its presentation time on the
// page's clock (milliseconds since 1970), the width of its strip and four luma rows of the barcode band (rows 20 to
// 23). The rows are copied out of the decoded picture itself (WebCodecs' VideoFrame.copyTo with a rectangle), which
// costs the page next to nothing and does not hold its main thread; where the picture cannot be read that way, a
// canvas read-back of a halved strip stands in, which is slow enough that the page then misses frames. The strips
// are turned into text only when they are collected.
constexpr const char* kFrameCollector = R"JS((() => {
  const video = document.getElementById('video');
  const strip = document.createElement('canvas');
  strip.width = 960; strip.height = 4;
  const context = strip.getContext('2d', {willReadFrequently: true});
  const latency = window.latency = {frames: [], on: false, copies: 0, readBacks: 0, pending: 0};
  const viaCanvas = (when) => {
    context.drawImage(video, 0, 20, 1920, 8, 0, 0, 960, 4);
    const rgba = context.getImageData(0, 0, 960, 4).data;
    const luma = new Uint8Array(960 * 4);
    for (let i = 0, j = 0; i < rgba.length; i += 4, ++j) luma[j] = (rgba[i] + 2 * rgba[i + 1] + rgba[i + 2]) >> 2;
    latency.frames.push([when, 960, luma]);
    ++latency.readBacks;
  };
  // Planar and semi-planar pictures hold their luma plane first, so the strip's rows lead the copy.
  const viaCopy = (when) => {
    let frame;
    try { frame = new VideoFrame(video); } catch (error) { return false; }
    if (!/^(I4|NV12)/.test(frame.format || '')) { frame.close(); return false; }
    const width = frame.visibleRect.width;
    const rect = {x: frame.visibleRect.x, y: frame.visibleRect.y + 20, width, height: 4};
    const bytes = new Uint8Array(frame.allocationSize({rect}));
    ++latency.pending;
    frame.copyTo(bytes, {rect})
      .then(() => { latency.frames.push([when, width, bytes.subarray(0, width * 4)]); ++latency.copies; })
      .catch(() => {})
      .finally(() => { frame.close(); --latency.pending; });
    return true;
  };
  const step = (now, metadata) => {
    if (latency.on) {
      const when = performance.timeOrigin + metadata.presentationTime;
      if (!viaCopy(when)) viaCanvas(when);
    }
    video.requestVideoFrameCallback(step);
  };
  video.requestVideoFrameCallback(step);
  latency.take = (count) => latency.frames.splice(0, count).map(([when, width, luma]) => {
    let text = '';
    for (let i = 0; i < luma.length; ++i) text += String.fromCharCode(luma[i]);
    return [when, width, btoa(text)];
  });
  return true;
})())JS";

// The page's count of decoded frames (its WebRTC statistics); nothing before a connection reports.
constexpr const char* kFramesDecoded = "receiver.webRTCStats().then((stats) => stats ? stats.framesDecoded : null)";

// Ours over WebRTC, to headless Chromium.
class OurWebRTCStream {
 public:
  // `pageAsksForNoJitterBuffer` false: the page's request for a jitter-buffer target of 0 is made to do
  // nothing, which leaves the browser's own jitter buffer as it was before the page asked (the comparison row).
  OurWebRTCStream(bench::VirtualDisplayRig& rig, const Uuid& display, const DisplayRect& region,
                  bool pageAsksForNoJitterBuffer)
      : rig_(rig), server_(rig, display, region, true) {
    if (server_.httpPort() == 0) return;
    test::Chromium::Options options;
    options.url = fmt::format("http://127.0.0.1:{}/?mode=webrtc", server_.httpPort());
    options.width = 1920;
    options.height = 1200;
    options.extraFlags = {"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                          "--autoplay-policy=no-user-gesture-required"};
    std::filesystem::create_directories(profile_);
    chromium_ = std::make_unique<test::Chromium>(profile_, options);
    page_ = test::DevTools::attach(*chromium_);
    if (!page_) return;
    if (!pageAsksForNoJitterBuffer) {
      page_->call("Page.enable");
      page_->call("Page.addScriptToEvaluateOnNewDocument",
                  {{"source", "for (const name of ['jitterBufferTarget', 'playoutDelayHint'])"
                              "  Object.defineProperty(RTCRtpReceiver.prototype, name,"
                              "    {configurable: true, get() { return null; }, set(value) {}});"}});
      page_->call("Page.reload");
      std::this_thread::sleep_for(1s);
    }
    const std::string button = "document.querySelector('li[data-display=\"" + display.string() + "\"] button')";
    if (!whileRunning([&] { return page_->waitUntil(button + " && !" + button + ".disabled", 30s); })) return;
    page_->evaluate(button + ".click()");
    if (!whileRunning([&] {
          return page_->waitUntil("document.getElementById('video').videoWidth === 1920", 30s);
        }))
      return;
    playing_ = page_->evaluate(kFrameCollector) == true;
    // With lowest latency on, the page asks its receiver to hold no frames back.
    const auto target = page_->evaluate("receiver.state.jitterBufferTarget");
    std::printf("the page's jitterBufferTarget: %s\n",
                target.is_number() ? fmt::format("{} ms", target.get<double>()).c_str() : "not set");
    calibrate();
  }
  ~OurWebRTCStream() {
    page_.reset();
    chromium_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    rig_.actor.runUntil([] { return false; }, 300ms);
  }
  OurWebRTCStream(const OurWebRTCStream&) = delete;
  OurWebRTCStream& operator=(const OurWebRTCStream&) = delete;

  bool playing() const { return playing_; }
  std::string log() const { return chromium_ ? chromium_->log() : std::string(); }

  Latencies measure(double seconds) {
    LatencyRecorder recorder;
    const auto decodedBefore = page_->evaluate(kFramesDecoded);
    page_->evaluate("window.latency.frames = []; window.latency.copies = window.latency.readBacks = 0;"
                    "window.latency.on = true");
    recorder.begin();
    rig_.actor.runUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::duration<double>(seconds)));
    page_->evaluate("window.latency.on = false");
    Latencies result = recorder.end();
    const auto decodedAfter = page_->evaluate(kFramesDecoded);
    if (decodedBefore.is_number() && decodedAfter.is_number())
      result.browserDecoded = decodedAfter.get<std::size_t>() - decodedBefore.get<std::size_t>();
    // Copies still under way finish within a frame or two of the end.
    page_->waitUntil("window.latency.pending === 0", 2s);
    const auto how = page_->evaluate("[window.latency.copies, window.latency.readBacks]");
    std::printf("the page read %s frames from the decoded picture and %s through a canvas\n", how[0].dump().c_str(),
                how[1].dump().c_str());
    while (true) {
      auto frames = page_->evaluate("window.latency.take(100)");
      if (!frames.is_array() || frames.empty()) break;
      for (const auto& frame : frames) readFrame(frame, result);
    }
    return result;
  }

 private:
  void readFrame(const json::Json& frame, Latencies& result) const {
    const auto presented = static_cast<std::int64_t>(frame[0].get<double>() * 1000) - offsetMicros_;
    const int width = frame[1].get<int>();
    auto luma = base64::decode(frame[2].get<std::string>());
    ++result.frames;
    const ClockBarcodeArea strip{0, 0, width, 4};
    auto painted = luma && luma->size() == static_cast<std::size_t>(width) * 4
                       ? ClockBarcode::readLuma(luma->data(), width, strip)
                       : std::nullopt;
    if (!painted) {
      ++result.unread;
      return;
    }
    result.millis.push_back(static_cast<double>(presented - *painted) / 1000.0);
  }

  template <class Call>
  bool whileRunning(Call call) {
    auto result = std::async(std::launch::async, std::move(call));
    rig_.actor.runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s);
    return result.wait_for(0s) == std::future_status::ready && result.get();
  }
  // The page's clock minus the monotonic clock, in microseconds, from the round trip that took least.
  void calibrate() {
    std::int64_t best = INT64_MAX;
    for (int i = 0; i < 20; ++i) {
      const std::int64_t before = ClockBarcode::nowMicros();
      const double page = page_->evaluate("performance.timeOrigin + performance.now()").get<double>();
      const std::int64_t after = ClockBarcode::nowMicros();
      if (after - before < best) {
        best = after - before;
        offsetMicros_ = static_cast<std::int64_t>(page * 1000) - (before + after) / 2;
      }
    }
    std::printf("page clock mapped within %.1f ms\n", static_cast<double>(best) / 2000.0);
  }

  bench::VirtualDisplayRig& rig_;
  bench::StreamServerRig server_;
  const std::filesystem::path profile_ =
      std::filesystem::temp_directory_path() / fmt::format("jx-bench-chromium-{}", ::getpid());
  std::unique_ptr<test::Chromium> chromium_;
  std::unique_ptr<test::DevTools> page_;
  std::int64_t offsetMicros_ = 0;
  bool playing_ = false;
};

class Bench {
 public:
  Bench(std::string self, double measureSeconds, int rounds)
      : self_(std::move(self)), measureSeconds_(measureSeconds), rounds_(rounds) {}
  ~Bench() { stopPainter(); }

  int main() {
    if (xorg_.pid() <= 0) {
      std::fprintf(stderr, "the private Xorg did not start\n");
      return 1;
    }
    bench::VirtualDisplayRig rig(xorg_.display());
    const auto made = rig.makeDisplay(width, height);
    if (!made) return 1;
    const DisplayRect region = made->second.rootBounds;
    std::printf("region %" PRId64 "x%" PRId64 " at %" PRId64 ",%" PRId64
                " of %s, barcode repainted every %lld ms, %.0f s per measurement, %d rounds\n",
                region.width, region.height, region.x, region.y, xorg_.display().c_str(),
                static_cast<long long>(paintInterval.count()), measureSeconds_, rounds_);
    startPainter(region);

    // In turn, so that all of them see the same load of the machine.
    std::vector<Latencies> reference, floor, h264, hevc, jpeg, webRTC, webRTCBrowserBuffer;
    for (int round = 0; round < rounds_; ++round) {
      reference.push_back(measureReference(region));
      print(fmt::format("reference, round {}", round + 1), reference.back());
      floor.push_back(measureFloor(region));
      print(fmt::format("floor, round {}", round + 1), floor.back());
      h264.push_back(measureOurs(rig, made->first, region, JXProtocol::codecH264));
      print(fmt::format("ours h264, round {}", round + 1), h264.back());
      hevc.push_back(measureOurs(rig, made->first, region, JXProtocol::codecHEVC));
      print(fmt::format("ours hevc, round {}", round + 1), hevc.back());
      jpeg.push_back(measureOurs(rig, made->first, region, JXProtocol::codecJPEG));
      print(fmt::format("ours jpeg, round {}", round + 1), jpeg.back());
      webRTC.push_back(measureWebRTC(rig, made->first, region));
      print(fmt::format("ours webrtc h264, round {}", round + 1), webRTC.back());
      webRTCBrowserBuffer.push_back(measureWebRTC(rig, made->first, region, false));
      print(fmt::format("ours webrtc h264, browser's buffer, round {}", round + 1), webRTCBrowserBuffer.back());
    }
    const Latencies theirs = merged(reference);
    const Latencies bottom = merged(floor);
    const Latencies oursH264 = merged(h264);
    const Latencies oursHEVC = merged(hevc);
    const Latencies oursJPEG = merged(jpeg);
    const Latencies oursWebRTC = merged(webRTC);
    std::printf("\n");
    print("reference, all rounds", theirs);
    print("floor, all rounds", bottom);
    print("ours h264, all rounds", oursH264);
    print("ours hevc, all rounds", oursHEVC);
    print("ours jpeg, all rounds", oursJPEG);
    print("ours webrtc h264, all rounds", oursWebRTC);
    print("ours webrtc h264, browser's buffer, all rounds", merged(webRTCBrowserBuffer));
    if (theirs.millis.empty() || bottom.millis.empty()) return 1;
    const bool valid = std::all_of(reference.begin(), reference.end(), isValid) &&
                       std::all_of(h264.begin(), h264.end(), isValid) &&
                       std::all_of(hevc.begin(), hevc.end(), isValid) && std::all_of(jpeg.begin(), jpeg.end(), isValid);
    std::printf(
        "\nmedian ratio to the reference: h264 %.2f (goal at most 0.40), hevc %.2f, jpeg %.2f (goal at most 1.00)\n"
        "median ratio to the floor: h264 %.2f (goal at most 1.30)\n"
        "hevc median to h264 median: %.2f (goal at most 1.50)%s\n",
        oursH264.median() / theirs.median(), oursHEVC.median() / theirs.median(), oursJPEG.median() / theirs.median(),
        oursH264.median() / bottom.median(), oursHEVC.median() / oursH264.median(),
        valid ? "" : "\nINVALID: a stream delivered less than 95% of 60 frames a second");
    std::printf("webrtc h264 to the browser: median %.2f of the reference's, %.1f fps decoded by the browser, %.1f read "
                "by the page%s\n",
                oursWebRTC.median() / theirs.median(), oursWebRTC.fps(), oursWebRTC.readFps(),
                std::all_of(webRTC.begin(), webRTC.end(), isValid) ? "" : " (INVALID: the browser decoded less than 95%)");
    return 0;
  }

 private:
  static Latencies merged(const std::vector<Latencies>& parts) {
    Latencies all;
    for (const auto& part : parts) {
      all.millis.insert(all.millis.end(), part.millis.begin(), part.millis.end());
      all.frames += part.frames;
      all.unread += part.unread;
      if (part.browserDecoded) all.browserDecoded = all.browserDecoded.value_or(0) + *part.browserDecoded;
      all.wallSeconds += part.wallSeconds;
    }
    return all;
  }

  static bool isValid(const Latencies& latencies) { return latencies.fps() >= 0.95 * 60; }

  static void print(const std::string& name, const Latencies& latencies) {
    const std::string read =
        latencies.browserDecoded
            ? fmt::format("  (decoded by the browser; {:.1f} fps read by the page)", latencies.readFps())
            : std::string();
    std::printf("%-34s median %6.1f ms  p95 %6.1f ms  %6.1f fps  %zu frames, %zu without a readable barcode%s%s\n",
                name.c_str(), latencies.median(), latencies.p95(), latencies.fps(), latencies.frames, latencies.unread,
                read.c_str(), isValid(latencies) ? "" : "  INVALID");
    std::fflush(stdout);
  }

  Latencies measureFloor(const DisplayRect& region) {
    LatencyRecorder recorder;
    FloorStream stream(xorg_.display(), region, recorder);
    std::this_thread::sleep_for(2s);
    recorder.begin();
    std::this_thread::sleep_for(std::chrono::duration<double>(measureSeconds_));
    auto latencies = recorder.end();
    if (stream.failed()) std::fprintf(stderr, "the floor could not grab or encode\n");
    return latencies;
  }

  Latencies measureReference(const DisplayRect& region) {
    LatencyRecorder recorder;
    ReferenceStream stream(xorg_.display(), region, recorder);
    if (!stream.started()) {
      std::fprintf(stderr, "gst-launch-1.0 did not start\n");
      std::exit(1);
    }
    // Past the start and the first key frame.
    std::this_thread::sleep_for(2s);
    recorder.begin();
    std::this_thread::sleep_for(std::chrono::duration<double>(measureSeconds_));
    return recorder.end();
  }

  Latencies measureOurs(bench::VirtualDisplayRig& rig, const Uuid& display, const DisplayRect& region,
                        std::string_view codec) {
    LatencyRecorder recorder;
    OurStream stream(rig, display, region, codec, recorder);
    if (!stream.watching()) {
      std::fprintf(stderr, "the test viewer could not watch the display\n");
      return {};
    }
    rig.actor.runUntil([] { return false; }, 2s);
    recorder.begin();
    rig.actor.runUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::duration<double>(measureSeconds_)));
    return recorder.end();
  }

  Latencies measureWebRTC(bench::VirtualDisplayRig& rig, const Uuid& display, const DisplayRect& region,
                          bool pageAsksForNoJitterBuffer = true) {
    OurWebRTCStream stream(rig, display, region, pageAsksForNoJitterBuffer);
    if (!stream.playing()) {
      std::fprintf(stderr, "Chromium did not play the display over WebRTC\n%s\n", stream.log().c_str());
      return {};
    }
    rig.actor.runUntil([] { return false; }, 2s);
    return stream.measure(measureSeconds_);
  }

  void startPainter(const DisplayRect& region) {
    painter_ = bench::spawn({self_, "--paint", xorg_.display(), std::to_string(region.x), std::to_string(region.y),
                             std::to_string(region.width), std::to_string(ClockBarcode::defaultHeight)});
    std::this_thread::sleep_for(300ms);
  }
  void stopPainter() {
    if (painter_ <= 0) return;
    ::kill(painter_, SIGTERM);
    bench::reap(painter_);
    painter_ = -1;
  }

  bench::PrivateXorg xorg_;
  std::string self_;
  double measureSeconds_;
  int rounds_;
  int painter_ = -1;
};

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  // The figures, not the composition's log lines (JX_LOG_LEVEL still wins).
  if (!std::getenv("JX_LOG_LEVEL")) jx::log::setLevel(spdlog::level::warn);
  // Chromium tries to reach servers of its own: the whole run moves into a network of its own with only loopback.
  if (argc < 2 || std::string(argv[1]) != "--paint") {
    if (!std::getenv("JX_PRIVATE_NETWORK")) {
      auto quoted = [](std::string word) {
        std::string out = "'";
        for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
      };
      std::string command = "ip link set lo up && JX_PRIVATE_NETWORK=1 exec " +
                            quoted(std::filesystem::read_symlink("/proc/self/exe").string());
      for (int i = 1; i < argc; ++i) command += " " + quoted(argv[i]);
      ::execlp("unshare", "unshare", "-rn", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      std::fprintf(stderr, "unshare could not run: the run needs a private network\n");
      return 1;
    }
  }
  if (argc == 7 && std::string(argv[1]) == "--paint") {
    const jx::test::ClockBarcodeArea area{std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                                          std::atoi(argv[6])};
    return jx::test::ClockBarcode::runPainter(argv[2], area, jx::paintInterval);
  }
  const double measureSeconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  jx::Bench bench(self, measureSeconds > 0 ? measureSeconds : 10.0, rounds > 0 ? rounds : 3);
  return bench.main();
}
