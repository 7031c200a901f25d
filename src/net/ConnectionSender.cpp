#include "net/ConnectionSender.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <limits>
#include <mutex>

#include "net/TextBytes.h"

namespace jx {

namespace {
// Up to this many bytes of small messages are joined into one write.
constexpr std::size_t kJoinedBytes = 16384;

// Bytes of its own only, and nobody waiting to hear that it was written.
bool isSmall(const OutgoingBytes& message) {
  return !message.sent && message.bodyBytes().empty() && message.tail.empty() && message.head.size() < 4096;
}
}  // namespace

// Per allocation: the allocator's own header and rounding.
constexpr std::size_t kAllocationOverhead = 32;

std::size_t OutgoingBytes::memoryBytes() const {
  // The queue's node, the strings' heap storage (a short string lives inside the message) and the callback.
  std::size_t bytes = sizeof(OutgoingBytes) + kAllocationOverhead;
  for (const auto* text : {&head, &tail})
    if (text->capacity() > std::string().capacity()) bytes += text->capacity() + 1 + kAllocationOverhead;
  if (body) bytes += body->capacity() + sizeof(*body) + 2 * kAllocationOverhead;
  if (sent) bytes += kAllocationOverhead;
  return bytes;
}

std::span<const std::uint8_t> OutgoingBytes::bodyBytes() const {
  if (!body || bodyOffset >= body->size()) return {};
  return std::span<const std::uint8_t>(*body).subspan(bodyOffset);
}

struct ConnectionSender::State {
  State(std::shared_ptr<net::TcpConnection> connection, Clock& clock, std::size_t maxPendingBytes)
      : connection(std::move(connection)),
        clock(clock),
        queue(maxPendingBytes, false),
        drained(this->connection->executor()) {}
  const std::shared_ptr<net::TcpConnection> connection;
  Clock& clock;
  SendQueue<OutgoingBytes> queue;
  // Ticks of the clock when the write under way began; kIdle while none is.
  static constexpr Clock::Duration::rep kIdle = std::numeric_limits<Clock::Duration::rep>::min();
  std::atomic<Clock::Duration::rep> writingSince{kIdle};
  // Wakes the reader waiting in waitUntilPausingBelow (a timer that never expires, cancelled as a signal).
  std::mutex waitMutex;
  asio::steady_timer drained;            // waited on and cancelled on the connection's executor only
  std::optional<std::size_t> wakeBelow;  // guarded by waitMutex

  // On the connection's executor.
  void wakeIfBelow() {
    std::lock_guard lock(waitMutex);
    if (wakeBelow && queue.pausingBytes() < *wakeBelow) {
      wakeBelow.reset();
      drained.cancel();
    }
  }
};

ConnectionSender::ConnectionSender(std::shared_ptr<net::TcpConnection> connection, Clock& clock,
                                   std::size_t maxPendingBytes)
    : state_(std::make_shared<State>(std::move(connection), clock, maxPendingBytes)) {}

void ConnectionSender::open() {
  if (state_->queue.open()) startWriter();
}

ConnectionSender::Push ConnectionSender::send(OutgoingBytes message, bool last) {
  auto push = state_->queue.push(std::move(message), last);
  if (push == Push::startWriter) startWriter();
  return push;
}

ConnectionSender::Push ConnectionSender::sendLastInPlaceOfWaiting(OutgoingBytes message) {
  auto push =
      state_->queue.pushLastDropping(std::move(message), [](const OutgoingBytes& waiting) { return !waiting.sent; });
  if (push == Push::startWriter) startWriter();
  return push;
}

void ConnectionSender::end() {
  state_->queue.end();
  asio::dispatch(state_->connection->executor(), [state = state_] { state->wakeIfBelow(); });
}

Task<void> ConnectionSender::waitUntilPausingBelow(std::size_t bytes) {
  return waitUntilPausingBelow(state_, bytes);
}

std::size_t ConnectionSender::maxPendingBytes() const {
  return state_->queue.maxPendingBytes();
}

// Ending the queue empties it, so an ended sender never keeps its reader waiting.
Task<void> ConnectionSender::waitUntilPausingBelow(std::shared_ptr<State> state, std::size_t bytes) {
  while (true) {
    {
      std::lock_guard lock(state->waitMutex);
      if (state->queue.pausingBytes() < bytes) co_return;
      state->wakeBelow = bytes;
      state->drained.expires_at(asio::steady_timer::time_point::max());
    }
    co_await state->drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t ConnectionSender::pendingBytes() const {
  return state_->queue.pendingBytes();
}

std::size_t ConnectionSender::pausingBytes() const {
  return state_->queue.pausingBytes();
}

std::optional<Clock::TimePoint> ConnectionSender::writingSince() const {
  const auto since = state_->writingSince.load();
  if (since == State::kIdle) return std::nullopt;
  return Clock::TimePoint(Clock::Duration(since));
}

void ConnectionSender::startWriter() {
  asio::co_spawn(state_->connection->executor(), write(state_), asio::detached);
}

Task<void> ConnectionSender::write(std::shared_ptr<State> state) {
  while (auto message = state->queue.next()) {
    // Small messages queued behind each other (a file link's acknowledgements) go out as one write: one TLS
    // record and one system call instead of one each.
    // What the queue counted for each message taken, measured before joining changes them.
    SendQueue<OutgoingBytes>::Held held;
    held.add(*message);
    if (isSmall(*message))
      while (message->head.size() < kJoinedBytes) {
        auto next = state->queue.nextIf(isSmall);
        if (!next) break;
        held.add(*next);
        message->head += next->head;
      }
    const std::span<const std::uint8_t> pieces[] = {bytesOf(message->head), message->bodyBytes(),
                                                    bytesOf(message->tail)};
    state->writingSince = state->clock.now().time_since_epoch().count();
    auto error = co_await state->connection->write(pieces);
    state->writingSince = State::kIdle;
    state->queue.written(held);
    state->wakeIfBelow();
    if (message->sent) message->sent(error);
  }
}

}  // namespace jx
