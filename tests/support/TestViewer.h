#pragma once
// A viewer for tests and benchmarks: connects to a WebSocket port on loopback, speaks the viewer protocol
// (hello, pairing, display list, watching, input), decodes every video frame (H.264/HEVC through the
// sample assembler and the libavcodec decoder, JPEG through TurboJPEG), acknowledges it as a viewer app
// does, and keeps what it received for the test to wait on. It runs on a thread of its own; every call
// may come from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/Executors.h"
#include "core/Expected.h"
#include "core/Uuid.h"
#include "protocol/ClientMessage.h"
#include "protocol/FrameHeader.h"
#include "protocol/ServerMessage.h"

namespace jx::test {

struct RGBColor {
  int red = 0;
  int green = 0;
  int blue = 0;
  bool operator==(const RGBColor&) const = default;
  // Each channel within `tolerance` of the other's.
  bool near(const RGBColor& other, int tolerance = 12) const;
  std::string text() const;
};

// One decoded picture: 8-bit Y, Cb, Cr planes (BT.601, video range, as the encoders write them) for video,
// BGRA for JPEG.
struct ViewerPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;
  int chromaWidth = 0;
  int chromaHeight = 0;
  std::vector<std::uint8_t> cb;
  std::vector<std::uint8_t> cr;
  std::vector<std::uint8_t> bgra;

  RGBColor colorAt(int x, int y) const;
  // Luma 0 to 255 (computed from BGRA for JPEG pictures).
  int lumaAt(int x, int y) const;
  RGBColor centre() const { return colorAt(width / 2, height / 2); }
};

// One received video message.
struct ViewerFrame {
  FrameHeader header;
  std::size_t bytes = 0;  // the whole message, header included
  std::chrono::steady_clock::time_point receivedAt;
  // Set when it decoded into a picture (video decoders may hold the first frames of a stream back).
  bool decoded = false;
  std::chrono::steady_clock::time_point decodedAt;
  int width = 0;
  int height = 0;
  RGBColor centre;
};

class TestViewer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool tls = false;
    std::string target = "/";
    ClientKind kind = ClientKind::ios;
    std::string name = "Test viewer";
    std::vector<std::string> codecs = {std::string(JXProtocol::codecH264)};
    std::optional<std::string> device;
    std::vector<std::string> features;
    // Acknowledge each frame once it is decoded; off, the test acknowledges with ack().
    bool acknowledges = true;
    // Decode each frame; off, frames are only counted and acknowledged, so that one process can play many
    // viewers (benchmarks).
    bool decodes = true;
    // How long the waits below wait by default.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
  };

  // Called on the viewer's thread for every frame after decoding and before its acknowledgement; the
  // picture is none when nothing was decoded. For benchmarks that read the picture as it arrives.
  using FrameHandler = std::function<void(const ViewerFrame& frame, const ViewerPicture* picture)>;

  static Expected<std::unique_ptr<TestViewer>, std::error_code> connect(Options options,
                                                                        FrameHandler onFrame = nullptr);
  ~TestViewer();
  TestViewer(const TestViewer&) = delete;
  TestViewer& operator=(const TestViewer&) = delete;

  // Says hello (with the code or token given) and waits for the answer: welcome, pair, reload or error.
  // A welcome's token is kept and sent in later hellos without one.
  std::optional<JXProtocol::ServerMessage> hello(std::optional<std::string> pin = std::nullopt,
                                                 std::optional<std::string> token = std::nullopt);
  // Hello with the code; true when welcomed with a token.
  bool pairWithHello(const std::string& pin);
  // The "pair" message of a viewer already admitted; waits for "paired", "pair" or "error".
  std::optional<JXProtocol::ServerMessage> pair(const std::string& pin);
  // Asks to watch and waits for "watching" or "error".
  std::optional<JXProtocol::ServerMessage> watch(const Uuid& display);
  void unwatch();
  void sendInput(JXProtocol::InputEvent event);
  void ack(std::uint64_t seq);
  void send(const JXProtocol::ClientMessage& message);
  // Sends raw text, as a broken viewer might.
  void sendText(std::string text);
  // Sends a ping and waits for its pong: everything sent before has been handled.
  bool settle();
  // Closes the WebSocket and waits for the end.
  void close();

  // Messages received so far, in order.
  std::vector<JXProtocol::ServerMessage> messages() const;
  std::size_t messageCount() const;
  // Waits for a message at or after index `from` that `match` accepts.
  std::optional<JXProtocol::ServerMessage> waitForMessage(
      const std::function<bool(const JXProtocol::ServerMessage&)>& match, std::size_t from = 0);
  template <class Case>
  std::optional<Case> waitFor(std::size_t from = 0) {
    auto found = waitForMessage([](const JXProtocol::ServerMessage& m) { return m.as<Case>() != nullptr; }, from);
    if (!found) return std::nullopt;
    return *found->template as<Case>();
  }
  template <class Case>
  std::optional<Case> last() const {
    auto all = messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (auto* found = it->template as<Case>()) return *found;
    return std::nullopt;
  }

  // The latest welcome, token and display list.
  std::optional<JXProtocol::ServerMessage::Welcome> welcome() const;
  std::optional<std::string> token() const;
  std::vector<DisplaySummary> displays() const;

  // Frames received so far, in order.
  std::vector<ViewerFrame> frames() const;
  std::size_t frameCount() const;
  // Waits for a decoded frame at or after index `from` that `match` accepts.
  std::optional<ViewerFrame> waitForFrame(const std::function<bool(const ViewerFrame&)>& match, std::size_t from = 0);
  // Waits for a decoded frame whose centre has that colour.
  std::optional<ViewerFrame> waitForColor(const RGBColor& color, std::size_t from = 0, int tolerance = 12);
  bool waitForFrames(std::size_t count);
  // The latest decoded picture.
  std::shared_ptr<const ViewerPicture> picture() const;
  // Frames that failed to decode, and the last failure's text.
  int decodeFailures() const;
  std::string lastDecodeFailure() const;
  // Sequence numbers acknowledged so far, in order.
  std::vector<std::uint64_t> acknowledged() const;

  // The server ended the connection (or it failed).
  bool closed() const;
  bool waitForClose();

 private:
  struct State;
  explicit TestViewer(Options options, std::shared_ptr<State> state);

  Options options_;
  std::shared_ptr<State> state_;
};

}  // namespace jx::test
