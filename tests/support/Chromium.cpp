/*
 * Runs a headless Chromium as a child process and drives its page over the DevTools protocol, for
 * tests that need a real browser. The browser picks its own debugging port and leaves it in a file
 * of its profile; attach reads that, asks the HTTP endpoint for the page's WebSocket path and
 * connects. From then on page actions go through one blocking call that sends a numbered command
 * and waits for the answer with the same number. The browser must outlive the DevTools commands
 * sent to it, since its destructor kills the process. PNG helpers turn a screenshot into pixels
 * that can be compared.
 */
#include "support/Chromium.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/Executors.h"
#include "core/Files.h"
#include "platform/net/WebSocketStream.h"
#include "protocol/Base64.h"
#include "support/TestSupport.h"

namespace jx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A whole file; empty when it cannot be read (benchmarks build this without the test support library).
std::string contentOf(const fs::path& path) {
  auto content = readWholeFile(path);
  return content && *content ? **content : std::string();
}

// One plain HTTP GET on loopback, the whole answer's body; empty on any failure.
std::string httpGet(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // "Connection: close" makes the server end the connection after its answer, so the loop below
    // can read until recv returns 0 without looking at a Content-Length.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[16384];
    while (true) {
      pollfd entry{fd, POLLIN, 0};
      // The 5 seconds limit each wait for more bytes, not the whole answer.
      if (::poll(&entry, 1, 5000) <= 0) break;
      auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

}  // namespace

Chromium::Chromium(const fs::path& folder, Options options) : folder_(folder) {
  const auto profile = (folder / "profile").string();
  const auto log = (folder / "chromium.log").string();
  // A folder used before may still hold the last run's port file. Left there, devToolsPort could
  // return that old port before the new browser has written its own.
  fs::remove(folder / "profile" / "DevToolsActivePort");
  std::vector<std::string> arguments = {
      "chromium",
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--hide-scrollbars",
      "--remote-debugging-address=127.0.0.1",
      "--remote-debugging-port=0",
      "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
      "--user-data-dir=" + profile};
  if (options.ignoreCertificateErrors) arguments.push_back("--ignore-certificate-errors");
  arguments.insert(arguments.end(), options.extraFlags.begin(), options.extraFlags.end());
  arguments.push_back(options.url);
  // These pointers lead into the strings of `arguments`, so they are taken only after its last
  // insertion: a later one could move the strings. Building them before the fork also leaves the
  // child little to do before exec.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  // The child leads a process group of its own, so the destructor can end the browser's helper
  // processes along with it, and the test process is not in the group that gets killed.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr)) std::_Exit(126);
    ::execvp("chromium", argv.data());
    std::_Exit(127);
  }
}

Chromium::~Chromium() {
  // This guard matters beyond skipping work: pid_ is -1 after a failed fork or once devToolsPort
  // has reaped the process, and kill with -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<std::uint16_t> Chromium::devToolsPort(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto file = folder_ / "profile" / "DevToolsActivePort";
  while (std::chrono::steady_clock::now() < until) {
    std::istringstream lines(contentOf(file));
    unsigned port = 0;
    // A file that is missing or still empty yields no number and is tried again after the sleep.
    // Only the first number is read; whatever follows it in the file is ignored.
    if (lines >> port && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
    // A browser that has already exited will not write the file, so waiting out the limit is
    // pointless. This waitpid also reaps it, after which the pid no longer belongs to this object
    // and is set to -1.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string Chromium::log() const {
  return contentOf(folder_ / "chromium.log");
}

// The socket's work runs on the pool's single thread, through the strand, while the test's thread
// blocks in call. Members are destroyed in reverse order, so the stream and the strand go before
// the pool they use.
struct DevTools::Connection {
  ThreadPool pool{1};
  Executor strand = pool.makeStrand();
  std::shared_ptr<net::WebSocketStream> stream;
  std::int64_t nextId = 1;

  ~Connection() {
    // The cancel is posted so that it runs on the strand with the stream's other work, and the
    // lambda's own shared_ptr keeps the stream alive until then. There is no stream when attach
    // failed to connect.
    if (stream) asio::post(strand, [stream = stream] { stream->cancel(); });
    pool.join();
  }

  json::Json call(const std::string& method, json::Json params, std::chrono::milliseconds limit) {
    const std::int64_t id = nextId++;
    const std::string text = json::Json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
    // The lambda captures nothing and takes its values as parameters: those are kept in the
    // coroutine's frame, whereas captures would stay in the lambda object. That keeps `text` alive
    // while the write refers to its bytes.
    auto exchange = [](std::shared_ptr<net::WebSocketStream> stream, std::string text,
                       std::int64_t id) -> Task<json::Json> {
      auto error = co_await stream->write(net::MessageKind::text,
                                          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      if (error) throw std::runtime_error("DevTools write failed: " + error.message());
      while (true) {
        auto result = co_await stream->read();
        if (result.status != net::ReadResult::Status::message) throw std::runtime_error("DevTools connection ended");
        auto message = json::Json::parse(result.bytes.begin(), result.bytes.end(), nullptr, false);
        // The browser also sends events, which have no id and so compare as -1; they are dropped
        // here, as is text that does not parse. With id 3 outstanding, an event is skipped and the
        // message with id 3 is returned.
        if (message.is_object() && message.value("id", std::int64_t{-1}) == id) co_return message;
      }
    };
    json::Json answer = runAndWait(strand, exchange(stream, text, id), limit);
    if (answer.contains("error")) throw std::runtime_error(method + ": " + answer["error"].dump());
    return answer.value("result", json::Json::object());
  }
};

// Gives null when no port, page or connection turns up. The port, the page search and the
// connection each get `limit` afresh, so 10 seconds can add up to about 30.
std::unique_ptr<DevTools> DevTools::attach(Chromium& chromium, std::chrono::seconds limit) {
  auto port = chromium.devToolsPort(limit);
  if (!port) return nullptr;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string target;
  while (target.empty() && std::chrono::steady_clock::now() < until) {
    auto list = json::Json::parse(httpGet(*port, "/json/list"), nullptr, false);
    if (list.is_array()) {
      for (const auto& entry : list) {
        if (entry.value("type", "") != "page") continue;
        const std::string url = entry.value("webSocketDebuggerUrl", "");
        auto path = url.find("/devtools/");
        if (path != std::string::npos) target = url.substr(path);
        break;
      }
    }
    if (target.empty()) std::this_thread::sleep_for(50ms);
  }
  if (target.empty()) return nullptr;
  auto connection = std::make_unique<Connection>();
  // The message limit is 256 << 20 bytes, or 256 MiB, because a screenshot arrives as Base64
  // inside a single message.
  auto stream = runAndWait(connection->strand,
                      net::WebSocketStream::connect(connection->strand, "127.0.0.1", *port, false, target,
                                                    net::WebSocketOptions{.maxMessageBytes = 256 << 20}),
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!stream) return nullptr;
  connection->stream = *stream;
  return std::unique_ptr<DevTools>(new DevTools(std::move(connection)));
}

DevTools::DevTools(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
DevTools::~DevTools() = default;

json::Json DevTools::call(const std::string& method, json::Json params) {
  return connection_->call(method, std::move(params), 60s);
}

// A promise is awaited and its outcome returned as JSON. A result without a value, such as
// undefined, becomes null.
json::Json DevTools::evaluate(const std::string& expression) {
  auto result = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (result.contains("exceptionDetails"))
    throw std::runtime_error("the page's script threw: " + result["exceptionDetails"].dump());
  return result["result"].value("value", json::Json());
}

// The expression is pasted into Boolean(...), so it must be a single synchronous expression: a
// promise is an object and would count as true at once. A limit of zero returns false without
// asking the page.
bool DevTools::waitUntil(const std::string& expression, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A script error (the page not loaded yet) counts as not yet.
    if (evaluate("(() => { try { return Boolean(" + expression + "); } catch (error) { return false; } })()") == true)
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void DevTools::navigate(const std::string& url) {
  // The answer does not mean that the page has finished loading; use waitUntil for something the
  // page shows or sets.
  call("Page.navigate", {{"url", url}});
}

void DevTools::pressKey(const std::string& code, const std::string& key, int windowsKeyCode, const std::string& text,
                        int modifiers) {
  // A key that produces no character goes down as "rawKeyDown"; one with text goes down as
  // "keyDown", which also enters the text. The key is released in either case.
  json::Json down = {{"type", text.empty() ? "rawKeyDown" : "keyDown"},
                     {"code", code},
                     {"key", key},
                     {"windowsVirtualKeyCode", windowsKeyCode},
                     {"modifiers", modifiers}};
  if (!text.empty()) down["text"] = text;
  call("Input.dispatchKeyEvent", down);
  call("Input.dispatchKeyEvent", {{"type", "keyUp"},
                                  {"code", code},
                                  {"key", key},
                                  {"windowsVirtualKeyCode", windowsKeyCode},
                                  {"modifiers", modifiers}});
}

void DevTools::type(const std::string& text) {
  for (char c : text) {
    const std::string character(1, c);
    if (c == ' ') {
      pressKey("Space", " ", 32, " ");
    } else if (c >= '0' && c <= '9') {
      pressKey("Digit" + character, character, c, character);
    } else if (c >= 'a' && c <= 'z') {
      // The key code is that of the capital letter while the text stays small: 'a' gives KeyA, 65
      // and "a". For digits the character's own value serves, so '7' gives Digit7 and 55. Capitals
      // and punctuation throw, after the characters before them have been typed.
      pressKey(std::string("Key") + static_cast<char>(c - 'a' + 'A'), character, c - 'a' + 'A', character);
    } else {
      throw std::runtime_error("DevTools::type has no key for " + character);
    }
  }
}

void DevTools::mouse(const std::string& type, double x, double y, const std::string& button, int buttons) {
  json::Json event = {{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"buttons", buttons}};
  // A press and its release need a click count of 1 for the page to see a click; a move has none.
  if (type != "mouseMoved") event["clickCount"] = 1;
  call("Input.dispatchMouseEvent", event);
}

std::vector<std::uint8_t> DevTools::screenshotPNG() {
  auto result = call("Page.captureScreenshot", {{"format", "png"}});
  auto bytes = base64::decode(result.value("data", ""));
  if (!bytes) throw std::runtime_error("the screenshot is not Base64");
  return std::move(*bytes);
}

// Call this before navigate: the script is installed for documents created afterwards, not the
// current one. It runs ahead of the page's own scripts, so their sockets use the replaced send.
// Each document starts with an empty window.sent, which gets the "type" of each JSON message, or
// "?" for data that does not parse, and the data is still passed on.
void DevTools::noteWhatThePageSends() {
  static const std::string script = R"(
    (() => {
      window.sent = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        try { window.sent.push(JSON.parse(data).type); } catch (error) { window.sent.push('?'); }
        return send.call(this, data);
      };
    })())";
  call("Page.enable");
  call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
}

void DevTools::setViewport(int width, int height) {
  // With a scale factor of 1, one CSS pixel is one screenshot pixel, so mouse positions and rgbAt
  // use the same coordinates.
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

// Gives 0xRRGGBB and leaves out alpha; x and y must lie inside the picture. In a picture 10 wide,
// (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
std::uint32_t RGBAPicture::rgbAt(int x, int y) const {
  const std::uint8_t* pixel = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return (std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2];
}

std::optional<RGBAPicture> readPNG(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The format is set between the two reads: it makes libpng convert any PNG to four bytes a
  // pixel, and PNG_IMAGE_SIZE depends on it. A 2 by 3 picture then needs 24 bytes.
  image.format = PNG_FORMAT_RGBA;
  RGBAPicture picture;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return picture;
}

}  // namespace jx::test
