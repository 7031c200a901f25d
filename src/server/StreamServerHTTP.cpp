// What the HTTP and HTTPS listeners answer: the viewer page, the health check, the browser's WebSocket,
// the redirect to HTTPS, and the MJPEG streams of stream links.
#include <nlohmann/json.hpp>

#include "core/Files.h"
#include "core/Hex.h"
#include "net/BrowserSocket.h"
#include "server/StreamServer.h"

namespace jx {

namespace {

// Sent with 404 alike for a missing id, one that does not parse, an unknown display and a
// disconnected one.
constexpr std::string_view kNoSuchDisplay =
    "no such display, or it is inactive; copy a new stream link from Vellumar Redozo";
// Sent with 403 from two places: when no known token came while pairing is required, and when
// mayWatch refuses the finished client.
constexpr std::string_view kPairingRequired =
    "pairing required; copy a new stream link from Vellumar Redozo, or turn off Require Pairing Code";

// Plain ASCII ranges, so the locale has no say. A colon is not included, which is why a host with
// a port fails isSafeRedirectHost.
bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The search goes on behind the inserted value, so a value that contains its own placeholder is
// neither expanded again nor loops forever. The placeholder must not be empty, since an empty one
// is found at every position.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

// The computer's name as a JSON string literal that is safe inside a script element: "/" escaped as the JSON
// encoder's default does, and "<", ">" and "&" as \u escapes, so that neither "</script>" nor "<!--" can end
// or change the script around it. A name that is not UTF-8 is null, as no name is.
std::string jsonStringLiteral(const std::string& text) {
  std::string literal;
  try {
    // dump throws on bytes that are not UTF-8; the handler below turns that into null.
    literal = nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return "null";
  }
  std::string escaped;
  escaped.reserve(literal.size());
  for (char c : literal) {
    switch (c) {
      case '/':
        escaped += "\\/";
        break;
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

bool isValidUtf8(std::string_view bytes) {
  return headText(bytes) == bytes;
}

// Nobody else holds a refused stream: it holds itself until its answer has gone out and it has ended.
void reject(const std::shared_ptr<MJPEGConnection>& connection, int status, std::string_view message) {
  // The handler does nothing, but its capture is what owns the stream. It is set before reject is
  // called, so the stream has an owner from the start of the answer.
  connection->onClose = [connection](std::optional<std::error_code>) {};
  connection->reject(status, std::string(message));
}

}  // namespace

// Checks characters, not address syntax. "[::1]" and "studio.local" pass; "studio.local:8080"
// fails, as a colon is accepted only within brackets.
bool isSafeRedirectHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The length test refuses "[]" and also keeps size() - 2 below from wrapping round for a lone
    // "[".
    if (host.size() < 3 || host.back() != ']') return false;
    const auto inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(), isHostNameCharacter);
}

// A file that cannot be read, has no content to give or is not UTF-8 yields the built-in page, so
// callers need no error path.
std::string loadViewerPageTemplate(const std::filesystem::path& resourcesFolder) {
  auto bytes = readWholeFile(resourcesFolder / std::string(kViewerPageFileName));
  if (!bytes || !*bytes || !isValidUtf8(**bytes)) return std::string(kMissingViewerPage);
  return std::move(**bytes);
}

// The file is read once, on the first call, and that text serves for the life of the process. A
// different folder passed later has no effect, and an edited file shows only after a restart.
const std::string& viewerPageTemplate(const std::filesystem::path& resourcesFolder) {
  static const std::string pageTemplate = loadViewerPageTemplate(resourcesFolder);
  return pageTemplate;
}

// Works from its arguments alone. The computer's name is put in last because it is free text: one
// that contains "{{WS_PORT}}" stays as typed, while the port and the host name cannot contain
// braces.
std::string StreamServer::renderViewerPage(std::string_view pageTemplate, std::uint16_t webSocketPort,
                                           const std::optional<std::string>& localHostName,
                                           const std::optional<std::string>& computerName) {
  std::string page(pageTemplate);
  // The page may use the name in markup or script: only a name made of host-name characters is given.
  std::string macName = localHostName.value_or("");
  // One unfit character empties the whole name: "studio.local" stays, "My Mac" becomes "".
  if (!std::all_of(macName.begin(), macName.end(), isHostNameCharacter)) macName.clear();
  replaceAll(page, "{{WS_PORT}}", std::to_string(webSocketPort));
  replaceAll(page, "{{MAC_NAME}}", macName);
  // Without a name the page keeps its own title.
  replaceAll(page, "{{MAC_TITLE}}", computerName ? jsonStringLiteral(*computerName) : std::string("null"));
  return page;
}

std::string StreamServer::renderViewerPage(std::uint16_t webSocketPort) const {
  return renderViewerPage(viewerPageTemplate(configuration_.resourcesFolder), webSocketPort, announcedHostName_,
                          configuration_.computerName());
}

// Runs on the server's strand. The page is replaced as a whole, so a request that already loaded
// the old one keeps it until it is done.
void StreamServer::setAnnouncedHostName(std::optional<std::string> name) {
  assertOnServer();
  if (name == announcedHostName_) return;
  announcedHostName_ = std::move(name);
  // Before the first start there is nothing to serve yet; start renders with the name.
  if (viewerPagePort_) viewerPage_.store(std::make_shared<const std::string>(renderViewerPage(*viewerPagePort_)));
}

// Never returns null: without a server or a rendered page the caller gets an empty string.
std::shared_ptr<const std::string> StreamServer::servedViewerPage(const std::weak_ptr<StreamServer>& weak) {
  auto server = weak.lock();
  auto page = server ? server->viewerPage_.load() : nullptr;
  return page ? page : std::make_shared<const std::string>();
}

// Order matters: the redirect comes before any path is looked at, so with encryption on even
// /health is redirected on the plain listener. A take-over handler runs later, so it holds the
// server weakly and owns copies of what it needs from the request.
HTTPOutcome StreamServer::routeHTTP(const std::weak_ptr<StreamServer>& weak, const HTTPRequest& request,
                                    const std::string& page, bool secure, std::optional<std::uint16_t> httpsPort) {
  auto server = weak.lock();
  if (!server) return HTTPOutcome::respond(HTTPResponse::notFound());

  if (!secure && httpsPort && server->browserEncryption()) {
    // The Location names this machine: the request's host when it is one of its names, else one of them.
    const auto names = server->machineNames();
    const auto requested = request.host();
    const std::string host = requested && names.includes(*requested) ? *requested : names.preferred();
    const std::string target = request.target.starts_with('/') ? request.target : "/" + request.target;
    HTTPResponse response = HTTPResponse::text("", 302);
    response.location = "https://" + host + ":" + std::to_string(*httpsPort) + target;
    return HTTPOutcome::respond(std::move(response));
  }

  if (request.path == "/" || request.path == "/index.html") {
    const std::string* key = request.header("sec-websocket-key");
    // A WebSocket upgrade is accepted only on the secure listener; on the plain one the same
    // request gets the page.
    if (!secure || !request.isWebSocketUpgrade() || !key) return HTTPOutcome::respond(HTTPResponse::html(page));
    // Another site's page may not open a viewer's socket in the visitor's browser.
    if (!server->acceptsOrigin(request)) return HTTPOutcome::respond(HTTPResponse::text("forbidden", 403));
    return HTTPOutcome::takeOver([weak, key = *key](std::shared_ptr<net::TcpConnection> connection) {
      auto server = weak.lock();
      if (!server) return connection->cancel();
      // Must be read before the connection is moved away on the next line.
      auto queue = connection->executor();
      auto socket = BrowserSocket::make(server->env_, std::move(connection), key);
      // acceptConnection belongs on the server's strand, while this handler need not run there. If
      // the server is gone by then, the socket is simply dropped.
      asio::post(server->strand_, [weak, socket, queue] {
        if (auto server = weak.lock()) server->acceptConnection(socket, queue);
      });
    });
  }
  if (request.path == "/health") return HTTPOutcome::respond(HTTPResponse::text("ok", 200));
  if (request.path == "/stream.mjpg") {
    // Keeps an absent parameter (nullopt) apart from one given with an empty value.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      auto found = request.query.find(name);
      return found == request.query.end() ? std::nullopt : std::optional(found->second);
    };
    return HTTPOutcome::takeOver([weak, secure, display = value("display"),
                                  token = value("token")](std::shared_ptr<net::TcpConnection> connection) {
      auto server = weak.lock();
      if (!server) return connection->cancel();
      auto stream = MJPEGConnection::make(server->env_, std::move(connection), secure);
      spawnDetached(server->strand_, acceptMJPEGHolding(server, stream, display, token), "stream link");
    });
  }
  return HTTPOutcome::respond(HTTPResponse::notFound());
}

// The coroutine's frame owns self, so the server outlives every suspension in acceptMJPEG, which
// itself has only a bare this.
Task<void> StreamServer::acceptMJPEGHolding(std::shared_ptr<StreamServer> self,
                                            std::shared_ptr<MJPEGConnection> connection,
                                            std::optional<std::string> display, std::optional<std::string> token) {
  co_await self->acceptMJPEG(std::move(connection), std::move(display), std::move(token));
}

// Checks run in a fixed order: running, display, token, then mayWatch. An unknown display
// therefore gets 404 whatever the token. Nothing is added to clients_ until all have passed.
Task<void> StreamServer::acceptMJPEG(std::shared_ptr<MJPEGConnection> connection, std::optional<std::string> display,
                                     std::optional<std::string> token) {
  assertOnServer();
  if (!running_) {
    reject(connection, 404, "not streaming");
    co_return;
  }
  std::vector<DisplaySummary> displays;
  if (displaysProvider_) displays = co_await displaysProvider_();
  // The provider may resume this coroutine elsewhere; members may be touched only back on the
  // strand.
  co_await resumeOn(strand_);

  // A stop while the list was fetched leaves no server to stream from.
  if (!running_) {
    reject(connection, 404, "not streaming");
    co_return;
  }
  const std::optional<Uuid> id = display ? Uuid::parse(*display) : std::nullopt;
  const bool connected = id && std::any_of(displays.begin(), displays.end(), [&](const DisplaySummary& summary) {
                           return summary.id == *id && summary.connected;
                         });
  if (!connected) {
    reject(connection, 404, kNoSuchDisplay);
    co_return;
  }
  offeredDisplays_ = std::move(displays);

  // The pointer must not be kept across a suspension, during which the devices could change. There
  // is no co_await from here to the end.
  const PairedDevice* device = token ? pairedDevice(*token) : nullptr;
  // An unknown token counts as none, so with pairing turned off it does not bar the stream.
  if (!device && requiresPairing_) {
    reject(connection, 403, kPairingRequired);
    co_return;
  }

  Client client;
  client.connection = connection;
  client.summary.id = connection->id();
  client.summary.name = "Stream link";
  client.summary.kind = ClientKind::browser;
  client.summary.address = connection->remoteAddress();
  // Set even when no device was found, which happens only while pairing is not required.
  client.summary.paired = true;
  client.summary.watching = *id;
  client.summary.connectedAt = env_.clock.wallNow();
  client.summary.encrypted = connection->encrypted();
  client.codecs = {std::string(rawValue(StreamFeed::mjpeg))};
  client.authenticated = true;
  // As on the viewer's WebSocket: a stream link's own (watch-only) token does not unlock the screens.
  client.holdsToken = device && !device->watchOnly;
  if (device && device->watchOnly) client.streamLinkToken = token;
  // An MJPEG response has no way back for acknowledgements, so no timeout waits for one, and each
  // JPEG is a full picture, so no keyframe is needed first.
  client.maxInFlight = 1;
  client.ackTimeout.reset();
  client.needsKeyframe = false;
  client.mjpeg = true;
  // Judges the client by the fields set above, so it has to come after them.
  if (!mayWatch(*id, client)) {
    reject(connection, 403, kPairingRequired);
    co_return;
  }

  // Uses client.acks, so it comes before the client is moved into the map.
  attachQueue(connection, client.acks);
  if (device) connection->provePairing();
  // The client is registered before the stream starts and before the handler and publishState run,
  // so that they find it there.
  clients_.insert_or_assign(connection->id(), std::move(client));
  connection->start(strand_);
  log_->info("MJPEG viewer from {} watching {}", connection->remoteAddress(), id->string());
  if (watchersChangedHandler_) watchersChangedHandler_(*id);
  publishState();
}

// May be awaited from any executor: the work is spawned on the strand, and StreamLinksFull thrown
// there reaches the caller through this await.
Task<std::string> StreamServer::streamLinkToken(Uuid display) {
  auto token =
      co_await asio::co_spawn(strand_, streamLinkTokenOnStrand(shared_from_this(), display), asio::use_awaitable);
  co_return token;
}

// The display lends the new device only its name; its id is not stored in the record. An unknown
// display still gets a token, under the name "display".
Task<std::string> StreamServer::streamLinkTokenOnStrand(std::shared_ptr<StreamServer> self, Uuid display) {
  auto& server = *self;
  std::vector<DisplaySummary> displays;
  if (server.displaysProvider_) displays = co_await server.displaysProvider_();
  co_await resumeOn(server.strand_);
  auto named = std::find_if(displays.begin(), displays.end(),
                            [&](const DisplaySummary& summary) { return summary.id == display; });
  const std::string name = named != displays.end() ? named->name : "display";

  // Only watch-only devices count towards the limit. From here to the end nothing suspends, so two
  // calls at once cannot both take the last place: with a limit of 4 and 3 kept, the second one
  // throws.
  const auto links = std::count_if(server.paired_.begin(), server.paired_.end(),
                                   [](const PairedDevice& device) { return device.watchOnly; });
  if (static_cast<std::size_t>(links) >= server.configuration_.maxStreamLinks) {
    server.log_->warn("a stream link was refused: {} are kept already", links);
    throw StreamLinksFull();
  }

  std::string token = PairedDeviceStore::newToken(server.env_.random);
  PairedDevice device;
  // The record keeps only the hash; the token itself goes to the caller and cannot be read back
  // from the record.
  device.tokenHash = PairedDeviceStore::tokenHash(token);
  device.name = std::string(kStreamLinkNamePrefix) + name;
  device.kind = ClientKind::browser;
  device.pairedAt = std::chrono::floor<std::chrono::microseconds>(server.env_.clock.wallNow());
  device.watchOnly = true;
  server.paired_.push_back(std::move(device));
  // Saved before the token is returned, so the caller never holds one that was not yet handed to
  // the store.
  server.savePairedDevices();
  server.publishState();
  co_return token;
}

}  // namespace jx
