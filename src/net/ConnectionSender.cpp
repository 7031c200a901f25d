#include "net/ConnectionSender.h"

#include <atomic>
#include <limits>

namespace jx {

namespace {
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Up to this many bytes of small messages are joined into one write.
constexpr std::size_t kJoinedBytes = 16384;

// Bytes of its own only, and nobody waiting to hear that it was written.
bool isSmall(const OutgoingBytes& message) {
  return !message.sent && message.bodyBytes().empty() && message.tail.empty() && message.head.size() < 4096;
}
}  // namespace

std::span<const std::uint8_t> OutgoingBytes::bodyBytes() const {
  if (!body || bodyOffset >= body->size()) return {};
  return std::span<const std::uint8_t>(*body).subspan(bodyOffset);
}

struct ConnectionSender::State {
  State(std::shared_ptr<net::TcpConnection> connection, Clock& clock, std::size_t maxPendingBytes)
      : connection(std::move(connection)), clock(clock), queue(maxPendingBytes, false) {}
  const std::shared_ptr<net::TcpConnection> connection;
  Clock& clock;
  SendQueue<OutgoingBytes> queue;
  // Ticks of the clock when the write under way began; kIdle while none is.
  static constexpr Clock::Duration::rep kIdle = std::numeric_limits<Clock::Duration::rep>::min();
  std::atomic<Clock::Duration::rep> writingSince{kIdle};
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

void ConnectionSender::end() {
  state_->queue.end();
}

std::size_t ConnectionSender::pendingBytes() const {
  return state_->queue.pendingBytes();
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
    std::size_t bytes = message->size();
    if (isSmall(*message))
      while (message->head.size() < kJoinedBytes) {
        auto next = state->queue.nextIf(isSmall);
        if (!next) break;
        message->head += next->head;
        bytes += next->size();
      }
    const std::span<const std::uint8_t> pieces[] = {bytesOf(message->head), message->bodyBytes(),
                                                    bytesOf(message->tail)};
    state->writingSince = state->clock.now().time_since_epoch().count();
    auto error = co_await state->connection->write(pieces);
    state->writingSince = State::kIdle;
    state->queue.written(bytes);
    if (message->sent) message->sent(error);
  }
}

}  // namespace jx
