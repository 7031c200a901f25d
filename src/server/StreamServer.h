#pragma once
// The viewer server: the one owner of every viewer connection. It is an actor: all of its state lives
// on one strand of the pool, and every operation below runs there (callers elsewhere hop onto
// executor() first). Each connection's messages are handled strictly in order; the handlers installed
// by other parts are called synchronously on the strand and hop to the main actor themselves.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/SharedOutcome.h"
#include "capture/StreamFeed.h"
#include "capture/ViewerServerServices.h"
#include "core/Environment.h"
#include "core/Log.h"
#include "core/Resources.h"
#include "core/Uuid.h"
#include "net/ClientTransport.h"
#include "net/HTTPListener.h"
#include "net/LANAddresses.h"
#include "net/MachineNames.h"
#include "net/MJPEGConnection.h"
#include "net/WebSocketListener.h"
#include "platform/net/ConnectionLimiter.h"
#include "protocol/ClientMessage.h"
#include "protocol/ProtocolTypes.h"
#include "protocol/ServerMessage.h"
#include "server/ClientQueue.h"
#include "server/Endpoints.h"
#include "server/InputDelivery.h"
#include "server/PairedDevice.h"
#include "server/ServicePublisher.h"
#include "server/WrongCodeLimiter.h"

namespace jx {

// Whether a list of codec or feature names holds `name` exactly.
inline bool containsName(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The viewer page's template: "receiver.html" of the resources, or this page when it is missing or not
// UTF-8.
inline constexpr std::string_view kViewerPageFileName = "receiver.html";
inline constexpr std::string_view kMissingViewerPage =
    "<!doctype html><title>Vellumar</title><p>receiver.html is missing from the app bundle.</p>";
std::string loadViewerPageTemplate(const std::filesystem::path& resourcesFolder);
// Loaded once per process, from the folder of the first call.
const std::string& viewerPageTemplate(const std::filesystem::path& resourcesFolder);
// A host name or an IP address (IPv6 in brackets), nothing else: what may go into a redirect's Location.
bool isSafeRedirectHost(std::string_view host);

class StreamServer final : public ViewerServerServices, public std::enable_shared_from_this<StreamServer> {
 public:
  // The current shareable displays; may hop to the main actor, the server hops back itself.
  using DisplaysProvider = std::function<Task<std::vector<DisplaySummary>>()>;

  struct Configuration {
    // Whether HEVC is encoded in hardware (the feed choice of app viewers).
    bool hardwareHEVC = false;
    std::uint16_t requestedHTTPPort = 8377;
    std::uint16_t requestedWebSocketPort = 8378;
    std::uint16_t requestedSecureWebSocketPort = 8379;
    std::uint16_t requestedSecureHTTPPort = 8380;
    bool advertise = true;
    // Keychain label of the TLS identity; none runs without TLS.
    std::optional<std::string> identityLabel;
    // The file-link listener and its links; none runs without file links.
    std::shared_ptr<FileLinkEndpoint> fileHub;
    // Announces the server while `advertise` is on; none announces nothing.
    std::shared_ptr<ServicePublisher> servicePublisher;
    // Where "receiver.html" is found.
    std::filesystem::path resourcesFolder = defaultResourcesFolder();
    // The machine as the network sees it (tests put in their own).
    std::function<std::optional<std::string>()> computerName = LANAddresses::computerName;
    std::function<std::optional<std::string>()> localHostName = LANAddresses::localHostName;
    std::function<std::vector<LANAddresses::Address>()> lanAddresses = LANAddresses::current;
    // Unhandled messages one viewer may have queued; past either bound it is closed.
    ClientQueue::Limits queueLimits;
    WrongCodeLimiter::Limits wrongCodeLimits;
    // Connections from one network and in all, over every listener of the server; the total is kept well
    // below the process's descriptor limit.
    net::ConnectionLimiter::Limits connectionLimits;
    // A viewer that has not said hello this long after its WebSocket opened is closed.
    Clock::Duration helloTimeout = std::chrono::seconds(10);
    // A viewer that said hello and must pair but has not is closed this long after its hello: its place is
    // not held for good by a connection that never pairs.
    Clock::Duration pairingTimeout = std::chrono::seconds(60);
    // Deadlines of the viewers' WebSockets.
    WebSocketConnection::Options webSocketOptions;
    // Stream links kept at most; past it a new one is refused until pairings are forgotten.
    std::size_t maxStreamLinks = 100;
    // The values the server starts with; the setters change them later.
    std::string pin;
    bool requiresPairing = true;
    bool lowestLatency = true;
    ReceiverCodec receiverCodec = ReceiverCodec::automatic;
    bool browserEncryption = false;
  };

  // Acknowledgements of a viewer that arrived on its connection and are not yet applied to its window: the
  // highest number acknowledged. Filled where the connection reads, taken on the strand when a frame is sent, or at
  // once when the strand asked to hear of the next one.
  class PendingAcks {
   public:
    // True when the strand is to be woken for this one.
    bool add(std::uint64_t seq) {
      std::lock_guard lock(mutex_);
      upTo_ = upTo_ ? std::max(*upTo_, seq) : seq;
      return std::exchange(wakes_, false);
    }
    std::optional<std::uint64_t> take() {
      std::lock_guard lock(mutex_);
      return std::exchange(upTo_, std::nullopt);
    }
    // The next acknowledgement is to wake the strand; true when one is waiting already (nothing is armed then).
    bool wakeOnNext() {
      std::lock_guard lock(mutex_);
      if (upTo_) return true;
      wakes_ = true;
      return false;
    }

   private:
    std::mutex mutex_;
    std::optional<std::uint64_t> upTo_;
    bool wakes_ = false;
  };

  // One connected viewer, keyed by its transport's identifier for its whole life.
  struct Client {
    struct InFlight {
      std::uint64_t seq = 0;
      Clock::TimePoint sentAt;
      bool operator==(const InFlight&) const = default;
    };

    std::shared_ptr<ClientTransport> connection;
    ClientSummary summary;
    // Codec names the viewer offered in its hello, in its order.
    std::vector<std::string> offered;
    // Its current feeds: the offered list, or the one feed chosen for an app viewer; "mjpeg" for MJPEG.
    std::vector<std::string> codecs;
    // Welcomed (or an admitted MJPEG viewer).
    bool authenticated = false;
    // Paired: presented a token that is not watch-only, or entered the right code.
    bool holdsToken = false;
    // Hash of the pairing token it holds; none when unpaired or watch-only.
    std::optional<std::string> tokenHash;
    // A Mac viewer that announced the "files" feature.
    bool wantsFiles = false;
    // The viewer draws the pointer itself.
    bool localPointer = false;
    // The current pointer shape has been sent to it.
    bool hasPointerShape = false;
    // The display list last sent to it.
    std::vector<DisplaySummary> shownDisplays;
    // Wrong pairing codes on this connection; never reset.
    int pinAttempts = 0;
    // Frames sent and not yet acknowledged, oldest first (acknowledgements still pending aside).
    std::vector<InFlight> inFlight;
    std::shared_ptr<PendingAcks> acks = std::make_shared<PendingAcks>();
    // A video viewer skips every frame until a key frame comes: after a watch, a new feed or a full window. A JPEG
    // viewer that skipped a picture for a full window is owed the current one the same way.
    bool needsKeyframe = true;
    // The encoder was asked for the key frame it is owed; asked once each time it is owed, and only once its window
    // has room for it.
    bool keyframeAsked = false;
    // Acknowledged something since its last acknowledgement time-out (or since it began to watch). One that did not
    // has its ask withheld at the next time-out: it takes the next key frame made for the others.
    bool acknowledgedSinceTimeout = true;
    bool keyframeAskWithheld = false;
    int maxInFlight = JXProtocol::defaultMaxInFlight;
    // After this long an unacknowledged window is given up; none means never.
    std::optional<Clock::Duration> ackTimeout = JXProtocol::ackTimeout;
    // A media player on an MJPEG stream link: text messages never reach it.
    bool mjpeg = false;
    // The watch-only token it was admitted with; a stream link it asks for is this one.
    std::optional<std::string> streamLinkToken;
    // Closes the viewer unless its hello comes first.
    std::shared_ptr<Timer> helloDeadline;
    // Closes the viewer unless it is welcomed first; set at its first hello that must pair, never moved.
    std::shared_ptr<Timer> pairingDeadline;

    // An app viewer: its hello offered H.264 or HEVC.
    bool isAppViewer() const {
      return containsName(offered, JXProtocol::codecH264) || containsName(offered, JXProtocol::codecHEVC);
    }
    // Its current feeds include `name`.
    bool receives(std::string_view name) const { return containsName(codecs, name); }
    void oweKeyframe() {
      needsKeyframe = true;
      keyframeAsked = false;
      keyframeAskWithheld = false;
    }
  };

  static std::shared_ptr<StreamServer> make(Environment& env, PairedDeviceStore pairedStore,
                                            DisplaysProvider displaysProvider, Configuration configuration);
  static std::shared_ptr<StreamServer> make(Environment& env, PairedDeviceStore pairedStore,
                                            DisplaysProvider displaysProvider) {
    return make(env, std::move(pairedStore), std::move(displaysProvider), Configuration());
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // The actor's strand.
  Executor executor() const { return strand_; }
  bool isCurrent() const { return strand_.running_in_this_thread(); }

  // Installed by other parts; a missing handler is skipped.
  void setChangeHandler(std::function<void()> handler);
  void setWatchersChangedHandler(std::function<void(const Uuid& display)> handler);
  void setReceiverSettingsHandler(std::function<void(const JXProtocol::ReceiverSettings&)> handler);
  void setInputHandler(InputHandler handler);
  void setCursorHiddenHandler(std::function<void(const std::set<Uuid>&)> handler);
  // Asks a display's feed for a key frame (a JPEG feed: a picture) when a viewer owed one has room for it again with
  // no frame to answer (its acknowledgements reopened its window): on a still screen none may come for a long time.
  // Without it, such a viewer asks with the answer of the next frame delivered.
  void setKeyframeWantedHandler(std::function<void(const Uuid& display, StreamFeed feed)> handler);
  // The WebRTC feed's endpoint while WebRTC streaming is on; none otherwise.
  void setWebRTC(std::shared_ptr<WebRTCSignaling> webRTC);

  // Values the sharing controller keeps here.
  // A new pairing code also lifts the limits on wrong codes (which anyone could trip to keep pairing blocked).
  void setPin(std::string pin);
  const std::string& pin() const;
  void setRequiresPairing(bool required);
  bool requiresPairing() const;
  void setOfferedDisplays(std::vector<DisplaySummary> displays);
  const std::vector<DisplaySummary>& offeredDisplays() const;
  // The bound file-link port, announced to Mac viewers that want files.
  void setFilesPort(std::optional<std::uint16_t> port);
  // The ".local" name this machine is announced under now, as the sharing controller follows it; none while it
  // is not announced. The viewer page's header names the machine by it only meanwhile, so what it shows
  // resolves; the page served changes with it.
  void setAnnouncedHostName(std::optional<std::string> name);

  // Server-wide settings pushed to viewers when they change.
  // Any thread: the HTTP listeners read it outside the actor.
  bool browserEncryption() const;
  // Turning it on sends "reload" to browsers connected without encryption.
  void setBrowserEncryption(bool on);
  void setLowestLatency(bool on);
  const JXProtocol::ReceiverSettings& receiverSettings() const;
  // Chooses every app viewer's feed again; a viewer whose feed changes owes a key frame.
  void setReceiverCodec(ReceiverCodec codec);
  ReceiverCodec receiverCodec() const;
  void setControlState(JXProtocol::ControlState state);
  JXProtocol::ControlState controlState() const;
  void setPointerMode(JXProtocol::PointerMode mode);
  JXProtocol::PointerMode pointerMode() const;
  void setPointerShape(JXProtocol::PointerShape shape);
  // One entry per authenticated client that watches a display.
  std::vector<Uuid> watchedDisplays() const;
  // Every client's summary, the longest connected first, marked where a file link shares its pairing.
  std::vector<ClientSummary> clientSummaries() const;
  // Forgets every pairing and stored link token; the clients stay connected, unpaired.
  void forgetAllPairings();

  // Opens the listeners in turn (plain WebSocket, TLS identity, TLS WebSocket, HTTPS, file links, plain
  // HTTP) and announces the service; at once when running. A failed step closes what it opened and throws
  // its error. Callable from any executor.
  Task<void> start();
  // Running: connections are taken only meanwhile. start() marks it once its listeners are up; tests
  // hand connections in without listeners and mark it themselves.
  void markRunning();
  bool isRunning() const;
  // Why the server stops; the viewers' sockets say it as they close.
  enum class StopReason { turnedOff, quitting };
  // Ends every viewer's input, closes every viewer (and its WebRTC peer) and forgets it, closes the
  // listeners and file links and withdraws the service; publishes the state. A viewer's connection is kept until
  // it has ended, so that its last message goes out: a normal close when sharing is turned off, "going away" in
  // place of what waits unsent when the application quits.
  void stop(StopReason reason = StopReason::turnedOff);
  // Resumes once every connection a stop closed has ended, or `limit` has passed (a last frame may wait behind one
  // the peer never reads); at once when none is closing. On the server's strand.
  Task<void> closingConnectionsEnded(Clock::Duration limit = kClosingLimit);
  static constexpr Clock::Duration kClosingLimit = std::chrono::seconds(2);
  // Ports bound by the running listeners; none while stopped or without that listener.
  std::optional<std::uint16_t> httpPort() const;
  std::optional<std::uint16_t> webSocketPort() const;
  std::optional<std::uint16_t> secureWebSocketPort() const;
  std::optional<std::uint16_t> secureHTTPPort() const;
  std::optional<std::uint16_t> filesPort() const;
  // The TLS key's fingerprint once an identity was loaded; kept over a stop.
  const std::optional<std::string>& identityFingerprint() const;
  // Whom the token of a file link from `remoteHost` belongs to: a Mac pairing that is not watch-only, held
  // by an authenticated viewer connected over an encrypted connection from that same host.
  std::optional<FileLinkEndpoint::Peer> authorizeFileLink(const std::string& token,
                                                          const std::string& remoteHost) const;

  // HTTP. The answer of either listener; runs on the listener's queue and reads only its arguments and
  // the browser-encryption flag. `httpsPort`: the HTTPS listener's port, for the plain HTTP listener.
  static HTTPOutcome routeHTTP(const std::weak_ptr<StreamServer>& weak, const HTTPRequest& request,
                               const std::string& page, bool secure, std::optional<std::uint16_t> httpsPort);
  // The viewer page with this machine's names (its ".local" name only while announced) and the plain WebSocket
  // port filled in.
  std::string renderViewerPage(std::uint16_t webSocketPort) const;
  static std::string renderViewerPage(std::string_view pageTemplate, std::uint16_t webSocketPort,
                                      const std::optional<std::string>& localHostName,
                                      const std::optional<std::string>& computerName);
  // Admits a media player on a stream link, or refuses it with a plain-text answer.
  Task<void> acceptMJPEG(std::shared_ptr<MJPEGConnection> connection, std::optional<std::string> display,
                         std::optional<std::string> token);

  // A connection of a WebSocket listener or an upgraded browser socket: becomes a client, started on
  // `queue` (the listener's).
  void acceptConnection(std::shared_ptr<ClientTransport> transport, const Executor& queue);
  // The feeding end of a new client's message queue (also used when an MJPEG viewer is admitted).
  std::shared_ptr<ClientQueue> makeClientQueue(const Uuid& client);
  // Handles one text message of a client (the queue hands over messages decoded where they arrived).
  Task<void> handle(std::string bytes, Uuid client);
  // Forgets a client whose transport closed (`error` none: in order), in the connection's one end line; also the
  // end of a connection a stop closed.
  void connectionClosed(const Uuid& client, const std::optional<std::error_code>& error);
  // The end of a connection a stop closed; true when it was one.
  bool closingConnectionEnded(const Uuid& client, const std::optional<std::error_code>& error);
  // After every change of clients or settings.
  void publishState();
  void refreshPointerShapes();
  bool wantsPointerShape(const Client& client) const;

  // Pairing.
  // Makes a token, remembers the client's device under its hash and saves the list; the caller marks
  // the client paired.
  std::string addPairing(const Client& client);
  // The paired device a token belongs to, or none.
  const PairedDevice* pairedDevice(const std::string& token) const;
  void wrongPairingCode(const Uuid& client);
  void sendControlState(const Client& client);
  // The server's control state, except that `allowed` is `needsPairing` for a client without a token.
  JXProtocol::ControlState effectiveControlState(const Client& client) const;
  const std::vector<PairedDevice>& paired() const;
  // Written off the strand, latest list last; for tests and an orderly quit.
  void waitUntilPairedDevicesSaved() const;

  // Display lists.
  // offeredDisplays with screens locked while pairing is required and the client is unpaired.
  std::vector<DisplaySummary> displaysFor(const Client& client) const;
  bool mayWatch(const Uuid& display, const Client& client) const;
  bool mayWatch(const Uuid& display, bool holdsToken) const;
  // Sends the client its list again when it changed.
  void resendDisplays(const Uuid& client);
  // Sends every welcomed client its list again where it changed, then stops those that may no longer
  // watch what they watch: a display gone from the list or switched off is told as kDisplayUnavailable. After a new
  // display list or a change of the pairing rules.
  void recheckWatchers();

  // Watching.
  Task<void> watch(Uuid client, Uuid display);
  // Callers publish the state afterwards.
  void stopWatching(const Uuid& client);
  // Offers WebRTC for `display` through the installed endpoint, or tells the client it is off.
  void startWebRTC(const Uuid& client, const Uuid& display);
  // Welcomed clients watching `display` whose feeds include `name` exactly.
  int codecWatcherCount(const Uuid& display, std::string_view name) const;
  // The display cannot be streamed in the feed named `name` (its capture did not start): each welcomed client that
  // watches it in that feed is told kDisplayUnavailable and stops watching; a stream link is closed.
  void endUnstreamableWatching(const Uuid& display, std::string_view name);

  // Frame delivery. The awaitable forms hop onto the strand themselves and resume the caller on its own
  // executor; the plain forms run on the strand.
  Task<std::vector<ClientSummary>> watchers(Uuid display, StreamFeed feed) override;
  Task<bool> deliverFrame(SharedFrame frame, FrameHeader header, Uuid display, StreamFeed feed) override;
  Task<void> cannotStream(Uuid display, StreamFeed feed) override;
  std::vector<ClientSummary> currentWatchers(const Uuid& display, StreamFeed feed) const;
  // Sends the frame to every watcher of the display in the feed whose window has room; true when a viewer that
  // is owed a key frame now has room for one and has not asked for it yet.
  bool sendFrame(const SharedFrame& frame, const FrameHeader& header, const Uuid& display, StreamFeed feed);
  // The token of a new stream link to `display`, stored as a watch-only device. Callable from any executor.
  // Throws StreamLinksFull past the cap.
  Task<std::string> streamLinkToken(Uuid display);
  // The text of StreamLinksFull, also sent to a viewer that asks for a link past the cap.
  static constexpr std::string_view kTooManyStreamLinks =
      "too many stream links; forget paired devices in Vellumar Redozo to make new ones";
  // Sent for a screen a viewer without a pairing may not watch, and for a stream link to one.
  static constexpr std::string_view kPairToSeeScreens =
      "enter the pairing code to see this Mac's built-in and connected displays";
  // Sent to a viewer whose display cannot be streamed: switched off, gone from the list, or its capture did not
  // start. Its watching ends (or a watch of it is refused).
  static constexpr std::string_view kDisplayUnavailable = "display unavailable";
  // Sent to a viewer that asks for WebRTC while it is off.
  static constexpr std::string_view kWebRTCTurnedOff =
      "WebRTC is turned off on the Mac. Turn on Efficient Streaming (WebRTC) in Vellumar Redozo, or choose "
      "Compatibility Streaming (JPEG).";

  // Whether an upgrade request's Origin (when it has one) is one of this server's own pages: http or https,
  // the host the request names, the HTTP or HTTPS port; the request's Host and the Origin's both name this
  // machine. Any thread.
  bool acceptsOrigin(const HTTPRequest& request) const;
  // This machine's names and LAN addresses, as the configuration gives them. Any thread.
  MachineNames machineNames() const;
  // Places for connections on the server's listeners.
  const std::shared_ptr<net::ConnectionLimiter>& connectionLimiter() const { return limiter_; }

  // The clients, for the state views and for tests; read on the strand.
  const std::unordered_map<Uuid, Client>& clients() const;
  const Client* client(const Uuid& id) const;

  // Encodes and sends one message to the client; a message that cannot be encoded is dropped.
  void send(const Client& client, const JXProtocol::ServerMessage& message);
  // Applies the acknowledgements that arrived for the client to its window (frame delivery does this itself).
  void applyAcknowledgements(const Uuid& client);

  // The viewer page's own origins (each "scheme://host:port" of the request's host), for tests that serve the
  // page themselves; start() sets them from its listeners. Any thread.
  void setPagePorts(std::optional<std::uint16_t> httpPort, std::optional<std::uint16_t> httpsPort);
 private:
  friend class StreamServerTestAccess;
  StreamServer(Environment& env, PairedDeviceStore pairedStore, DisplaysProvider displaysProvider,
               Configuration configuration);

  Client* find(const Uuid& id);
  // Feeds the transport's texts into a new message queue of the client and forgets it when it closes;
  // acknowledgements go straight into `acks`, without waking the strand.
  void attachQueue(const std::shared_ptr<ClientTransport>& transport, std::shared_ptr<PendingAcks> acks);
  static void applyAcknowledgements(Client& client);
  // Acknowledgements of a viewer that waits for room arrived: applied, and the key frame it is owed asked for.
  void acknowledgementsArrived(const Uuid& id);
  void askForKeyframeIfReady(Client& client);
  // The viewer's next acknowledgement wakes the strand.
  void wakeOnAcknowledgement(Client& client);
  // An empty window, acknowledgements that arrived for frames before it included.
  static void resetWindow(Client& client);
  // A start's listeners until the server adopts them.
  struct Starting;
  static Task<void> startOnStrand(std::shared_ptr<StreamServer> self);
  Task<void> startListeners(Starting& starting);
  Task<void> startSecureListeners(Starting& starting);
  // Its upgraded connections come to the strand.
  std::shared_ptr<WebSocketListener> makeWebSocketListener(const Starting& starting, std::uint16_t port,
                                                           std::shared_ptr<const crypto::TlsIdentity> identity);
  // Opens one of the start's listeners and returns its port.
  template <class Listener>
  Task<std::uint16_t> startListening(Starting& starting, std::shared_ptr<Listener> listener);
  void adoptListeners(Starting& starting);
  Task<void> startFileLinks(std::vector<std::function<void()>>& undo,
                            std::shared_ptr<const crypto::TlsIdentity> identity);
  static Task<std::optional<FileLinkEndpoint::Peer>> authorizeWeakly(std::weak_ptr<StreamServer> weak,
                                                                     std::string token, std::string remoteHost);
  static Task<std::optional<FileLinkEndpoint::Peer>> authorizeOnStrand(std::shared_ptr<StreamServer> self,
                                                                       std::string token, std::string remoteHost);
  static Task<void> acceptMJPEGHolding(std::shared_ptr<StreamServer> self, std::shared_ptr<MJPEGConnection> connection,
                                       std::optional<std::string> display, std::optional<std::string> token);
  static Task<std::string> streamLinkTokenOnStrand(std::shared_ptr<StreamServer> self, Uuid display);
  void announce();
  // The page the HTTP listeners serve now; an empty one once the server is gone (its routes answer 404 then).
  static std::shared_ptr<const std::string> servedViewerPage(const std::weak_ptr<StreamServer>& weak);
  void assertOnServer() const { assert(isCurrent() && "must run on the stream server's strand"); }
  static Task<std::vector<ClientSummary>> watchersOnStrand(std::shared_ptr<StreamServer> self, Uuid display,
                                                           StreamFeed feed);
  static Task<bool> deliverOnStrand(std::shared_ptr<StreamServer> self, SharedFrame frame, FrameHeader header,
                                    Uuid display, StreamFeed feed);
  static Task<void> cannotStreamOnStrand(std::shared_ptr<StreamServer> self, Uuid display, StreamFeed feed);
  // Tells the client kDisplayUnavailable and stops its watching, logging `why` its display cannot be streamed.
  void endWatchingUnavailable(const Uuid& id, std::string_view why);
  static Task<void> handleWeakly(std::weak_ptr<StreamServer> weak, Uuid client, ClientQueue::Message message);
  Task<void> handleDecoded(ClientQueue::Message message, Uuid id);
  Task<void> dispatch(JXProtocol::ClientMessage message, Uuid id);
  void closeUnlessGreeted(const Uuid& id);
  void closeUnlessWelcomed(const Uuid& id);
  // Removes the stream links unpaired viewers made while pairing was off, and closes who came in on them.
  void forgetLinksMadeUnpaired();
  // The client proved a pairing (a code, or a token it presented): its connection keeps its place.
  void notePairingProven(Client& client);
  // Where the client's control rights went: what it held is let go.
  void endInputIfControlLost(const Uuid& id, bool hadControl);
  void savePairedDevices();
  // Wrong codes from all hosts reached the limit: a new code voids every guess and is published.
  void renewPinAfterGuessing();
  void logReport(const Client& client, const std::string& text);

  // The handshake.
  Task<void> hello(JXProtocol::ClientMessage::Hello hello, Uuid id);
  Task<void> welcome(Uuid id, std::optional<std::string> token);
  Task<void> refreshOfferedDisplays();

  void pair(const Uuid& id, const std::string& code);
  // Whether `code` is the pairing code. A wrong code is counted; a code from a host past the limits is
  // refused unchecked and its connection closed.
  bool acceptsPairingCode(const Uuid& id, const std::string& code);
  // Tells the client "too many wrong pairing codes" (with the minutes until its address's codes are checked
  // again, while they are refused) and closes it.
  void refusePairingCodes(Client& client, std::string_view why);

  Environment& env_;
  asio::strand<Executor> strand_;
  log::LoggerPtr log_;
  const Configuration configuration_;
  const PairedDeviceStore pairedStore_;
  const DisplaysProvider displaysProvider_;

  std::string pin_;
  bool requiresPairing_ = true;
  std::vector<DisplaySummary> offeredDisplays_;
  std::optional<std::uint16_t> filesPort_;
  std::unordered_map<Uuid, Client> clients_;
  // Connections a stop closed, until their ends; and what waits for the last of them.
  struct Closing {
    std::shared_ptr<ClientTransport> connection;
    bool endLogged = false;  // its end did not come in the time closingConnectionsEnded waits
  };
  std::unordered_map<Uuid, Closing> closing_;
  std::shared_ptr<SharedOutcome<bool>> closingEnded_;
  JXProtocol::ReceiverSettings receiverSettings_;
  ReceiverCodec receiverCodec_ = ReceiverCodec::automatic;
  JXProtocol::ControlState controlState_ = JXProtocol::ControlState::off;
  JXProtocol::PointerMode pointerMode_ = JXProtocol::PointerMode::both;
  std::set<Uuid> cursorHiddenDisplays_;
  std::optional<JXProtocol::PointerShape> pointerShape_;
  std::vector<PairedDevice> paired_;
  // Hashes of stream-link tokens made for unpaired viewers while pairing was off.
  std::set<std::string> linksMadeUnpaired_;
  std::shared_ptr<PairedDeviceWriter> pairedWriter_;
  WrongCodeLimiter wrongCodes_;
  std::shared_ptr<net::ConnectionLimiter> limiter_;
  bool running_ = false;
  // A start under way; a second one meanwhile returns at once.
  bool starting_ = false;
  // Counts stops, so a start that a stop overtook closes what it opened.
  std::uint64_t stops_ = 0;
  std::shared_ptr<WebSocketListener> webSocketListener_;
  std::shared_ptr<WebSocketListener> secureWebSocketListener_;
  std::shared_ptr<HTTPListener> httpsListener_;
  std::shared_ptr<HTTPListener> httpListener_;
  std::optional<std::uint16_t> webSocketPort_;
  std::optional<std::uint16_t> secureWebSocketPort_;
  std::optional<std::uint16_t> secureHTTPPort_;
  std::optional<std::uint16_t> httpPort_;
  std::optional<std::string> identityFingerprint_;

  std::function<void()> changeHandler_;
  std::function<void(const Uuid&)> watchersChangedHandler_;
  std::function<void(const JXProtocol::ReceiverSettings&)> receiverSettingsHandler_;
  InputHandler inputHandler_;
  std::function<void(const std::set<Uuid>&)> cursorHiddenHandler_;
  std::function<void(const Uuid&, StreamFeed)> keyframeWantedHandler_;
  std::shared_ptr<WebRTCSignaling> webRTC_;

  mutable std::mutex browserEncryptionMutex_;
  bool browserEncryption_ = false;

  std::optional<std::string> announcedHostName_;
  // The viewer page as served: rendered at start with this WebSocket port, and again when the announced name
  // changes. Written on the strand, read on the HTTP listeners' queues.
  std::atomic<std::shared_ptr<const std::string>> viewerPage_;
  std::optional<std::uint16_t> viewerPagePort_;

  mutable std::mutex pagePortsMutex_;
  std::optional<std::uint16_t> pageHTTPPort_;   // guarded by pagePortsMutex_
  std::optional<std::uint16_t> pageHTTPSPort_;  // guarded by pagePortsMutex_
};

// A stream link past the cap.
class StreamLinksFull : public std::runtime_error {
 public:
  StreamLinksFull() : std::runtime_error(std::string(StreamServer::kTooManyStreamLinks)) {}
};

}  // namespace jx
