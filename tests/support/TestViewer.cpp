/*
 * Plays a viewer against a real server over a WebSocket: it sends client messages, records what
 * the server answers, decodes the frames and lets a test wait for either. The socket, the outgoing
 * queue and the decoder belong to one strand on a pool of one thread. Results cross to the test's
 * threads through lists guarded by a mutex, and each change to them wakes the waiters on one
 * condition variable. Requests note the message count before they send and then look for an answer
 * from that position on. A frame is listed on arrival and completed in place once its picture has
 * been decoded.
 */
#include "support/TestViewer.h"

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <stdexcept>

#include "platform/media/JPEGCompressor.h"
#include "platform/media/VideoDecoder.h"
#include "platform/net/WebSocketStream.h"
#include "protocol/VideoSampleAssembler.h"
#include "support/TestSupport.h"

namespace jx::test {

using JXProtocol::ClientMessage;
using JXProtocol::ServerMessage;

namespace {

// Adding 0.5 before the cut rounds to the nearest value, and the clamp takes what the colour
// conversion overshoots: 254.6 gives 255, 270.3 gives 255 and -12.4 gives 0.
int clampChannel(double value) {
  return std::clamp(static_cast<int>(value + 0.5), 0, 255);
}

// These are the replies that settle a hello, refusals included, so a rejected viewer returns at
// once instead of waiting for the timeout.
bool isAnswerToHello(const ServerMessage& message) {
  return message.as<ServerMessage::Welcome>() || message.as<ServerMessage::PairingRequired>() ||
         message.as<ServerMessage::Reload>() || message.as<ServerMessage::Error>();
}

}  // namespace

// Each channel is compared by itself and the tolerance is inclusive: with 10, a red of 200 matches
// 210 but not 211.
bool RGBColor::near(const RGBColor& other, int tolerance) const {
  return std::abs(red - other.red) <= tolerance && std::abs(green - other.green) <= tolerance &&
         std::abs(blue - other.blue) <= tolerance;
}

std::string RGBColor::text() const {
  return "rgb(" + std::to_string(red) + ", " + std::to_string(green) + ", " + std::to_string(blue) + ")";
}

// Coordinates outside the picture are moved to the nearest edge. A JPEG picture is read from its
// BGRA bytes; a video picture is converted from its planes, and one without chroma comes out grey.
RGBColor ViewerPicture::colorAt(int x, int y) const {
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  if (!bgra.empty()) {
    const std::uint8_t* pixel = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {pixel[2], pixel[1], pixel[0]};
  }
  if (luma.empty()) return {};
  // Luma is taken as video range, where 16 is black and 235 is white: 1.164 * (235 - 16) = 254.9,
  // which rounds to 255.
  const double luminance = 1.164 * (luma[static_cast<std::size_t>(y) * width + x] - 16);
  if (cb.empty()) return {clampChannel(luminance), clampChannel(luminance), clampChannel(luminance)};
  // The chroma planes may be smaller than the picture, so the position is scaled: with 1920 luma
  // and 960 chroma columns, x = 1919 reads column 959.
  const int cx = std::min(x * chromaWidth / width, chromaWidth - 1);
  const int cy = std::min(y * chromaHeight / height, chromaHeight - 1);
  const double u = cb[static_cast<std::size_t>(cy) * chromaWidth + cx] - 128.0;
  const double v = cr[static_cast<std::size_t>(cy) * chromaWidth + cx] - 128.0;
  // A chroma value of 128 is neutral and adds nothing. Luma 81 with cb 90 and cr 240 gives u = -38
  // and v = 112, which comes out as rgb(254, 0, 0).
  return {clampChannel(luminance + 1.596 * v), clampChannel(luminance - 0.392 * u - 0.813 * v),
          clampChannel(luminance + 2.017 * u)};
}

int ViewerPicture::lumaAt(int x, int y) const {
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  // A video picture's luma is returned as decoded, without stretching its range, so video-range
  // white reads 235 here, while white in a JPEG picture, computed from its colours, reads 255.
  if (!luma.empty()) return luma[static_cast<std::size_t>(y) * width + x];
  const RGBColor color = colorAt(x, y);
  return clampChannel(0.299 * color.red + 0.587 * color.green + 0.114 * color.blue);
}

// What the strand's coroutines and the test's threads have in common. The reader and writer
// coroutines hold it by shared pointer, so it outlives a viewer that goes while they are still
// suspended.
struct TestViewer::State {
  struct Outgoing {
    enum class Kind { text, close };
    Kind kind = Kind::text;
    std::string text;
  };

  explicit State(Options options, FrameHandler onFrame) : options(std::move(options)), onFrame(std::move(onFrame)) {}

  const Options options;
  const FrameHandler onFrame;
  ThreadPool pool{1};
  Executor strand = pool.makeStrand();
  std::shared_ptr<net::WebSocketStream> stream;

  // The strand's own.
  std::deque<Outgoing> outgoing;
  // True from the start of a writer coroutine until it ends, which keeps two writes from being
  // under way on the stream at once.
  bool writing = false;
  std::optional<VideoSampleAssembler> assembler;
  media::VideoDecoder decoder;
  // Ordered by time, so that a picture can clear its own entry and all earlier ones in one erase.
  std::map<std::uint64_t, std::size_t> pendingByTime;  // presentation time to frame index

  // Shared with the callers.
  mutable std::mutex mutex;
  // One condition for every kind of change: a waiter wakes for each of them and checks its own
  // predicate again.
  std::condition_variable changed;
  std::vector<ServerMessage> messages;
  std::vector<ViewerFrame> frames;
  std::shared_ptr<const ViewerPicture> picture;
  std::optional<std::string> token;
  std::vector<std::uint64_t> acknowledged;
  int decodeFailures = 0;
  std::string lastDecodeFailure;
  // Set when the reader stops, whatever the cause, and not reset; waits for messages and frames
  // give up on it.
  bool ended = false;

  template <class Change>
  void update(Change change) {
    {
      // The mutex is not recursive, so a change must not call anything that locks it again, such
      // as frameAt() or failed().
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // On the strand.
  void enqueue(Outgoing item, const std::shared_ptr<State>& self) {
    outgoing.push_back(std::move(item));
    // A running writer loops until the queue is empty and so picks this item up itself.
    if (writing) return;
    writing = true;
    spawnDetached(strand, write(self), "test viewer writer");
  }

  static Task<void> write(std::shared_ptr<State> self) {
    while (!self->outgoing.empty()) {
      Outgoing item = std::move(self->outgoing.front());
      self->outgoing.pop_front();
      std::error_code error;
      if (item.kind == Outgoing::Kind::close) {
        error = co_await self->stream->close(1000);
      } else {
        error = co_await self->stream->write(
            net::MessageKind::text, {reinterpret_cast<const std::uint8_t*>(item.text.data()), item.text.size()});
      }
      if (error) {
        // After a failed write the rest of the queue is dropped. The flag below is still cleared,
        // so a later item starts a new writer.
        self->outgoing.clear();
        break;
      }
    }
    // There is no suspension between finding the queue empty and this line, so on the strand no
    // item can slip in and be left without a writer.
    self->writing = false;
  }

  static Task<void> read(std::shared_ptr<State> self) {
    while (true) {
      auto result = co_await self->stream->read();
      // A close or an error ends the loop, while a text that does not decode is skipped and the
      // reading goes on.
      if (result.status != net::ReadResult::Status::message) break;
      if (result.kind == net::MessageKind::text) {
        std::string_view text(reinterpret_cast<const char*>(result.bytes.data()), result.bytes.size());
        auto message = ServerMessage::decode(text);
        if (!message) continue;
        self->update([&] {
          // A welcome without a token leaves the one already remembered in place.
          if (auto* welcome = message->as<ServerMessage::Welcome>(); welcome && welcome->token)
            self->token = welcome->token;
          if (auto* paired = message->as<ServerMessage::Paired>()) self->token = paired->token;
          // The message is moved last because the pointers above look into it.
          self->messages.push_back(std::move(*message));
        });
      } else {
        self->receiveFrame(result.bytes, self);
      }
    }
    self->update([&] { self->ended = true; });
  }

  // Works in a fixed order: the arrival is listed, the payload decoded without the lock, the
  // handler called, the acknowledgement queued, and the decoded details published last.
  void receiveFrame(const std::vector<std::uint8_t>& message, const std::shared_ptr<State>& self) {
    auto header = decodeFrameHeader(message);
    if (!header) return;
    ViewerFrame frame;
    frame.header = *header;
    frame.bytes = message.size();
    frame.receivedAt = Clock::now();
    std::size_t index = 0;
    update([&] {
      // Frames are appended here and not removed, so the index keeps naming this frame while
      // pictures for it are still outstanding.
      index = frames.size();
      frames.push_back(frame);
    });

    // Each picture carries the index of its own frame, since one payload may yield no picture,
    // several, or one that belongs to an earlier frame.
    std::vector<std::pair<std::size_t, std::shared_ptr<ViewerPicture>>> pictures;
    const auto payload = FrameHeader::payload(message);
    // Without decoding the list of pictures stays empty: the handler gets the arrival with a null
    // picture, and the frame stays marked as not decoded.
    if (!options.decodes) {
    } else if (header->codec == FrameHeader::Codec::jpeg) {
      auto image = media::decompressJPEG(payload);
      if (image) {
        auto picture = std::make_shared<ViewerPicture>();
        picture->width = image->width;
        picture->height = image->height;
        picture->bgra = std::move(image->bgra);
        pictures.emplace_back(index, std::move(picture));
      } else {
        failed("JPEG status " + std::to_string(image.error()));
      }
    } else {
      decodeVideo(*header, payload, index, pictures);
    }

    // What the frames look like decoded; the handler sees them before anyone waiting does.
    const auto decodedAt = Clock::now();
    std::vector<std::pair<std::size_t, ViewerFrame>> decoded;
    for (auto& [at, picture] : pictures) {
      // The details are filled into a copy, so the shared list shows nothing of them before the
      // final update.
      ViewerFrame made = frameAt(at);
      made.decoded = true;
      made.decodedAt = decodedAt;
      made.width = picture->width;
      made.height = picture->height;
      made.centre = picture->centre();
      decoded.emplace_back(at, made);
    }
    if (onFrame) {
      bool handledArrival = false;
      for (std::size_t i = 0; i < decoded.size(); ++i) {
        onFrame(decoded[i].second, pictures[i].second.get());
        handledArrival = handledArrival || decoded[i].first == index;
      }
      // An arrival that produced no picture of its own is still reported once, after any pictures
      // of earlier frames that came out with it.
      if (!handledArrival) onFrame(frameAt(index), nullptr);
    }
    // The acknowledgement is queued before waiters see the frame, so that whatever they send next
    // reaches the server after it.
    if (options.acknowledges) {
      Outgoing ack;
      ack.text = *ClientMessage(ClientMessage::Ack{header->seq}).encode();
      enqueue(std::move(ack), self);
    }
    // Frames, newest picture and acknowledgement change under one lock, so a waiter that finds a
    // frame decoded also finds the picture and the sequence number.
    update([&] {
      for (auto& [at, made] : decoded) frames[at] = std::move(made);
      if (!pictures.empty()) picture = pictures.back().second;
      if (options.acknowledges) acknowledged.push_back(header->seq);
    });
  }

  void decodeVideo(const FrameHeader& header, std::span<const std::uint8_t> payload, std::size_t index,
                   std::vector<std::pair<std::size_t, std::shared_ptr<ViewerPicture>>>& pictures) {
    // A change of codec starts a new assembler. The old times go with it, so a late picture from
    // the former codec finds no frame, unless a new one has the same time, and is passed over.
    if (!assembler || assembler->codec() != header.codec) {
      assembler.emplace(header.codec);
      pendingByTime.clear();
    }
    const auto time = static_cast<std::int64_t>(header.timestampMicros);
    auto sample = assembler->assemble(payload, time);
    if (!sample) return failed("sample status " + std::to_string(sample.error().status));
    // An empty result is no failure: the payload gave no sample to decode, and the frame stays
    // undecoded.
    if (!*sample) return;
    // Noted before decoding because the picture may come out of this very call. A second frame
    // with the same time takes the entry over.
    pendingByTime[header.timestampMicros] = index;
    auto decoded = decoder.decode(**sample);
    if (!decoded) return failed(media::describeStatus(decoded.error()));
    for (auto& made : *decoded) {
      auto found = pendingByTime.find(static_cast<std::uint64_t>(made.presentationTimeMicros));
      if (found == pendingByTime.end()) continue;
      auto picture = std::make_shared<ViewerPicture>();
      picture->width = made.size.width;
      picture->height = made.size.height;
      picture->luma = std::move(made.luma);
      picture->chromaWidth = made.chromaSize.width;
      picture->chromaHeight = made.chromaSize.height;
      picture->cb = std::move(made.cb);
      picture->cr = std::move(made.cr);
      pictures.emplace_back(found->second, std::move(picture));
      // Earlier times go too, so frames that yield no picture do not pile up: with 100, 200 and
      // 300 pending, a picture for 200 leaves just 300. A picture for 100 after that would be
      // skipped.
      pendingByTime.erase(pendingByTime.begin(), std::next(found));
    }
  }

  void failed(std::string why) {
    update([&] {
      ++decodeFailures;
      lastDecodeFailure = std::move(why);
    });
  }

  ViewerFrame frameAt(std::size_t index) {
    std::lock_guard lock(mutex);
    return frames[index];
  }
};

// Blocks the caller until the connection stands. A refused connection comes back as an error, but
// running past the limit, the viewer's timeout plus 30 seconds, throws from runAndWait.
Expected<std::unique_ptr<TestViewer>, std::error_code> TestViewer::connect(Options options, FrameHandler onFrame) {
  auto state = std::make_shared<State>(options, std::move(onFrame));
  auto stream = runAndWait(state->strand,
                      net::WebSocketStream::connect(state->strand, options.host, options.port, options.tls,
                                                    options.target, net::WebSocketOptions{.maxMessageBytes = 64 << 20}),
                      options.timeout + std::chrono::seconds(30));
  if (!stream) return Unexpected(stream.error());
  // The stream must be in place before the reader is spawned, because the reader uses it at once
  // from the pool's thread.
  state->stream = *stream;
  spawnDetached(state->strand, State::read(state), "test viewer reader");
  return std::unique_ptr<TestViewer>(new TestViewer(std::move(options), std::move(state)));
}

TestViewer::TestViewer(Options options, std::shared_ptr<State> state)
    : options_(std::move(options)), state_(std::move(state)) {}

TestViewer::~TestViewer() {
  // The socket closes before the pool stops: a stopped pool runs nothing more, and the server would wait for a peer
  // that never goes.
  std::promise<void> closed;
  asio::post(state_->strand, [state = state_, &closed] {
    state->stream->cancel();
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(10));
  state_->pool.join();
}

std::optional<ServerMessage> TestViewer::hello(std::optional<std::string> pin, std::optional<std::string> token) {
  ClientMessage::Hello hello;
  hello.kind = options_.kind;
  hello.name = options_.name;
  hello.codecs = options_.codecs;
  // A token passed in wins; otherwise the last one the server handed out is offered, so a paired
  // viewer is recognised when it says hello again.
  hello.token = token ? token : this->token();
  hello.pin = std::move(pin);
  hello.device = options_.device;
  hello.features = options_.features;
  // Counted before sending: a quick answer cannot be missed, and an answer to an earlier request
  // is not taken for this one.
  const std::size_t from = messageCount();
  send(hello);
  return waitForMessage(isAnswerToHello, from);
}

// True takes both a welcome and a token in it; a welcome alone does not show that the pairing was
// granted.
bool TestViewer::pairWithHello(const std::string& pin) {
  auto answer = hello(pin);
  return answer && answer->as<ServerMessage::Welcome>() && answer->as<ServerMessage::Welcome>()->token;
}

// Returns on a refusal as well as on success, so the caller has to look at which message came.
std::optional<ServerMessage> TestViewer::pair(const std::string& pin) {
  const std::size_t from = messageCount();
  send(ClientMessage::Pair{pin});
  return waitForMessage(
      [](const ServerMessage& m) {
        return m.as<ServerMessage::Paired>() || m.as<ServerMessage::PairingRequired>() || m.as<ServerMessage::Error>();
      },
      from);
}

std::optional<ServerMessage> TestViewer::watch(const Uuid& display) {
  const std::size_t from = messageCount();
  send(ClientMessage::Watch{display});
  return waitForMessage(
      [](const ServerMessage& m) { return m.as<ServerMessage::Watching>() || m.as<ServerMessage::Error>(); }, from);
}

void TestViewer::unwatch() {
  send(ClientMessage::Unwatch{});
}

void TestViewer::sendInput(JXProtocol::InputEvent event) {
  send(ClientMessage::Input{std::move(event)});
}

void TestViewer::ack(std::uint64_t seq) {
  // Noted before it is sent, and regardless of the automatic acknowledgements, so a test that
  // turns those off can still compare its own list.
  state_->update([&] { state_->acknowledged.push_back(seq); });
  send(ClientMessage::Ack{seq});
}

void TestViewer::send(const ClientMessage& message) {
  auto text = message.encode();
  if (!text) throw std::runtime_error("the test viewer could not encode a message");
  sendText(std::move(*text));
}

// Takes any text, valid or not, and returns before it is written. Texts from one thread keep their
// order, as the strand runs posted work in turn.
void TestViewer::sendText(std::string text) {
  asio::post(state_->strand, [state = state_, text = std::move(text)]() mutable {
    state->enqueue({State::Outgoing::Kind::text, std::move(text)}, state);
  });
}

bool TestViewer::settle() {
  // Shared by all viewers of the process, so each ping carries a new number, the first being
  // 900001, and a late pong from an earlier call cannot match. Whatever arrived before the pong is
  // in messages() by then.
  static std::uint64_t mark = 900'000;
  const std::uint64_t sent = ++mark;
  const std::size_t from = messageCount();
  send(ClientMessage::Ping{sent});
  return waitForMessage(
             [&](const ServerMessage& m) {
               auto* pong = m.as<ServerMessage::Pong>();
               return pong && pong->sent == sent;
             },
             from)
      .has_value();
}

void TestViewer::close() {
  // The close goes through the same queue as the texts, so those sent before it are written first.
  asio::post(state_->strand, [state = state_] { state->enqueue({State::Outgoing::Kind::close, {}}, state); });
  waitForClose();
}

std::vector<ServerMessage> TestViewer::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

std::size_t TestViewer::messageCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages.size();
}

std::optional<ServerMessage> TestViewer::waitForMessage(const std::function<bool(const ServerMessage&)>& match,
                                                        std::size_t from) {
  std::unique_lock lock(state_->mutex);
  std::optional<ServerMessage> found;
  // The predicate runs once before any waiting, so a message already listed is returned at once.
  // It runs under the mutex, so `match` must not call the viewer's own methods that lock it.
  state_->changed.wait_for(lock, options_.timeout, [&] {
    for (std::size_t i = from; i < state_->messages.size(); ++i) {
      if (match(state_->messages[i])) {
        found = state_->messages[i];
        return true;
      }
    }
    // Messages do not change once listed, so each is matched once and the next wake-up starts
    // behind them. A connection that has ended still gets this last look at what it left.
    from = state_->messages.size();
    return state_->ended;
  });
  return found;
}

std::optional<ServerMessage::Welcome> TestViewer::welcome() const {
  return last<ServerMessage::Welcome>();
}

std::optional<std::string> TestViewer::token() const {
  std::lock_guard lock(state_->mutex);
  return state_->token;
}

std::vector<DisplaySummary> TestViewer::displays() const {
  auto all = messages();
  // Walks back from the newest message: a welcome and a display list each carry the full list, so
  // whichever came later counts.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (auto* list = it->as<ServerMessage::Displays>()) return list->displays;
    if (auto* welcome = it->as<ServerMessage::Welcome>()) return welcome->displays;
  }
  return {};
}

std::vector<ViewerFrame> TestViewer::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::size_t TestViewer::frameCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames.size();
}

std::optional<ViewerFrame> TestViewer::waitForFrame(const std::function<bool(const ViewerFrame&)>& match,
                                                    std::size_t from) {
  std::unique_lock lock(state_->mutex);
  std::optional<ViewerFrame> found;
  state_->changed.wait_for(lock, options_.timeout, [&] {
    // Starts at `from` on every wake-up, unlike the wait for messages, because a frame listed
    // earlier may become decoded later.
    for (std::size_t i = from; i < state_->frames.size(); ++i) {
      if (state_->frames[i].decoded && match(state_->frames[i])) {
        found = state_->frames[i];
        return true;
      }
    }
    return state_->ended;
  });
  return found;
}

std::optional<ViewerFrame> TestViewer::waitForColor(const RGBColor& color, std::size_t from, int tolerance) {
  // Just the colour at the picture's centre is compared, so a test should paint an area that
  // covers it.
  return waitForFrame([&](const ViewerFrame& frame) { return frame.centre.near(color, tolerance); }, from);
}

bool TestViewer::waitForFrames(std::size_t count) {
  std::unique_lock lock(state_->mutex);
  // Counts every arrival since the connection began, decoded or not, so `count` is a total and not
  // a number of new frames.
  return state_->changed.wait_for(lock, options_.timeout, [&] { return state_->frames.size() >= count; });
}

// The caller shares ownership of a constant picture, which stays valid and unchanged when a newer
// one takes its place.
std::shared_ptr<const ViewerPicture> TestViewer::picture() const {
  std::lock_guard lock(state_->mutex);
  return state_->picture;
}

int TestViewer::decodeFailures() const {
  std::lock_guard lock(state_->mutex);
  return state_->decodeFailures;
}

std::string TestViewer::lastDecodeFailure() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastDecodeFailure;
}

std::vector<std::uint64_t> TestViewer::acknowledged() const {
  std::lock_guard lock(state_->mutex);
  return state_->acknowledged;
}

bool TestViewer::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool TestViewer::waitForClose() {
  std::unique_lock lock(state_->mutex);
  // Returns true at once when the reader has already stopped, and false when the timeout passes
  // first.
  return state_->changed.wait_for(lock, options_.timeout, [&] { return state_->ended; });
}

}  // namespace jx::test
