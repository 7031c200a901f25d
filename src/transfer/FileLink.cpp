/*
 * Opens an encrypted WebSocket to another computer and runs a file session over it. FileLink::run
 * connects, sends the hello and waits; once a LinkReady with the same protocol version arrives,
 * handle passes messages on to the session. WebSocketClient does the network part on one strand:
 * connectOnStrand checks the key fingerprint, receive reads, and a single write coroutine empties
 * the queue. Every ending of the client goes through finish, which delivers one closed event, and
 * FileLink::end turns the first ending it sees into one onClosed call.
 */
#include "transfer/FileLink.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <charconv>

#include "core/AsciiCase.h"
#include "core/Log.h"
#include "protocol/KeyFingerprint.h"

namespace jx {

namespace {

// Whole messages up to 64 MiB are taken from the other end (a chunk frame is at most 65576 bytes).
constexpr std::size_t kMaxIncomingMessageBytes = 64 << 20;
constexpr std::uint16_t kNormalClosure = 1000;

class FileLinkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file link"; }
  std::string message(int code) const override {
    switch (static_cast<FileLinkError>(code)) {
      case FileLinkError::identityChanged:
        return "Couldn't Verify the Other Computer";
      case FileLinkError::notEncrypted:
        return "A file link must be encrypted (wss).";
    }
    return "file link error";
  }
};

struct ParsedURL {
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
  std::string target = "/";
};

// scheme://host[:port][/path]; an IPv6 host in brackets.
std::optional<ParsedURL> parseURL(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string scheme = asciiLowercased(url.substr(0, schemeEnd));
  ParsedURL parsed;
  if (scheme == "wss") {
    parsed.tls = true;
  } else if (scheme != "ws") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    parsed.target = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parsed.host = std::string(rest.substr(1, close - 1));
    // After the bracket only the end or a colon may follow.
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      portText = rest.substr(close + 2);
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole rest as the host.
    parsed.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  parsed.port = parsed.tls ? 443 : 80;
  if (!portText.empty()) {
    // The whole text must be a number that fits 16 bits: "80x" leaves characters over and "70000"
    // overflows, so both are refused, as is 0. An empty port, as in "hub:", keeps the scheme's
    // default.
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), parsed.port);
    if (error != std::errc() || end != portText.data() + portText.size() || parsed.port == 0) return std::nullopt;
  }
  if (parsed.host.empty()) return std::nullopt;
  return parsed;
}

// Lets the session send through the client without knowing the link. It holds the client strongly,
// so the client lives at least as long as the session's transport.
class LinkTransport final : public FileLinkTransport {
 public:
  explicit LinkTransport(std::shared_ptr<WebSocketClient> client) : client_(std::move(client)) {}
  void sendText(std::string bytes) override { client_->sendText(std::move(bytes)); }
  void sendBinary(std::vector<std::uint8_t> bytes) override { client_->sendBinary(std::move(bytes)); }
  void close() override { client_->close(); }

 private:
  std::shared_ptr<WebSocketClient> client_;
};

}  // namespace

const std::error_category& fileLinkCategory() {
  // Error categories are compared by address, so there must be exactly one instance.
  static const FileLinkCategory category;
  return category;
}

std::shared_ptr<WebSocketClient> WebSocketClient::make(Environment& env, std::string url,
                                                       std::optional<std::string> pin) {
  return std::shared_ptr<WebSocketClient>(new WebSocketClient(env, std::move(url), std::move(pin)));
}

// A URL that does not parse is only noted here; connect() reports it as invalid_argument.
WebSocketClient::WebSocketClient(Environment& env, std::string url, std::optional<std::string> pin)
    : env_(env), strand_(env.fileIo ? env.fileIo->next() : env.pool.makeStrand()) {
  if (auto parsed = parseURL(url)) {
    validURL_ = true;
    host_ = parsed->host;
    port_ = parsed->port;
    target_ = parsed->target;
    tls_ = parsed->tls;
  }
  // Without TLS there is nothing to pin.
  if (tls_) pin_ = std::move(pin);
}

WebSocketClient::~WebSocketClient() {
  // shared_from_this is no longer usable in a destructor, so the posted task holds the stream
  // itself and cancels it on its strand.
  if (stream_) asio::post(strand_, [stream = stream_] { stream->cancel(); });
}

void WebSocketClient::setOnEvent(std::function<void(Event)> onEvent) {
  asio::post(strand_, [self = shared_from_this(), onEvent = std::move(onEvent)]() mutable {
    self->onEvent_ = std::move(onEvent);
  });
}

std::optional<std::string> WebSocketClient::seenFingerprint() const {
  // The caller may be on another thread than the strand that writes the fingerprint, hence the
  // lock.
  std::lock_guard lock(mutex_);
  return seen_;
}

Task<void> WebSocketClient::connect() {
  // The work moves to the client's strand whatever executor the caller runs on; a failure comes
  // back to the caller as a std::system_error.
  co_await asio::co_spawn(strand_, connectOnStrand(), asio::use_awaitable);
}

Task<void> WebSocketClient::connectOnStrand() {
  auto self = shared_from_this();
  const auto fail = [&](std::error_code error) -> std::system_error {
    // The closed event goes out before the caller sees the exception, and both carry the same
    // error.
    finish(error);
    return std::system_error(error);
  };
  if (!validURL_) throw fail(std::make_error_code(std::errc::invalid_argument));
  // No finish is needed here: either it has already run or the fallback timer set by close() will
  // run it.
  if (finished_ || closeRequested_) throw std::system_error(std::make_error_code(std::errc::operation_canceled));

  net::WebSocketOptions options;
  options.maxMessageBytes = kMaxIncomingMessageBytes;
  auto connected = co_await net::WebSocketStream::connect(strand_, host_, port_, tls_, target_, options);
  // A close may have arrived while the connection was being made. The new stream is not in stream_
  // yet, so finish would not reach it and it is cancelled by hand.
  if (finished_ || closeRequested_) {
    if (connected) (*connected)->cancel();
    finish(std::make_error_code(std::errc::operation_canceled));
    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  }
  if (!connected) throw fail(connected.error());
  auto stream = std::move(*connected);

  if (tls_) {
    // The accepting end's certificate is self-signed: its key fingerprint alone decides. Nothing of
    // ours has been sent yet but the upgrade request.
    const auto seen = KeyFingerprint::fingerprintOfTrust(stream->peerCertificateChain());
    // Without a pin, any certificate that yields a fingerprint is accepted and the caller can read
    // it through seenFingerprint(). With a pin the two must be equal, and a missing fingerprint is
    // refused in both cases.
    const bool accepted = seen && (!pin_ || *seen == *pin_);
    {
      std::lock_guard lock(mutex_);
      seen_ = seen;
      refused_ = !accepted;
    }
    if (!accepted) {
      stream->cancel();
      throw fail(FileLinkError::identityChanged);
    }
  }
  stream_ = stream;
  asio::co_spawn(strand_, receive(stream), asio::detached);
  // Messages sent before the connection was up have waited in the queue; enqueue starts no writer
  // without a stream.
  if (!outgoing_.empty() && !writing_) {
    writing_ = true;
    asio::co_spawn(strand_, write(stream), asio::detached);
  }
}

Task<void> WebSocketClient::receive(std::shared_ptr<net::WebSocketStream> stream) {
  // Keeps the client alive while a read is pending, so dropping the outside references does not
  // end an open connection; close() does.
  auto self = shared_from_this();
  while (true) {
    auto result = co_await stream->read();
    // finish cancels the stream, which ends the pending read; the closed event has gone out by
    // then, so the result is dropped.
    if (finished_) co_return;
    switch (result.status) {
      case net::ReadResult::Status::message: {
        Event event;
        if (result.kind == net::MessageKind::text) {
          event.kind = Event::Kind::text;
          event.text.assign(result.bytes.begin(), result.bytes.end());
        } else {
          event.kind = Event::Kind::binary;
          event.bytes = std::move(result.bytes);
        }
        if (onEvent_) onEvent_(std::move(event));
        break;
      }
      case net::ReadResult::Status::closed:
        finish(std::nullopt);
        co_return;
      case net::ReadResult::Status::failed:
        finish(result.error);
        co_return;
    }
  }
}

void WebSocketClient::sendText(std::string text) {
  enqueue(net::MessageKind::text, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void WebSocketClient::sendBinary(std::vector<std::uint8_t> bytes) {
  enqueue(net::MessageKind::binary, std::move(bytes));
}

void WebSocketClient::enqueue(net::MessageKind kind, std::vector<std::uint8_t> bytes) {
  asio::post(strand_, [self = shared_from_this(), kind, bytes = std::move(bytes)]() mutable {
    // Anything sent after close() is dropped, while what was queued before it still goes out.
    if (self->finished_ || self->closeRequested_) return;
    self->outgoing_.emplace_back(kind, std::move(bytes));
    // writing_ keeps it to one writer; a running one picks the new message up in its loop.
    if (self->stream_ && !self->writing_) {
      self->writing_ = true;
      asio::co_spawn(self->strand_, self->write(self->stream_), asio::detached);
    }
  });
}

Task<void> WebSocketClient::write(std::shared_ptr<net::WebSocketStream> stream) {
  auto self = shared_from_this();
  while (!outgoing_.empty() && !finished_) {
    // Moved out before the wait, since finish may clear the queue while the write is under way.
    auto [kind, bytes] = std::move(outgoing_.front());
    outgoing_.pop_front();
    // Chunks queued back to back leave as full segments; the last one out is sent at once.
    stream->setMoreFollows(!outgoing_.empty());
    if (auto error = co_await stream->write(kind, bytes)) {
      finish(error);
      break;
    }
  }
  stream->setMoreFollows(false);
  // There is no suspension between the loop's last look at the queue and this line, so no message
  // can slip in without a writer to send it.
  writing_ = false;
  // A close asked while writing goes after what was queued.
  if (closeRequested_ && !finished_) {
    co_await stream->close(kNormalClosure);
    finish(std::nullopt);
  }
}

void WebSocketClient::close() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->finished_ || self->closeRequested_) return;
    self->closeRequested_ = true;
    // The link ends within a second even when the close cannot be sent or is never answered.
    std::weak_ptr<WebSocketClient> weak = self;
    self->closeFallback_ = self->env_.clock.schedule(self->strand_, std::chrono::seconds(1), [weak] {
      // With a stream this counts as an orderly end; without one the connection attempt counts as
      // cancelled.
      if (auto client = weak.lock())
        client->finish(client->stream_ ? std::nullopt
                                       : std::optional(std::make_error_code(std::errc::operation_canceled)));
    });
    // The writer also performs the close: with an empty queue it skips its loop and goes straight
    // to the closing step. If one is already running, it sees closeRequested_ when it is done.
    if (self->stream_ && !self->writing_) {
      self->writing_ = true;
      asio::co_spawn(self->strand_, self->write(self->stream_), asio::detached);
    }
  });
}

void WebSocketClient::finish(std::optional<std::error_code> error) {
  // The reader, the writer, the fallback timer and a failed connect can all arrive here; the first
  // decides the reported error.
  if (finished_) return;
  finished_ = true;
  closeFallback_.reset();
  outgoing_.clear();
  if (stream_) stream_->cancel();
  // The owner's callback often holds the owner; it goes after the last event.
  auto onEvent = std::move(onEvent_);
  // A moved-from std::function has no specified content, so it is emptied explicitly to make sure
  // that no later event is delivered.
  onEvent_ = nullptr;
  if (onEvent) onEvent(Event{Event::Kind::closed, {}, {}, error});
}

std::shared_ptr<FileLink> FileLink::make(Environment& env, std::string url, std::optional<std::string> pin,
                                         std::string token, std::string name, FileSession::Timing timing) {
  return std::shared_ptr<FileLink>(
      new FileLink(env, std::move(url), std::move(pin), std::move(token), std::move(name), timing));
}

FileLink::FileLink(Environment& env, std::string url, std::optional<std::string> pin, std::string token,
                   std::string name, FileSession::Timing timing)
    : env_(env), url_(std::move(url)), token_(std::move(token)), name_(std::move(name)) {
  // The client comes first because the session needs both its transport and its executor. Sharing
  // that executor puts the session's work on the same strand as the events that feed it.
  client_ = WebSocketClient::make(env, url_, std::move(pin));
  session_ = FileSession::make(env, std::make_shared<LinkTransport>(client_), timing, client_->executor());
}

void FileLink::start() {
  // The coroutine holds the link, so the caller may drop its own reference after starting.
  asio::co_spawn(client_->executor(), run(shared_from_this()), asio::detached);
}

void FileLink::close() {
  client_->close();
}

Task<void> FileLink::run(std::shared_ptr<FileLink> self) {
  // The token would travel in the clear over a plain WebSocket; the hub only speaks TLS anyway.
  if (!equalsIgnoringAsciiCase(self->url_.substr(0, 6), "wss://")) {
    self->end(make_error_code(FileLinkError::notEncrypted));
    co_return;
  }
  // Held until the last event: the client lets its callback go after "closed".
  self->client_->setOnEvent([self](WebSocketClient::Event event) { self->handle(std::move(event)); });
  try {
    co_await self->client_->connect();
  } catch (const std::system_error& error) {
    // A failed connect may already have ended the link through the closed event; this call then
    // does nothing. It matters when close() came first and no event has gone out yet.
    self->end(error.code());
    co_return;
  }
  auto hello = FileMessage(FileMessage::Hello{self->token_, self->name_, FileTransferLimits::protocolVersion}).encode();
  if (!hello) {
    self->client_->close();
    // The link ends with the encoding error; the closed event that follows is ignored because
    // ended_ is set.
    self->end(std::make_error_code(std::errc::invalid_argument));
    co_return;
  }
  // Sending the hello does not make the link ready; that waits for the answer in handle.
  self->client_->sendText(std::move(*hello));
}

void FileLink::handle(WebSocketClient::Event event) {
  switch (event.kind) {
    case WebSocketClient::Event::Kind::text:
      if (ready_) {
        session_->receiveText(std::move(event.text));
      } else if (auto message = FileMessage::decode(event.text)) {
        // Until then nothing reaches the session.
        auto readyMessage = message->as<FileMessage::LinkReady>();
        // An answer with another version, or any other message at this stage, is ignored and the
        // link stays open but not ready.
        if (readyMessage && readyMessage->version == FileTransferLimits::protocolVersion) {
          // Set before the callback, so the link already counts as ready while onReady runs.
          ready_ = true;
          if (onReady) onReady();
        }
      }
      break;
    case WebSocketClient::Event::Kind::binary:
      // Binary data that arrives before the link is ready is dropped.
      if (ready_) session_->receiveBinary(std::move(event.bytes));
      break;
    case WebSocketClient::Event::Kind::closed:
      end(event.error);
      break;
  }
}

void FileLink::end(std::optional<std::error_code> error) {
  if (ended_) return;
  ended_ = true;
  // The session is closed before the owner hears of it, so onClosed finds it already shut down.
  session_->close();
  if (onClosed) onClosed(error);
}

}  // namespace jx
