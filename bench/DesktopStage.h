#pragma once
// For the benchmarks that count the CPU of streaming: a private Xorg, a virtual display of a given size with the
// desktop painter working on it, and the real viewer server offering it (with its TLS listeners when asked), the
// thread pool sized as the application sizes it. Also what such a program shares: its run length from the command
// line, the helper modes and quiet logs.

#include <signal.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BenchProcesses.h"
#include "HelperProcesses.h"
#include "PrivateXorg.h"
#include "StreamServerRig.h"
#include "VirtualDisplayRig.h"

namespace jx::bench {

struct RunLength {
  std::string self;  // this program, to start its helpers
  std::chrono::milliseconds measure;
  int rounds;
};

// Starts the program: the helper's exit status when the arguments name a helper; otherwise the run length from
// "[seconds per measurement] [rounds]", with writes to closed pipes ignored and only warnings logged.
inline std::optional<int> startBenchmark(int argc, char** argv, double defaultSeconds, int defaultRounds,
                                         RunLength& length) {
  if (auto helper = runHelper(argc, argv)) return helper;
  ::signal(SIGPIPE, SIG_IGN);
  // The figures, not the composition's log lines (JX_LOG_LEVEL still wins).
  if (!std::getenv("JX_LOG_LEVEL")) log::setLevel(spdlog::level::warn);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 0;
  length.self = std::filesystem::read_symlink("/proc/self/exe");
  length.measure = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(seconds > 0 ? seconds : defaultSeconds));
  length.rounds = rounds > 0 ? rounds : defaultRounds;
  return std::nullopt;
}

class DesktopStage {
 public:
  DesktopStage(const std::string& self, int width, int height, int paintRate, bool tls = false) {
    if (xorg.pid() <= 0) {
      std::fprintf(stderr, "the private Xorg did not start\n");
      return;
    }
    rig = std::make_unique<VirtualDisplayRig>(xorg.display(), 0);
    const auto made = rig->makeDisplay(width, height);
    if (!made) return;
    display = made->first;
    region = made->second.rootBounds;
    painter_ = startDesktopPainter(self, xorg.display(), region, paintRate);
    server = std::make_unique<StreamServerRig>(*rig, display, region, false, tls);
    if (painter_ <= 0) std::fprintf(stderr, "the desktop painter did not start\n");
    if (tls && server->securePort() == 0) std::fprintf(stderr, "the viewer server has no TLS port\n");
    ready_ = painter_ > 0 && server->port() != 0 && (!tls || server->securePort() != 0);
    if (ready_)
      std::printf("region %" PRId64 "x%" PRId64 " of %s, desktop painted at %d fps\n", region.width, region.height,
                  xorg.display().c_str(), paintRate);
  }
  ~DesktopStage() {
    server.reset();
    if (painter_ > 0) {
      ::kill(painter_, SIGTERM);
      reap(painter_);
    }
    rig.reset();
  }
  DesktopStage(const DesktopStage&) = delete;
  DesktopStage& operator=(const DesktopStage&) = delete;

  bool ready() const { return ready_; }
  // Lets the main actor work for `span`.
  void run(std::chrono::milliseconds span) { rig->actor.runUntil([] { return false; }, span); }
  // The X server's cores while only the painter works, over `span`.
  double paintingCost(std::chrono::milliseconds span) {
    run(std::chrono::seconds(1));
    CoreUse x(xorg.pid());
    run(span);
    return x.cores();
  }

  struct Watched {
    double process = 0;  // this process's cores
    double xServer = 0;  // the X server's cores above `painting`
    ViewerRates rates;
  };
  // `count` viewers of `kind` in a child process watch the display; after 2 s, what `span` of it costs and what
  // the viewers received. Nothing when they could not watch. Browser encryption is on for wss viewers only (on,
  // plain browsers and stream links are sent to the TLS ports).
  std::optional<Watched> watch(const std::string& self, int count, ViewerKind kind, std::chrono::milliseconds span,
                               double painting) {
    if (server->securePort() != 0) server->setBrowserEncryption(kind == ViewerKind::wss);
    const std::uint16_t port = kind == ViewerKind::wss     ? server->securePort()
                               : kind == ViewerKind::mjpeg ? server->httpPort()
                                                           : server->port();
    ViewerProcess viewers(self, count, port, display, kind);
    if (!viewers.waitUntilReady(rig->actor)) return std::nullopt;
    run(std::chrono::seconds(2));
    CoreUse own;
    CoreUse x(xorg.pid());
    viewers.begin();
    run(span);
    Watched watched{own.cores(), x.cores() - painting, {}};
    auto rates = viewers.end(rig->actor);
    if (!rates) {
      std::fprintf(stderr, "the viewers gave no frame rates\n");
      return std::nullopt;
    }
    watched.rates = *rates;
    return watched;
  }

  PrivateXorg xorg;
  std::unique_ptr<VirtualDisplayRig> rig;
  std::unique_ptr<StreamServerRig> server;
  Uuid display;
  DisplayRect region{};

 private:
  int painter_ = -1;
  bool ready_ = false;
};

}  // namespace jx::bench
