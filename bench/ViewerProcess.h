#pragma once
// For benchmarks that count the CPU of the streaming process: viewers played by a child process (the benchmark
// program run again with "--viewers"), so that their work is not counted. Each viewer says hello, watches one
// display and acknowledges every frame without decoding it; a media player on a stream link only reads what comes.
// The parent speaks to the child over its standard input and output, a line at a time:
//   child: "ready"           every viewer is watching (or "failed <why>")
//   parent: "begin" / "end"  a measurement; the child answers "fps <min> <mean> <max> <kB>", frames per second per
//                            viewer and the mean size of a frame
// The child ends when its input closes.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "core/MainActor.h"
#include "support/RawClient.h"
#include "support/TestViewer.h"

namespace jx::bench {

struct ViewerRates {
  double min = 0;
  double mean = 0;
  double max = 0;
  double kilobytesPerFrame = 0;  // mean size of a frame message
};

// Who the viewers are: JPEG browsers (on the plain or the TLS WebSocket port), H.264 app viewers, or media
// players on a stream link (MJPEG over plain HTTP).
enum class ViewerKind { jpeg, wss, h264, mjpeg };

inline constexpr std::array<std::string_view, 4> kindNames{"jpeg", "wss", "h264", "mjpeg"};
inline std::string_view kindName(ViewerKind kind) {
  return kindNames[static_cast<std::size_t>(kind)];
}
inline std::optional<ViewerKind> kindNamed(std::string_view name) {
  const auto found = std::find(kindNames.begin(), kindNames.end(), name);
  if (found == kindNames.end()) return std::nullopt;
  return static_cast<ViewerKind>(found - kindNames.begin());
}

// A media player on a stream link that does not decode: it asks for the display's MJPEG stream and counts the
// parts of the endless multipart answer, and the bytes that came after the answer's head.
class StreamLinkPlayer {
 public:
  // Connects to `port` on loopback and asks for the stream; nothing (and `why`) unless the answer is "200".
  static std::unique_ptr<StreamLinkPlayer> open(std::uint16_t port, const std::string& display, std::string& why) {
    auto client = std::make_unique<test::RawClient>(port);
    std::string head;
    if (client->connected() &&
        client->write("GET /stream.mjpg?display=" + display + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
      head = client->readUntil("\r\n\r\n", std::chrono::seconds(30));
    if (!head.ends_with("\r\n\r\n") || !head.starts_with("HTTP/1.1 200")) {
      why = head.empty() ? "no answer to the stream request" : head.substr(0, head.find('\n'));
      return nullptr;
    }
    std::unique_ptr<StreamLinkPlayer> player(new StreamLinkPlayer(std::move(client)));
    player->reader_ = std::thread([self = player.get()] { self->read(); });
    return player;
  }
  ~StreamLinkPlayer() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }
  StreamLinkPlayer(const StreamLinkPlayer&) = delete;
  StreamLinkPlayer& operator=(const StreamLinkPlayer&) = delete;

  std::uint64_t frames() const { return frames_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  explicit StreamLinkPlayer(std::unique_ptr<test::RawClient> client) : client_(std::move(client)) {}

  // Reads in short spans, so that it sees when to stop.
  void read() {
    while (!stopping_ && !client_->closedByPeer())
      if (!consume(client_->read(1 << 16, std::chrono::milliseconds(100)))) return;
  }
  // Each part: a head ending in a blank line, with the JPEG's Content-Length, then the JPEG (the boundary line
  // that closes it is read as the start of the next head). False when a head makes no sense.
  bool consume(std::string_view data) {
    bytes_ += data.size();
    while (!data.empty()) {
      if (remaining_ > 0) {
        const std::size_t take = std::min(remaining_, data.size());
        remaining_ -= take;
        data.remove_prefix(take);
        if (remaining_ == 0) ++frames_;
        continue;
      }
      const std::size_t before = head_.size();
      head_.append(data);
      const std::size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return head_.size() < 4096;
      data.remove_prefix(end + 4 - before);
      constexpr std::string_view field = "Content-Length: ";
      const std::size_t at = head_.find(field);
      if (at == std::string::npos || at > end) return false;
      remaining_ = std::strtoull(head_.c_str() + at + field.size(), nullptr, 10);
      head_.clear();
      if (remaining_ == 0) return false;
    }
    return true;
  }

  const std::unique_ptr<test::RawClient> client_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> bytes_{0};
  // Touched by the reader only.
  std::string head_;
  std::size_t remaining_ = 0;
};

// The child's side: `count` viewers of `display` on loopback `port`, of one kind (the port is the TLS WebSocket
// port for wss, the HTTP port for mjpeg).
inline int runViewers(int count, std::uint16_t port, const std::string& display, ViewerKind kind) {
  const auto id = Uuid::parse(display);
  if (!id) {
    std::printf("failed bad display id\n");
    return 1;
  }
  // What a measurement reads of a viewer: frames and bytes received so far.
  struct Counted {
    std::function<std::uint64_t()> frames;
    std::function<std::uint64_t()> bytes;
  };
  std::vector<std::unique_ptr<test::TestViewer>> viewers;
  std::vector<std::unique_ptr<StreamLinkPlayer>> players;
  std::vector<Counted> counted;
  for (int index = 0; index < count; ++index) {
    if (kind == ViewerKind::mjpeg) {
      std::string why;
      auto player = StreamLinkPlayer::open(port, display, why);
      if (!player) {
        std::printf("failed player %d: %s\n", index + 1, why.c_str());
        return 1;
      }
      auto* playing = player.get();
      counted.push_back({[playing] { return playing->frames(); }, [playing] { return playing->bytes(); }});
      players.push_back(std::move(player));
      continue;
    }
    const bool jpeg = kind != ViewerKind::h264;
    test::TestViewer::Options options;
    options.port = port;
    options.tls = kind == ViewerKind::wss;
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
    auto* watcher = viewer->get();
    counted.push_back({[watcher] { return static_cast<std::uint64_t>(watcher->frameCount()); },
                       [watcher] {
                         std::uint64_t bytes = 0;
                         for (const auto& frame : watcher->frames()) bytes += frame.bytes;
                         return bytes;
                       }});
    viewers.push_back(std::move(*viewer));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::uint64_t> frames;
  std::uint64_t bytes = 0;  // of the first viewer
  auto began = std::chrono::steady_clock::now();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "begin") {
      frames.clear();
      for (const auto& viewer : counted) frames.push_back(viewer.frames());
      bytes = counted.front().bytes();
      began = std::chrono::steady_clock::now();
    } else if (line == "end" && frames.size() == counted.size()) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      ViewerRates rates{1e9, 0, 0, 0};
      for (std::size_t i = 0; i < counted.size(); ++i) {
        const double rate = static_cast<double>(counted[i].frames() - frames[i]) / seconds;
        rates.min = std::min(rates.min, rate);
        rates.max = std::max(rates.max, rate);
        rates.mean += rate / static_cast<double>(counted.size());
      }
      const std::uint64_t firstFrames = counted.front().frames() - frames.front();
      if (firstFrames > 0)
        rates.kilobytesPerFrame =
            static_cast<double>(counted.front().bytes() - bytes) / 1000.0 / static_cast<double>(firstFrames);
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
  ViewerProcess(const std::string& self, int count, std::uint16_t port, const Uuid& display, ViewerKind kind) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return;
    }
    pid_ = spawn(
        {self, "--viewers", std::to_string(count), std::to_string(port), display.string(), std::string(kindName(kind))},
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
