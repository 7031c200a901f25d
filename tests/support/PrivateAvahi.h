#pragma once
// A private local network for tests of service announcement. The test process moves into new user,
// network, mount and UTS namespaces of its own; there it runs its own system D-Bus and avahi-daemon, on
// a veth pair (Avahi leaves loopback alone) with /run and the Avahi user replaced by private copies.
// Nothing reaches the machine's own bus, daemon or network.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace jx::test {

// A program started by a test, its output in a file; ended (SIGTERM, then SIGKILL) when dropped.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `arguments` (the first word found on PATH) with standard output and error appended to `log`.
  ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& log);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  bool running() const;
  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // SIGTERM, a grace period, SIGKILL; reaps the process. Does nothing when nothing runs.
  void stop();

 private:
  pid_t pid_ = -1;
};

// One resolved service as `avahi-browse -rpt` prints it.
struct BrowsedService {
  std::string interface;
  std::string name;
  std::string type;
  std::string host;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  bool operator==(const BrowsedService&) const = default;
};

// The resolved ("=") lines of `avahi-browse -p` output; escaped names come back as written.
std::vector<BrowsedService> parseBrowseOutput(const std::string& output);

class PrivateAvahi {
 public:
  // Moves this process into the namespaces, with `hostName` as its host name; fails the test, saying what the
  // machine lacks, and returns false when it cannot. Call it while the process has a single thread (the kernel
  // requires that for a new user namespace).
  static bool enterNamespaces(const std::string& hostName);

  // Writes the configurations; starts nothing.
  PrivateAvahi();
  ~PrivateAvahi();
  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;

  // The system bus; the daemon needs it.
  void startBus();
  void stopBus();
  // Starts avahi-daemon and waits until it has started up; fails the test when it does not.
  void startDaemon();
  void stopDaemon();
  const ChildProcess& daemon() const { return daemon_; }
  std::string daemonLog() const;

  // Another Avahi client announcing a service ("avahi-publish -s"); ends when dropped.
  ChildProcess publishElsewhere(const std::string& name, const std::string& type, std::uint16_t port,
                                const std::vector<std::string>& txt = {});

  // The resolved services of a type now.
  std::vector<BrowsedService> browse(const std::string& type) const;
  // Browses until `accept` holds (then returns true) or `timeout` has passed; `last` gets the last list.
  bool waitUntil(const std::string& type, const std::function<bool(const std::vector<BrowsedService>&)>& accept,
                 std::vector<BrowsedService>& last, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  TempFolder folder_;
  ChildProcess bus_;
  ChildProcess daemon_;
  int daemonStarts_ = 0;
  std::vector<std::string> boundPaths_;
};

}  // namespace jx::test
