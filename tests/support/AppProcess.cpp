#include "support/AppProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace jx::test {

using namespace std::chrono_literals;

namespace {
// One GStreamer plugin registry for every run, made once before the first: in a fresh home GStreamer would scan its
// plugins again, for seconds under load, and a quit meanwhile waits for that scan.
const std::filesystem::path& gstreamerRegistry() {
  static const auto registry = [] {
    const auto file = std::filesystem::path(JX_APP_BINARY).parent_path() / "gstreamer-registry.bin";
    runCommand("GST_REGISTRY_1_0=" + shellQuote(file.string()) + " flock " + shellQuote(file.string() + ".lock") +
               " gst-inspect-1.0 coreelements");
    return file;
  }();
  return registry;
}
}  // namespace

AppProcess::AppProcess() {
  std::filesystem::create_directories(dataFolder());
  std::filesystem::create_directories(settingsFolder());
}

AppProcess::~AppProcess() {
  if (running()) stop(SIGKILL, 5s);
  if (terminal_ >= 0) ::close(terminal_);
}

void AppProcess::start(const Options& options) {
  const auto out = (home() / "out.txt").string();
  const auto err = (home() / "log.txt").string();
  const std::string program = options.throughRunCommand ? JX_SOURCE_DIR "/scripts/run" : JX_APP_BINARY;
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::string terminalName;
  if (options.terminal) {
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) throw std::runtime_error("no pty");
    terminalName = ::ptsname(terminal_);
  }
  const auto& registry = gstreamerRegistry();
  // Started again after it ended: the new process, with the same home.
  status_.reset();
  pid_ = ::fork();
  if (pid_ != 0) return;
  // As a user's shell starts it: every signal at its default and none blocked, whatever this test process set (an
  // ignored SIGPIPE would otherwise hide a write that can end the application).
  for (int number = 1; number < SIGRTMIN; ++number) ::signal(number, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With a terminal: a session of its own, whose controlling terminal is the test's pseudo-terminal.
  if (options.terminal) ::setsid();
  int inFd = options.terminal ? ::open(terminalName.c_str(), O_RDWR) : ::open("/dev/null", O_RDONLY);
  ::dup2(inFd, 0);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
  ::setenv("HOME", home().c_str(), 1);
  // Its own runtime folder: one instance per session, and each test is a session of its own.
  ::setenv("XDG_RUNTIME_DIR", (home() / "run").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::unsetenv("JX_TEST_RUNNER");
  if (options.display.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", options.display.c_str(), 1);
  }
  ::setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
  if (options.throughRunCommand) ::setenv("JX_RUN_APP", JX_APP_BINARY, 1);
  for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

std::string AppProcess::output() const { return readFile(home() / "out.txt"); }
std::string AppProcess::log() const { return readFile(home() / "log.txt"); }

bool AppProcess::type(const std::string& text) {
  if (terminal_ < 0) return false;
  return ::write(terminal_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool AppProcess::running() const {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::string AppProcess::ending() const {
  if (running() || !status_) return {};
  if (WIFEXITED(*status_)) return "exit status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_))
    return "signal " + std::to_string(WTERMSIG(*status_)) + ", " + ::strsignal(WTERMSIG(*status_));
  return "status " + std::to_string(*status_);
}

bool AppProcess::waitFor(const std::string& text, std::chrono::milliseconds limit, bool inLog) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if ((inLog ? log() : output()).find(text) != std::string::npos) return true;
    if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<std::string> AppProcess::pairingCode(std::chrono::milliseconds limit) const {
  const std::string label = "Pairing code: ";
  if (!waitFor(label, limit)) return std::nullopt;
  auto text = output();
  auto line = text.substr(text.rfind(label) + label.size());
  std::string digits;
  for (char c : line.substr(0, line.find('\n')))
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 6) return std::nullopt;
  return digits;
}

int AppProcess::stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (running()) ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    status_ = -1;
    return -1;
  }
  return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

}  // namespace jx::test
