// What a file link moves per second, against what the bytes alone cost. The application's receiving side (the
// file-link hub with its sessions and incoming file store, as the application composes them) takes transfers
// that the project's own sending side (a FileLink, this program run again with "--app-sender") sends over
// loopback TLS 1.3. The reference is a bare OpenSSL TLS 1.3 sender (this program run with "--bare-sender") that
// streams the same files, each behind a small header, to a bare receiver in this process that writes them to the
// same folder. Rows: one large file, many 1 MiB files, many 4 KiB files in folders. Each round checks that every
// received file equals what was sent, then removes what arrived.
//
//   FileTransferBench [--rounds N] [--folder PATH] [--big-mib N] [--mib-files N] [--small-files N] [--rows LIST]
//
// LIST is a comma-separated choice of big, mib and small. MB are 10^6 bytes; CPU is each process's own, all of
// its threads, in milliseconds per MB.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "BenchProcesses.h"
#include "core/Clock.h"
#include "core/Environment.h"
#include "core/Log.h"
#include "core/MainActor.h"
#include "core/Random.h"
#include "net/ServerIdentity.h"
#include "platform/crypto/Keychain.h"
#include "platform/system/ProcessLimits.h"
#include "server/BareSender.h"
#include "transfer/FileLink.h"
#include "transfer/FileTransferHub.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace jx::bench {
namespace {

// Compares the application's file transfer with a bare TLS sender and receiver moving the same
// files. runBench writes a row's source files, then in each round lets AppReceiver and
// BareReceiver take them in turn; each starts this program again as its sender, times the transfer
// and collects both processes' CPU time in a Round. sameTree then checks what arrived before it is
// deleted, and Summary keeps the figures of good rounds for the medians. main picks between the
// bench and the two sender roles by the first argument, so the argument lists given to spawn must
// match what main expects.
constexpr std::size_t kBareBlock = 1 << 20;
constexpr const char* kToken = "file-transfer-bench";

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An even count averages the two middle values: 1, 2, 4, 5 gives 3. An empty list, as when every
// round of a row failed, gives 0, which runBench tests for before dividing by a time.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The surroundings the application gives its components: real clock, pool and I/O threads.
struct BenchEnvironment {
  // Members are initialised in the order they are declared. made therefore comes first, so that
  // the folder exists before settings and dataFolder are given paths in it, and env comes last
  // because it is built from the others. A folder that cannot be created throws here.
  explicit BenchEnvironment(const fs::path& data)
      : made(fs::create_directories(data)),
        settings(data / "settings.json"),
        dataFolder(data),
        env{actor, pool, clock, random, settings, dataFolder, false, "127.0.0.1", &io, &fileIo} {}

  // Exists for its place in the order; it is false when the folder was already there, so it does
  // not tell success from failure.
  bool made;
  HeadlessMainActor actor;
  SystemClock clock;
  SystemRandom random;
  SettingsStore settings;
  DataFolder dataFolder;
  ThreadPool pool;
  IoThreads io{1};
  IoThreads fileIo{1};
  Environment env;
};

// ---- Source trees --------------------------------------------------------------------------------------------

// Bytes that do not repeat within a file and differ between files.
void fillPattern(std::vector<char>& block, std::uint64_t seed, std::uint64_t offset) {
  // The offset goes into the starting state, so each block of a file starts from a different one.
  // The added 1 keeps seed 0 at offset 0 from starting at zero, a state the xorshift steps below
  // would never leave.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + offset + 1;
  auto* words = reinterpret_cast<std::uint64_t*>(block.data());
  // Fills whole 8-byte words only, so the block's size should be a multiple of 8, as 1 MiB is.
  for (std::size_t i = 0; i < block.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
}

// Writes the file block by block; size 0 leaves an empty file and succeeds. A 4 KiB file still has
// a full block generated, of which the first 4096 bytes are written.
bool writeFile(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(kBareBlock);
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < size;) {
    fillPattern(block, seed, done);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    // A short write counts as failure and ends the loop.
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  // close stands first in the condition so that it runs even when a write has failed.
  return ::close(fd) == 0 && ok;
}

struct Row {
  std::string key;
  std::string label;
  fs::path source;  // the one item sent: a file or a folder
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Creates the files of one row below sources and describes them; nullopt as soon as one file
// cannot be written. Errors from creating folders are not looked at on their own, since writing
// into a missing folder fails anyway.
std::optional<Row> makeRow(const std::string& key, const fs::path& sources, std::uint64_t count) {
  Row row;
  row.key = key;
  std::error_code error;
  fs::create_directories(sources, error);
  std::uint64_t seed = 1;
  if (key == "big") {
    row.label = fmt::format("1 file of {} MiB", count);
    row.source = sources / "big.bin";
    row.files = 1;
    // A shift by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
    row.bytes = count << 20;
    if (!writeFile(row.source, row.bytes, seed)) return std::nullopt;
    return row;
  }
  const bool small = key == "small";
  const std::uint64_t size = small ? 4096 : 1 << 20;
  const std::uint64_t folders = small ? 100 : 1;
  row.label = small ? fmt::format("{} files of 4 KiB in {} folders", count, folders)
                    : fmt::format("{} files of 1 MiB", count);
  row.source = sources / (small ? "small" : "mib");
  row.files = count;
  row.bytes = count * size;
  for (std::uint64_t index = 0; index < count; ++index) {
    // Small files are dealt out in turn over the 100 folders: file 250 goes to folder-050.
    fs::path folder = small ? row.source / fmt::format("folder-{:03}", index % folders) : row.source;
    fs::create_directories(folder, error);
    // The seed rises with each file, so no two files of the row share one and a mix-up between
    // files shows in sameTree.
    if (!writeFile(folder / fmt::format("file-{:05}.bin", index), size, ++seed)) return std::nullopt;
  }
  return row;
}

// Every file of `sent` (a file or a tree) is in `received` with equal bytes, and nothing else is.
bool sameTree(const fs::path& sent, const fs::path& received, std::string& why) {
  // Reads both files in step and compares block by block. They are equal only if both reads return
  // 0 at the same moment; a file that cannot be opened counts as different.
  const auto sameFile = [&](const fs::path& a, const fs::path& b) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> x(kBareBlock), y(kBareBlock);
    while (same) {
      const ssize_t na = ::read(fa, x.data(), x.size()), nb = ::read(fb, y.data(), y.size());
      if (na != nb || na < 0) same = false;
      if (!same || na == 0) break;
      same = std::memcmp(x.data(), y.data(), static_cast<std::size_t>(na)) == 0;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    if (!same) why = fmt::format("{} differs from what was sent", b.string());
    return same;
  };
  if (!fs::is_directory(sent)) return sameFile(sent, received);
  std::uint64_t sentCount = 0, receivedCount = 0;
  for (const auto& item : fs::recursive_directory_iterator(sent)) {
    // Folders are counted as well as files, matching the count made over the received tree below.
    ++sentCount;
    const fs::path other = received / fs::relative(item.path(), sent);
    if (item.is_directory()) {
      if (!fs::is_directory(other)) {
        why = fmt::format("{} is missing", other.string());
        return false;
      }
    } else if (!sameFile(item.path(), other)) {
      return false;
    }
  }
  std::error_code error;
  // Every sent item has been found by now, so equal counts mean that nothing extra arrived. The
  // error_code forms turn an unreadable tree into a failed check instead of an exception.
  for (auto it = fs::recursive_directory_iterator(received, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    ++receivedCount;
  if (error || sentCount != receivedCount) {
    why = fmt::format("{} items arrived for {} sent", receivedCount, sentCount);
    return false;
  }
  return true;
}

// ---- The project's own ends ----------------------------------------------------------------------------------

// The helper: a FileLink to the hub that sends `source` and ends when the transfer does; 0 when it finished.
int runAppSender(std::uint16_t port, const std::string& pin, const fs::path& source, const fs::path& data) {
  // Returns the process's exit code, which the parent requires to be 0: 3 means the transfer ended
  // without finishing, 4 that the link closed first, 5 that nothing was decided within 10 minutes.
  BenchEnvironment bench(data);
  std::promise<int> ended;
  auto result = ended.get_future();
  std::once_flag once;
  // Both the status and the closing can report an end, and a second set_value on the promise would
  // throw. The first report wins, so the link->close() below cannot turn a finished transfer into
  // a 4.
  const auto end = [&](int code) { std::call_once(once, [&] { ended.set_value(code); }); };
  auto link = FileLink::make(bench.env, fmt::format("wss://127.0.0.1:{}", port), pin, kToken, "Bench",
                             FileSession::Timing());
  link->session()->setOnStatus([&](const FileTransferStatus& status) {
    if (status.isOver()) end(status.phase.is(FileTransferPhase::Kind::finished) ? 0 : 3);
  });
  // The handlers are all set before start, so no early event is missed, and the files are offered
  // only once the link reports that it is ready.
  link->onReady = [&] { link->session()->sendFiles({source}); };
  link->onClosed = [&](std::optional<std::error_code>) { end(4); };
  link->start();
  if (result.wait_for(10min) != std::future_status::ready) return 5;
  const int code = result.get();
  link->close();
  // Leaves the link a moment after close before it and the environment it runs on are destroyed.
  std::this_thread::sleep_for(50ms);
  return code;
}

// The result of one transfer, all times in seconds. ok starts as false, so a run that returns
// early counts as failed.
struct Round {
  double seconds = 0;
  double senderCPU = 0;
  double receiverCPU = 0;
  bool ok = false;
};

// The application's receiving side: the hub as the sharing controller makes it, every offer accepted.
class AppReceiver {
 public:
  AppReceiver(const fs::path& data, const fs::path& received)
      : bench_(data),
        identity_(ServerIdentity::obtain(crypto::Keychain(bench_.dataFolder.file("keychain")), bench_.random,
                                         ServerIdentity::kLabel, "Vellumar Redozo bench", {}, bench_.clock.wallNow())) {
    FileTransferHub::Options options;
    options.directory = received;
    options.ledger = std::make_shared<PartialFileLedger>(bench_.settings, "fileTransferPartials");
    // Port 0 leaves the choice open; the port in use comes back from start below.
    options.requestedPort = 0;
    hub_ = FileTransferHub::make(bench_.env, std::move(options));
    // Only the token that runAppSender presents is let in, and each sender is taken as the same
    // peer.
    hub_->setAuthorize([](std::string token, std::string) -> Task<std::optional<FileTransferHub::Peer>> {
      if (token != kToken) co_return std::nullopt;
      co_return FileTransferHub::Peer{"bench-peer", "Bench"};
    });
    // Records the moments that run waits for. The mutex guards started_, ended_ and finished_,
    // which are set here and read by the thread inside run.
    hub_->setOnStatus([this](const FileTransferStatus& status, const FileTransferHub::Peer&) {
      if (status.direction != FileTransferStatus::Direction::receiving) return;
      std::lock_guard lock(mutex_);
      // Only the first transferring status sets the start, so the sender's launch and its
      // connection are not part of the measured time.
      if (status.phase.is(FileTransferPhase::Kind::transferring) && !started_) started_ = std::chrono::steady_clock::now();
      if (status.isOver()) {
        ended_ = std::chrono::steady_clock::now();
        finished_ = status.phase.is(FileTransferPhase::Kind::finished);
        changed_.notify_all();
      }
    });
    auto started = asio::co_spawn(bench_.pool.executor(),
                                  hub_->start(std::make_shared<const crypto::TlsIdentity>(identity_.identity)),
                                  asio::use_future);
    // Blocks until the hub has started, so port_ is known before run hands it to a sender.
    port_ = started.get();
  }
  // The status handler uses mutex_ and changed_, which are destroyed before hub_, so the hub is
  // stopped while they still exist.
  ~AppReceiver() { hub_->stop(); }

  // Runs one transfer: starts a sender process, waits for the hub to report the end, then collects
  // the child.
  Round run(const fs::path& source, const fs::path& data) {
    {
      // Cleared before the sender is started; an ended_ left from the round before would satisfy
      // the wait below at once.
      std::lock_guard lock(mutex_);
      started_.reset();
      ended_.reset();
      finished_ = false;
    }
    const double cpuBefore = ownSeconds();
    const int pid = spawn({"/proc/self/exe", "--app-sender", std::to_string(port_), identity_.fingerprint,
                           source.string(), data.string()});
    Round round;
    if (pid < 0) return round;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 10min, [&] { return ended_.has_value(); });
      // Taken as soon as the transfer is over, so waiting for the sender to exit does not count.
      round.receiverCPU = ownSeconds() - cpuBefore;
      // An end without any transferring status has no start to measure from, so it counts as a
      // failure.
      round.ok = finished_ && started_;
      if (round.ok) round.seconds = std::chrono::duration<double>(*ended_ - *started_).count();
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // wait4 has just reported the child's usage over its whole life, so process start and TLS
    // handshake are included here, unlike in the seconds.
    round.senderCPU = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // Both sides must agree: the hub saw the transfer finish and the sender exited normally with
    // 0.
    round.ok = round.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return round;
  }

 private:
  BenchEnvironment bench_;
  ServerIdentity::Result identity_;
  std::shared_ptr<FileTransferHub> hub_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> started_, ended_;
  bool finished_ = false;
};

// ---- The bare pair -------------------------------------------------------------------------------------------
// A stream of items, each a header (kind: 1 file, 2 folder, 0 the end; the path's length; the file's size; the
// path) followed by a file's bytes, written in blocks of 1 MiB.

struct BareHeader {
  // Holds a parsed header. The struct itself is not what travels, since its padding makes it
  // larger than the 13 bytes on the wire.
  std::uint8_t kind = 0;
  std::uint32_t pathLength = 0;
  std::uint64_t size = 0;
};
// One byte of kind, 4 of path length and 8 of size. appendHeader and BareReceiver::receive both
// rely on this layout.
constexpr std::size_t kBareHeaderBytes = 13;

// Numbers go out in the machine's own byte order, which suits two processes of one program on one
// machine. The path small/folder-000 has 16 bytes, so its header takes 29.
void appendHeader(std::vector<char>& out, std::uint8_t kind, const std::string& path, std::uint64_t size) {
  const auto length = static_cast<std::uint32_t>(path.size());
  out.push_back(static_cast<char>(kind));
  out.insert(out.end(), reinterpret_cast<const char*>(&length), reinterpret_cast<const char*>(&length) + 4);
  out.insert(out.end(), reinterpret_cast<const char*>(&size), reinterpret_cast<const char*>(&size) + 8);
  out.insert(out.end(), path.begin(), path.end());
}

// Sends the source as one stream and returns the exit code: 0 on success, 1 to 3 for setting up
// the connection, 4, 5 and 7 for a source that cannot be examined, opened or read in full, 6 for a
// failed send.
int runBareSender(std::uint16_t port, const fs::path& source) {
  bare::Context context = bare::tlsContext(false);
  if (!context) return 1;
  bare::End end{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), nullptr};
  const sockaddr_in address = bare::loopback(port);
  if (::connect(end.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
  end.tls.reset(SSL_new(context.get()));
  if (!end.tls || SSL_set_fd(end.tls.get(), end.fd) != 1 || SSL_connect(end.tls.get()) != 1) return 3;

  std::vector<std::pair<fs::path, std::string>> items;
  // Paths are taken relative to the source's parent, so they begin with the source's own name and
  // land where runBench looks for them.
  const fs::path base = source.parent_path();
  items.emplace_back(source, source.filename().string());
  if (fs::is_directory(source)) {
    std::vector<fs::path> below;
    for (const auto& item : fs::recursive_directory_iterator(source)) below.push_back(item.path());
    // Sorting puts a folder ahead of what is in it, and the receiver needs that: its mkdir creates
    // one level only.
    std::sort(below.begin(), below.end());
    for (const auto& path : below) items.emplace_back(path, fs::relative(path, base).string());
  }
  std::vector<char> out;
  // Room for two blocks, so that headers and file bytes gathered here do not make the buffer grow
  // in normal use.
  out.reserve(2 * kBareBlock);
  const auto flush = [&] {
    const bool ok = end.writeAll(out.data(), out.size());
    out.clear();
    return ok;
  };
  for (const auto& [path, relative] : items) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 4;
    if (S_ISDIR(st.st_mode)) {
      appendHeader(out, 2, relative, 0);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    appendHeader(out, 1, relative, size);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 5;
    for (std::uint64_t done = 0; done < size;) {
      if (out.size() >= kBareBlock && !flush()) return 6;
      // Reads up to the next 1 MiB boundary of the buffer. For big.bin the header takes 20 bytes,
      // so the first read is 1,048,556 bytes and the first send exactly 1 MiB; small files share a
      // send with their neighbours.
      const std::size_t room = kBareBlock - out.size() % kBareBlock;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, size - done));
      const std::size_t at = out.size();
      out.resize(at + n);
      if (::read(fd, out.data() + at, n) != static_cast<ssize_t>(n)) return 7;
      done += n;
    }
    ::close(fd);
    if (out.size() >= kBareBlock && !flush()) return 6;
  }
  // The end marker is what lets the receiver tell a complete stream from a broken one; this flush
  // also sends whatever was still gathered.
  appendHeader(out, 0, "", 0);
  if (!flush()) return 6;
  // The receiver closes once everything is on its disk.
  char rest[16];
  while (end.read(rest, sizeof rest) > 0) {
  }
  // The TLS object works on the descriptor, so it is released before the descriptor is closed.
  end.tls.reset();
  ::close(end.fd);
  return 0;
}

// The bare receiver, in this process: takes one sender's stream and writes its items below `into`.
class BareReceiver {
 public:
  // Listens on a loopback port picked by the system. port_ stays 0 if binding, listening or
  // reading back the address fails, and run then returns a failed round.
  BareReceiver() : context_(bare::tlsContext(true)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = bare::loopback(0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~BareReceiver() { ::close(listener_); }

  Round run(const fs::path& source, const fs::path& into) {
    Round round;
    if (!context_ || port_ == 0) return round;
    fs::create_directories(into);
    const double cpuBefore = ownSeconds();
    // The socket has been listening since construction, so the sender can connect before accept4
    // is reached.
    const int pid = spawn({"/proc/self/exe", "--bare-sender", std::to_string(port_), source.string()});
    if (pid < 0) return round;
    bare::End end{::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), nullptr};
    end.tls.reset(SSL_new(context_.get()));
    bool ok = end.fd >= 0 && end.tls && SSL_set_fd(end.tls.get(), end.fd) == 1 && SSL_accept(end.tls.get()) == 1;
    // The clock starts after the handshake, which keeps process start and connection out of the
    // time, as on the application's side.
    const auto start = std::chrono::steady_clock::now();
    ok = ok && receive(end, into);
    round.seconds = since(start);
    // The connection must be closed before wait4: the sender reads until this end closes, so
    // waiting first would leave both processes waiting for each other.
    end.tls.reset();
    ::close(end.fd);
    round.receiverCPU = ownSeconds() - cpuBefore;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    round.senderCPU = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    round.ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return round;
  }

 private:
  // Parses the stream as it comes. A read may end anywhere, inside a header or a file, so pending,
  // left and fd carry the state over to the next one. True only when the end marker arrives.
  static bool receive(const bare::End& end, const fs::path& into) {
    std::vector<char> buffer(kBareBlock);
    std::vector<char> pending;  // an item's header, while it is incomplete
    BareHeader header;
    bool inFile = false;
    std::uint64_t left = 0;
    int fd = -1;
    while (true) {
      const ssize_t got = end.read(buffer.data(), buffer.size());
      // A stream that stops before the end marker is a failure, even between two items.
      if (got <= 0) return false;
      const char* at = buffer.data();
      const char* const stop = at + got;
      while (at < stop) {
        if (inFile) {
          // One buffer can hold the end of a file and the next header, so no more than the file's
          // remaining bytes are taken.
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, stop - at));
          if (::write(fd, at, n) != static_cast<ssize_t>(n)) return false;
          at += n;
          left -= n;
          if (left == 0) {
            ::close(fd);
            fd = -1;
            inFile = false;
          }
          continue;
        }
        pending.push_back(*at++);
        // Headers are gathered byte by byte: the path's length is known only after 13 bytes, and
        // the header is complete once that many path bytes have followed.
        if (pending.size() < kBareHeaderBytes) continue;
        header.kind = static_cast<std::uint8_t>(pending[0]);
        std::memcpy(&header.pathLength, pending.data() + 1, 4);
        std::memcpy(&header.size, pending.data() + 5, 8);
        if (pending.size() < kBareHeaderBytes + header.pathLength) continue;
        const std::string path(pending.begin() + kBareHeaderBytes, pending.end());
        pending.clear();
        if (header.kind == 0) return true;
        if (header.kind == 2) {
          // mkdir fails on a folder that already exists, so the target must be empty at the start
          // of a round; runBench removes it after each one.
          if (::mkdir((into / path).c_str(), 0755) != 0) return false;
          continue;
        }
        fd = ::open((into / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        left = header.size;
        // An empty file has no bytes to wait for and is closed right away, so the next byte is
        // read as a header.
        inFile = left > 0;
        if (!inFile) ::close(fd);
      }
    }
  }

  bare::Context context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// ---- The run -------------------------------------------------------------------------------------------------

struct Summary {
  std::vector<double> seconds, senderCPU, receiverCPU;
  int failures = 0;
  // A failed round only raises the count; its times stay out of the medians.
  void add(const Round& round) {
    if (!round.ok) {
      ++failures;
      return;
    }
    seconds.push_back(round.seconds);
    senderCPU.push_back(round.senderCPU);
    receiverCPU.push_back(round.receiverCPU);
  }
};

int runBench(int argc, char** argv) {
  int rounds = 3;
  fs::path folder = fs::current_path() / "file-transfer-bench";
  std::uint64_t bigMiB = 1024, mibFiles = 1000, smallFiles = 10000;
  std::string rows = "big,mib,small";
  // Options come in pairs of name and value. An unknown name is passed over with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--rounds") rounds = std::max(1, std::stoi(value));
    else if (option == "--folder") folder = value;
    else if (option == "--big-mib") bigMiB = std::stoull(value);
    else if (option == "--mib-files") mibFiles = std::stoull(value);
    else if (option == "--small-files") smallFiles = std::stoull(value);
    else if (option == "--rows") rows = value;
  }
  std::error_code error;
  // The folder is wiped here and removed again at the end, so --folder must name one that holds
  // nothing else.
  fs::remove_all(folder, error);
  fs::create_directories(folder);
  const fs::path sources = folder / "sources", appReceived = folder / "app-received",
                 bareReceived = folder / "bare-received";
  fs::create_directories(appReceived);
  fmt::print("File transfer over loopback TLS 1.3, medians of {} rounds; folder {}\n", rounds, folder.string());
  fmt::print("app: the hub, session and file store receiving from a FileLink in another process;\n"
             "bare: OpenSSL sender process -> receiver writing the same files, 1 MiB writes.\n");
  fmt::print("{:<36} {:>9} {:>9} {:>6} {:>10} {:>12} {:>12} {:>12} {:>12}\n", "row", "app MB/s", "bare MB/s", "ratio",
             "app files/s", "app snd ms/MB", "app rcv ms/MB", "bare snd", "bare rcv");
  // One hub serves all rows and rounds, so its own start-up is not part of any round.
  AppReceiver app(folder / "app-data", appReceived);
  BareReceiver bareReceiver;
  int failures = 0;
  for (const std::string key : {"big", "mib", "small"}) {
    // A plain substring search, which works because none of the three names occurs within another.
    if (rows.find(key) == std::string::npos) continue;
    const std::uint64_t count = key == "big" ? bigMiB : key == "mib" ? mibFiles : smallFiles;
    auto row = makeRow(key, sources, count);
    if (!row) {
      fmt::print("{}: the source files could not be written\n", key);
      return 1;
    }
    Summary appRuns, bareRuns;
    for (int round = 0; round < rounds; ++round) {
      std::string why;
      // Each side starts with nothing left to write back from the round before: the disk's flushing of the other
      // side's gigabyte would otherwise land in this side's time.
      ::sync();
      Round a = app.run(row->source, folder / "sender-data");
      // The content check runs after the clocks have stopped and can still turn a finished round
      // into a failed one.
      if (a.ok && !sameTree(row->source, appReceived / row->source.filename(), why)) a.ok = false;
      if (!a.ok) fmt::print("  app round {} failed {}\n", round + 1, why);
      appRuns.add(a);
      fs::remove_all(appReceived, error);
      // The hub was given this directory when it was made, so it is put back after the removal;
      // the bare receiver creates its own in run.
      fs::create_directories(appReceived, error);
      fs::remove_all(folder / "sender-data", error);

      ::sync();
      Round b = bareReceiver.run(row->source, bareReceived);
      if (b.ok && !sameTree(row->source, bareReceived / row->source.filename(), why)) b.ok = false;
      if (!b.ok) fmt::print("  bare round {} failed {}\n", round + 1, why);
      bareRuns.add(b);
      fs::remove_all(bareReceived, error);
    }
    // Removed before the next row, so only one row's source files take up disk space at a time.
    fs::remove_all(sources, error);
    failures += appRuns.failures + bareRuns.failures;
    const double mb = static_cast<double>(row->bytes) / 1e6;
    const double appSeconds = median(appRuns.seconds), bareSeconds = median(bareRuns.seconds);
    // For 1024 MiB, mb is about 1073.7, so a median of 2 s gives 537 MB/s. A ratio above 1 means
    // the application was faster than the bare pair.
    const double appRate = appSeconds > 0 ? mb / appSeconds : 0, bareRate = bareSeconds > 0 ? mb / bareSeconds : 0;
    fmt::print("{:<36} {:>9.0f} {:>9.0f} {:>5.2f}x {:>10.0f} {:>12.2f} {:>12.2f} {:>12.2f} {:>12.2f}\n", row->label,
               appRate, bareRate, bareRate > 0 ? appRate / bareRate : 0,
               appSeconds > 0 ? static_cast<double>(row->files) / appSeconds : 0,
               1000 * median(appRuns.senderCPU) / mb, 1000 * median(appRuns.receiverCPU) / mb,
               1000 * median(bareRuns.senderCPU) / mb, 1000 * median(bareRuns.receiverCPU) / mb);
    // Shows each row as soon as it is done, even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  fs::remove_all(folder, error);
  if (failures == 0)
    fmt::print("every received file equals what was sent\n");
  else
    fmt::print("{} rounds failed or delivered files that differ\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  using namespace jx::bench;
  // As the application's main does.
  jx::system::keepLargeAllocationsMapped();
  // The sender roles are taken only with the exact number of arguments that AppReceiver::run and
  // BareReceiver::run pass; anything else falls through to the bench.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--app-sender" && argc == 6)
    return runAppSender(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4], argv[5]);
  if (mode == "--bare-sender" && argc == 4) return runBareSender(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3]);
  return runBench(argc, argv);
}
