// The streaming process's CPU with 1, 10 and 50 JPEG viewers of one 1280x720 display over loopback, and with 1 and
// 50 H.264 app viewers (window of 4), on a private Xorg of the dummy driver started for the run. Goal: 50 JPEG
// viewers cost at most twice what 1 costs (the one-viewer run is the reference).
// Run: scripts/bench JPEGViewersBench [seconds per measurement, default 10] [rounds, default 2].
//
// A 1280x720 virtual display is made through the virtual display manager; a helper process paints desktop-like
// content on it at 60 fps (a scrolling page of text, a moving window). This process runs the shared capture, the
// stream coordinator with its display streamers (JPEG and H.264 feeds at the application's default 30 fps) and the
// real viewer server started on a free port; the viewers are a child process, each saying hello as a browser or an
// app, watching the display and acknowledging every frame without decoding it, so that their work is not counted.
// Measured: this process's CPU in cores, the X server's CPU above what painting alone costs (measured before each
// round), and the frames each viewer received per second.
//
// What the bytes alone cost on this machine, for comparison: a thread of this process sends frames of the size the
// viewers received, at the rate they received them, to as many receivers over plain blocking loopback sockets,
// each receiver answering every frame with an acknowledgement of the viewers' size. Ours per frame sent to a
// further viewer (the many-viewer run less the one-viewer run) against the bare sender's per frame: goal at most
// 1.3x. A run where a viewer received less than 95% of its feed's rate is marked invalid.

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
constexpr int appRate = 30;  // the app viewers' H.264 feed, the application's default

// A measurement: JPEG browsers or H.264 app viewers (window 4), so many of them.
struct Row {
  bool jpeg = true;
  int viewers = 1;
  std::string name() const {
    return fmt::format("{} {} viewer{}", viewers, jpeg ? "jpeg" : "h264 app", viewers == 1 ? "" : "s");
  }
  int rate() const { return jpeg ? jpegRate : appRate; }
  auto operator<=>(const Row&) const = default;
};
const std::vector<Row> rows{{true, 1}, {true, 10}, {true, 50}, {false, 1}, {false, 50}};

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

    std::map<Row, std::vector<Reading>> readings;
    for (int round = 1; round <= length_.rounds; ++round) {
      CoreUse idle;
      const double painting = stage.paintingCost(length_.measure / 2);
      std::printf("round %d: the X server paints with %.3f cores, this process idles at %.3f\n", round, painting,
                  idle.cores());
      for (const Row& row : rows) {
        auto reading = measure(stage, row, painting);
        if (!reading) return 1;
        print(row.name(), *reading);
        readings[row].push_back(*reading);
      }
    }

    std::printf("\nmean over the rounds:\n");
    std::map<Row, Reading> mean;
    for (const Row& row : rows) {
      mean[row] = meanOf(readings[row]);
      print(row.name(), mean[row]);
    }
    const Reading& one = mean[Row{true, 1}];
    const Reading& most = mean[Row{true, viewerCounts.back()}];
    std::printf("\n%d viewers against 1: process %.2fx (goal at most 2.00x), process and X server %.2fx\n",
                viewerCounts.back(), most.process / one.process, most.total() / one.total());

    // Per frame sent to a further viewer against what a bare blocking sender spends per frame, frames of the
    // size and at the rate the viewers received.
    std::printf("\nper frame sent to a further viewer, against bare blocking sockets (goal at most 1.30x):\n");
    bool valid = true;
    for (const Row& row : rows) {
      if (row.viewers == 1) continue;
      const Reading& base = mean[Row{row.jpeg, 1}];
      const Reading& many = mean[row];
      const auto frameBytes = static_cast<std::size_t>(many.rates.kilobytesPerFrame * 1000);
      const int rate = static_cast<int>(many.rates.mean + 0.5);
      const auto bare = bareSocketCost(length_.self, row.viewers, frameBytes, rate, length_.measure);
      if (!bare) {
        std::fprintf(stderr, "the bare-socket comparison did not run\n");
        return 1;
      }
      const double bareEach = *bare / (row.viewers * many.rates.mean);
      const double oursEach = (many.process - base.process) / ((row.viewers - 1) * many.rates.mean);
      const bool rowValid = many.rates.min >= 0.95 * row.rate() && base.rates.min >= 0.95 * row.rate();
      valid = valid && rowValid;
      std::printf("  %-22s ours %4.0f us, bare %4.0f us (%.3f cores for %zu kB at %d fps to %d): %.2fx%s\n",
                  row.name().c_str(), oursEach * 1e6, bareEach * 1e6, *bare, frameBytes / 1000, rate, row.viewers,
                  oursEach / bareEach, rowValid ? "" : "  INVALID: a viewer got less than 95% of the rate");
    }
    if (!valid) std::printf("INVALID: some viewer received less than 95%% of its feed's rate\n");
    return 0;
  }

 private:
  static void print(const std::string& name, const Reading& reading) {
    std::printf(
        "%-22s process %.3f cores  X server %+.3f  total %.3f  frames/s per viewer min %.1f mean %.1f max %.1f, "
        "%.0f kB a frame\n",
        name.c_str(), reading.process, reading.xServer, reading.total(), reading.rates.min, reading.rates.mean,
        reading.rates.max, reading.rates.kilobytesPerFrame);
    std::fflush(stdout);
  }

  static Reading meanOf(const std::vector<Reading>& list) {
    Reading sum;
    const double count = static_cast<double>(list.size());
    for (const auto& reading : list) {
      sum.process += reading.process / count;
      sum.xServer += reading.xServer / count;
      sum.rates.min += reading.rates.min / count;
      sum.rates.mean += reading.rates.mean / count;
      sum.rates.max += reading.rates.max / count;
      sum.rates.kilobytesPerFrame += reading.rates.kilobytesPerFrame / count;
    }
    return sum;
  }

  std::optional<Reading> measure(DesktopStage& stage, const Row& row, double painting) {
    auto watched = stage.watch(length_.self, row.viewers, row.jpeg, length_.measure, painting);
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
