// The viewer page "receiver.html" in headless Chromium, inside a private network: first against a
// scripted server that checks every message the page's script sends, then against the real viewer
// server, where it pairs with the typed code, watches a display and shows its frames.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "resources/ScriptedPageServer.h"
#include "webrtc/WebRTCFeed.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ClientMessage;
using test::decodeClient;
using test::jpegMessage;
using test::kHeight;
using test::kScreen;
using test::kVirtual;
using test::kWidth;
using test::RGBColor;
using test::ScriptedServer;

RGBColor colorOf(std::uint32_t rgb) {
  return {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)};
}

// The texts a page shows from its markup and scripts: text between tags outside scripts and styles; the
// placeholder, aria-label, title and alt attributes; every string and template literal of the scripts, the
// parts of a template outside its ${...}. Comments and regular expressions are left out: they are not shown.
class ShownTexts {
 public:
  explicit ShownTexts(const std::string& page) {
    std::string markup;
    for (std::size_t at = 0; at < page.size();) {
      const auto script = page.find("<script", at), style = page.find("<style", at);
      const auto opens = std::min(script, style);
      markup += page.substr(at, opens - at);
      if (opens == std::string::npos) break;
      const std::string closing = opens == script ? "</script>" : "</style>";
      const auto body = page.find('>', opens) + 1;
      const auto closes = std::min(page.find(closing, body), page.size());
      if (opens == script) scanScript(page.substr(body, closes - body));
      at = std::min(closes + closing.size(), page.size());
    }
    static const std::regex attribute(R"#(\b(?:placeholder|aria-label|title|alt)="([^"]*)")#");
    for (std::sregex_iterator it(markup.begin(), markup.end(), attribute), end; it != end; ++it)
      texts_.push_back((*it)[1]);
    static const std::regex tag(R"(<[^>]*>)");
    std::istringstream lines(std::regex_replace(markup, tag, "\n"));
    for (std::string line; std::getline(lines, line);)
      if (line.find_first_not_of(" \t\r") != std::string::npos) texts_.push_back(line);
  }
  std::vector<std::string> texts() const { return texts_; }

 private:
  void scanScript(const std::string& code) {
    std::size_t at = 0;
    scanCode(code, at, false);
  }

  // Code up to its end, or up to the "}" that closes a template's ${ when `inPlaceholder`.
  void scanCode(const std::string& code, std::size_t& at, bool inPlaceholder) {
    int braces = 0;
    // A "/" after one of these (or at the start) opens a regular expression; after a name, number or ")" it
    // divides.
    char previous = '(';
    while (at < code.size()) {
      const char c = code[at];
      if (c == '/' && at + 1 < code.size() && code[at + 1] == '/') {
        at = code.find('\n', at);
        if (at == std::string::npos) at = code.size();
      } else if (c == '/' && at + 1 < code.size() && code[at + 1] == '*') {
        at = code.find("*/", at + 2);
        at = at == std::string::npos ? code.size() : at + 2;
      } else if (c == '/' && std::string_view("(,=:[!&|?{};+-*%<>~^").find(previous) != std::string_view::npos) {
        skipRegularExpression(code, at);
        previous = 'x';
      } else if (c == '"' || c == '\'') {
        texts_.push_back(quoted(code, at, c));
        previous = 'x';
      } else if (c == '`') {
        scanTemplate(code, at);
        previous = 'x';
      } else {
        ++at;
        if (c == '{') ++braces;
        if (c == '}' && braces-- == 0 && inPlaceholder) return;
        if (!std::isspace(static_cast<unsigned char>(c))) previous = c;
      }
    }
  }

  static std::string quoted(const std::string& code, std::size_t& at, char quote) {
    std::string text;
    for (++at; at < code.size() && code[at] != quote; ++at) {
      if (code[at] == '\\') text += code[at++];
      text += code[at];
    }
    ++at;
    return text;
  }

  void scanTemplate(const std::string& code, std::size_t& at) {
    std::string text;
    for (++at; at < code.size() && code[at] != '`';) {
      if (code[at] == '\\') {
        text += code.substr(at, 2);
        at += 2;
      } else if (code.compare(at, 2, "${") == 0) {
        at += 2;
        scanCode(code, at, true);
        text += "…";
      } else {
        text += code[at++];
      }
    }
    ++at;
    texts_.push_back(text);
  }

  static void skipRegularExpression(const std::string& code, std::size_t& at) {
    bool inClass = false;
    for (++at; at < code.size(); ++at) {
      const char c = code[at];
      if (c == '\\') {
        ++at;
      } else if (c == '[') {
        inClass = true;
      } else if (c == ']') {
        inClass = false;
      } else if (c == '/' && !inClass) {
        ++at;
        break;
      }
    }
    while (at < code.size() && std::isalpha(static_cast<unsigned char>(code[at]))) ++at;
  }

  std::vector<std::string> texts_;
};

// Our WebRTC engine (lowest latency on) offering display kVirtual to one client.
struct EngineOffer {
  test::TestEnvironment environment;
  std::shared_ptr<WebRTCRedozo> redozo;
  Uuid client;
  std::mutex mutex;
  std::vector<WebRTCSignal> signals;

  EngineOffer() {
    WebRTCRedozoSettings settings;
    settings.lowestLatency = true;
    redozo = WebRTCRedozo::create(environment.env(), settings);
    client = Uuid::random(environment.env().random);
  }
  ~EngineOffer() { redozo->stopAll(); }

  // The offer and its first candidate as the server's messages; none when they did not come within 10 s.
  std::vector<std::string> messages() {
    redozo->offer(client, kVirtual, std::nullopt, [this](const WebRTCSignal& signal) {
      std::lock_guard lock(mutex);
      signals.push_back(signal);
    });
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (signals.size() >= 2) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::vector<std::string> texts;
    std::lock_guard lock(mutex);
    for (const auto& signal : signals)
      WebRTCSignalingAdapter::forwardSignal(signal, [&](const JXProtocol::ServerMessage& message) {
        texts.push_back(message.encode().value());
      });
    return texts;
  }
};


TEST(ReceiverPage, ParsesHeadersAcknowledgesFramesAndKeepsItsDeviceAndToken) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedServer server(R"(Kitchen "iMac" / 2)");
  test::ViewerPage viewer(server.url(), "jpeg", nullptr, test::BrowserFlags::stock);
  ASSERT_TRUE(viewer);
  auto* page = &viewer.devTools();

  // The header as the page reads it: big-endian, 64-bit numbers exact, the key-frame bit alone counts.
  ASSERT_TRUE(page->waitUntil("window.receiver"));
  const std::string header = R"((codec, flags, length) => {
      const full = new ArrayBuffer(Math.max(length, 28));
      const view = new DataView(full);
      view.setUint8(0, codec); view.setUint8(1, flags); view.setUint8(2, 0xEE); view.setUint8(3, 0xEE);
      view.setBigUint64(4, 0x0102030405060708n); view.setBigUint64(12, 1700000000123456n);
      view.setUint32(20, 1920); view.setUint32(24, 1080);
      const h = receiver.parseFrameHeader(full.slice(0, length));
      return h && [h.codecName, h.keyframe, h.seq.toString(), h.timestampMicros.toString(), h.width, h.height];
    })";
  struct Case {
    int codec;
    int flags;
    int length;
    json::Json parsed;
  };
  const Case cases[] = {
      {1, 0xFF, 28, {"jpeg", true, "72623859790382856", "1700000000123456", 1920, 1080}},
      {2, 0xFE, 40, {"h264", false, "72623859790382856", "1700000000123456", 1920, 1080}},
      {3, 1, 28, {"hevc", true, "72623859790382856", "1700000000123456", 1920, 1080}},
      {0, 0, 28, nullptr},
      {4, 0, 28, nullptr},
      {1, 0, 27, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.codec) + " " + std::to_string(c.length));
    auto parsed = page->evaluate("(" + header + ")(" + std::to_string(c.codec) + ", " + std::to_string(c.flags) + ", " +
                                 std::to_string(c.length) + ")");
    if (c.parsed.is_null())
      EXPECT_TRUE(parsed.is_null() || parsed == false) << parsed.dump();
    else
      EXPECT_EQ(parsed, c.parsed);
  }
  auto largest = decodeClient(page->evaluate("receiver.ackText(2n ** 64n - 1n)").get<std::string>());
  ASSERT_TRUE(largest.as<ClientMessage::Ack>());
  EXPECT_EQ(largest.as<ClientMessage::Ack>()->seq, UINT64_MAX);
  EXPECT_EQ(page->evaluate("document.title"), "Kitchen \"iMac\" / 2 · Vellumar");
  EXPECT_EQ(page->evaluate("document.getElementById('host').textContent"), "test-host.local");

  // Hello: a browser that takes JPEG, with a device identifier of its own and nothing stored yet.
  auto hello = decodeClient(server.text(0, 0));
  ASSERT_TRUE(hello.as<ClientMessage::Hello>());
  const auto first = *hello.as<ClientMessage::Hello>();
  EXPECT_EQ(first.kind, ClientKind::browser);
  EXPECT_EQ(first.codecs, std::vector<std::string>{"jpeg"});
  EXPECT_FALSE(first.name.empty());
  ASSERT_TRUE(first.device);
  EXPECT_TRUE(Uuid::parse(*first.device)) << *first.device;
  EXPECT_FALSE(first.token);
  EXPECT_FALSE(first.pin);

  // Pairing required: the code typed into the page goes out in a new hello.
  auto socket = server.connection(0);
  socket->sendText(R"({"type":"pair"})");
  ASSERT_TRUE(page->waitUntil("!document.getElementById('pairing').hidden"));
  EXPECT_EQ(page->evaluate("document.getElementById('state').dataset.state"), "pairing");
  page->evaluate("document.getElementById('pin').value = '123456'; document.getElementById('pair-button').click()");
  auto withPin = decodeClient(server.text(0, 1));
  ASSERT_TRUE(withPin.as<ClientMessage::Hello>());
  EXPECT_EQ(withPin.as<ClientMessage::Hello>()->pin, "123456");
  EXPECT_EQ(withPin.as<ClientMessage::Hello>()->device, first.device);

  // The server's reason in the page's own words.
  socket->sendText(R"({"type":"error","reason":"wrong pairing code"})");
  ASSERT_TRUE(page->waitUntil("document.getElementById('message').textContent === "
                              "'Wrong pairing code. Enter the 6-digit code shown on the computer.'"));

  // Welcome: the token is stored, a locked screen is shown locked and cannot be chosen.
  socket->sendText(R"({"type":"welcome","session":"33333333-3333-4333-8333-333333333333","token":"token-1",)"
                   R"("maxInFlight":2,"version":1,"displays":[)"
                   R"({"id":")" +
                   kVirtual.string() +
                   R"(","name":"iPad <b>","width":1024,"height":768,"hiDPI":true,"connected":true,)"
                   R"("screen":false,"locked":false},)"
                   R"({"id":")" +
                   kScreen.string() +
                   R"(","name":"Built-in","width":1512,"height":982,"hiDPI":true,"connected":true,)"
                   R"("screen":true,"locked":true}]})");
  ASSERT_TRUE(page->waitUntil("document.querySelectorAll('#display-list li').length === 2"));
  EXPECT_EQ(page->evaluate("localStorage.getItem('jx.token')"), "token-1");
  EXPECT_EQ(page->evaluate("document.getElementById('message').hidden"), true);
  const std::string screenItem = "document.querySelector('li[data-display=\"" + kScreen.string() + "\"]')";
  const std::string virtualItem = "document.querySelector('li[data-display=\"" + kVirtual.string() + "\"]')";
  EXPECT_EQ(page->evaluate(screenItem + ".classList.contains('locked')"), true);
  EXPECT_EQ(page->evaluate(screenItem + ".querySelector('button').disabled"), true);
  EXPECT_EQ(page->evaluate(virtualItem + ".querySelector('button').disabled"), false);
  EXPECT_EQ(page->evaluate(virtualItem + ".querySelector('.name').textContent"), "iPad <b>");

  page->evaluate(virtualItem + ".querySelector('button').click()");
  auto watch = decodeClient(server.text(0, 2));
  ASSERT_TRUE(watch.as<ClientMessage::Watch>());
  EXPECT_EQ(watch.as<ClientMessage::Watch>()->display, kVirtual);
  socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
  ASSERT_TRUE(page->waitUntil("!document.getElementById('viewer').hidden"));
  EXPECT_EQ(page->evaluate("document.getElementById('state').dataset.state"), "watching");

  // Every frame is acknowledged with its exact number, also one that does not decode; messages that
  // are no frame are not.
  const std::uint64_t base = (std::uint64_t{1} << 53) + 1;
  socket->sendBinary(shareBytes(jpegMessage({220, 40, 30}, base).bytes()));
  const std::uint8_t broken[] = {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'};
  socket->sendBinary(
      shareBytes(encodeFrame({FrameHeader::Codec::jpeg, false, base + 1, 0, kWidth, kHeight}, broken).bytes()));
  socket->sendBinary(shareBytes(std::vector<std::uint8_t>(20, 1)));
  auto unknownCodec = encodeFrame({FrameHeader::Codec::jpeg, false, base + 5, 0, 1, 1}, broken).bytes();
  unknownCodec[0] = 9;
  socket->sendBinary(shareBytes(unknownCodec));
  socket->sendBinary(shareBytes(jpegMessage({220, 40, 30}, base + 2).bytes()));
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto ack = decodeClient(server.text(0, 3 + i));
    ASSERT_TRUE(ack.as<ClientMessage::Ack>()) << i;
    EXPECT_EQ(ack.as<ClientMessage::Ack>()->seq, base + i);
  }
  EXPECT_EQ(page->evaluate("receiver.state.decodeErrors"), 1);
  auto centre = page->evaluate(R"((() => {
      const canvas = document.getElementById('screen');
      const pixel = canvas.getContext('2d').getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
      return [canvas.width, canvas.height, pixel[0], pixel[1], pixel[2]];
    })())");
  ASSERT_TRUE(centre.is_array()) << centre.dump();
  EXPECT_EQ(centre[0], kWidth);
  EXPECT_EQ(centre[1], kHeight);
  const RGBColor drawn{centre[2].get<int>(), centre[3].get<int>(), centre[4].get<int>()};
  EXPECT_TRUE(drawn.near({220, 40, 30})) << centre.dump();
  std::this_thread::sleep_for(100ms);  // room for a message too many to show
  EXPECT_EQ(server.textCount(0), 6u);

  // Reload: the page comes back with the same device and the stored token, and asks for its display.
  socket->sendText(R"({"type":"reload"})");
  auto again = decodeClient(server.text(1, 0));
  ASSERT_TRUE(again.as<ClientMessage::Hello>());
  EXPECT_EQ(again.as<ClientMessage::Hello>()->device, first.device);
  EXPECT_EQ(again.as<ClientMessage::Hello>()->token, "token-1");

  // A server that goes away leaves the page showing it and trying again.
  auto second = server.connection(1);
  second->close();
  ASSERT_TRUE(page->waitUntil("document.getElementById('state').dataset.state === 'closed'"));
  auto retried = decodeClient(server.text(2, 0));
  ASSERT_TRUE(retried.as<ClientMessage::Hello>());
  EXPECT_EQ(retried.as<ClientMessage::Hello>()->token, "token-1");
}

TEST(ReceiverPage, PairsWithTheTypedCodeWatchesAndShowsThePaintedColour) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  test::ServerOverWebSocket live({.requiresPairing = true, .servesPage = true});
  test::ViewerPage viewer("http://127.0.0.1:" + std::to_string(live.httpPort()) + "/", "", nullptr,
                          test::BrowserFlags::stock);
  ASSERT_TRUE(viewer);
  auto* page = &viewer.devTools();

  ASSERT_TRUE(page->waitUntil("!document.getElementById('pairing').hidden")) << viewer.chromium().log();
  page->evaluate("document.getElementById('pin').value = '012345'; document.getElementById('pair-button').click()");
  const std::string watchButton = "document.querySelector('li[data-display=\"" + kVirtual.string() + "\"] button')";
  ASSERT_TRUE(page->waitUntil(watchButton + " && !" + watchButton + ".disabled"));
  EXPECT_EQ(page->evaluate("document.querySelector('li[data-display=\"" + kScreen.string() +
                           "\"]').classList.contains('locked')"),
            false);
  EXPECT_EQ(page->evaluate("Boolean(localStorage.getItem('jx.token'))"), true);
  EXPECT_EQ(live.onServer([&] { return live.server().paired().size(); }), 1u);

  page->evaluate(watchButton + ".click()");
  ASSERT_TRUE(page->waitUntil("document.getElementById('state').dataset.state === 'watching'"));

  // Frames keep coming, as from a streamer, until the page has drawn and acknowledged some.
  const RGBColor painted{40, 160, 220};
  std::uint64_t seq = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until &&
         page->evaluate("receiver.state.lastFrame !== null && receiver.state.acks >= 3") != true) {
    ++seq;
    live.deliver(jpegMessage(painted, seq), {FrameHeader::Codec::jpeg, true, seq, 0, kWidth, kHeight}, kVirtual,
                 StreamFeed::jpeg);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(page->evaluate("receiver.state.acks >= 3"), true);

  auto png = page->screenshotPNG();
  const auto saved = test::testOutputFolder() / "receiver.png";
  {
    std::ofstream out(saved, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  auto picture = test::readPNG(png);
  ASSERT_TRUE(picture);
  auto rect = page->evaluate(R"((() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2, r.width, window.devicePixelRatio];
    })())");
  ASSERT_TRUE(rect.is_array());
  EXPECT_GT(rect[2].get<double>(), 0.0);
  const double scale = rect[3].get<double>();
  const int x = static_cast<int>(rect[0].get<double>() * scale);
  const int y = static_cast<int>(rect[1].get<double>() * scale);
  ASSERT_LT(x, picture->width);
  ASSERT_LT(y, picture->height);
  const RGBColor shown = colorOf(picture->rgbAt(x, y));
  EXPECT_TRUE(shown.near(painted)) << shown.text() << " in " << saved;

  // The real server saw the page's acknowledgements: nothing stays in flight once frames stop.
  bool drained = false;
  for (int i = 0; i < 100 && !drained; ++i) {
    auto clients = live.clients();
    drained = clients.size() == 1 && clients[0].inFlight.empty() && clients[0].holdsToken &&
              clients[0].summary.watching == kVirtual && clients[0].summary.kind == ClientKind::browser;
    if (!drained) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(drained);
}

// Efficient Streaming against a scripted server that relays our WebRTC engine: the page asks for WebRTC, falls
// back to JPEG when the server does not offer it, answers an offer whose candidates came first, plays the video,
// reports what it sees, and asks again in the other mode when the user switches.
TEST(ReceiverPage, AnswersOffersToleratesEarlyCandidatesAndReportsWhatItPlays) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedServer server("Studio");
  test::ViewerPage viewer(server.url(), "");
  ASSERT_TRUE(viewer);
  auto* page = &viewer.devTools();
  auto socket = server.connection(0);
  ASSERT_TRUE(socket);
  std::size_t next = 0;
  auto nextMessage = [&] { return decodeClient(server.text(0, next++)); };

  auto hello = nextMessage();
  ASSERT_TRUE(hello.as<ClientMessage::Hello>());
  EXPECT_EQ(hello.as<ClientMessage::Hello>()->codecs, std::vector<std::string>{"webrtc"});
  EXPECT_EQ(page->evaluate("document.getElementById('mode').value"), "webrtc");
  const std::string welcome = R"({"type":"welcome","session":"33333333-3333-4333-8333-333333333333",)"
                              R"("token":"token-1","maxInFlight":2,"version":1,"displays":[{"id":")" +
                              kVirtual.string() +
                              R"(","name":"Desk","width":1280,"height":720,"hiDPI":false,"connected":true,)"
                              R"("screen":false,"locked":false}])";
  // A server without WebRTC: the page asks for JPEG frames on this connection.
  socket->sendText(welcome + "}");
  auto fallback = nextMessage();
  ASSERT_TRUE(fallback.as<ClientMessage::Hello>());
  EXPECT_EQ(fallback.as<ClientMessage::Hello>()->codecs, std::vector<std::string>{"jpeg"});
  EXPECT_EQ(fallback.as<ClientMessage::Hello>()->token, "token-1");
  ASSERT_TRUE(page->waitUntil("document.getElementById('mode').value === 'jpeg'"));

  // Next time the server offers WebRTC (the user turned it on): the page reconnects and keeps to WebRTC.
  socket->close();
  auto second = server.connection(1);
  ASSERT_TRUE(second);
  next = 0;
  auto nextOnSecond = [&] { return decodeClient(server.text(1, next++)); };
  auto again = nextOnSecond();
  ASSERT_TRUE(again.as<ClientMessage::Hello>());
  EXPECT_EQ(again.as<ClientMessage::Hello>()->codecs, std::vector<std::string>{"webrtc"});
  second->sendText(welcome + R"(,"features":["webrtc"]})");
  const std::string watchButton = "document.querySelector('li[data-display=\"" + kVirtual.string() + "\"] button')";
  ASSERT_TRUE(page->waitUntil(watchButton + " && !" + watchButton + ".disabled"));
  page->evaluate(watchButton + ".click()");
  auto watch = nextOnSecond();
  ASSERT_TRUE(watch.as<ClientMessage::Watch>());
  second->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
  ASSERT_TRUE(page->waitUntil("!document.getElementById('video').hidden"));

  // Our engine's offer and candidates, the candidates sent first.
  EngineOffer engine;
  auto source = engine.redozo->videoSource(kVirtual);
  ASSERT_TRUE(source) << "the WebRTC engine did not start";
  auto& redozo = engine.redozo;
  const Uuid client = engine.client;
  auto texts = engine.messages();
  ASSERT_GE(texts.size(), 2u);
  std::rotate(texts.begin(), texts.begin() + 1, texts.end());
  for (const auto& text : texts) second->sendText(text);

  std::atomic<bool> feeding = true;
  std::thread feeder([&] {
    for (int i = 0; feeding; ++i) {
      source->push(test::syntheticPicture(i % 8, 640, 360), std::chrono::steady_clock::now());
      std::this_thread::sleep_for(40ms);
    }
  });
  bool answered = false, reported = false;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < until && !(answered && reported)) {
    auto text = server.text(1, next);
    if (!text) break;
    ++next;
    auto message = decodeClient(text);
    if (auto* answer = message.as<ClientMessage::Answer>()) {
      answered = true;
      redozo->receive(WebRTCSignal{WebRTCSignal::Answer{answer->sdp}}, client);
    } else if (auto* candidate = message.as<ClientMessage::Candidate>()) {
      EXPECT_TRUE(candidate->candidate.candidate.starts_with("candidate:")) << *text;
      EXPECT_EQ(candidate->candidate.sdpMLineIndex, 0);
      redozo->receive(WebRTCSignal{WebRTCSignal::Candidate{candidate->candidate}}, client);
    } else if (auto* report = message.as<ClientMessage::Report>()) {
      reported = true;
      EXPECT_TRUE(report->text.starts_with("webrtc H264 640x360")) << report->text;
    }
  }
  // Chromium gathers no candidate of its own on loopback: our end learns its address from its checks.
  EXPECT_TRUE(answered);
  EXPECT_TRUE(reported) << "no report within 40 s";
  auto stats = page->evaluate("receiver.webRTCStats()");
  ASSERT_TRUE(stats.is_object()) << stats.dump();
  EXPECT_GT(stats["framesDecoded"].get<double>(), 10) << stats.dump();
  // The status names the mode and the frames presented; the Mac's lowest latency asked for no jitter buffer.
  EXPECT_TRUE(page->waitUntil("/^640 × 360 · Efficient Streaming \\(WebRTC\\) · [1-9][0-9]* fps$/.test("
                              "document.getElementById('frame-info').textContent)"))
      << page->evaluate("document.getElementById('frame-info').textContent").dump();
  EXPECT_EQ(page->evaluate("receiver.state.jitterBufferTarget"), 0);

  // The user switches to JPEG: a new hello asks for it and the display is watched again.
  page->evaluate("(() => { const m = document.getElementById('mode'); m.value = 'jpeg'; m.dispatchEvent(new Event('change')); })()");
  std::optional<ClientMessage> switched;
  for (int i = 0; i < 5; ++i) {
    auto message = nextOnSecond();
    if (message.as<ClientMessage::Hello>()) {
      switched = message;
      break;
    }
  }
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->as<ClientMessage::Hello>()->codecs, std::vector<std::string>{"jpeg"});
  EXPECT_EQ(page->evaluate("localStorage.getItem('jx.mode')"), "jpeg");
  EXPECT_EQ(page->evaluate("receiver.state.webRTCStats"), nullptr);
  feeding = false;
  feeder.join();
}

// A WebRTC connection that shows no picture (the server offers, but nothing ever plays) gives way: the page asks
// for JPEG on the connection, watches the display again, says why beside the picture, and the menu shows JPEG;
// WebRTC chosen there again is asked for again, and the line goes.
TEST(ReceiverPage, FallsBackToJPEGWithAReasonWhenWebRTCShowsNoPicture) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedServer server("Studio");
  test::ViewerPage viewer(server.url(), "");
  ASSERT_TRUE(viewer);
  auto* page = &viewer.devTools();
  auto socket = server.connection(0);
  ASSERT_TRUE(socket);
  std::size_t next = 0;
  // The next message of a kind, others (candidates, reports) passed over.
  auto nextOf = [&]<class Kind>(Kind*) -> std::optional<Kind> {
    for (int i = 0; i < 20; ++i) {
      auto message = decodeClient(server.text(0, next++));
      if (auto* wanted = message.as<Kind>()) return *wanted;
    }
    return std::nullopt;
  };
  auto hello = nextOf(static_cast<ClientMessage::Hello*>(nullptr));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->codecs, std::vector<std::string>{"webrtc"});
  socket->sendText(test::welcomeToDesk(R"(,"features":["webrtc"])"));
  const std::string watchButton = test::watchButtonOf(kVirtual);
  ASSERT_TRUE(page->waitUntil(watchButton + " && !" + watchButton + ".disabled"));
  page->evaluate(watchButton + ".click()");
  ASSERT_TRUE(nextOf(static_cast<ClientMessage::Watch*>(nullptr)));
  socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");

  EngineOffer engine;
  ASSERT_TRUE(engine.redozo->videoSource(kVirtual)) << "the WebRTC engine did not start";
  const auto offer = engine.messages();
  ASSERT_GE(offer.size(), 2u);
  for (const auto& text : offer) socket->sendText(text);
  ASSERT_TRUE(nextOf(static_cast<ClientMessage::Answer*>(nullptr)));
  // The answer goes nowhere: no picture comes.

  auto fallback = nextOf(static_cast<ClientMessage::Hello*>(nullptr));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->codecs, std::vector<std::string>{"jpeg"});
  auto again = nextOf(static_cast<ClientMessage::Watch*>(nullptr));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->display, kVirtual);
  const std::string reason =
      "Efficient Streaming (WebRTC) showed no picture within 4 seconds, so the picture comes over Compatibility "
      "Streaming (JPEG).";
  EXPECT_EQ(page->evaluate("document.getElementById('notice').textContent"), reason);
  EXPECT_EQ(page->evaluate("document.getElementById('mode').value"), "jpeg");
  // The server's welcome to the new hello keeps the line.
  socket->sendText(R"({"type":"welcome","session":"33333333-3333-4333-8333-333333333333","maxInFlight":2,)"
                   R"("version":1,"features":["webrtc"],"displays":[{"id":")" +
                   kVirtual.string() +
                   R"(","name":"Desk","width":1280,"height":720,"hiDPI":false,"connected":true,)"
                   R"("screen":false,"locked":false}]})");
  socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
  socket->sendBinary(shareBytes(jpegMessage({0x20, 0xA0, 0x40}, 1).bytes()));
  ASSERT_TRUE(page->waitUntil("receiver.state.acks === 1"));
  EXPECT_EQ(page->evaluate("document.getElementById('notice').textContent"), reason);
  EXPECT_EQ(page->evaluate("document.getElementById('notice').hidden"), false);
  EXPECT_EQ(page->evaluate("receiver.state.mode"), "jpeg");
  {
    auto png = page->screenshotPNG();
    std::ofstream out(test::testOutputFolder() / "receiver-webrtc-fallback.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }

  // The user asks for WebRTC again.
  page->evaluate("(() => { const m = document.getElementById('mode'); m.value = 'webrtc'; "
                 "m.dispatchEvent(new Event('change')); })()");
  auto chosen = nextOf(static_cast<ClientMessage::Hello*>(nullptr));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->codecs, std::vector<std::string>{"webrtc"});
  EXPECT_EQ(page->evaluate("document.getElementById('notice').hidden"), true);
}

// Remote control from the page against a scripted server: the code typed or pasted as the Mac shows it; pointer,
// drag, wheel, pinch and keys over the letterboxed picture as fractions of the display while control is allowed;
// held keys let go when the page loses the focus; nothing once control is off, which the page shows.
TEST(ReceiverPage, SendsPointerWheelPinchAndKeysOverThePictureWhileControlIsAllowed) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  ScriptedServer server("Studio");
  test::ViewerPage viewer(server.url(), "jpeg", nullptr, test::BrowserFlags::stock);
  ASSERT_TRUE(viewer);
  auto* page = &viewer.devTools();
  auto socket = server.connection(0);
  ASSERT_TRUE(socket);
  std::size_t next = 0;
  auto nextMessage = [&] { return decodeClient(server.text(0, next++)); };
  ASSERT_TRUE(nextMessage().as<ClientMessage::Hello>());

  // Typed with its space, and pasted with it: both go out as six digits.
  socket->sendText(R"({"type":"pair"})");
  ASSERT_TRUE(page->waitUntil("!document.getElementById('pairing').hidden"));
  page->evaluate("document.getElementById('pin').focus()");
  page->type("123 456");
  EXPECT_EQ(page->evaluate("document.getElementById('pin').value"), "123 456");
  page->pressKey("Enter", "Enter", 13, "\r");
  auto typed = nextMessage();
  ASSERT_TRUE(typed.as<ClientMessage::Hello>());
  EXPECT_EQ(typed.as<ClientMessage::Hello>()->pin, "123456");
  EXPECT_EQ(page->evaluate("document.getElementById('pin').value"), "");
  page->call("Input.insertText", {{"text", "654 321"}});
  page->evaluate("document.getElementById('pair-button').click()");
  auto pasted = nextMessage();
  ASSERT_TRUE(pasted.as<ClientMessage::Hello>());
  EXPECT_EQ(pasted.as<ClientMessage::Hello>()->pin, "654321");

  socket->sendText(R"({"type":"welcome","session":"33333333-3333-4333-8333-333333333333","token":"token-1",)"
                   R"("maxInFlight":2,"version":1,"control":"allowed","displays":[{"id":")" +
                   kVirtual.string() +
                   R"(","name":"Desk","width":320,"height":240,"hiDPI":false,"connected":true,)"
                   R"("screen":false,"locked":false}]})");
  const std::string watchButton = "document.querySelector('li[data-display=\"" + kVirtual.string() + "\"] button')";
  ASSERT_TRUE(page->waitUntil(watchButton + " && !" + watchButton + ".disabled"));
  page->evaluate(watchButton + ".click()");
  ASSERT_TRUE(nextMessage().as<ClientMessage::Watch>());
  socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
  ASSERT_TRUE(page->waitUntil("!document.getElementById('viewer').hidden"));
  // Frames until the status shows the mode and a frame rate.
  std::uint64_t seq = 0;
  const std::string status = "/^320 × 240 · Compatibility Streaming \\(JPEG\\) · [1-9][0-9]* fps$/.test("
                             "document.getElementById('frame-info').textContent)";
  for (int i = 0; i < 100 && page->evaluate(status) != true; ++i) {
    socket->sendBinary(shareBytes(jpegMessage({30, 90, 200}, ++seq).bytes()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(page->evaluate(status), true) << page->evaluate("document.getElementById('frame-info').textContent").dump();
  EXPECT_EQ(page->evaluate("document.getElementById('control-info').textContent"), "Remote control on");

  // The next input message, acknowledgements passed over.
  auto nextInput = [&] { return test::nextInput(server, 0, next); };
  // Page points over display fractions: the 4:3 picture stands pillarboxed in the wide stage.
  auto pageAt = [&](double fx, double fy) {
    auto point = page->evaluate("(() => { const r = receiver.control.pictureRect(); return [r.left + " +
                                std::to_string(fx) + " * r.width, r.top + " + std::to_string(fy) + " * r.height]; })()");
    return std::pair{point[0].get<double>(), point[1].get<double>()};
  };
  auto box = page->evaluate("(() => { const r = document.getElementById('screen').getBoundingClientRect(); "
                            "return [r.left, r.width]; })()");
  auto [leftEdge, topEdge] = pageAt(0, 0);
  ASSERT_GT(leftEdge, box[0].get<double>() + 50) << "the picture is pillarboxed";
  const auto near = [](double a, double b) { return std::abs(a - b) < 0.01; };

  // Outside the picture nothing is sent; over it, a move, then a press with its position.
  page->mouse("mouseMoved", leftEdge - 20, topEdge + 20);
  auto [x1, y1] = pageAt(0.25, 0.75);
  page->mouse("mouseMoved", x1, y1);
  auto move = nextInput();
  ASSERT_TRUE(move && move->as<JXProtocol::InputEvent::Move>());
  EXPECT_TRUE(near(move->as<JXProtocol::InputEvent::Move>()->x, 0.25) && near(move->as<JXProtocol::InputEvent::Move>()->y, 0.75));
  page->mouse("mousePressed", x1, y1, "left", 1);
  std::optional<JXProtocol::InputEvent> press;
  while ((press = nextInput()) && press->as<JXProtocol::InputEvent::Move>()) {
  }
  ASSERT_TRUE(press && press->as<JXProtocol::InputEvent::Button>());
  auto down = *press->as<JXProtocol::InputEvent::Button>();
  EXPECT_EQ(down.button, JXProtocol::MouseButton::left);
  EXPECT_TRUE(down.down);
  EXPECT_EQ(down.clicks, 1);
  EXPECT_TRUE(near(down.x, 0.25) && near(down.y, 0.75)) << down.x << "," << down.y;
  // A drag past the picture's edge is held to the edge, and the release comes there.
  page->mouse("mouseMoved", leftEdge - 40, y1, "left", 1);
  auto drag = nextInput();
  ASSERT_TRUE(drag && drag->as<JXProtocol::InputEvent::Move>());
  EXPECT_EQ(drag->as<JXProtocol::InputEvent::Move>()->x, 0.0);
  page->mouse("mouseReleased", leftEdge - 40, y1, "left", 0);
  std::optional<JXProtocol::InputEvent> release;
  while ((release = nextInput()) && release->as<JXProtocol::InputEvent::Move>()) {
  }
  ASSERT_TRUE(release && release->as<JXProtocol::InputEvent::Button>());
  EXPECT_FALSE(release->as<JXProtocol::InputEvent::Button>()->down);
  EXPECT_EQ(release->as<JXProtocol::InputEvent::Button>()->x, 0.0);

  // The wheel scrolls the Mac's way round, a notch (Chromium's 120 px) as the 40 px of one wheel step there; with
  // Control (a trackpad pinch) it magnifies.
  auto [x2, y2] = pageAt(0.5, 0.5);
  page->call("Input.dispatchMouseEvent", {{"type", "mouseWheel"}, {"x", x2}, {"y", y2}, {"deltaX", 0}, {"deltaY", 120}});
  std::optional<JXProtocol::InputEvent> wheel;
  while ((wheel = nextInput()) && wheel->as<JXProtocol::InputEvent::Move>()) {
  }
  ASSERT_TRUE(wheel && wheel->as<JXProtocol::InputEvent::Scroll>());
  EXPECT_EQ(wheel->as<JXProtocol::InputEvent::Scroll>()->dy, -40);
  EXPECT_EQ(wheel->as<JXProtocol::InputEvent::Scroll>()->dx, 0);
  page->call("Input.dispatchMouseEvent",
             {{"type", "mouseWheel"}, {"x", x2}, {"y", y2}, {"deltaX", 0}, {"deltaY", -50}, {"modifiers", 2}});
  auto pinch = nextInput();
  ASSERT_TRUE(pinch && pinch->as<JXProtocol::InputEvent::Magnify>());
  EXPECT_TRUE(near(pinch->as<JXProtocol::InputEvent::Magnify>()->amount, 0.5));
  EXPECT_EQ(pinch->as<JXProtocol::InputEvent::Magnify>()->phase, JXProtocol::ScrollPhase::began);
  auto pinchEnd = nextInput();
  ASSERT_TRUE(pinchEnd && pinchEnd->as<JXProtocol::InputEvent::Magnify>());
  EXPECT_EQ(pinchEnd->as<JXProtocol::InputEvent::Magnify>()->phase, JXProtocol::ScrollPhase::ended);

  // Keys by the Mac's codes, a modifier as a key of its own: Shift-A.
  auto key = [&](const std::string& type, const std::string& code, const std::string& name, int windowsCode,
                 int modifiers) {
    page->call("Input.dispatchKeyEvent", {{"type", type},
                                          {"code", code},
                                          {"key", name},
                                          {"windowsVirtualKeyCode", windowsCode},
                                          {"modifiers", modifiers}});
  };
  key("rawKeyDown", "ShiftLeft", "Shift", 16, 8);
  key("rawKeyDown", "KeyA", "A", 65, 8);
  key("keyUp", "KeyA", "A", 65, 8);
  key("keyUp", "ShiftLeft", "Shift", 16, 0);
  const std::vector<std::pair<int, bool>> keys{{56, true}, {0, true}, {0, false}, {56, false}};
  for (const auto& [code, isDown] : keys) {
    auto event = nextInput();
    ASSERT_TRUE(event && event->as<JXProtocol::InputEvent::Key>());
    EXPECT_EQ(event->as<JXProtocol::InputEvent::Key>()->code, code);
    EXPECT_EQ(event->as<JXProtocol::InputEvent::Key>()->down, isDown);
  }
  // A key still down when the page loses the focus is let go.
  key("rawKeyDown", "ControlLeft", "Control", 17, 2);
  auto held = nextInput();
  ASSERT_TRUE(held && held->as<JXProtocol::InputEvent::Key>());
  EXPECT_EQ(held->as<JXProtocol::InputEvent::Key>()->code, 59);
  page->evaluate("window.dispatchEvent(new Event('blur'))");
  auto letGo = nextInput();
  ASSERT_TRUE(letGo && letGo->as<JXProtocol::InputEvent::Key>());
  EXPECT_EQ(*letGo->as<JXProtocol::InputEvent::Key>(), (JXProtocol::InputEvent::Key{59, false}));

  // Control off: shown, and the pointer and keys send nothing.
  socket->sendText(R"({"type":"control","state":"off"})");
  ASSERT_TRUE(page->waitUntil("document.getElementById('control-info').textContent === "
                              "'View only: remote control is off on the computer'"));
  {
    auto png = page->screenshotPNG();
    std::ofstream out(test::testOutputFolder() / "receiver-control-off.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  const auto before = server.textCount(0);
  page->mouse("mouseMoved", x2, y2);
  page->mouse("mousePressed", x2, y2, "left", 1);
  page->mouse("mouseReleased", x2, y2, "left", 0);
  key("rawKeyDown", "KeyB", "b", 66, 0);
  key("keyUp", "KeyB", "b", 66, 0);
  std::this_thread::sleep_for(300ms);  // room for input that must not be sent to show
  EXPECT_EQ(server.textCount(0), before);
}

// Words that call the sharing computer or its peer a Mac, or send the user to macOS.
std::vector<std::string> macWords(const std::string& text) {
  static const std::regex words(R"(Mac OS|macOS|\bMac(?:s|'s)?\b)");
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), words), end; it != end; ++it) found.push_back(it->str());
  return found;
}

// The page calls the computer that shares, and the viewer's own, "computer": in its markup, in the texts its script
// builds, and in its own words for the server's reasons that say "Mac" on the wire. A served page without a
// computer name keeps its own title.
TEST(ReceiverPage, ShownTextsCallTheComputerAComputer) {
  // Where the reading of a page finds a text, and where it rightly finds none.
  struct Case {
    std::string page;
    std::vector<std::string> macs;
  };
  const std::vector<Case> cases = {
      {"<p>Shown on the Mac.</p>", {"Mac"}},
      {R"(<input placeholder="your Mac's code">)", {"Mac's"}},
      {R"(<script>el.textContent = "two Macs";</script>)", {"Macs"}},
      {"<script>el.textContent = `${n} s on the Mac · ${'x'}`;</script>", {"Mac"}},
      {"<script>const a = x ? 'on macOS' : `${y ? \"Mac OS\" : ''}`;</script>", {"macOS", "Mac OS"}},
      {"<script>// the Mac's key codes\n/* on the Mac */ const t = /Mac OS X/.test(agent) / 2;</script>", {}},
      {"<style>p::after { content: 'x'; }</style><p>Watch the computer</p>", {}},
  };
  for (const auto& [page, macs] : cases) {
    std::vector<std::string> found;
    for (const auto& text : ShownTexts(page).texts())
      for (auto& word : macWords(text)) found.push_back(std::move(word));
    EXPECT_EQ(found, macs) << page;
  }

  // The served page, every shown text. Left out: reasons as the server sends them (the page matches them to show
  // its own words) and the system of a browser on a Mac, which the page names in its hello.
  const auto page = StreamServer::renderViewerPage(loadViewerPageTemplate(test::sourceDir() / "resources"), 8377,
                                                   std::nullopt, std::nullopt);
  const std::vector<std::string_view> reasons = {StreamServer::kPairToSeeScreens, StreamServer::kWebRTCTurnedOff};
  const auto texts = ShownTexts(page).texts();
  for (const auto& text : texts) {
    const bool partOfAReason = std::any_of(reasons.begin(), reasons.end(), [&](std::string_view reason) {
      return reason.find(text) != std::string_view::npos;
    });
    if (partOfAReason || text == "Mac") continue;
    EXPECT_EQ(macWords(text), std::vector<std::string>{}) << text;
  }
  for (const std::string expected : {"Enter the 6-digit pairing code shown on the computer.",
                                     "View only: remote control is off on the computer",
                                     "Disconnected · retrying in …", "Efficient Streaming (WebRTC)"})
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), expected) != texts.end()) << "not found: " << expected;

  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  // The reasons and states as the page shows them.
  ScriptedServer server(std::nullopt);
  test::ViewerPage viewer(server.url(), "jpeg", nullptr, test::BrowserFlags::stock);
  ASSERT_TRUE(viewer);
  auto* browser = &viewer.devTools();
  auto socket = server.connection(0);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(server.text(0, 0));
  EXPECT_EQ(browser->evaluate("document.title"), "Vellumar");
  EXPECT_EQ(browser->evaluate("document.getElementById('title').textContent"), "Vellumar");
  socket->sendText(R"({"type":"pair"})");
  ASSERT_TRUE(browser->waitUntil("!document.getElementById('pairing').hidden"));
  auto shown = [&](const std::string& id) {
    return browser->evaluate("document.getElementById('" + id + "').textContent").get<std::string>();
  };
  EXPECT_EQ(shown("pairing-prompt"), "Enter the 6-digit pairing code shown on the computer.");
  struct Reason {
    std::string_view sent;
    std::string shown;
  };
  for (const auto& [sent, words] :
       {Reason{StreamServer::kPairToSeeScreens,
               "Enter the pairing code to see the computer's built-in and connected displays."},
        Reason{StreamServer::kWebRTCTurnedOff,
               "WebRTC is turned off on the computer. Turn on Efficient Streaming (WebRTC) in Vellumar Redozo, or "
               "choose Compatibility Streaming (JPEG)."},
        Reason{"wrong pairing code", "Wrong pairing code. Enter the 6-digit code shown on the computer."}}) {
    socket->sendText(json::Json{{"type", "error"}, {"reason", sent}}.dump());
    EXPECT_TRUE(browser->waitUntil("document.getElementById('message').textContent === " +
                                   json::Json(words).dump()))
        << shown("message");
  }
  socket->sendText(R"({"type":"welcome","session":"33333333-3333-4333-8333-333333333333","token":"token-1",)"
                   R"("maxInFlight":2,"version":1,"displays":[{"id":")" +
                   kScreen.string() +
                   R"(","name":"Built-in","width":1512,"height":982,"hiDPI":true,"connected":true,)"
                   R"("screen":true,"locked":true},{"id":")" +
                   kVirtual.string() +
                   R"(","name":"Desk","width":1280,"height":720,"hiDPI":false,"connected":true,)"
                   R"("screen":false,"locked":false}]})");
  ASSERT_TRUE(browser->waitUntil("document.querySelectorAll('#display-list li').length === 2"));
  EXPECT_EQ(shown("pairing-prompt"),
            "Enter the pairing code to see the computer's built-in and connected displays.");
  browser->evaluate("document.querySelector('li[data-display=\"" + kVirtual.string() + "\"] button').click()");
  socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
  ASSERT_TRUE(browser->waitUntil("!document.getElementById('viewer').hidden"));
  for (const auto& [state, words] : std::vector<std::pair<std::string, std::string>>{
           {"off", "View only: remote control is off on the computer"},
           {"needsPermission", "View only: remote control needs permission on the computer"},
           {"needsPairing", "View only: pair with the code to control the computer"}}) {
    socket->sendText(R"({"type":"control","state":")" + state + "\"}");
    EXPECT_TRUE(browser->waitUntil("document.getElementById('control-info').textContent === " +
                                   json::Json(words).dump()))
        << state << ": " << shown("control-info");
    EXPECT_EQ(macWords(browser->evaluate("document.body.innerText").get<std::string>()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace jx
