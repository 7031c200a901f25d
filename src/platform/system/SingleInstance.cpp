/*
 * Keeps one instance per folder by an exclusive lock on a file, and lets later starts reach the
 * holder through a local socket. claim returns an object that owns the lock, or asks the holder to
 * show itself and returns null; when the folder or lock file cannot be used, the object has no
 * lock and listen does nothing. After a successful claim, listen binds the socket and starts a
 * coroutine that accepts callers and runs onShow. The object and its coroutines share the
 * Listener, so stopListening can end the work while they still hold it.
 */
#include "platform/system/SingleInstance.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Log.h"

namespace jx {

namespace {

using LocalSocket = asio::local::stream_protocol;
// The newline marks the end of the request for the reader and is part of the comparison there.
constexpr std::string_view kShow = "show\n";

// A folder only this user can use: made 0700, refused when someone else owns it.
bool privateFolder(const std::filesystem::path& folder, std::string& why) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat info {};
  // The result of create_directories is not consulted, as this check decides. lstat does not
  // follow a symbolic link, so a link in the folder's place is refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    why = "the folder " + folder.string() + " cannot be used";
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    why = "the folder " + folder.string() + " belongs to another user";
    return false;
  }
  // Any group or other permission is removed: 0755 becomes 0700.
  if ((info.st_mode & 0077) != 0) ::chmod(folder.c_str(), 0700);
  return true;
}

}  // namespace

struct SingleInstance::Listener {
  explicit Listener(const Executor& executor) : acceptor(executor) {}
  LocalSocket::acceptor acceptor;
  std::function<void()> onShow;
};

std::filesystem::path SingleInstance::defaultFolder() {
  // An empty variable counts as unset.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
  return std::filesystem::path("/tmp") / ("vellumar-redozo-" + std::to_string(::geteuid()));
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& folder, std::string* reason) {
  std::string why;
  auto report = [&](std::string text) {
    if (reason) *reason = std::move(text);
  };
  if (!privateFolder(folder, why)) {
    // Without a usable folder there is no way to find another instance: run as the only one.
    log::logger("app")->warn("single instance: {}", why);
    return std::unique_ptr<SingleInstance>(new SingleInstance(-1, {}));
  }
  const auto lockPath = folder / "com.quillfen.jx.lock";
  const auto socketPath = folder / "com.quillfen.jx.socket";
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a program that inherited
  // the descriptor could keep it held after this process ended. O_NOFOLLOW makes the open fail on
  // a symbolic link.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log::logger("app")->warn("single instance: {} cannot be opened: {}", lockPath.string(), std::strerror(errno));
    return std::unique_ptr<SingleInstance>(new SingleInstance(-1, {}));
  }
  // The lock, not the file's existence, marks a running instance: the kernel releases it when its
  // holder ends, even by a crash, so a leftover file blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<SingleInstance>(new SingleInstance(fd, socketPath));
  ::close(fd);

  // Another instance runs: ask it to show itself.
  asio::io_context io;
  LocalSocket::socket socket(io);
  boost::system::error_code ec;
  socket.connect(LocalSocket::endpoint(socketPath.string()), ec);
  if (!ec) asio::write(socket, asio::buffer(kShow), ec);
  report(ec ? "another instance runs, but could not be reached (" + ec.message() + ")"
            : "another instance runs; it was asked to show its window");
  return nullptr;
}

SingleInstance::SingleInstance(int lockFd, std::filesystem::path socketPath)
    : lockFd_(lockFd), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  // The socket file goes while the lock is still held; after the release a new instance could have
  // bound its own socket at this path, and this would remove it.
  if (!socketPath_.empty() && lockFd_ >= 0) ::unlink(socketPath_.c_str());
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::stopListening() {
  if (!listener_) return;
  boost::system::error_code ignored;
  // Closing completes the pending accept with operation_aborted, which ends the accept loop.
  listener_->acceptor.close(ignored);
  // Coroutines serving callers may still hold the Listener; with onShow empty they finish without
  // calling it.
  listener_->onShow = nullptr;
  listener_.reset();
}

void SingleInstance::listen(const Executor& executor, std::function<void()> onShow) {
  if (lockFd_ < 0 || socketPath_.empty()) return;
  // The lock is ours, so a socket file left here belongs to an instance that ended.
  ::unlink(socketPath_.c_str());
  listener_ = std::make_shared<Listener>(executor);
  listener_->onShow = std::move(onShow);
  boost::system::error_code ec;
  auto& acceptor = listener_->acceptor;
  // Each step runs only if the ones before it succeeded, so ec holds the first failure.
  acceptor.open(LocalSocket(), ec);
  if (!ec) acceptor.bind(LocalSocket::endpoint(socketPath_.string()), ec);
  if (!ec) ::chmod(socketPath_.c_str(), 0600);
  if (!ec) acceptor.listen(4, ec);
  if (ec) {
    log::logger("app")->warn("single instance: cannot listen at {}: {}", socketPath_.string(), ec.message());
    return;
  }
  // The listener is passed as a parameter, not captured: parameters live in the coroutine's frame,
  // while captures would vanish with the temporary lambda.
  spawnDetached(
      executor,
      [](std::shared_ptr<Listener> listener) -> Task<void> {
        for (;;) {
          auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          // The is_open test also ends the loop when an accept completed with another result just
          // before the close.
          if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
          if (ec) continue;
          // Each caller on its own, so one that says nothing holds up no other.
          spawnDetached(
              listener->acceptor.get_executor(),
              [](std::shared_ptr<Listener> listener, LocalSocket::socket socket) -> Task<void> {
                // At most 64 bytes are buffered; a caller that sends that many without a newline
                // gets a read error and is ignored.
                asio::streambuf line(64);
                auto [readError, count] =
                    co_await asio::async_read_until(socket, line, '\n', asio::as_tuple(asio::use_awaitable));
                (void)count;
                // Takes everything read, not just the first line, so "show\n" followed by further
                // bytes in the buffer does not match.
                std::string text{asio::buffers_begin(line.data()), asio::buffers_end(line.data())};
                if (!readError && text == kShow && listener->onShow) listener->onShow();
              }(listener, std::move(socket)),
              "single instance caller");
        }
      }(listener_),
      "single instance listener");
}

}  // namespace jx
