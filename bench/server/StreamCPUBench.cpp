// CPU of streaming a 1920x1080 display at 60 fps as H.264 to one viewer, desktop-like content, on a private Xorg of
// the dummy driver started for the run, including the X server's share. Goal: at most 0.85 of one core. The
// reference, in the same run and on the same content, is the classic X11 H.264 sender:
//   gst-launch-1.0 ximagesrc display-name=:N use-damage=false startx.. endy.. ! video/x-raw,framerate=60/1
//     ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay ! udpsink host=127.0.0.1
// whose packets this program receives, counting frames by the RTP marker bit.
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
#include "HelperProcesses.h"
#include "StreamServerRig.h"
#include "VirtualDisplayRig.h"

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
};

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
  Bench(std::string self, double measureSeconds, int rounds)
      : self_(std::move(self)), measure_(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::duration<double>(measureSeconds))),
        rounds_(rounds) {}
  ~Bench() {
    if (painter_ <= 0) return;
    ::kill(painter_, SIGTERM);
    reap(painter_);
  }

  int main() {
    if (xorg_.pid() <= 0) {
      std::fprintf(stderr, "the private Xorg did not start\n");
      return 1;
    }
    VirtualDisplayRig rig(xorg_.display(), 0);  // the pool as the application sizes it
    const auto made = rig.makeDisplay(width, height);
    if (!made) return 1;
    const DisplayRect region = made->second;
    painter_ = startDesktopPainter(self_, xorg_.display(), region, frameRate);
    StreamServerRig server(rig, made->first, region);
    if (painter_ <= 0 || server.port() == 0) return 1;
    server.coordinator().setReceiverStreamFrameRate(frameRate);
    std::printf("region %" PRId64 "x%" PRId64 " of %s, desktop painted at %d fps, %.0f s per measurement, %d rounds\n",
                region.width, region.height, xorg_.display().c_str(), frameRate,
                std::chrono::duration<double>(measure_).count(), rounds_);

    std::vector<Reading> reference, ours;
    for (int round = 1; round <= rounds_; ++round) {
      const double painting = paintingCost(rig);
      std::printf("round %d: the X server paints with %.3f cores\n", round, painting);
      auto theirs = measureReference(rig, region, painting);
      if (!theirs) return 1;
      print("  reference", *theirs);
      reference.push_back(*theirs);
      auto mine = measureOurs(rig, server.port(), made->first, painting);
      if (!mine) return 1;
      print("  ours h264", *mine);
      ours.push_back(*mine);
    }
    const Reading theirs = mean(reference);
    const Reading mine = mean(ours);
    std::printf("\nmean over the rounds:\n");
    print("  reference", theirs);
    print("  ours h264", mine);
    std::printf("\nours: %.3f cores with the X server's share (goal at most %.2f), %.2fx the reference's\n",
                mine.total(), goalCores, mine.total() / theirs.total());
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
    std::printf("%-12s sender %.3f cores  X server %+.3f  total %.3f  %.1f frames/s received, %.1f kB a frame\n",
                name, reading.sender, reading.xServer, reading.total(), reading.fps, reading.kilobytesPerFrame);
    std::fflush(stdout);
  }

  double paintingCost(VirtualDisplayRig& rig) {
    rig.actor.runUntil([] { return false; }, 1s);
    CoreUse x(xorg_.pid());
    rig.actor.runUntil([] { return false; }, measure_ / 2);
    return x.cores();
  }

  std::optional<Reading> measureReference(VirtualDisplayRig& rig, const DisplayRect& region, double painting) {
    RTPCounter counter;
    const int sender = spawn({"gst-launch-1.0",
                              "-q",
                              "ximagesrc",
                              "display-name=" + xorg_.display(),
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
                              fmt::format("port={}", counter.port())});
    if (counter.port() <= 0 || sender <= 0) {
      std::fprintf(stderr, "gst-launch-1.0 did not start\n");
      return std::nullopt;
    }
    rig.actor.runUntil([] { return false; }, 2s);
    CoreUse process(sender);
    CoreUse x(xorg_.pid());
    const std::uint64_t framesBefore = counter.frames();
    const std::uint64_t bytesBefore = counter.bytes();
    const auto began = std::chrono::steady_clock::now();
    rig.actor.runUntil([] { return false; }, measure_);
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

  std::optional<Reading> measureOurs(VirtualDisplayRig& rig, std::uint16_t port, const Uuid& display,
                                     double painting) {
    ViewerProcess viewer(self_, 1, port, display, false);
    if (!viewer.waitUntilReady(rig.actor)) return std::nullopt;
    rig.actor.runUntil([] { return false; }, 2s);
    CoreUse own;
    CoreUse x(xorg_.pid());
    viewer.begin();
    rig.actor.runUntil([] { return false; }, measure_);
    Reading reading;
    reading.sender = own.cores();
    reading.xServer = x.cores() - painting;
    auto rates = viewer.end(rig.actor);
    if (!rates) {
      std::fprintf(stderr, "the viewer gave no frame rate\n");
      return std::nullopt;
    }
    reading.fps = rates->mean;
    reading.kilobytesPerFrame = rates->kilobytesPerFrame;
    return reading;
  }

  PrivateXorg xorg_;
  std::string self_;
  std::chrono::milliseconds measure_;
  int rounds_;
  int painter_ = -1;
};

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  // The figures, not the composition's log lines (JX_LOG_LEVEL still wins).
  if (!std::getenv("JX_LOG_LEVEL")) jx::log::setLevel(spdlog::level::warn);
  if (auto helper = jx::bench::runHelper(argc, argv)) return *helper;
  ::signal(SIGPIPE, SIG_IGN);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  jx::bench::Bench bench(std::filesystem::read_symlink("/proc/self/exe"), seconds > 0 ? seconds : 10.0,
                         rounds > 0 ? rounds : 2);
  return bench.main();
}
