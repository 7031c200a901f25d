// Memory over many viewer sessions: the application binary, started headless as a user starts it, on a private
// Xorg of the dummy driver with a clock painted on its screen, watched by 200 viewers one after another, each for one
// to two seconds: an app viewer in H.264, one in HEVC, a browser viewer in JPEG and headless Chromium playing the
// viewer page over WebRTC, in turn. The application's resident memory is read three seconds after a session ends
// (after the 10th, every 20th and the last), and at rest, 35 s after the 10th and the last, once a parked HEVC
// encoder has gone; the goal is at most 10 MB more after all the sessions than after the first ten. The whole run
// is inside a network namespace of its own with only loopback.
//
// Run: scripts/bench SoakBench [sessions, default 200] [application binary, default (or empty) this tree's] [kinds of
// session in turn, default h264,hevc,jpeg,webrtc]. A run against a
// LeakSanitizer build of the application (scripts/soak does one) ends it with SIGTERM and fails when the
// application's log has a leak report.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchProcesses.h"
#include "PrivateXorg.h"
#include "core/Log.h"
#include "protocol/ServerMessage.h"
#include "support/Chromium.h"
#include "support/ClockBarcode.h"
#include "support/TestViewer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcessFigures {
  double rssMB = 0;
  int threads = 0;
  int descriptors = 0;
};

ProcessFigures figuresOf(int pid) {
  ProcessFigures figures;
  std::istringstream status(readWhole(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) figures.rssMB = std::atof(line.c_str() + 6) / 1024.0;
    if (line.starts_with("Threads:")) figures.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code error;
  for (fs::directory_iterator entry(fmt::format("/proc/{}/fd", pid), error), end; !error && entry != end;
       entry.increment(error))
    ++figures.descriptors;
  return figures;
}

// The application binary in a home of its own, its output and log in files there.
class Application {
 public:
  Application(const std::string& binary, const std::string& display) : home_(makeHome()) {
    for (const char* folder : {"config", "data", "run"}) fs::create_directories(home_ / folder);
    fs::permissions(home_ / "run", fs::perms::owner_all);
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int out = ::open((home_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((home_ / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("JX_LOG_LEVEL");
    ::execl(binary.c_str(), binary.c_str(), "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ~Application() {
    stop(SIGKILL, 5s);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  int pid() const { return pid_; }
  std::string output() const { return readWhole(home_ / "out.txt"); }
  std::string log() const { return readWhole(home_ / "log.txt"); }

  // The pairing code the headless run prints ("Pairing code: 123 456"), digits only.
  std::optional<std::string> pairingCode(std::chrono::seconds limit) const {
    const std::string label = "Pairing code: ";
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      const std::string text = output();
      const auto at = text.rfind(label);
      if (at == std::string::npos) continue;
      std::string digits;
      for (char c : text.substr(at + label.size(), text.find('\n', at) - at - label.size()))
        if (c >= '0' && c <= '9') digits += c;
      if (digits.size() == 6) return digits;
    }
    return std::nullopt;
  }

  // Sends `signal` and waits: the exit status, or -1 when it had to be killed or ended by a signal.
  int stop(int signal, std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

 private:
  static fs::path makeHome() {
    std::string pattern = (fs::temp_directory_path() / "jx-soak.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    return pattern;
  }

  fs::path home_;
  int pid_ = -1;
};

class Soak {
 public:
  Soak(std::string self, std::string binary, int sessions, std::vector<std::string> kinds)
      : self_(std::move(self)), binary_(std::move(binary)), sessions_(sessions), kinds_(std::move(kinds)) {}
  ~Soak() {
    browser_.reset();
    chromium_.reset();
    std::error_code ignored;
    fs::remove_all(profile_, ignored);
    if (painter_ > 0) {
      ::kill(painter_, SIGTERM);
      bench::reap(painter_);
    }
  }

  int main() {
    if (xorg_.pid() <= 0) {
      std::fprintf(stderr, "the private Xorg did not start\n");
      return 1;
    }
    painter_ = bench::spawn({self_, "--paint", xorg_.display()});
    Application app(binary_, xorg_.display());
    auto pin = app.pairingCode(60s);
    if (!pin) {
      std::fprintf(stderr, "the application printed no pairing code\n%s\n%s\n", app.output().c_str(),
                   app.log().c_str());
      return 1;
    }
    // The screen's identifier, from a first pairing (the app viewers' token).
    if (auto failure = pairFirst(*pin); !failure.empty()) {
      std::fprintf(stderr, "the first viewer could not pair: %s\n%s\n", failure.c_str(), app.log().c_str());
      return 1;
    }
    std::this_thread::sleep_for(2s);
    const auto start = figuresOf(app.pid());
    std::printf("%s, screen %s; before any viewer: %.1f MB resident, %d threads, %d descriptors\n",
                binary_.c_str(), screenSize().c_str(), start.rssMB, start.threads, start.descriptors);
    std::fflush(stdout);

    std::optional<ProcessFigures> afterTen;
    std::optional<ProcessFigures> restAfterTen;
    ProcessFigures last = start;
    int failures = 0;
    for (int session = 0; session < sessions_; ++session) {
      const std::string& kind = kinds_[static_cast<std::size_t>(session) % kinds_.size()];
      const auto watchFor = std::chrono::milliseconds(1000 + 250 * (session % 5));
      const std::string failure =
          kind == "webrtc" ? browserSession(*pin, watchFor) : appSession(kind, *pin, watchFor);
      if (!failure.empty()) {
        ++failures;
        std::fprintf(stderr, "session %d (%s) did not watch: %s\n", session + 1, kind.c_str(), failure.c_str());
      }
      // Figures are read past the moment the application hands freed memory back (two seconds after a capture
      // stops).
      const bool reading = session + 1 == 10 || (session + 1) % 20 == 0 || session + 1 == sessions_;
      std::this_thread::sleep_for(reading ? 3s : 500ms);
      if (::waitpid(app.pid(), nullptr, WNOHANG) == app.pid()) {
        std::fprintf(stderr, "the application ended during session %d\n%s\n", session + 1, app.log().c_str());
        return 1;
      }
      if (!reading) continue;
      last = figuresOf(app.pid());
      if (session + 1 == 10) afterTen = last;
      {
        std::printf("after %3d sessions: %.1f MB resident, %d threads, %d descriptors\n", session + 1, last.rssMB,
                    last.threads, last.descriptors);
        std::fflush(stdout);
      }
      if (session + 1 == 10) restAfterTen = atRest(app.pid(), "after 10 sessions");
      // Time to look at the idle application by hand (smaps, a debugger) before the next session.
      if (const char* hold = std::getenv("JX_SOAK_HOLD")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
    }
    if (afterTen)
      std::printf("\ngrowth from 10 to %d sessions: %.1f MB (goal at most 10 MB); %d sessions did not watch\n",
                  sessions_, last.rssMB - afterTen->rssMB, failures);
    const auto rest = atRest(app.pid(), "after the last session");
    if (restAfterTen)
      std::printf("growth at rest from 10 to %d sessions: %.1f MB\n", sessions_, rest.rssMB - restAfterTen->rssMB);

    // Orderly quit, so that a LeakSanitizer build reports.
    browser_.reset();
    const int exit = app.stop(SIGTERM, 120s);
    std::printf("the application quit with status %d\n", exit);
    const std::string log = app.log();
    // JX_SOAK_LOG=<file> keeps the application's log.
    if (const char* kept = std::getenv("JX_SOAK_LOG")) std::ofstream(kept) << log;
    const auto report = log.find("ERROR: LeakSanitizer");
    if (report != std::string::npos) {
      std::printf("LEAKS:\n%s\n", log.substr(report).c_str());
      return 1;
    }
    if (log.find("ERROR: AddressSanitizer") != std::string::npos) {
      std::printf("ADDRESS SANITIZER:\n%s\n", log.substr(log.find("ERROR: AddressSanitizer")).c_str());
      return 1;
    }
    return failures == 0 && exit == 0 ? 0 : 1;
  }

 private:
  std::string screenSize() const {
    auto text = bench::runCommand("DISPLAY=" + xorg_.display() + " xdpyinfo 2>/dev/null | grep dimensions");
    const auto at = text.find("dimensions:");
    if (at == std::string::npos) return "of unknown size";
    std::istringstream words(text.substr(at + 11));
    std::string size;
    words >> size;
    return size;
  }

  std::string pairFirst(const std::string& pin) {
    test::TestViewer::Options options;
    options.port = 8378;
    options.name = "Soak viewer";
    auto connected = test::TestViewer::connect(options);
    if (!connected) return "no connection: " + connected.error().message();
    if (!(*connected)->pairWithHello(pin)) return "not paired";
    appToken_ = (*connected)->token();
    for (const auto& display : (*connected)->displays())
      if (display.screen) screen_ = display.id;
    (*connected)->close();
    return screen_ ? std::string() : "no screen offered";
  }

  // An app viewer (H.264, HEVC) or a browser viewer (JPEG) on the WebSocket port: the first pairs with the code,
  // the others come back with its token.
  // An ended HEVC stream's encoder waits 30 s for the next stream: memory at rest is read once it has gone.
  static ProcessFigures atRest(int pid, const char* when) {
    std::this_thread::sleep_for(35s);
    const auto rest = figuresOf(pid);
    std::printf("at rest, 35 s %s: %.1f MB resident, %d threads, %d descriptors\n", when, rest.rssMB, rest.threads,
                rest.descriptors);
    std::fflush(stdout);
    return rest;
  }

  std::string appSession(const std::string& codec, const std::string& pin, std::chrono::milliseconds watchFor) {
    test::TestViewer::Options options;
    options.port = 8378;
    options.kind = codec == "jpeg" ? ClientKind::browser : ClientKind::ios;
    options.name = codec == "jpeg" ? "Soak browser" : "Soak viewer";
    options.codecs = {codec};
    auto& token = codec == "jpeg" ? browserToken_ : appToken_;
    auto connected = test::TestViewer::connect(options);
    if (!connected) return "no connection: " + connected.error().message();
    auto& viewer = **connected;
    auto answer = token ? viewer.hello(std::nullopt, token) : viewer.hello(pin);
    if (!answer || !answer->as<JXProtocol::ServerMessage::Welcome>()) return "not welcomed";
    if (viewer.token()) token = viewer.token();
    if (!token) return "no token";
    std::optional<Uuid> screen;
    for (const auto& display : viewer.displays())
      if (display.screen) screen = display.id;
    if (!screen) return "no screen offered";
    screen_ = *screen;
    auto watching = viewer.watch(*screen);
    if (!watching || !watching->as<JXProtocol::ServerMessage::Watching>()) return "not watching";
    const bool decoded = viewer.waitForFrames(3);
    std::this_thread::sleep_for(watchFor);
    viewer.close();
    if (!decoded) return fmt::format("{} frames", viewer.frameCount());
    if (viewer.decodeFailures() > 0) return "decoding failed: " + viewer.lastDecodeFailure();
    return {};
  }

  // Headless Chromium (one for the whole run) loads the viewer page in Efficient Streaming, pairs the first time,
  // watches the screen until its video plays, then leaves the page.
  std::string browserSession(const std::string& pin, std::chrono::milliseconds watchFor) {
    if (!screen_) return "no screen known";
    const std::string url = "https://127.0.0.1:8380/?mode=webrtc";
    if (!chromium_) {
      test::Chromium::Options options;
      options.url = url;
      options.extraFlags = {"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                            "--autoplay-policy=no-user-gesture-required"};
      fs::create_directories(profile_);
      chromium_ = std::make_unique<test::Chromium>(profile_, options);
      browser_ = test::DevTools::attach(*chromium_);
      if (!browser_) {
        return "Chromium did not start\n" + chromium_->log();
      }
    } else {
      browser_->navigate(url);
    }
    const std::string button = "document.querySelector('li[data-display=\"" + screen_->string() + "\"] button')";
    const std::string ready = button + " && !" + button + ".disabled";
    if (!browser_->waitUntil("!document.getElementById('pairing').hidden || (" + ready + ")", 30s))
      return "the page offered neither pairing nor the screen";
    if (browser_->evaluate("!document.getElementById('pairing').hidden") == true)
      browser_->evaluate("document.getElementById('pin').value = '" + pin +
                         "'; document.getElementById('pair-button').click()");
    if (!browser_->waitUntil(ready, 30s)) return "the screen was not offered";
    browser_->evaluate(button + ".click()");
    const bool playing = browser_->waitUntil("document.getElementById('video').videoWidth > 0", 30s);
    std::this_thread::sleep_for(watchFor);
    browser_->navigate("about:blank");
    return playing ? std::string() : "the video did not play";
  }

  bench::PrivateXorg xorg_;
  std::string self_;
  std::string binary_;
  int sessions_;
  std::vector<std::string> kinds_;
  int painter_ = -1;
  std::optional<std::string> appToken_;
  std::optional<std::string> browserToken_;
  std::optional<Uuid> screen_;
  const fs::path profile_ = fs::temp_directory_path() / fmt::format("jx-soak-chromium-{}", ::getpid());
  std::unique_ptr<test::Chromium> chromium_;
  std::unique_ptr<test::DevTools> browser_;
};

}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  if (!std::getenv("JX_LOG_LEVEL")) jx::log::setLevel(spdlog::level::warn);
  // The clock across the top left of the screen, repainted at 30 Hz, so that every stream has new pictures.
  if (argc == 3 && std::string(argv[1]) == "--paint")
    return jx::test::ClockBarcode::runPainter(argv[2], {0, 0, 640, jx::test::ClockBarcode::defaultHeight},
                                              std::chrono::microseconds(33'333));
  // The application takes its fixed ports and Chromium tries to reach servers of its own: the whole run moves into a
  // network of its own with only loopback.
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
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string binary = argc > 2 && argv[2][0] ? argv[2] : JX_APP_BINARY;
  std::vector<std::string> kinds;
  std::istringstream listed(argc > 3 ? argv[3] : "h264,hevc,jpeg,webrtc");
  for (std::string kind; std::getline(listed, kind, ',');)
    if (kind == "h264" || kind == "hevc" || kind == "jpeg" || kind == "webrtc") kinds.push_back(kind);
  if (kinds.empty()) {
    std::fprintf(stderr, "kinds of session: h264, hevc, jpeg, webrtc (comma-separated)\n");
    return 1;
  }
  jx::Soak soak(std::filesystem::read_symlink("/proc/self/exe"), binary, sessions > 0 ? sessions : 200,
                std::move(kinds));
  return soak.main();
}
