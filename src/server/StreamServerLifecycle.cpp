// Starting and stopping the server: its listeners, the TLS identity, the file links and the announcement.
#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/AsciiCase.h"
#include "net/ServerIdentity.h"
#include "platform/crypto/Keychain.h"
#include "server/StreamServer.h"
#include "server/WrongCodeLimiter.h"

namespace jx {

namespace {

constexpr std::string_view kServiceTXTWebSocketKey = "ws";

}  // namespace

Task<void> StreamServer::start() {
  co_await asio::co_spawn(strand_, startOnStrand(shared_from_this()), asio::use_awaitable);
}

// What a start has brought up so far; the server adopts it once every listener runs. `undo` stops it again,
// first-started first, when a later step fails.
struct StreamServer::Starting {
  std::uint64_t stopsBefore = 0;
  std::vector<std::function<void()>> undo;
  WebSocketListener::Options webSocketOptions;
  HTTPListener::Options httpOptions;
  std::shared_ptr<WebSocketListener> webSocketListener;
  std::uint16_t webSocketPort = 0;
  std::optional<ServerIdentity::Result> identity;
  std::shared_ptr<WebSocketListener> secureWebSocketListener;
  std::optional<std::uint16_t> secureWebSocketPort;
  std::shared_ptr<HTTPListener> httpsListener;
  std::optional<std::uint16_t> secureHTTPPort;
  std::shared_ptr<HTTPListener> httpListener;
  std::uint16_t httpPort = 0;

  // A stop while a listener came up ends this start: it must not bring back what the stop closed.
  void checkNotStopped(const StreamServer& server) const {
    if (server.stops_ == stopsBefore) return;
    throw std::system_error(std::make_error_code(std::errc::operation_canceled), "the server was stopped");
  }
};

// Runs as a coroutine of the strand: every listener start resumes here on the strand.
Task<void> StreamServer::startOnStrand(std::shared_ptr<StreamServer> self) {
  auto& server = *self;
  if (server.webSocketListener_ || server.starting_) co_return;
  server.starting_ = true;
  Starting starting{.stopsBefore = server.stops_};
  try {
    co_await server.startListeners(starting);
    server.adoptListeners(starting);
  } catch (...) {
    for (auto& step : starting.undo) step();
    // The file hub's port went with it.
    server.filesPort_.reset();
    server.starting_ = false;
    throw;
  }

  server.log_->info("listening: http {}, websocket {}, encrypted {}, https {}", server.httpPort_.value_or(0),
                    server.webSocketPort_.value_or(0), server.secureWebSocketPort_.value_or(0),
                    server.secureHTTPPort_.value_or(0));
  server.announce();
  server.publishState();
}

Task<void> StreamServer::startListeners(Starting& starting) {
  const std::weak_ptr<StreamServer> weak = weak_from_this();
  // Every listener shares the server's places for connections; the WebSocket ones let in only upgrades from
  // the server's own pages (or from apps, which send no origin).
  starting.webSocketOptions.connection = configuration_.webSocketOptions;
  starting.webSocketOptions.acceptsUpgrade = [weak](const HTTPRequest& request) {
    auto server = weak.lock();
    return server && server->acceptsOrigin(request);
  };
  starting.webSocketOptions.limiter = limiter_;
  starting.httpOptions.limiter = limiter_;
  starting.httpOptions.machineNames = [weak] {
    auto server = weak.lock();
    return server ? server->machineNames() : MachineNames::current();
  };

  starting.webSocketListener = makeWebSocketListener(starting, configuration_.requestedWebSocketPort, nullptr);
  starting.webSocketPort = co_await startListening(starting, starting.webSocketListener);
  viewerPagePort_ = starting.webSocketPort;
  viewerPage_.store(std::make_shared<const std::string>(renderViewerPage(starting.webSocketPort)));
  if (configuration_.identityLabel) co_await startSecureListeners(starting);
  const std::optional<std::uint16_t> secureHTTPPort = starting.secureHTTPPort;
  starting.httpListener = HTTPListener::make(
      env_, configuration_.requestedHTTPPort, nullptr,
      [weak, secureHTTPPort](const HTTPRequest& request) {
        return routeHTTP(weak, request, *servedViewerPage(weak), false, secureHTTPPort);
      },
      starting.httpOptions);
  starting.httpPort = co_await startListening(starting, starting.httpListener);
}

Task<void> StreamServer::startSecureListeners(Starting& starting) {
  const std::weak_ptr<StreamServer> weak = weak_from_this();
  const std::string commonName =
      "Vellumar Redozo on " + configuration_.computerName().value_or(std::string("this Mac"));
  std::vector<std::string> dnsNames;
  if (auto localHostName = configuration_.localHostName()) dnsNames.push_back(*localHostName);
  // The identity lookup serialises the keychain work of the whole process itself.
  starting.identity = ServerIdentity::obtain(crypto::Keychain(env_.dataFolder.file("keychain")), env_.random,
                                             *configuration_.identityLabel, commonName, dnsNames, env_.clock.wallNow());
  auto identity = std::make_shared<const crypto::TlsIdentity>(starting.identity->identity);

  starting.secureWebSocketListener =
      makeWebSocketListener(starting, configuration_.requestedSecureWebSocketPort, identity);
  starting.secureWebSocketPort = co_await startListening(starting, starting.secureWebSocketListener);
  starting.httpsListener = HTTPListener::make(
      env_, configuration_.requestedSecureHTTPPort, identity,
      [weak](const HTTPRequest& request) {
        return routeHTTP(weak, request, *servedViewerPage(weak), true, std::nullopt);
      },
      starting.httpOptions);
  starting.secureHTTPPort = co_await startListening(starting, starting.httpsListener);
  co_await startFileLinks(starting.undo, identity);
  starting.checkNotStopped(*this);
}

std::shared_ptr<WebSocketListener> StreamServer::makeWebSocketListener(
    const Starting& starting, std::uint16_t port, std::shared_ptr<const crypto::TlsIdentity> identity) {
  auto listener = WebSocketListener::make(env_, port, std::move(identity), starting.webSocketOptions);
  listener->onConnection = [weak = weak_from_this(), strand = strand_, queue = listener->queue()](auto connection) {
    asio::post(strand, [weak, queue, connection = std::move(connection)] {
      if (auto server = weak.lock()) server->acceptConnection(connection, queue);
    });
  };
  return listener;
}

// The listener and its handler are made before the expression that awaits this: GCC 12 destroys the captures of a
// lambda made in an expression with co_await twice.
template <class Listener>
Task<std::uint16_t> StreamServer::startListening(Starting& starting, std::shared_ptr<Listener> listener) {
  const std::uint16_t port = co_await listener->start();
  starting.undo.push_back([listener] { listener->stop(); });
  starting.checkNotStopped(*this);
  co_return port;
}

void StreamServer::adoptListeners(Starting& starting) {
  httpPort_ = starting.httpPort;
  webSocketPort_ = starting.webSocketPort;
  webSocketListener_ = std::move(starting.webSocketListener);
  secureWebSocketPort_ = starting.secureWebSocketPort;
  secureWebSocketListener_ = std::move(starting.secureWebSocketListener);
  secureHTTPPort_ = starting.secureHTTPPort;
  httpsListener_ = std::move(starting.httpsListener);
  identityFingerprint_ = starting.identity ? std::optional(starting.identity->fingerprint) : std::nullopt;
  httpListener_ = std::move(starting.httpListener);
  setPagePorts(httpPort_, secureHTTPPort_);
  running_ = true;
  starting_ = false;
}

Task<void> StreamServer::startFileLinks(std::vector<std::function<void()>>& undo,
                                        std::shared_ptr<const crypto::TlsIdentity> identity) {
  auto hub = configuration_.fileHub;
  if (!hub) co_return;
  const std::weak_ptr<StreamServer> weak = weak_from_this();
  hub->setAuthorize([weak](std::string token, std::string remoteHost) {
    return authorizeWeakly(weak, std::move(token), std::move(remoteHost));
  });
  hub->setOnLinksChanged([weak, strand = strand_] {
    asio::post(strand, [weak] {
      if (auto server = weak.lock()) server->publishState();
    });
  });
  hub->setConnectionLimiter(limiter_);
  // Its links are closed on a later failure whether or not its listener came up.
  undo.push_back([hub] { hub->stop(); });
  try {
    filesPort_ = co_await hub->start(std::move(identity));
  } catch (const std::exception& error) {
    log_->error("file link listener failed: {}", error.what());
  }
}

void StreamServer::announce() {
  auto publisher = configuration_.servicePublisher;
  if (!configuration_.advertise || !publisher || !webSocketPort_) return;
  try {
    // With TLS only the encrypted listener is announced; the plain port travels in its TXT record.
    if (secureWebSocketPort_)
      publisher->publish(*secureWebSocketPort_,
                         {{std::string(kServiceTXTWebSocketKey), std::to_string(*webSocketPort_)}});
    else
      publisher->publish(*webSocketPort_, {});
  } catch (const std::exception& error) {
    log_->error("the service could not be announced: {}", error.what());
  }
}

void StreamServer::stop(StopReason reason) {
  assertOnServer();
  ++stops_;
  std::set<Uuid> watched;
  for (auto& [id, client] : clients_) {
    // The connections' own ends come after the clients are forgotten: what a viewer holds is let go here.
    if (!client.mjpeg && inputHandler_) inputHandler_(InputDelivery::ended(id));
    if (webRTC_ && client.receives(JXProtocol::codecWebRTC)) webRTC_->closePeer(id);
    if (client.summary.watching) watched.insert(*client.summary.watching);
    closing_.insert_or_assign(id, Closing{client.connection});
    if (reason == StopReason::quitting)
      client.connection->goAway();
    else
      client.connection->close();
  }
  clients_.clear();

  if (httpListener_) httpListener_->stop();
  if (httpsListener_) httpsListener_->stop();
  if (webSocketListener_) webSocketListener_->stop();
  if (secureWebSocketListener_) secureWebSocketListener_->stop();
  httpListener_.reset();
  httpsListener_.reset();
  webSocketListener_.reset();
  secureWebSocketListener_.reset();
  if (configuration_.fileHub) configuration_.fileHub->stop();
  if (configuration_.advertise && configuration_.servicePublisher) {
    try {
      configuration_.servicePublisher->withdraw();
    } catch (const std::exception& error) {
      log_->error("the service could not be withdrawn: {}", error.what());
    }
  }

  filesPort_.reset();
  httpPort_.reset();
  secureHTTPPort_.reset();
  webSocketPort_.reset();
  secureWebSocketPort_.reset();
  setPagePorts(std::nullopt, std::nullopt);
  running_ = false;
  // Their feeds may stop now that nobody watches.
  if (watchersChangedHandler_)
    for (const Uuid& display : watched) watchersChangedHandler_(display);
  publishState();
}

Task<void> StreamServer::closingConnectionsEnded(Clock::Duration limit) {
  assertOnServer();
  if (closing_.empty()) co_return;
  if (!closingEnded_) closingEnded_ = std::make_shared<SharedOutcome<bool>>();
  auto ended = closingEnded_;
  auto timer = env_.clock.schedule(strand_, limit, [weak = weak_from_this(), ended, limit] {
    if (auto server = weak.lock(); server && server->closingEnded_ == ended) {
      server->closingEnded_.reset();
      // Their ends come after the wait, if at all: each has its line now.
      for (auto& [id, closing] : server->closing_) {
        if (std::exchange(closing.endLogged, true)) continue;
        server->log_->info("connection {} from {} closed: its end did not come within {} ms of the stop", id.string(),
                           closing.connection->remoteAddress(),
                           std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      }
    }
    ended->set(false);
  });
  co_await ended->wait();
}

void StreamServer::setPagePorts(std::optional<std::uint16_t> httpPort, std::optional<std::uint16_t> httpsPort) {
  std::lock_guard lock(pagePortsMutex_);
  pageHTTPPort_ = httpPort;
  pageHTTPSPort_ = httpsPort;
}

MachineNames StreamServer::machineNames() const {
  std::vector<std::string> names;
  if (auto local = configuration_.localHostName()) {
    names.push_back(*local);
    // The host name is the ".local" name's first label.
    if (local->ends_with(".local")) names.push_back(local->substr(0, local->size() - 6));
  }
  std::vector<std::string> addresses;
  for (auto& address : configuration_.lanAddresses()) addresses.push_back(std::move(address.ip));
  return MachineNames(std::move(names), std::move(addresses));
}

bool StreamServer::acceptsOrigin(const HTTPRequest& request) const {
  const std::string* origin = request.header("origin");
  if (!origin) return true;  // not a browser: the app, a media player
  const auto host = request.host();
  auto page = parseWebOrigin(*origin);
  if (!host || !page) return false;
  // Both must name this machine: a page on another name that resolves here (DNS rebinding) sends a Host and an
  // Origin that agree, and neither is ours.
  const auto names = machineNames();
  if (!names.includes(*host) || !names.includes(page->host)) return false;
  std::lock_guard lock(pagePortsMutex_);
  const auto& port = page->scheme == "https" ? pageHTTPSPort_ : pageHTTPPort_;
  return port && page->port == *port && equalsIgnoringAsciiCase(page->host, *host);
}

std::optional<std::uint16_t> StreamServer::httpPort() const {
  return httpPort_;
}
std::optional<std::uint16_t> StreamServer::webSocketPort() const {
  return webSocketPort_;
}
std::optional<std::uint16_t> StreamServer::secureWebSocketPort() const {
  return secureWebSocketPort_;
}
std::optional<std::uint16_t> StreamServer::secureHTTPPort() const {
  return secureHTTPPort_;
}
std::optional<std::uint16_t> StreamServer::filesPort() const {
  return filesPort_;
}
const std::optional<std::string>& StreamServer::identityFingerprint() const {
  return identityFingerprint_;
}

std::optional<FileLinkEndpoint::Peer> StreamServer::authorizeFileLink(const std::string& token,
                                                                      const std::string& remoteHost) const {
  assertOnServer();
  const PairedDevice* device = pairedDevice(token);
  if (!device || device->watchOnly || device->kind != ClientKind::mac) return std::nullopt;
  // A token alone opens nothing: the Mac that holds it must be connected, encrypted, from the same host.
  const bool vouched = std::any_of(clients_.begin(), clients_.end(), [&](const auto& entry) {
    const Client& client = entry.second;
    return client.authenticated && client.tokenHash == device->tokenHash && client.connection->encrypted() &&
           hostOfAddress(client.connection->remoteAddress()) == remoteHost;
  });
  if (!vouched) return std::nullopt;
  return FileLinkEndpoint::Peer{device->tokenHash, device->name};
}

Task<std::optional<FileLinkEndpoint::Peer>> StreamServer::authorizeWeakly(std::weak_ptr<StreamServer> weak,
                                                                          std::string token, std::string remoteHost) {
  auto server = weak.lock();
  if (!server) co_return std::nullopt;
  auto strand = server->strand_;
  auto peer = co_await asio::co_spawn(
      strand, authorizeOnStrand(std::move(server), std::move(token), std::move(remoteHost)), asio::use_awaitable);
  co_return peer;
}

Task<std::optional<FileLinkEndpoint::Peer>> StreamServer::authorizeOnStrand(std::shared_ptr<StreamServer> self,
                                                                            std::string token, std::string remoteHost) {
  co_return self->authorizeFileLink(token, remoteHost);
}

}  // namespace jx
