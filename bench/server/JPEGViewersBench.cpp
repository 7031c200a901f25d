// The streaming process's CPU with 1, 10 and 50 JPEG viewers of one 1280x720 display over loopback, on a private
// Xorg of the dummy driver started for the run. Goal: 50 viewers cost at most twice what 1 costs (the one-viewer
// run is the reference). Run: scripts/bench JPEGViewersBench [seconds per measurement, default 10] [rounds, default 2].
//
// A 1280x720 virtual display is made through the virtual display manager; a helper process paints desktop-like
// content on it at 60 fps (a scrolling page of text, a moving window). This process runs the shared capture, the
// stream coordinator with its display streamers (the JPEG feed at the application's default 30 fps) and the real
// viewer server started on a free port; the viewers are a child process, each saying hello as a browser, watching
// the display and acknowledging every frame without decoding it, so that their work is not counted. Measured:
// this process's CPU in cores, the X server's CPU above what painting alone costs (measured before each round),
// and the frames each viewer received per second.
//
// What the bytes alone cost on this machine, for comparison: a thread of this process sends frames of the size the
// viewers received, 30 times a second, to 50 receivers over plain blocking loopback sockets, each receiver
// answering every frame with an acknowledgement of the viewers' size; its CPU is printed beside ours.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "DesktopStage.h"

namespace jx::bench {
namespace {

using namespace std::chrono_literals;

constexpr int width = 1280;
constexpr int height = 720;
constexpr int paintRate = 60;
constexpr int jpegRate = 30;  // the application's default
const std::vector<int> viewerCounts{1, 10, 50};

struct Reading {
  double process = 0;  // cores
  double xServer = 0;  // cores above painting alone
  ViewerRates rates;
  double total() const { return process + xServer; }
};

// The helper's side of the bare-socket comparison: `count` connections to `port`, each acknowledging every
// `frameBytes` received; ends when the sender closes them.
int runBareReceivers(int count, std::uint16_t port, std::size_t frameBytes) {
  std::vector<std::thread> receivers;
  for (int index = 0; index < count; ++index)
    receivers.emplace_back([port, frameBytes] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
      std::vector<char> buffer(1 << 16);
      const char ack[] = R"({"type":"ack","seq":1234567})";
      std::size_t received = 0;
      for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        for (received += static_cast<std::size_t>(got); received >= frameBytes; received -= frameBytes)
          if (::write(fd, ack, sizeof ack - 1) < 0) break;
      }
      ::close(fd);
    });
  for (auto& receiver : receivers) receiver.join();
  return 0;
}

// This process's cores while one thread sends `frameBytes` frames at `frameRate` to `count` bare receivers.
std::optional<double> bareSocketCost(const std::string& self, int count, std::size_t frameBytes, int frameRate,
                                     std::chrono::milliseconds span) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return std::nullopt;
  }
  const int helper = spawn({self, "--bare-receivers", std::to_string(count), std::to_string(ntohs(address.sin_port)),
                            std::to_string(frameBytes)});
  std::vector<int> connections;
  while (helper > 0 && static_cast<int>(connections.size()) < count) {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) break;
    connections.push_back(accepted);
  }
  ::close(listener);
  std::optional<double> cores;
  if (static_cast<int>(connections.size()) == count) {
    const std::vector<char> frame(frameBytes, 'x');
    auto send = [&](int frames) {
      auto next = std::chrono::steady_clock::now();
      for (int sent = 0; sent < frames; ++sent) {
        for (int fd : connections)
          for (std::size_t done = 0; done < frame.size();) {
            const ssize_t wrote = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            done += static_cast<std::size_t>(wrote);
          }
        char acks[4096];
        for (int fd : connections)
          while (::recv(fd, acks, sizeof acks, MSG_DONTWAIT) > 0) {
          }
        next += std::chrono::microseconds(1'000'000 / frameRate);
        std::this_thread::sleep_until(next);
      }
      return true;
    };
    const int frames = static_cast<int>(std::chrono::duration<double>(span).count() * frameRate);
    if (send(frameRate * 2)) {
      CoreUse own;
      if (send(frames)) cores = own.cores();
    }
  }
  for (int fd : connections) ::close(fd);
  if (helper > 0) reap(helper);
  return cores;
}

class Bench {
 public:
  explicit Bench(RunLength length) : length_(std::move(length)) {}

  int main() {
    DesktopStage stage(length_.self, width, height, paintRate);
    if (!stage.ready()) return 1;
    std::printf("JPEG feed at %d fps, %.0f s per measurement, %d rounds\n", jpegRate,
                std::chrono::duration<double>(length_.measure).count(), length_.rounds);

    std::map<int, std::vector<Reading>> readings;
    for (int round = 1; round <= length_.rounds; ++round) {
      CoreUse idle;
      const double painting = stage.paintingCost(length_.measure / 2);
      std::printf("round %d: the X server paints with %.3f cores, this process idles at %.3f\n", round, painting,
                  idle.cores());
      for (int count : viewerCounts) {
        auto reading = measure(stage, count, painting);
        if (!reading) return 1;
        print(fmt::format("  {} viewer{}", count, count == 1 ? "" : "s"), *reading);
        readings[count].push_back(*reading);
      }
    }

    std::printf("\nmean over the rounds:\n");
    std::map<int, Reading> mean;
    const double rounds = length_.rounds;
    for (int count : viewerCounts) {
      Reading sum;
      for (const auto& reading : readings[count]) {
        sum.process += reading.process / rounds;
        sum.xServer += reading.xServer / rounds;
        sum.rates.min += reading.rates.min / rounds;
        sum.rates.mean += reading.rates.mean / rounds;
        sum.rates.max += reading.rates.max / rounds;
        sum.rates.kilobytesPerFrame += reading.rates.kilobytesPerFrame / rounds;
      }
      mean[count] = sum;
      print(fmt::format("  {} viewer{}", count, count == 1 ? "" : "s"), sum);
    }
    const Reading& one = mean[viewerCounts.front()];
    const Reading& most = mean[viewerCounts.back()];
    std::printf("\n%d viewers against 1: process %.2fx (goal at most 2.00x), process and X server %.2fx\n",
                viewerCounts.back(), most.process / one.process, most.total() / one.total());

    const auto frameBytes = static_cast<std::size_t>(most.rates.kilobytesPerFrame * 1000);
    const auto bare = bareSocketCost(length_.self, viewerCounts.back(), frameBytes, jpegRate, length_.measure);
    if (!bare) {
      std::fprintf(stderr, "the bare-socket comparison did not run\n");
      return 1;
    }
    const double bareExtra = *bare / (viewerCounts.back() * jpegRate);
    const double oursExtra = (most.process - one.process) / ((viewerCounts.back() - 1) * jpegRate);
    std::printf("bare blocking sockets, %zu kB frames at %d fps to %d receivers: %.3f cores (%.0f us a frame sent); "
                "ours %.0f us a frame sent to a further viewer\n",
                frameBytes / 1000, jpegRate, viewerCounts.back(), *bare, bareExtra * 1e6, oursExtra * 1e6);
    std::printf("one viewer plus the bare sends to %d: %.2fx the one viewer\n", viewerCounts.back(),
                (one.process + *bare) / one.process);
    return 0;
  }

 private:
  static void print(const std::string& name, const Reading& reading) {
    std::printf(
        "%-12s process %.3f cores  X server %+.3f  total %.3f  frames/s per viewer min %.1f mean %.1f max %.1f, "
        "%.0f kB a frame\n",
        name.c_str(), reading.process, reading.xServer, reading.total(), reading.rates.min, reading.rates.mean,
        reading.rates.max, reading.rates.kilobytesPerFrame);
    std::fflush(stdout);
  }

  std::optional<Reading> measure(DesktopStage& stage, int count, double painting) {
    auto watched = stage.watch(length_.self, count, true, length_.measure, painting);
    if (!watched) return std::nullopt;
    return Reading{watched->process, watched->xServer, watched->rates};
  }

  RunLength length_;
};

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--bare-receivers")
    return jx::bench::runBareReceivers(std::atoi(argv[2]), static_cast<std::uint16_t>(std::atoi(argv[3])),
                                       static_cast<std::size_t>(std::atoll(argv[4])));
  jx::bench::RunLength length;
  if (auto helper = jx::bench::startBenchmark(argc, argv, 10, 2, length)) return *helper;
  return jx::bench::Bench(std::move(length)).main();
}
