#pragma once
// The viewer page's side of the tests: a scripted server that serves the page and speaks for its connections,
// frames to show, and the page's messages read back.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/JPEGCompressor.h"
#include "protocol/ClientMessage.h"
#include "server/ServerOverWebSocket.h"
#include "support/Chromium.h"
#include "support/media/SyntheticPictures.h"

namespace jx::test {

using namespace std::chrono_literals;

// The size of the frames the tests send.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A JPEG frame of one colour, as the server sends it.
inline FrameBuffer jpegMessage(const RGBColor& color, std::uint64_t seq) {
  test::BGRAColor bgra{static_cast<std::uint8_t>(color.blue), static_cast<std::uint8_t>(color.green),
                       static_cast<std::uint8_t>(color.red)};
  auto picture = test::twoColorPicture(kWidth, kHeight, bgra, bgra);
  auto compressor = media::JPEGCompressor::create(kWidth, kHeight);
  if (!compressor) throw std::runtime_error("no JPEG compressor");
  auto jpeg = (*compressor)->compress(*picture, 90);
  if (!jpeg) throw std::runtime_error("JPEG compression failed");
  return encodeFrame({FrameHeader::Codec::jpeg, true, seq, JXProtocol::nowMicros(), kWidth, kHeight}, *jpeg);
}

// A plain WebSocket listener whose connections the test speaks for, and the page served over HTTP with
// that listener's port.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::optional<std::string>& computerName) {
    listener_ = WebSocketListener::make(te_.env(), 0, nullptr);
    listener_->onConnection = [this, queue = listener_->queue()](std::shared_ptr<WebSocketConnection> connection) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        index = connections_.size();
        connections_.push_back({connection, {}});
      }
      connection->onText = [this, index](std::string text) {
        std::lock_guard lock(mutex_);
        connections_[index].texts.push_back(std::move(text));
        changed_.notify_all();
      };
      connection->onClose = [](std::optional<std::error_code>) {};
      connection->start(queue);
      changed_.notify_all();
    };
    port_ = test::runAndWait(te_.env().pool.executor(), listener_->start());
    auto page = StreamServer::renderViewerPage(loadViewerPageTemplate(test::sourceDir() / "resources"), port_,
                                               "test-host.local", computerName);
    http_ = HTTPListener::make(te_.env(), 0, nullptr,
                               [page](const HTTPRequest&) { return HTTPOutcome::respond(HTTPResponse::html(page)); });
    httpPort_ = test::runAndWait(te_.env().pool.executor(), http_->start());
  }
  ~ScriptedServer() {
    http_->stop();
    listener_->stop();
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) connection.socket->close();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(httpPort_) + "/"; }

  // The next text that connection `index` sent after the `from` first ones; none after 20 s.
  std::optional<std::string> text(std::size_t index, std::size_t at) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s,
                           [&] { return index < connections_.size() && connections_[index].texts.size() > at; }))
      return std::nullopt;
    return connections_[index].texts[at];
  }
  std::size_t textCount(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < connections_.size() ? connections_[index].texts.size() : 0;
  }
  // Connections the page has opened so far.
  std::size_t connectionCount() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  std::shared_ptr<WebSocketConnection> connection(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return index < connections_.size(); });
    return index < connections_.size() ? connections_[index].socket : nullptr;
  }

 private:
  struct Connection {
    std::shared_ptr<WebSocketConnection> socket;
    std::vector<std::string> texts;
  };
  test::TestEnvironment te_;
  std::shared_ptr<WebSocketListener> listener_;
  std::shared_ptr<HTTPListener> http_;
  std::uint16_t port_ = 0;
  std::uint16_t httpPort_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;
};

// The server's welcome to a paired page, listing the virtual display "Desk" (1280 × 720); `extra` adds keys
// (R"(,"features":["webrtc"])").
inline std::string welcomeToDesk(const std::string& extra = "") {
  return R"({"type":"welcome","session":"33333333-3333-4333-8333-333333333333","token":"token-1",)"
         R"("maxInFlight":2,"version":1,"displays":[{"id":")" +
         kVirtual.string() +
         R"(","name":"Desk","width":1280,"height":720,"hiDPI":false,"connected":true,"screen":false,"locked":false}])" +
         extra + "}";
}
// A display's Watch button, as the page's script finds it.
inline std::string watchButtonOf(const Uuid& display) {
  return "document.querySelector('li[data-display=\"" + display.string() + "\"] button')";
}

// The viewer page in a stock Chromium (as a user's browser, in the chosen streaming mode) against a scripted
// server whose computer is named "Studio".
struct ScriptedPage {
  explicit ScriptedPage(const std::string& mode) : viewer(server.url(), mode, nullptr, BrowserFlags::stock) {}

  // Chromium runs, and the page connected and said hello.
  bool opened() { return viewer && server.connection(0) && server.text(0, 0); }
  // The server on `connection` asks for the pairing code; true once the page shows its field.
  bool asksForTheCode(std::size_t connection = 0) {
    auto socket = server.connection(connection);
    if (!socket) return false;
    socket->sendText(R"({"type":"pair"})");
    return viewer.waitUntil("!document.getElementById('pairing').hidden");
  }
  DevTools& page() { return viewer.devTools(); }

  ScriptedServer server{"Studio"};
  ViewerPage viewer;
};

// The text an element of the page shows, and a script that is true once it shows `text`.
inline std::string shownText(DevTools& page, const std::string& id) {
  return page.evaluate("document.getElementById('" + id + "').textContent").get<std::string>();
}
inline std::string textIs(const std::string& id, const std::string& text) {
  return "document.getElementById('" + id + "').textContent === " + json::Json(text).dump();
}

// The page's clock stands still until the test runs it; meanwhile the page's connections do not open.
inline void stopTheClock(DevTools& page) {
  page.call("Emulation.setVirtualTimePolicy", {{"policy", "pause"}});
}
// The page's clock runs on by itself again, skipping the times when nothing is due.
inline void letTheClockGo(DevTools& page) {
  page.call("Emulation.setVirtualTimePolicy", {{"policy", "advance"}});
}
// Runs the page's clock `milliseconds` ahead (timers fire as they come due), then stops it again.
inline bool runTheClock(DevTools& page, double milliseconds) {
  const double until = page.evaluate("performance.now()").get<double>() + milliseconds;
  page.call("Emulation.setVirtualTimePolicy", {{"policy", "advance"}, {"budget", milliseconds}});
  // Within a millisecond: the virtual clock counts in whole microseconds.
  return page.waitUntil("performance.now() > " + std::to_string(until - 1));
}

// A message the page sent, decoded; throws when it sent none or one the server could not read.
inline JXProtocol::ClientMessage decodeClient(const std::optional<std::string>& text) {
  if (!text) throw std::runtime_error("the page sent nothing");
  auto message = JXProtocol::ClientMessage::decode(*text);
  if (!message) throw std::runtime_error("the page sent an unreadable message: " + *text);
  return *message;
}

// The next input message of connection `index` from message `next` on (moving `next` past it), acknowledgements
// passed over; none when nothing came.
inline std::optional<JXProtocol::InputEvent> nextInput(ScriptedServer& server, std::size_t index, std::size_t& next) {
  for (;;) {
    auto text = server.text(index, next);
    if (!text) return std::nullopt;
    ++next;
    auto message = decodeClient(text);
    if (message.as<JXProtocol::ClientMessage::Ack>()) continue;
    if (auto* input = message.as<JXProtocol::ClientMessage::Input>()) return input->event;
    ADD_FAILURE() << "not an input: " << *text;
    return std::nullopt;
  }
}

}  // namespace jx::test
