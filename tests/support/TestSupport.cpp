/*
 * Gives tests helpers that touch the real system (scratch folders, shell commands, files,
 * processes, sockets) and an environment of fakes that stands in for it. Waiting for other threads
 * is done by polling: the condition is looked at first, then the steady clock, then the thread
 * sleeps a few milliseconds. Captured log lines live in a sink that logging threads fill and the
 * test reads under one mutex. The environment links its clock to its main actor when built, and
 * its destructor undoes things in a fixed order: clock callback, I/O thread, pool.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/Log.h"

namespace jx::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "jx-test.XXXXXX").string();
  // mkdtemp replaces the six X's in the buffer itself, so the pattern must be writable and holds
  // the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // With an error code a failed removal is passed over; an exception leaving a destructor would
  // end the program.
  fs::remove_all(path_, ignored);
}

void DeterministicRandom::fill(std::span<std::byte> bytes) {
  for (auto& b : bytes) {
    // Each byte takes a full 64-bit step and keeps the low eight bits, so the sequence does not
    // depend on how it is cut into calls: one fill of 16 bytes equals two fills of 8.
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    b = static_cast<std::byte>(z ^ (z >> 31));
  }
}

// base_sink holds mutex_ while it calls sink_it_, so the readers take the same mutex and return
// copies that later logging cannot change.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines_.emplace_back(message.payload.begin(), message.payload.end());
    if (message.level >= spdlog::level::err) errors_.push_back(lines_.back());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::addSink(sink_); }

LogCapture::~LogCapture() { log::removeSink(sink_); }

std::vector<std::string> LogCapture::errors() const { return sink_->errors(); }

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(std::string_view text) const {
  for (const auto& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The text is looked for before the deadline is checked, so even a zero limit gets one look.
  while (!contains(text)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), got);
  int status = ::pclose(pipe);
  // A normal exit gives the shell's status; an end by signal gives -1, the same value that stays
  // when the pipe could not be opened.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shellQuote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting closes, an escaped quote
      // follows and the quoting opens again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool processAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold spaces.
  auto close = line.rfind(')');
  // In "42 (my app) Z 1" the last parenthesis is at 10 and the state at 12. Searching from the end
  // matters because the name may itself contain a closing parenthesis.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> filesSetAside(const fs::path& file) {
  std::vector<fs::path> found;
  const std::string prefix = file.filename().string() + ".unreadable-";
  std::error_code error;
  // A folder that is missing or cannot be read sets the error and ends the loop, so the result is
  // then empty or partial instead of an exception.
  for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error))
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

FileReader failingReader(int error, std::string name, std::string step) {
  return [error, name = std::move(name), step = std::move(step)](const fs::path& path) {
    // The bare file name is compared, so a file of that name fails in whichever folder it lies.
    if (!name.empty() && path.filename() != name) return readWholeFile(path);
    return Expected<std::optional<std::string>, FileError>(Unexpected(systemFileError(step, path, error)));
  };
}

std::vector<ListeningSocket> listeningSockets() {
  // The socket inodes among this process's descriptors.
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = fs::read_symlink(entry.path(), error).string();
    // The link reads like "socket:[12345]": 8 characters before the number and 1 after it, so 14 -
    // 9 = 5 digits are kept.
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<ListeningSocket> sockets;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::istringstream lines(readFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is LISTEN. The table covers the whole network namespace, so the inode tells this
      // process's sockets from those of others.
      if (state != "0A" || !inodes.contains(inode)) continue;
      const auto colon = local.find(':');
      const std::string hex = local.substr(0, colon);
      // The kernel writes the address as 32-bit words in host order.
      std::array<unsigned char, 16> bytes{};
      for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        // On a little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        // An IPv6 address has 32 digits and so takes four rounds.
        const auto value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes.data() + word * 4, &value, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
      // The port is printed as a plain hex number and needs no byte swapping: "1F90" is 8080.
      sockets.push_back({text, static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16))});
    }
  }
  std::sort(sockets.begin(), sockets.end());
  return sockets;
}

std::thread::id currentThread() {
  return std::this_thread::get_id();
}

fs::path sourceDir() {
  if (const char* dir = std::getenv("JX_SOURCE_DIR")) return dir;
  return JX_SOURCE_DIR;
}

fs::path testOutputFolder() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path folder = fs::current_path() / "test-output";
  // GoogleTest has no current test outside a running case, for instance in a suite's set-up, so
  // such files share one folder.
  folder /= test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("outside-tests");
  fs::create_directories(folder);
  return folder;
}

TestEnvironment::TestEnvironment()
    : dataFolder_(folder_.path() / "data"),
      pool_(2),
      environment_{mainActor_, pool_, clock_, random_, settings_, dataFolder_, true, "127.0.0.1", &io_} {
  clock_.setSettle([this] { mainActor_.runUntilIdle(); });
}

namespace {

// Stops the I/O thread where it stands: once this returns, nothing queued there starts any more. Its context, and
// what is queued on it, stay until the threads' object goes.
void stopWhereItStands(IoThreads& io) {
  // The stop is posted so that it runs as a handler on the I/O thread itself: with a single
  // thread, no other handler can be halfway through when it takes effect.
  const Executor executor = io.next();
  auto& context = executor.target<asio::io_context::executor_type>()->context();
  std::promise<void> stopped;
  asio::post(executor, [&] {
    context.stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

}  // namespace

TestEnvironment::~TestEnvironment() {
  // The callback goes first, so that the clock no longer runs the main actor while the threads are
  // being stopped.
  clock_.setSettle(nullptr);
  stopWhereItStands(io_);
  pool_.join();
}

}  // namespace jx::test
