#pragma once
// Small pieces most tests share: a temporary folder, a deterministic random source, captured log lines,
// a command runner and an environment of fakes on a virtual clock.


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Environment.h"

namespace jx::test {

// A new empty folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Random bytes from a fixed seed (splitmix64), so runs repeat.
class DeterministicRandom final : public SecureRandom {
 public:
  explicit DeterministicRandom(std::uint64_t seed = 1) : state_(seed) {}
  void fill(std::span<std::byte> bytes) override;

 private:
  std::uint64_t state_;
};

// Collects every log line of every category while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // The lines logged at error level or above.
  std::vector<std::string> errors() const;
  // True when some line contains `text`.
  bool contains(std::string_view text) const;
  // Waits (real time) until some line contains `text`; false when none did within `limit`.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};
// Runs a shell command and waits for it.
CommandResult runCommand(const std::string& command);
// Quotes a word for /bin/sh.
std::string shellQuote(std::string_view word);

// Runs a task on `executor` and waits for its result; throws when it takes longer than `limit`.
template <class T>
T runAndWait(const Executor& executor, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto future = asio::co_spawn(executor, wrapped(std::move(task)), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not finish in time");
  return std::move(*future.get());
}

// Runs `work` on `executor` and returns its result. `actor`, when given, keeps running meanwhile, so that work which
// waits for the main actor cannot block.
template <class Work>
auto runOn(const Executor& executor, Work work, HeadlessMainActor* actor = nullptr) -> decltype(work()) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  asio::post(executor, [&task] { task(); });
  if (actor)
    actor->runUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                    std::chrono::seconds(30));
  return result.get();
}

// True while the process runs (a zombie not yet reaped counts as ended).
bool processAlive(int pid);

// Checks `done` every few milliseconds of real time until it holds or `limit` passes; whether it holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A TCP socket of this process in the listening state.
struct ListeningSocket {
  std::string address;  // as the kernel shows it: "127.0.0.1", "::1", "::" (every interface) ...
  std::uint16_t port = 0;
  bool operator==(const ListeningSocket&) const = default;
  auto operator<=>(const ListeningSocket&) const = default;
};
// Every listening TCP socket this process holds, sorted (read from /proc).
std::vector<ListeningSocket> listeningSockets();

// The calling thread, through a call the compiler cannot see into. Inside a coroutine, clang keeps the value of
// std::this_thread::get_id() (pthread_self, declared const) across a co_await that resumes on another thread.
std::thread::id currentThread();

// The source tree, for scripts and fixtures.
std::filesystem::path sourceDir();

// A file's whole content, byte for byte; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Where a stored file that could not be read was moved aside: "<name>.unreadable-..." beside it, sorted.
std::vector<std::filesystem::path> filesSetAside(const std::filesystem::path& file);
// A reader of stored files that fails as the system would at `step` with `error` (an errno) for the file named
// `name` (every file when empty), whatever is on disk, and reads the others.
FileReader failingReader(int error, std::string name = {}, std::string step = "cannot open");

// A folder that stays after the run for files a person may want to look at (pictures a test made):
// test-output/<Suite>.<Case> in the test's working directory, created when asked for.
std::filesystem::path testOutputFolder();

// An environment of fakes: headless main actor, virtual clock (settling runs the main actor), seeded
// random, in-memory settings, a data folder in a temporary folder, test-runner flag on. It ends as the application
// does: the I/O thread stops, then the pool, and only then the clock and the rest go. Work still queued then never
// runs, so a test that started connections waits for their ends (their last step breaks what holds them) itself.
class TestEnvironment {
 public:
  TestEnvironment();
  ~TestEnvironment();
  Environment& env() { return environment_; }
  HeadlessMainActor& mainActor() { return mainActor_; }
  VirtualClock& clock() { return clock_; }
  SettingsStore& settings() { return settings_; }
  const std::filesystem::path& dataPath() const { return folder_.path(); }

 private:
  HeadlessMainActor mainActor_;
  DeterministicRandom random_;
  SettingsStore settings_;
  TempFolder folder_;
  DataFolder dataFolder_;
  ThreadPool pool_;
  // Connections do their reads and writes here, as in the application.
  IoThreads io_{1};
  // After the pool and the I/O thread, so it goes before them: its pending timers hold their executors. Both
  // threads are stopped before anything goes, so none of their work meets a clock that is gone.
  VirtualClock clock_;
  Environment environment_;
};

}  // namespace jx::test
