// Peers that go without a word, against the application binary started as a user starts it (headless, every signal
// at its default, in a private network where its fixed ports are its own): TLS peers that close their socket with no
// close notification at every stage on 8379, 8380 and 8381, and plain peers that reset on 8377 and 8378. Each drop
// is one ordinary end in the log, the process keeps running, and a fresh viewer then pairs and gets frames. And a
// viewer that stops reading video (H.264 or JPEG, over TLS or not), whose clicks still reach the screen at once.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>

#include "net/SendQueue.h"
#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/HeadlessOnNoise.h"
#include "support/RawClient.h"
#include "support/RecordingWindow.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"
#include "transfer/FileMessage.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ClientMessage;
using JXProtocol::ServerMessage;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kHTTPPort = 8377, kWebSocketPort = 8378, kSecureWebSocketPort = 8379, kHTTPSPort = 8380,
                        kFilesPort = 8381;

// One peer on its own loopback address: TCP, then TLS through OpenSSL when asked, and at the end the descriptor
// closed with no close notification; a plain peer resets (SO_LINGER 0, so the system sends RST).
class DroppingPeer {
 public:
  DroppingPeer(std::uint16_t port, bool tls, const std::string& source, int receiveBufferBytes = 0)
      : port_(port), source_(source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBufferBytes > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      return;
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    localPort_ = ntohs(local.sin_port);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (!tls) {
      connected_ = true;
      return;
    }
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_connect_state(ssl_);
    connected_ = retry([&] { return SSL_do_handshake(ssl_); }, SteadyClock::now() + 10s) > 0;
  }
  ~DroppingPeer() {
    drop();
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  DroppingPeer(const DroppingPeer&) = delete;
  DroppingPeer& operator=(const DroppingPeer&) = delete;

  // Connected, and the TLS handshake done on a TLS peer.
  bool connected() const { return connected_; }
  // "address:port" as the application names this peer.
  std::string address() const { return source_ + ":" + std::to_string(localPort_); }
  std::uint16_t localPort() const { return localPort_; }
  std::uint16_t port() const { return port_; }

  bool write(std::string_view bytes) {
    const auto until = SteadyClock::now() + 10s;
    while (!bytes.empty()) {
      std::size_t written = 0;
      if (ssl_) {
        if (retry([&] { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written); }, until) <= 0) return false;
      } else {
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EAGAIN && waitFor(POLLOUT, until)) continue;
        if (sent <= 0) return false;
        written = static_cast<std::size_t>(sent);
      }
      bytes.remove_prefix(written);
    }
    return true;
  }
  bool write(const std::vector<std::uint8_t>& bytes) {
    return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Exactly `count` bytes, or fewer when the stream ends or `limit` passes first.
  std::string read(std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto until = SteadyClock::now() + limit;
    std::string bytes;
    while (bytes.size() < count) {
      char chunk[16384];
      const std::size_t wanted = std::min(sizeof chunk, count - bytes.size());
      std::size_t got = 0;
      if (ssl_) {
        if (retry([&] { return SSL_read_ex(ssl_, chunk, wanted, &got); }, until) <= 0) break;
      } else {
        const auto received = ::recv(fd_, chunk, wanted, 0);
        if (received < 0 && errno == EAGAIN && waitFor(POLLIN, until)) continue;
        if (received <= 0) break;
        got = static_cast<std::size_t>(received);
      }
      bytes.append(chunk, got);
    }
    return bytes;
  }
  // Everything up to and including `text`; what came when it did not.
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return test::readStreamUntil(*this, text, limit);
  }

  // The WebSocket upgrade on `path`; true once answered with 101.
  bool upgrade() { return requestUpgrade() && readUntil("\r\n\r\n").starts_with("HTTP/1.1 101 "); }
  bool requestUpgrade() {
    return write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
  }
  bool sendText(std::string_view text) { return write(test::maskedFrame(1, text)); }

  // The server's next frame head, text message, or message (a viewer's ServerMessage, a file link's FileMessage)
  // that `match` accepts.
  std::optional<test::ServerFrameHead> readFrameHead() { return test::readServerFrameHead(*this, 10s); }
  std::optional<std::string> readText() { return test::readServerText(*this, 10s); }
  template <class Message>
  std::optional<Message> readMessage(const std::function<bool(const Message&)>& match) {
    return test::readServerMessage<Message>(*this, match, 10s);
  }

  // Bytes that arrived and are not read yet (on a TLS peer, still encrypted).
  std::size_t unread() const {
    int queued = 0;
    ::ioctl(fd_, FIONREAD, &queued);
    return static_cast<std::size_t>(std::max(queued, 0));
  }

  void drop() {
    if (fd_ < 0) return;
    if (!ssl_) {
      linger now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool waitFor(short events, SteadyClock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd_, events, 0};
    return ::poll(&entry, 1, static_cast<int>(left)) > 0;
  }
  // An OpenSSL call repeated as the socket allows until it succeeds (> 0), fails or `until` passes (<= 0).
  template <class Call>
  int retry(Call call, SteadyClock::time_point until) {
    while (true) {
      const int result = call();
      if (result > 0) return result;
      const int reason = SSL_get_error(ssl_, result);
      const short events = reason == SSL_ERROR_WANT_READ ? POLLIN : reason == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (!events || !waitFor(events, until)) return result;
    }
  }

  std::uint16_t port_;
  std::string source_;
  int fd_ = -1;
  std::uint16_t localPort_ = 0;
  bool connected_ = false;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Bytes the application's end of `peer`'s connection holds unsent, as the kernel shows them.
std::optional<std::size_t> applicationUnsent(const DroppingPeer& peer) {
  const auto listed = test::runCommand("ss -Htn state established '( sport = :" + std::to_string(peer.port()) +
                                       " and dport = :" + std::to_string(peer.localPort()) + " )'");
  std::smatch queues;
  if (!std::regex_search(listed.output, queues, std::regex(R"(^\s*(\d+)\s+(\d+))"))) return std::nullopt;
  return std::stoul(queues[2]);
}

// Where a peer stops.
enum class Stage {
  // Connected (and the TLS handshake done), nothing sent.
  connected,
  // Half of a request for the viewer page sent.
  midRequest,
  // The WebSocket upgrade request sent, its answer not read.
  upgradeRequestSent,
  // Upgraded, then half of a text frame sent.
  midFrameToServer,
  // Paired and watching, it stopped reading while the server wrote a large video frame.
  midFrameFromServer,
  // A file link's transfer accepted, then half of a file chunk sent.
  midFileChunk,
};

struct DropCase {
  const char* name;
  std::uint16_t port;
  Stage stage;
};

bool isTls(std::uint16_t port) {
  return port == kSecureWebSocketPort || port == kHTTPSPort || port == kFilesPort;
}

// The log's lines that name `address` ("host:port").
std::vector<std::string> linesNaming(const std::string& log, const std::string& address) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(address);
    if (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(line[at + address.size()])))
      found.push_back(line);
  }
  return found;
}

// A line that says the connection from `address` ended.
bool isEndLine(const std::string& line, const std::string& address) {
  return line.find(address + " closed") != std::string::npos;
}

ClientMessage::Hello helloWithCode(const std::string& pin, ClientKind kind, std::vector<std::string> codecs) {
  ClientMessage::Hello hello;
  hello.kind = kind;
  hello.name = "Dropping peer";
  hello.codecs = std::move(codecs);
  hello.pin = pin;
  return hello;
}

class PeerDrops {
 public:
  PeerDrops(test::AppProcess& app, std::string pin, Uuid screen) : app_(app), pin_(std::move(pin)), screen_(screen) {}

  // Brings a peer from its own address to `stage` on the case's port and drops it there.
  std::string drop(const DropCase& which, int index) {
    const std::string source = "127.0.1." + std::to_string(index + 1);
    const bool watches = which.stage == Stage::midFrameFromServer;
    DroppingPeer peer(which.port, isTls(which.port), source, watches ? 4096 : 0);
    EXPECT_TRUE(peer.connected()) << which.name;
    if (!peer.connected()) return peer.address();
    switch (which.stage) {
      case Stage::connected:
        break;
      case Stage::midRequest:
        EXPECT_TRUE(peer.write("GET / HTTP/1.1\r\nHost: 127.0")) << which.name;
        break;
      case Stage::upgradeRequestSent:
        EXPECT_TRUE(peer.requestUpgrade()) << which.name;
        break;
      case Stage::midFrameToServer: {
        EXPECT_TRUE(peer.upgrade()) << which.name;
        const auto frame = test::maskedFrame(1, std::string(1000, '{'));
        EXPECT_TRUE(peer.write(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size() / 2)));
        break;
      }
      case Stage::midFrameFromServer:
        watchUntilWritingLargeFrame(peer, which.name);
        break;
      case Stage::midFileChunk:
        cutFileChunk(peer, source, which.name);
        break;
    }
    peer.drop();
    return peer.address();
  }

  // Paired as `kind` and watching the screen in `codec`, `peer` reads the head of a video frame and then nothing while
  // the application still holds part of that frame, whose write waits; `frameLength` gets the frame's length.
  void watchUntilWritingLargeFrame(DroppingPeer& peer, const char* name, ClientKind kind = ClientKind::browser,
                                   std::string_view codec = "jpeg", std::uint64_t* frameLength = nullptr) {
    ASSERT_TRUE(peer.upgrade()) << name;
    ASSERT_TRUE(peer.sendText(*ClientMessage(hello(kind, {std::string(codec)})).encode()));
    ASSERT_TRUE(peer.readMessage<ServerMessage>([](const ServerMessage& m) {
      return m.as<ServerMessage::Welcome>() != nullptr;
    })) << name
        << ": not welcomed\n"
        << app_.log();
    ASSERT_TRUE(peer.sendText(*ClientMessage(ClientMessage::Watch{screen_}).encode()));
    std::optional<test::ServerFrameHead> frame;
    while ((frame = peer.readFrameHead()) && frame->opcode != 2) peer.read(frame->length);
    ASSERT_TRUE(frame) << name << ": no video frame\n" << app_.log();
    if (frameLength) *frameLength = frame->length;
    // The server still holds part of the frame: what it has in flight falls short of the frame's end.
    std::size_t unsent = 0;
    EXPECT_TRUE(test::eventually([&] {
      const auto held = applicationUnsent(peer);
      unsent = held.value_or(0);
      return held && *held > 0 && *held + peer.unread() < frame->length;
    })) << name
        << ": the application never waited to write a frame of " << frame->length << " bytes (" << unsent << " unsent, "
        << peer.unread() << " unread)";
  }

 private:
  ClientMessage::Hello hello(ClientKind kind, std::vector<std::string> codecs) const {
    return helloWithCode(pin_, kind, std::move(codecs));
  }

  void cutFileChunk(DroppingPeer& peer, const std::string& source, const char* name) {
    // The file link is let in only for a paired Mac connected from the same host, encrypted.
    DroppingPeer mac(kSecureWebSocketPort, true, source);
    ASSERT_TRUE(mac.connected() && mac.upgrade()) << name;
    auto macHello = hello(ClientKind::mac, {"h264"});
    macHello.features = {std::string(JXProtocol::featureFiles)};
    ASSERT_TRUE(mac.sendText(*ClientMessage(macHello).encode()));
    auto welcome = mac.readMessage<ServerMessage>(
        [](const ServerMessage& m) { return m.as<ServerMessage::Welcome>() != nullptr; });
    ASSERT_TRUE(welcome && welcome->as<ServerMessage::Welcome>()->token) << name << "\n" << app_.log();
    const std::string token = *welcome->as<ServerMessage::Welcome>()->token;

    ASSERT_TRUE(peer.upgrade()) << name;
    ASSERT_TRUE(peer.sendText(*FileMessage(FileMessage::Hello{token, "Dropping peer", 1}).encode()));
    ASSERT_TRUE(peer.readMessage<FileMessage>([](const FileMessage& m) {
      return m.as<FileMessage::LinkReady>() != nullptr;
    })) << name
        << ": the link never became ready\n"
        << app_.log();
    test::DeterministicRandom random(3);
    const Uuid transfer = Uuid::random(random);
    const std::uint64_t size = 4 * FileTransferLimits::chunkSize;
    FileOffer offer{transfer, {"cut.bin"}, 1, 1, size};
    ASSERT_TRUE(peer.sendText(*FileMessage(FileMessage::Offer{offer}).encode()));
    ASSERT_TRUE(peer.readMessage<FileMessage>([](const FileMessage& m) {
      return m.as<FileMessage::Accept>() != nullptr;
    })) << name
        << ": the offer was not accepted\n"
        << app_.log();
    FileEntry entry;
    entry.transfer = transfer;
    entry.seq = 1;
    entry.path = "cut.bin";
    entry.size = size;
    ASSERT_TRUE(peer.sendText(*FileMessage(FileMessage::Entry{entry}).encode()));
    // A whole chunk, acknowledged, and then half of the next.
    FileChunk chunk{transfer, 2, 0, 0, std::vector<std::uint8_t>(FileTransferLimits::chunkSize, 0x5A)};
    ASSERT_TRUE(peer.write(test::maskedFrame(2, chunk.encode())));
    ASSERT_TRUE(peer.readMessage<FileMessage>([](const FileMessage& m) {
      const auto* ack = m.as<FileMessage::Ack>();
      return ack && ack->ack.seq == 2;
    })) << name
        << ": the first chunk was not acknowledged\n"
        << app_.log();
    chunk.seq = 3;
    chunk.offset = FileTransferLimits::chunkSize;
    const auto next = test::maskedFrame(2, chunk.encode());
    ASSERT_TRUE(peer.write(std::string_view(reinterpret_cast<const char*>(next.data()), next.size() / 2)));
  }

  test::AppProcess& app_;
  std::string pin_;
  Uuid screen_;
};

// Starts the application headless on the private X server (in this test's network namespace, where its ports are its
// own); `pin` gets its pairing code and `screen` the id of the screen it offers.
TEST(PeerDropsEndToEnd, PeersThatDropAtEveryStageEndOnlyTheirConnectionAndAFreshViewerWatches) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  test::HeadlessOnNoise running(kWebSocketPort);
  ASSERT_NO_FATAL_FAILURE(running.start());
  auto& app = running.app;
  const auto& pin = running.pin;
  const auto& screen = running.screen;

  const DropCase cases[] = {
      {"wss after the handshake", kSecureWebSocketPort, Stage::connected},
      {"wss after the upgrade request", kSecureWebSocketPort, Stage::upgradeRequestSent},
      {"wss mid-frame to the server", kSecureWebSocketPort, Stage::midFrameToServer},
      {"wss while the server writes a large frame", kSecureWebSocketPort, Stage::midFrameFromServer},
      {"https after the handshake", kHTTPSPort, Stage::connected},
      {"https mid-request", kHTTPSPort, Stage::midRequest},
      {"https upgrade, then dropped", kHTTPSPort, Stage::upgradeRequestSent},
      {"https upgrade mid-frame to the server", kHTTPSPort, Stage::midFrameToServer},
      {"https upgrade while the server writes a large frame", kHTTPSPort, Stage::midFrameFromServer},
      {"file link after the handshake", kFilesPort, Stage::connected},
      {"file link after the upgrade request", kFilesPort, Stage::upgradeRequestSent},
      {"file link mid-frame to the server", kFilesPort, Stage::midFrameToServer},
      {"file link mid file chunk", kFilesPort, Stage::midFileChunk},
      {"http reset after connecting", kHTTPPort, Stage::connected},
      {"http reset mid-request", kHTTPPort, Stage::midRequest},
      {"ws reset after connecting", kWebSocketPort, Stage::connected},
      {"ws reset after the upgrade request", kWebSocketPort, Stage::upgradeRequestSent},
      {"ws reset mid-frame to the server", kWebSocketPort, Stage::midFrameToServer},
      {"ws reset while the server writes a large frame", kWebSocketPort, Stage::midFrameFromServer},
  };
  PeerDrops drops(app, *pin, *screen);
  int index = 0;
  for (const auto& which : cases) {
    SCOPED_TRACE(which.name);
    const std::string address = drops.drop(which, index++);
    // One line ends it, by its address, at the level of every other end; nothing it caused is a warning or an
    // error.
    const auto ends = [&] {
      const auto named = linesNaming(app.log(), address);
      return std::count_if(named.begin(), named.end(),
                           [&](const std::string& line) { return isEndLine(line, address); });
    };
    EXPECT_TRUE(test::eventually([&] { return ends() > 0 || !app.running(); }))
        << which.name << ": no end of " << address << " in the log\n"
        << app.log();
    ASSERT_TRUE(app.running()) << which.name << ": the application ended (" << app.ending() << ")\n" << app.log();
    const auto named = linesNaming(app.log(), address);
    EXPECT_EQ(ends(), 1) << which.name << "\n" << ::testing::PrintToString(named);
    for (const auto& line : named) {
      EXPECT_NE(line.find("] info "), std::string::npos) << which.name << ": " << line;
      if (isEndLine(line, address)) std::cout << which.name << ": " << line.substr(line.find("] ") + 2) << "\n";
    }
  }

  // The cut transfer left nothing under the file's name.
  EXPECT_FALSE(std::filesystem::exists(app.home() / "Downloads" / "cut.bin"));

  // A fresh viewer pairs over TLS and gets frames.
  test::TestViewer::Options options;
  options.port = kSecureWebSocketPort;
  options.tls = true;
  auto connected = test::TestViewer::connect(options);
  ASSERT_TRUE(connected) << connected.error().message();
  auto& viewer = **connected;
  ASSERT_TRUE(viewer.pairWithHello(*pin)) << app.log();
  auto watching = viewer.watch(*screen);
  ASSERT_TRUE(watching && watching->as<ServerMessage::Watching>()) << app.log();
  EXPECT_TRUE(viewer.waitForFrame([](const test::ViewerFrame& frame) { return frame.decoded; }))
      << "frames " << viewer.frameCount() << ", decode failures " << viewer.decodeFailures() << "\n"
      << app.log();
  viewer.close();
  ASSERT_TRUE(app.running()) << app.log();
  EXPECT_EQ(app.stop(SIGTERM, 10s), 0) << app.log();
}

// Clicks at the centre of a window over part of the screen, above the noise, each counted where it lands.
class CentreClicks {
 public:
  explicit CentreClicks(test::XorgServer& xorg) : window_(xorg.display(), kLeft, kTop, 400, 300) {
    const auto screen = test::outputsOn(xorg).at("DUMMY0");
    button_ = {JXProtocol::MouseButton::left, true, double(kCentreX) / double(screen.width),
               double(kCentreY) / double(screen.height), 1};
  }
  // A press and a release from `viewer`; true once the click has reached the window.
  bool click(DroppingPeer& viewer) {
    for (bool down : {true, false}) {
      auto event = button_;
      event.down = down;
      if (!viewer.sendText(*ClientMessage(ClientMessage::Input{event}).encode())) return false;
    }
    ++sent_;
    return window_.waitFor(
        [&](const std::vector<test::RecordedEvent>& events) {
          return std::count_if(events.begin(), events.end(), [](const test::RecordedEvent& e) {
                   return e.type == XCB_BUTTON_RELEASE && e.rootX == kCentreX && e.rootY == kCentreY;
                 }) >= sent_;
        },
        5s);
  }

 private:
  static constexpr std::int16_t kLeft = 300, kTop = 200, kCentreX = kLeft + 200, kCentreY = kTop + 150;
  test::RecordingWindow window_;
  JXProtocol::InputEvent::Button button_{};
  std::ptrdiff_t sent_ = 0;
};

// A viewer that reads no video for a while still drives the pointer: while the application's write of a large frame
// waits for the viewer, each click it sends reaches the X server, and when it reads again it gets the rest of the frame
// and the answer to a ping sent with the clicks. A JPEG frame of the noise is larger than the bound past which the
// server reads nothing more from a peer that leaves its answers unread: video frames do not count towards it.
TEST(StalledViewerEndToEnd, ClicksOfAViewerThatReadsNoVideoReachTheScreenWhileItsFrameWaits) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::HeadlessOnNoise running(kWebSocketPort);
  ASSERT_NO_FATAL_FAILURE(running.start());
  auto& app = running.app;
  const auto& pin = running.pin;
  const auto& screen = running.screen;
  CentreClicks clicks(xorg);

  struct Case {
    const char* name;
    std::uint16_t port;
    ClientKind kind;
    std::string_view codec;
    bool frameBeyondReadPause;
  };
  const Case cases[] = {
      {"an app viewer of H.264 over TLS", kSecureWebSocketPort, ClientKind::ios, JXProtocol::codecH264, false},
      {"a browser of JPEG over TLS", kSecureWebSocketPort, ClientKind::browser, JXProtocol::codecJPEG, true},
      {"a browser of JPEG on the plain port", kWebSocketPort, ClientKind::browser, JXProtocol::codecJPEG, true},
  };
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    SCOPED_TRACE(c.name);
    DroppingPeer viewer(c.port, isTls(c.port), "127.0.1." + std::to_string(index + 1), 4096);
    ASSERT_TRUE(viewer.connected());
    std::uint64_t frameLength = 0;
    ASSERT_NO_FATAL_FAILURE(
        PeerDrops(app, *pin, *screen).watchUntilWritingLargeFrame(viewer, c.name, c.kind, c.codec, &frameLength));
    if (c.frameBeyondReadPause) {
      ASSERT_GT(frameLength, kReadPauseSendBytes) << "the noise's frame is too small";
    }
    for (int click = 1; click <= 3; ++click) {
      ASSERT_TRUE(clicks.click(viewer)) << "click " << click << " did not reach the screen while the viewer read "
                                        << "no video\n"
                                        << app.log();
      const auto held = applicationUnsent(viewer);
      EXPECT_TRUE(held && *held > 0) << "click " << click << ": the frame's write no longer waits for the viewer";
    }

    // Reading again, the viewer gets the rest of the frame, then the pong.
    ASSERT_TRUE(viewer.sendText(*ClientMessage(ClientMessage::Ping{17}).encode()));
    EXPECT_EQ(viewer.read(frameLength).size(), frameLength);
    EXPECT_TRUE(viewer.readMessage<ServerMessage>([](const ServerMessage& m) {
      const auto* pong = m.as<ServerMessage::Pong>();
      return pong && pong->sent == 17u;
    })) << app.log();
    viewer.drop();
  }
  ASSERT_TRUE(app.running()) << app.log();
  EXPECT_EQ(app.stop(SIGTERM, 10s), 0) << app.log();
}

// An orderly quit tells every viewer that the computer goes away: the app's WebSocket plain and over TLS and the
// browser's on the HTTPS port each read whole frames, then a close frame "going away" (1001), then the end; also a
// viewer that has left the video unread. Each of these ends has its one line in the log, as every other end has.
TEST(PeerDropsEndToEnd, AnOrderlyQuitSendsEveryViewerGoingAwayBeforeItsSocketCloses) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  test::HeadlessOnNoise running(kWebSocketPort);
  ASSERT_NO_FATAL_FAILURE(running.start());
  auto& app = running.app;
  const auto& pin = running.pin;
  const auto& screen = running.screen;

  struct Viewer {
    const char* name;
    std::uint16_t port;
    ClientKind kind;
    const char* codec;
    // Watches the screen and then reads nothing: video waits unsent for it at the quit.
    bool watchesUnread;
  };
  const Viewer viewers[] = {
      {"app socket", kWebSocketPort, ClientKind::ios, "h264", false},
      {"app socket over TLS, video unread", kSecureWebSocketPort, ClientKind::mac, "h264", true},
      {"browser socket over HTTPS", kHTTPSPort, ClientKind::browser, "jpeg", false},
  };
  std::vector<std::unique_ptr<DroppingPeer>> peers;
  for (const auto& viewer : viewers) {
    SCOPED_TRACE(viewer.name);
    auto& peer = *peers.emplace_back(std::make_unique<DroppingPeer>(
        viewer.port, isTls(viewer.port), "127.0.2." + std::to_string(peers.size() + 1), viewer.watchesUnread ? 4096 : 0));
    ASSERT_TRUE(peer.connected() && peer.upgrade()) << app.log();
    ASSERT_TRUE(peer.sendText(*ClientMessage(helloWithCode(*pin, viewer.kind, {viewer.codec})).encode()));
    auto welcome = peer.readMessage<ServerMessage>([](const ServerMessage& m) { return m.as<ServerMessage::Welcome>(); });
    ASSERT_TRUE(welcome) << app.log();
    if (!viewer.watchesUnread) continue;
    ASSERT_TRUE(peer.sendText(*ClientMessage(ClientMessage::Watch{*screen}).encode()));
    ASSERT_TRUE(test::eventually([&] { return applicationUnsent(peer).value_or(0) > 0; })) << "no video waits";
  }

  // The viewers read while the application quits: it waits a little for the frames under way, not for ever.
  auto quit = std::async(std::launch::async, [&] { return app.stop(SIGTERM, 10s); });
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(viewers[i].name);
    std::optional<std::string> closing;
    while (auto head = peers[i]->readFrameHead()) {
      auto payload = peers[i]->read(head->length);
      ASSERT_EQ(payload.size(), head->length) << "every frame whole";
      if (head->opcode == 8) {
        closing = payload;
        break;
      }
    }
    EXPECT_EQ(closing, std::optional<std::string>(std::string("\x03\xE9", 2))) << "going away";
    EXPECT_EQ(peers[i]->read(1, 5s), "") << "the end follows the close frame";
  }
  EXPECT_EQ(quit.get(), 0) << app.log();
  const auto log = app.log();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto named = linesNaming(log, peers[i]->address());
    EXPECT_EQ(std::count_if(named.begin(), named.end(),
                            [&](const std::string& line) { return isEndLine(line, peers[i]->address()); }),
              1)
        << viewers[i].name << "\n"
        << ::testing::PrintToString(named);
  }
}

}  // namespace
}  // namespace jx
