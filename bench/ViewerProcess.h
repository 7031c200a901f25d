#pragma once
// For benchmarks that count the CPU of the streaming process: viewers played by a child process (the benchmark
// program run again with "--viewers"), so that their work is not counted. Each viewer says hello, watches one
// display and acknowledges every frame without decoding it. The parent speaks to the child over its standard
// input and output, a line at a time:
//   child: "ready"           every viewer is watching (or "failed <why>")
//   parent: "begin" / "end"  a measurement; the child answers "fps <min> <mean> <max> <kB>", frames per second per
//                            viewer and the mean size of a frame
// The child ends when its input closes.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "core/MainActor.h"
#include "support/TestViewer.h"

namespace jx::bench {

struct ViewerRates {
  double min = 0;
  double mean = 0;
  double max = 0;
  double kilobytesPerFrame = 0;  // mean size of a frame message
};

// The child's side: `count` viewers of `display` on loopback `port`, JPEG as browsers or H.264 as app viewers.
inline int runViewers(int count, std::uint16_t port, const std::string& display, bool jpeg) {
  const auto id = Uuid::parse(display);
  if (!id) {
    std::printf("failed bad display id\n");
    return 1;
  }
  std::vector<std::unique_ptr<test::TestViewer>> viewers;
  for (int index = 0; index < count; ++index) {
    test::TestViewer::Options options;
    options.port = port;
    options.kind = jpeg ? ClientKind::browser : ClientKind::ios;
    options.codecs = {std::string(jpeg ? JXProtocol::codecJPEG : JXProtocol::codecH264)};
    options.name = "Viewer " + std::to_string(index + 1);
    options.decodes = false;
    options.timeout = std::chrono::seconds(30);
    auto viewer = test::TestViewer::connect(options);
    if (!viewer) {
      std::printf("failed connecting: %s\n", viewer.error().message().c_str());
      return 1;
    }
    auto welcome = (*viewer)->hello();
    auto watching = welcome ? (*viewer)->watch(*id) : std::nullopt;
    if (!watching || !watching->as<JXProtocol::ServerMessage::Watching>()) {
      std::printf("failed viewer %d could not watch\n", index + 1);
      return 1;
    }
    viewers.push_back(std::move(*viewer));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::size_t> counts;
  auto began = std::chrono::steady_clock::now();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "begin") {
      counts.clear();
      for (const auto& viewer : viewers) counts.push_back(viewer->frameCount());
      began = std::chrono::steady_clock::now();
    } else if (line == "end" && counts.size() == viewers.size()) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      ViewerRates rates{1e9, 0, 0, 0};
      for (std::size_t i = 0; i < viewers.size(); ++i) {
        const double rate = static_cast<double>(viewers[i]->frameCount() - counts[i]) / seconds;
        rates.min = std::min(rates.min, rate);
        rates.max = std::max(rates.max, rate);
        rates.mean += rate / static_cast<double>(viewers.size());
      }
      const auto frames = viewers.front()->frames();
      double bytes = 0;
      for (std::size_t i = counts.front(); i < frames.size(); ++i) bytes += static_cast<double>(frames[i].bytes);
      if (frames.size() > counts.front()) rates.kilobytesPerFrame = bytes / 1000.0 / static_cast<double>(frames.size() - counts.front());
      std::printf("fps %.2f %.2f %.2f %.1f\n", rates.min, rates.mean, rates.max, rates.kilobytesPerFrame);
      std::fflush(stdout);
    }
  }
  for (auto& viewer : viewers) viewer->close();
  return 0;
}

// The parent's side. The main actor keeps running while it waits, as the coordinator works there.
class ViewerProcess {
 public:
  ViewerProcess(const std::string& self, int count, std::uint16_t port, const Uuid& display, bool jpeg) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return;
    }
    pid_ = spawn({self, "--viewers", std::to_string(count), std::to_string(port), display.string(),
                  jpeg ? "jpeg" : "h264"},
                 output[1], input[0]);
    ::close(input[0]);
    ::close(output[1]);
    toChild_ = input[1];
    fromChild_ = output[0];
    reader_ = std::thread([this] {
      std::string pending;
      char buffer[256];
      ssize_t got = 0;
      while ((got = ::read(fromChild_, buffer, sizeof buffer)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, end));
        }
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
    });
  }
  ~ViewerProcess() {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0) {
      // Give the viewers a moment to close their connections, then make sure.
      for (int wait = 0; wait < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  // Waits until every viewer watches; prints the child's reason when it cannot.
  bool waitUntilReady(HeadlessMainActor& actor) {
    auto line = nextLine(actor, std::chrono::seconds(120));
    if (line == "ready") return true;
    std::fprintf(stderr, "the viewers did not start: %s\n", line ? line->c_str() : "no answer");
    return false;
  }
  void begin() { say("begin\n"); }
  // Ends a measurement; the viewers' frame rates over it.
  std::optional<ViewerRates> end(HeadlessMainActor& actor) {
    say("end\n");
    auto line = nextLine(actor, std::chrono::seconds(10));
    if (!line) return std::nullopt;
    std::istringstream words(*line);
    std::string word;
    ViewerRates rates;
    if (!(words >> word >> rates.min >> rates.mean >> rates.max >> rates.kilobytesPerFrame) || word != "fps")
      return std::nullopt;
    return rates;
  }

 private:
  std::optional<std::string> nextLine(HeadlessMainActor& actor, std::chrono::milliseconds timeout) {
    actor.runUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return !lines_.empty() || ended_;
        },
        timeout);
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  void say(const std::string& text) {
    if (toChild_ >= 0 && ::write(toChild_, text.data(), text.size()) < 0) {
      ::close(toChild_);
      toChild_ = -1;
    }
  }

  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace jx::bench
