/*
 * Runs a D-Bus system bus and an avahi-daemon of the test's own inside fresh user, network, mount
 * and UTS namespaces, and reads what is announced there through avahi-browse. The order matters:
 * enterNamespaces must succeed first, then the constructor writes the configuration and binds
 * private files over those in /etc, then startBus and startDaemon run. Configuration and logs
 * share one folder, and the logs also serve to detect start-up. Child processes are owned by
 * ChildProcess objects, which stop and reap them.
 */
#include "support/PrivateAvahi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// Handed to posix_spawnp, so children inherit the bus address that enterNamespaces puts in the
// environment.
extern char** environ;

namespace jx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lies under /run, which enterNamespaces covers with a private tmpfs.
constexpr const char* kBusSocket = "/run/dbus/system_bus_socket";

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // The flush makes a late write error show here; a file that could not be opened fails the same
  // check.
  if (!out.flush()) ADD_FAILURE() << "cannot write " << path;
}

// Counts matches that do not overlap. The part must not be empty, or the search would never move
// forward.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// /etc/passwd and /etc/group with the avahi user and group as root: avahi-daemon hands its runtime
// folder to that user, which must be one the namespace maps.
std::string withAvahiAsRoot(const std::string& table) {
  std::istringstream lines(table);
  std::string result;
  for (std::string line; std::getline(lines, line);) {
    // The colon keeps out other users whose names merely begin the same way, such as
    // "avahi-autoipd".
    if (line.starts_with("avahi:")) {
      std::vector<std::string> fields;
      std::stringstream parts(line);
      for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
      // getline yields no field after a final colon, so the empty one is put back. A group line
      // "avahi:x:112:" splits into three fields, gets a fourth, and comes out as "avahi:x:0:".
      if (line.ends_with(':')) fields.emplace_back();
      if (fields.size() > 2) fields[2] = "0";   // uid, or the group's gid
      if (fields.size() == 7) fields[3] = "0";  // a passwd line: its gid too
      line.clear();
      for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
    }
    result += line + "\n";
  }
  return result;
}

// Sends the text in a single write call, because the kernel accepts a user or group map in one
// write and refuses a second.
bool writeProc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Undoes avahi-browse's escaping of names: "\." and "\\" and decimal "\032".
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
    } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      // The digits are decimal, not octal: "\032" is character 32, a space. Each escape gives one
      // byte, so a UTF-8 letter written as two escapes is put together again.
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3))));
      // Skips the three digits; the loop's own increment then passes the last of them.
      i += 3;
    } else {
      out.push_back(text[++i]);
    }
  }
  return out;
}

// The TXT field: quoted strings separated by spaces.
std::vector<std::string> txtStrings(const std::string& field) {
  std::vector<std::string> strings;
  std::size_t i = 0;
  while ((i = field.find('"', i)) != std::string::npos) {
    auto end = field.find('"', i + 1);
    // An unterminated string ends the list, and the strings before it are kept.
    if (end == std::string::npos) break;
    strings.push_back(field.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return strings;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier starts in the same log, which startDaemon relies on when
  // it counts start-up messages.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so standard error is copied after standard output already points at
  // the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  // The pointers borrow from arguments, which outlives the spawn call.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int result = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno. The pid is reset because its
  // value is unspecified after a failure.
  if (result != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << arguments[0] << ": " << std::strerror(result);
  }
}

// The source is left with -1, so just one object will ever stop the process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far ends here, but the one being assigned is already running by then.
    // Two instances overlap briefly if a start method is called without the matching stop.
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stop();
}

bool ChildProcess::running() const {
  if (pid_ <= 0) return false;
  return processAlive(pid_);
}

void ChildProcess::signal(int number) const {
  // The check matters: kill with a pid of -1 would signal every process this one is permitted to
  // signal.
  if (pid_ > 0) ::kill(pid_, number);
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a stopped process would not see SIGTERM
  ::kill(pid_, SIGTERM);
  // Allows about 5 s (500 × 10 ms) for an orderly exit before SIGKILL, which cannot be ignored, so
  // the blocking wait after it returns. Reaping and resetting pid_ make a second stop() harmless
  // and keep a reused process id from being signalled.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<BrowsedService> parseBrowseOutput(const std::string& output) {
  std::vector<BrowsedService> services;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Lines starting with "=" are resolved services; the others carry no host, address or port.
    // One service can appear several times, once for each interface and protocol.
    if (!line.starts_with("=;")) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // =;interface;protocol;name;type;domain;host;address;port;txt (the TXT field may hold ';')
    for (int i = 0; i < 9; ++i) {
      auto end = line.find(';', start);
      if (end == std::string::npos) break;
      fields.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() != 9) continue;
    // The remainder is taken unsplit, so a TXT value such as "a;b" stays whole. Lines with fewer
    // than nine separators were dropped above.
    fields.push_back(line.substr(start));
    BrowsedService service;
    service.interface = fields[1];
    // Unescaped after the split, so a semicolon written as "\059" in a name does not cut the line.
    service.name = unescaped(fields[3]);
    service.type = fields[4];
    service.host = fields[6];
    service.address = fields[7];
    service.port = static_cast<std::uint16_t>(std::stoul(fields[8]));
    service.txt = txtStrings(fields[9]);
    services.push_back(std::move(service));
  }
  return services;
}

// Moves the calling process itself, for good: after a failure past unshare it stays in the new
// namespaces, so the caller should not go on with the fixture when this returns false.
bool PrivateAvahi::enterNamespaces(const std::string& hostName) {
  // Each thread has an entry in this folder. The kernel refuses a new user namespace to a process
  // with more than one.
  auto tasks = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  if (tasks != 1) {
    ADD_FAILURE() << "the test process runs " << tasks << " threads; namespaces need a single one";
    return false;
  }
  // Read before unshare, because until the maps are written the new namespace reports a
  // placeholder id instead of the real one.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) {
    ADD_FAILURE() << "this machine does not allow user, network, mount and UTS namespaces: " << std::strerror(errno);
    return false;
  }
  // Without privileges the kernel accepts gid_map only after setgroups is denied. The maps cover a
  // single id: "0 1000 1" makes user 1000 outside appear as root inside, and no other user exists
  // there.
  if (!writeProc("/proc/self/setgroups", "deny") ||
      !writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    ADD_FAILURE() << "cannot map the user in the new namespace: " << std::strerror(errno);
    return false;
  }
  // From here on mounts stay inside this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    ADD_FAILURE() << "cannot mount a private /run: " << std::strerror(errno);
    return false;
  }
  ::mkdir("/run/dbus", 0755);
  ::mkdir("/run/avahi-daemon", 0755);
  // The daemon's configuration sets no host name, so it announces this one. The UTS namespace
  // keeps the change away from the machine.
  if (::sethostname(hostName.data(), hostName.size()) != 0) ADD_FAILURE() << "sethostname: " << std::strerror(errno);
  // Children (the bus, the daemon, avahi-browse) and the code under test find this bus.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + kBusSocket).c_str(), 1);

  // A new network namespace has just a loopback device, and that is down. Both ends of the veth
  // pair must be up for jx0 to have a carrier, and jx0 is the interface the daemon's configuration
  // allows. With set -e the first failing command decides the exit code.
  auto network = runCommand(
      "set -e; ip link set lo up; ip link add jx0 type veth peer name jx1; ip link set jx1 up; ip link set jx0 up;"
      "ip addr add 10.77.0.1/24 dev jx0");
  if (network.exitCode != 0) {
    ADD_FAILURE() << "cannot make the private network: " << network.output;
    return false;
  }
  return true;
}

PrivateAvahi::PrivateAvahi() {
  // The policy lets any user own any name and talk to anyone, so the daemon and the code under
  // test need no policy files of their own.
  writeFile(
      folder_.path() / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + std::string(kBusSocket) +
                                       R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
  // The daemon is kept to IPv4 on jx0, so a service is not listed again for other interfaces or
  // for IPv6. Host information and workstation records are off, which leaves just the services
  // that tests publish.
  writeFile(folder_.path() / "avahi-daemon.conf", R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=jx0
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)");
  // The daemon's own user, mapped; no static services of the machine.
  writeFile(folder_.path() / "passwd", withAvahiAsRoot(readFile("/etc/passwd")));
  writeFile(folder_.path() / "group", withAvahiAsRoot(readFile("/etc/group")));
  // Stays empty and is bound over the machine's service folder, so nothing installed there is
  // announced.
  fs::create_directories(folder_.path() / "services");
  for (auto [from, to] :
       {std::pair{"passwd", "/etc/passwd"}, {"group", "/etc/group"}, {"services", "/etc/avahi/services"}}) {
    // A bind mount needs an existing target; a path the machine lacks has nothing to hide.
    if (!fs::exists(to)) continue;
    if (::mount((folder_.path() / from).c_str(), to, nullptr, MS_BIND, nullptr) == 0)
      boundPaths_.push_back(to);
    else
      ADD_FAILURE() << "cannot bind a private " << to << ": " << std::strerror(errno);
  }
}

PrivateAvahi::~PrivateAvahi() {
  // The daemon is a client of the bus, so it goes first and can still say goodbye over a working
  // connection.
  daemon_.stop();
  bus_.stop();
  // Before the folder goes: a later fixture in this process binds over the same paths.
  for (const auto& path : boundPaths_) ::umount2(path.c_str(), MNT_DETACH);
}

// Removes a socket left by an earlier bus first; otherwise the wait below would find it and return
// before the new bus listens.
void PrivateAvahi::startBus() {
  ::unlink(kBusSocket);
  // With --nofork the bus stays the direct child, so the pid held in bus_ is the one to signal and
  // reap.
  bus_ = ChildProcess(
      {"dbus-daemon", "--config-file=" + (folder_.path() / "bus.conf").string(), "--nofork", "--nopidfile"},
      folder_.path() / "bus.log");
  // Waits up to about 5 s for the socket file to appear.
  for (int i = 0; i < 500 && !fs::exists(kBusSocket); ++i) std::this_thread::sleep_for(10ms);
  if (!fs::exists(kBusSocket))
    ADD_FAILURE() << "the private bus did not start:\n" << readFile(folder_.path() / "bus.log");
}

void PrivateAvahi::stopBus() {
  bus_.stop();
}

void PrivateAvahi::startDaemon() {
  // The log grows across restarts, so the nth start waits for the nth completion message. On a
  // second start, one message is still the old daemon's and two mean that the new one is ready.
  ++daemonStarts_;
  // Root is the one user mapped in the namespace, so the daemon must not switch to another. It is
  // not told to daemonize, which keeps it the direct child.
  daemon_ = ChildProcess({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title", "-f",
                          (folder_.path() / "avahi-daemon.conf").string()},
                         folder_.path() / "avahi-daemon.log");
  for (int i = 0; i < 1000; ++i) {
    if (occurrences(daemonLog(), "Server startup complete") >= static_cast<std::size_t>(daemonStarts_)) return;
    // A daemon that has died ends the wait at once instead of using up the 10 s or so.
    if (!daemon_.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "avahi-daemon did not start up:\n" << daemonLog();
}

void PrivateAvahi::stopDaemon() {
  daemon_.stop();
}

std::string PrivateAvahi::daemonLog() const {
  return readFile(folder_.path() / "avahi-daemon.log");
}

// The caller owns the returned process, and the service stays announced while it runs. This
// returns as soon as the program is launched, so use waitUntil to see the service appear. The
// arguments reach the program without a shell, so names and TXT strings need no quoting.
ChildProcess PrivateAvahi::publishElsewhere(const std::string& name, const std::string& type, std::uint16_t port,
                                            const std::vector<std::string>& txt) {
  std::vector<std::string> arguments = {"avahi-publish", "-s", name, type, std::to_string(port)};
  arguments.insert(arguments.end(), txt.begin(), txt.end());
  return ChildProcess(arguments, folder_.path() / "avahi-publish.log");
}

std::vector<BrowsedService> PrivateAvahi::browse(const std::string& type) const {
  // The options resolve each service, print it in the form parseBrowseOutput reads, and exit after
  // the current list. The exit code is not looked at: a failed browse counts as an empty list, and
  // waitUntil tries again.
  auto result = runCommand("avahi-browse -rpt " + shellQuote(type));
  return parseBrowseOutput(result.output);
}

bool PrivateAvahi::waitUntil(const std::string& type,
                             const std::function<bool(const std::vector<BrowsedService>&)>& accept,
                             std::vector<BrowsedService>& last, std::chrono::milliseconds timeout) const {
  // A steady clock, so a change of the system time cannot shorten or stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Browses at least once, even with a timeout of zero. The result stays in last when the wait
    // fails, so a test can print what was there. The deadline is checked after the browse, so the
    // call can overrun it by the length of one.
    last = browse(type);
    if (accept(last)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace jx::test
