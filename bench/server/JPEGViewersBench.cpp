// The streaming process's CPU with 1, 10 and 50 JPEG viewers of one 1280x720 display over loopback, and with 1 and
// 50 of each other kind: H.264 app viewers (window of 4), media players on a stream link (MJPEG) and JPEG browsers
// over TLS (wss), on a private Xorg of the dummy driver started for the run. Goal: 50 JPEG viewers cost at most
// twice what 1 costs (the one-viewer run is the reference).
// Run: scripts/bench JPEGViewersBench [seconds per measurement, default 10] [rounds, default 2].
//
// A 1280x720 virtual display is made through the virtual display manager; a helper process paints desktop-like
// content on it at 60 fps (a scrolling page of text, a moving window). This process runs the shared capture, the
// stream coordinator with its display streamers (JPEG and H.264 feeds at the application's default 30 fps, a
// stream link's MJPEG at its default 15) and the real viewer server started on free ports, with its TLS identity
// and listeners; the viewers are a child process. Browsers and apps say hello, watch the display and acknowledge
// every frame without decoding it; the wss browsers do so over the TLS WebSocket port with browser encryption on
// (off for the other rows). Media players ask for the display's stream link over plain HTTP and read the
// multipart stream without decoding it. So their work is not counted. Measured: this process's CPU in cores, the
// X server's CPU above what painting alone costs (measured before each round), and the frames each viewer received
// per second.
//
// What the bytes alone cost on this machine, for comparison: a thread of this process sends frames of the size the
// viewers received, at the rate they received them, to as many receivers in a helper process over blocking
// loopback sockets (bench/server/BareSender.h). For JPEG and H.264 rows the sockets are plain and each receiver
// answers every frame with an acknowledgement of the viewers' size; for MJPEG they are plain and the receivers
// only read; for wss they carry OpenSSL TLS 1.3 (blocking SSL_write to receivers doing SSL_read and acknowledging,
// a self-signed P-256 key made for the run, the suite OpenSSL negotiates by default, as the server's does). Ours
// per frame sent to a further viewer (the many-viewer run less the one-viewer run of its kind) against the bare
// sender's per frame: goal at most 1.3x. A row where a viewer received less than 95% of its feed's rate is
// marked invalid.

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BareSender.h"
#include "BenchProcesses.h"
#include "DesktopStage.h"

namespace jx::bench {
namespace {

using namespace std::chrono_literals;

constexpr int width = 1280;
constexpr int height = 720;
constexpr int paintRate = 60;
constexpr int jpegRate = 30;   // the application's default
constexpr int appRate = 30;    // the app viewers' H.264 feed, the application's default
constexpr int mjpegRate = 15;  // a stream link's feed, the application's default
const std::vector<int> viewerCounts{1, 10, 50};

// A measurement: so many viewers of one kind (JPEG browsers on the plain or the TLS port, H.264 app viewers with
// a window of 4, media players on a stream link).
struct Row {
  ViewerKind kind = ViewerKind::jpeg;
  int viewers = 1;
  std::string name() const {
    const std::string_view kinds = kind == ViewerKind::h264  ? "h264 app"
                                   : kind == ViewerKind::wss ? "jpeg wss"
                                                             : kindName(kind);
    return fmt::format("{} {} viewer{}", viewers, kinds, viewers == 1 ? "" : "s");
  }
  int rate() const { return kind == ViewerKind::mjpeg ? mjpegRate : kind == ViewerKind::h264 ? appRate : jpegRate; }
  // The bare sender this row is held against: TLS for wss, and no acknowledgements to read for stream links.
  BareLink link() const { return {kind == ViewerKind::wss, kind != ViewerKind::mjpeg}; }
  auto operator<=>(const Row&) const = default;
};
const std::vector<Row> rows{{ViewerKind::jpeg, 1},   {ViewerKind::jpeg, 10}, {ViewerKind::jpeg, 50},
                            {ViewerKind::h264, 1},   {ViewerKind::h264, 50}, {ViewerKind::mjpeg, 1},
                            {ViewerKind::mjpeg, 50}, {ViewerKind::wss, 1},   {ViewerKind::wss, 50}};

struct Reading {
  double process = 0;  // cores
  double xServer = 0;  // cores above painting alone
  ViewerRates rates;
  double total() const { return process + xServer; }
};

class Bench {
 public:
  explicit Bench(RunLength length) : length_(std::move(length)) {}

  int main() {
    DesktopStage stage(length_.self, width, height, paintRate, true);
    if (!stage.ready()) return 1;
    std::printf("JPEG and H.264 feeds at %d fps, MJPEG at %d, %.0f s per measurement, %d rounds\n", jpegRate, mjpegRate,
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
    const Reading& one = mean[Row{ViewerKind::jpeg, 1}];
    const Reading& most = mean[Row{ViewerKind::jpeg, viewerCounts.back()}];
    std::printf("\n%d viewers against 1: process %.2fx (goal at most 2.00x), process and X server %.2fx\n",
                viewerCounts.back(), most.process / one.process, most.total() / one.total());

    // Per frame sent to a further viewer against what a bare blocking sender spends per frame, frames of the
    // size and at the rate the viewers received, over links like theirs.
    std::printf("\nper frame sent to a further viewer, against bare blocking sockets (goal at most 1.30x):\n");
    bool valid = true;
    for (const Row& row : rows) {
      if (row.viewers == 1) continue;
      const Reading& base = mean[Row{row.kind, 1}];
      const Reading& many = mean[row];
      const auto frameBytes = static_cast<std::size_t>(many.rates.kilobytesPerFrame * 1000);
      const int rate = static_cast<int>(many.rates.mean + 0.5);
      const auto bare = bareSenderCost(length_.self, row.viewers, frameBytes, rate, length_.measure, row.link());
      if (!bare) {
        std::fprintf(stderr, "the bare-socket comparison did not run\n");
        return 1;
      }
      const double bareEach = bare->cores / (row.viewers * many.rates.mean);
      const double oursEach = (many.process - base.process) / ((row.viewers - 1) * many.rates.mean);
      const bool rowValid = many.rates.min >= 0.95 * row.rate() && base.rates.min >= 0.95 * row.rate();
      valid = valid && rowValid;
      const std::string how = row.link().tls ? bare->cipher + ", " : row.link().acknowledged ? "" : "no acks, ";
      std::printf("  %-22s ours %4.0f us, bare %4.0f us (%.3f cores for %zu kB at %d fps to %d, %s%s): %.2fx%s\n",
                  row.name().c_str(), oursEach * 1e6, bareEach * 1e6, bare->cores, frameBytes / 1000, rate, row.viewers,
                  how.c_str(), row.link().tls ? "TLS" : "plain", oursEach / bareEach,
                  rowValid ? "" : "  INVALID: a viewer got less than 95% of the rate");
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
    auto watched = stage.watch(length_.self, row.viewers, row.kind, length_.measure, painting);
    if (!watched) return std::nullopt;
    return Reading{watched->process, watched->xServer, watched->rates};
  }

  RunLength length_;
};

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  if (auto helper = jx::bench::runBareHelper(argc, argv)) return *helper;
  jx::bench::RunLength length;
  if (auto helper = jx::bench::startBenchmark(argc, argv, 10, 2, length)) return *helper;
  return jx::bench::Bench(std::move(length)).main();
}
