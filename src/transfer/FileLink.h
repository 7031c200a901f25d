#pragma once
// The end of a file link that connects to another machine's hub: a WebSocket client over TLS 1.3 that
// pins the server's key fingerprint, and the link that says "fileHello", waits for "linkReady" and from
// then on feeds everything it receives to its FileSession.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/Environment.h"
#include "platform/net/WebSocketStream.h"
#include "transfer/FileSession.h"

namespace jx {

enum class FileLinkError {
  // The peer did not present the pinned key.
  identityChanged = 1,
  // A plain "ws" link would send the pairing token in the clear.
  notEncrypted,
};
const std::error_category& fileLinkCategory();
inline std::error_code make_error_code(FileLinkError error) { return {static_cast<int>(error), fileLinkCategory()}; }

}  // namespace jx

template <>
struct std::is_error_code_enum<jx::FileLinkError> : std::true_type {};

namespace jx {

class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  struct Event {
    enum class Kind { text, binary, closed };
    Kind kind = Kind::closed;
    std::string text;
    std::vector<std::uint8_t> bytes;
    // Of `closed`: none for an orderly end.
    std::optional<std::error_code> error;
  };

  // "wss://host:port/path" speaks TLS 1.3 and accepts only a server whose key fingerprint is `pin` (any
  // key without a pin); "ws://" speaks plain WebSocket and drops the pin.
  static std::shared_ptr<WebSocketClient> make(Environment& env, std::string url, std::optional<std::string> pin);
  ~WebSocketClient();

  // Every message and the one `closed`, in order, on the client's strand; set before connect().
  void setOnEvent(std::function<void(Event)> onEvent);
  // Returns once the connection is ready; throws std::system_error: identityChanged, the network's error,
  // or operation_canceled when closed meanwhile.
  Task<void> connect();
  void sendText(std::string text);
  void sendBinary(std::vector<std::uint8_t> bytes);
  // A WebSocket close; the link ends within a second even when the peer never answers.
  void close();
  // The key fingerprint the last TLS handshake saw; none before one or without TLS.
  std::optional<std::string> seenFingerprint() const;
  bool encrypted() const { return tls_; }
  // Its events and its owner's work run here.
  const Executor& executor() const { return strand_; }

 private:
  WebSocketClient(Environment& env, std::string url, std::optional<std::string> pin);
  Task<void> connectOnStrand();
  Task<void> receive(std::shared_ptr<net::WebSocketStream> stream);
  Task<void> write(std::shared_ptr<net::WebSocketStream> stream);
  void enqueue(net::MessageKind kind, std::vector<std::uint8_t> bytes);
  void finish(std::optional<std::error_code> error);

  Environment& env_;
  const Executor strand_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string target_;
  bool tls_ = false;
  bool validURL_ = false;
  std::optional<std::string> pin_;

  mutable std::mutex mutex_;  // guards the two below
  std::optional<std::string> seen_;
  bool refused_ = false;

  // Strand only.
  std::function<void(Event)> onEvent_;
  std::shared_ptr<net::WebSocketStream> stream_;
  std::deque<std::pair<net::MessageKind, std::vector<std::uint8_t>>> outgoing_;
  bool writing_ = false;
  bool closeRequested_ = false;
  bool finished_ = false;
  std::unique_ptr<Timer> closeFallback_;
};

class FileLink : public std::enable_shared_from_this<FileLink> {
 public:
  static std::shared_ptr<FileLink> make(Environment& env, std::string url, std::optional<std::string> pin,
                                        std::string token, std::string name, FileSession::Timing timing);

  // The link's conversation: send files, answer offers, clipboard text, statuses.
  const std::shared_ptr<FileSession>& session() const { return session_; }
  WebSocketClient& client() const { return *client_; }

  // Set before start(); called on the client's strand.
  std::function<void()> onReady;
  std::function<void(std::optional<std::error_code>)> onClosed;

  // Connects, says hello and waits for "linkReady"; once per link. A plain "ws" URL is refused.
  void start();
  void close();

 private:
  FileLink(Environment& env, std::string url, std::optional<std::string> pin, std::string token, std::string name,
           FileSession::Timing timing);
  static Task<void> run(std::shared_ptr<FileLink> self);
  void handle(WebSocketClient::Event event);
  void end(std::optional<std::error_code> error);

  Environment& env_;
  const std::string url_;
  const std::string token_;
  const std::string name_;
  std::shared_ptr<WebSocketClient> client_;
  std::shared_ptr<FileSession> session_;
  bool ready_ = false;
  bool ended_ = false;
};

}  // namespace jx

