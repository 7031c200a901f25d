// CPU of streaming a 1920x1080 display at 60 fps as H.264 to one viewer, desktop-like content, on a private Xorg of
// the dummy driver started for the run, including the X server's share. Goal: at most 0.85 of one core. The
// reference, in the same run and on the same content, is the classic X11 H.264 sender:
//   gst-launch-1.0 ximagesrc display-name=:N use-damage=false startx.. endy.. ! video/x-raw,framerate=60/1
//     ! videoconvert ! video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast [bitrate=K]
//     ! rtph264pay ! udpsink host=127.0.0.1
// whose packets this program receives, counting frames by the RTP marker bit. The comparison is per delivered frame
// (a sender that falls behind costs less per second for fewer frames) and at equal bit rates: the reference at the
// bit rate ours sent, and ours held to x264enc's own 2048 kbit/s. A side that delivers less than 95% of 60 frames a
// second marks the round invalid.
// Run: scripts/bench StreamCPUBench [seconds per measurement, default 10] [rounds, default 2].
//
// A helper process paints desktop-like content (a scrolling page of text, a moving window) at 60 fps. Ours: the
// shared capture, the stream coordinator with the app viewers' feed at 60 fps and the real viewer server started on
// a free port, in this process; the viewer is a child process that says hello as an app viewer with codecs ["h264"],
// watches and acknowledges every frame without decoding it. The X server's share is its CPU above what painting
// alone costs (measured before each round).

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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "DesktopStage.h"
#include "GStreamerSender.h"

namespace jx::bench {
namespace {

using namespace std::chrono_literals;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int frameRate = 60;
constexpr double goalCores = 0.85;

struct Reading {
  double sender = 0;   // cores of the sending process
  double xServer = 0;  // cores above painting alone
  double fps = 0;      // frames the receiver got per second
  double kilobytesPerFrame = 0;
  double total() const { return sender + xServer; }
  // CPU per frame delivered, milliseconds.
  double perFrameMs() const { return fps > 0 ? total() * 1000 / fps : 0; }
  int kilobitsPerSecond() const { return static_cast<int>(kilobytesPerFrame * 8 * fps); }
  bool valid() const { return fps >= 0.95 * frameRate; }
};

// x264enc's own bit rate, which the reference sends at unless told otherwise.
constexpr int referenceKilobits = 2048;

// A loopback UDP socket that takes the reference's RTP packets and counts the frames that end in them.
class RTPCounter {
 public:
  RTPCounter() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int buffer = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const timeval wake{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> packet(65536);
      while (!stop_) {
        const ssize_t got = ::recv(fd_, packet.data(), packet.size(), 0);
        if (got < 12) continue;
        bytes_ += static_cast<std::uint64_t>(got - 12);
        if (packet[1] & 0x80) ++frames_;
      }
    });
  }
  ~RTPCounter() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  RTPCounter(const RTPCounter&) = delete;
  RTPCounter& operator=(const RTPCounter&) = delete;

  int port() const { return port_; }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t bytes() const { return bytes_; }  // RTP payloads

 private:
  int fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> frames_ = 0;
  std::atomic<std::uint64_t> bytes_ = 0;
  std::thread reader_;
};

class Bench {
 public:
  explicit Bench(RunLength length) : length_(std::move(length)) {}

  int main() {
    DesktopStage stage(length_.self, width, height, frameRate);
    if (!stage.ready()) return 1;
    stage.server->coordinator().setReceiverStreamFrameRate(frameRate);
    std::printf("%.0f s per measurement, %d rounds\n", std::chrono::duration<double>(length_.measure).count(),
                length_.rounds);

    // Four senders a round: ours, the reference at the bit rate ours sent, the reference at its own and ours held
    // to that.
    const char* names[] = {"ours h264", "reference at ours' rate", "reference at 2048 kbit/s", "ours at 2 Mbit/s"};
    std::vector<Reading> readings[4];
    for (int round = 1; round <= length_.rounds; ++round) {
      const double painting = stage.paintingCost(length_.measure / 2);
      std::printf("round %d: the X server paints with %.3f cores\n", round, painting);
      stage.server->coordinator().setReceiverStreamMaxBitrate(std::nullopt);
      auto mine = measureOurs(stage, painting);
      if (!mine) return 1;
      auto theirsAtOurs = measureReference(stage, painting, mine->kilobitsPerSecond());
      if (!theirsAtOurs) return 1;
      auto theirs = measureReference(stage, painting, referenceKilobits);
      if (!theirs) return 1;
      stage.server->coordinator().setReceiverStreamMaxBitrate(referenceKilobits / 1000);
      auto mineAtTheirs = measureOurs(stage, painting);
      if (!mineAtTheirs) return 1;
      const Reading round4[] = {*mine, *theirsAtOurs, *theirs, *mineAtTheirs};
      for (int i = 0; i < 4; ++i) {
        print(names[i], round4[i]);
        readings[i].push_back(round4[i]);
      }
    }
    Reading means[4];
    std::printf("\nmean over the rounds:\n");
    for (int i = 0; i < 4; ++i) {
      means[i] = mean(readings[i]);
      print(names[i], means[i]);
    }
    const bool valid = std::all_of(std::begin(readings), std::end(readings), [](const std::vector<Reading>& list) {
      return std::all_of(list.begin(), list.end(), [](const Reading& reading) { return reading.valid(); });
    });
    std::printf("\nours: %.3f cores with the X server's share (goal at most %.2f); per delivered frame %.2fx the "
                "reference at the same bit rate (%d kbit/s), and %.2fx at 2048 kbit/s%s\n",
                means[0].total(), goalCores, means[0].perFrameMs() / means[1].perFrameMs(),
                means[0].kilobitsPerSecond(), means[3].perFrameMs() / means[2].perFrameMs(),
                valid ? "" : "; INVALID: a sender delivered less than 95% of 60 frames a second");
    return 0;
  }

 private:
  static Reading mean(const std::vector<Reading>& readings) {
    Reading sum;
    for (const auto& reading : readings) {
      sum.sender += reading.sender / static_cast<double>(readings.size());
      sum.xServer += reading.xServer / static_cast<double>(readings.size());
      sum.fps += reading.fps / static_cast<double>(readings.size());
      sum.kilobytesPerFrame += reading.kilobytesPerFrame / static_cast<double>(readings.size());
    }
    return sum;
  }

  static void print(const char* name, const Reading& reading) {
    std::printf("  %-26s sender %.3f cores  X server %+.3f  total %.3f  %.1f frames/s, %.1f kB a frame (%d kbit/s), "
                "%.2f ms a frame%s\n",
                name, reading.sender, reading.xServer, reading.total(), reading.fps, reading.kilobytesPerFrame,
                reading.kilobitsPerSecond(), reading.perFrameMs(), reading.valid() ? "" : " INVALID");
    std::fflush(stdout);
  }

  std::optional<Reading> measureReference(DesktopStage& stage, double painting, int kilobitsPerSecond) {
    RTPCounter counter;
    const int sender = spawn(
        x264SenderArguments(stage.xorg.display(), stage.region, frameRate, counter.port(), kilobitsPerSecond));
    if (counter.port() <= 0 || sender <= 0) {
      std::fprintf(stderr, "gst-launch-1.0 did not start\n");
      return std::nullopt;
    }
    stage.run(2s);
    CoreUse process(sender);
    CoreUse x(stage.xorg.pid());
    const std::uint64_t framesBefore = counter.frames();
    const std::uint64_t bytesBefore = counter.bytes();
    const auto began = std::chrono::steady_clock::now();
    stage.run(length_.measure);
    Reading reading;
    reading.sender = process.cores();
    reading.xServer = x.cores() - painting;
    reading.fps = static_cast<double>(counter.frames() - framesBefore) /
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (counter.frames() > framesBefore)
      reading.kilobytesPerFrame = static_cast<double>(counter.bytes() - bytesBefore) / 1000.0 /
                                  static_cast<double>(counter.frames() - framesBefore);
    ::kill(sender, SIGTERM);
    reap(sender);
    if (reading.fps == 0) {
      std::fprintf(stderr, "the reference sent nothing\n");
      return std::nullopt;
    }
    return reading;
  }

  std::optional<Reading> measureOurs(DesktopStage& stage, double painting) {
    auto watched = stage.watch(length_.self, 1, ViewerKind::h264, length_.measure, painting);
    if (!watched) return std::nullopt;
    return Reading{watched->process, watched->xServer, watched->rates.mean, watched->rates.kilobytesPerFrame};
  }

  RunLength length_;
};

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  jx::bench::RunLength length;
  if (auto helper = jx::bench::startBenchmark(argc, argv, 10, 2, length)) return *helper;
  return jx::bench::Bench(std::move(length)).main();
}
