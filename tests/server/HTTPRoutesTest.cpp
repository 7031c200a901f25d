// What the two HTTP listeners answer, the viewer page's placeholders, and stream links: admission of a media
// player by display and token, and ffmpeg reading frames from a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../net/HTTPTestSupport.h"
#include "ServerTestSupport.h"
#include "platform/media/JPEGCompressor.h"
#include "support/media/SyntheticPictures.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::ServerFixture;

// The player tests look for these texts as the whole body after the blank line of the answer, so a
// change of wording on the server must be made here too. This one goes with status 404 and covers
// a missing, malformed, unknown or deactivated display alike.
constexpr std::string_view kNoSuchDisplay =
    "no such display, or it is inactive; copy a new stream link from Vellumar Redozo";
// Goes with status 403. It is expected only once the display itself has been found: an inactive
// display with a good token still gets the 404 text.
constexpr std::string_view kPairingRequired =
    "pairing required; copy a new stream link from Vellumar Redozo, or turn off Require Pairing Code";

// Used in two ways: as a display that is listed but deactivated, and, in the test that keeps to
// the sample displays, as an id for which a link gets the general name "display".
const Uuid kInactive = *Uuid::parse("33333333-3333-4333-8333-333333333333");

// Admission cases both feed this list to the fixture and compare the server's offered displays
// with a second call of it, so every call has to build equal values in the same order.
std::vector<DisplaySummary> displaysWithAnInactiveOne() {
  auto displays = test::sampleDisplays();
  displays.push_back({kInactive, "Sidecar", 800, 600, false, false, false, false});
  return displays;
}

// Joins the head with CRLF between the lines and none at the end: request("/health", {"Host: a"})
// parses "GET /health HTTP/1.1\r\nHost: a". The parse result is dereferenced unchecked, so pass
// only heads that parse.
HTTPRequest request(std::string target, std::vector<std::string> headers = {}) {
  std::string head = "GET " + target + " HTTP/1.1";
  for (auto& header : headers) head += "\r\n" + header;
  return *HTTPRequest::parse(head);
}

// Null means that the outcome holds something other than a finished response, which the tests read
// as the connection being taken over. The pointer leads into the outcome, so it must not outlive
// it; a temporary outcome lasts just to the end of the full expression.
const HTTPResponse* responseOf(const HTTPOutcome& outcome) {
  return std::get_if<HTTPResponse>(&outcome.value);
}

// The callback captures the list by value, so the configuration can be moved into a fixture after
// the caller's vector is gone.
StreamServer::Configuration withLANAddresses(std::vector<LANAddresses::Address> addresses) {
  StreamServer::Configuration configuration;
  configuration.lanAddresses = [addresses] { return addresses; };
  return configuration;
}

TEST(HTTPRoutesTest, EachPathOnEachListener) {
  ServerFixture fixture;
  // routeHTTP takes a weak pointer, so a listener does not keep the server alive. The end of this
  // test relies on that to see what is answered once the server has gone.
  std::weak_ptr<StreamServer> weak = fixture.server;
  const std::string page = "<p>the page</p>";
  // Both headers are needed for an upgrade. A case below leaves out the key and gets the ordinary
  // page, and the upgrade value is accepted here in mixed case.
  const std::vector<std::string> upgrade = {"Upgrade: WebSocket", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};

  struct Case {
    std::string target;
    std::vector<std::string> headers;
    bool secure;
    int status;  // 0: the connection is taken over
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/", {}, false, 200, page},
      {"/", {}, true, 200, page},
      {"/index.html", {}, false, 200, page},
      {"/index.html?from=qr", {}, true, 200, page},
      {"/", upgrade, false, 200, page},  // plain HTTP: the page, whose script uses the plain WebSocket port
      {"/", upgrade, true, 0, ""},
      {"/index.html", upgrade, true, 0, ""},
      {"/", {"Upgrade: websocket"}, true, 200, page},  // no key: not an upgrade
      {"/health", {}, false, 200, "ok"},
      {"/health", {}, true, 200, "ok"},
      {"/health", upgrade, true, 200, "ok"},
      {"/stream.mjpg", {}, false, 0, ""},
      {"/stream.mjpg?display=x&token=y", {}, true, 0, ""},
      {"/receiver.html", {}, false, 404, "not found"},
      {"/health/", {}, true, 404, "not found"},
      {"/Health", {}, false, 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.secure ? " over HTTPS" : " over HTTP"));
    // The plain listener is told the HTTPS port, as it is when TLS is available, yet no case
    // expects a Location: knowing the port is not enough, browser encryption must be on as well.
    auto outcome = StreamServer::routeHTTP(weak, request(c.target, c.headers), page, c.secure,
                                           c.secure ? std::nullopt : std::optional<std::uint16_t>(8380));
    const HTTPResponse* response = responseOf(outcome);
    // A connection that is taken over has no response to inspect, so the case ends here, before
    // the assertion that would fail on null.
    if (c.status == 0) {
      EXPECT_EQ(response, nullptr) << "taken over";
      continue;
    }
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    // The expected type follows from the body: the page is HTML, while "ok" and "not found" are
    // plain text.
    EXPECT_EQ(response->contentType,
              c.body == page ? "text/html; charset=utf-8" : std::string("text/plain; charset=utf-8"));
    EXPECT_EQ(response->location, std::nullopt);
  }

  // Without the server every request is "not found".
  fixture.onServer([&] { fixture.server->stop(); });
  // The server was stopped on its own strand first. Dropping the fixture's pointer then leaves the
  // weak one with nothing to lock, and even /health, which answered "ok" above, becomes a 404.
  fixture.server.reset();
  auto outcome = StreamServer::routeHTTP(weak, request("/health"), page, false, std::nullopt);
  ASSERT_NE(responseOf(outcome), nullptr);
  EXPECT_EQ(responseOf(outcome)->status, 404);
  EXPECT_EQ(responseOf(outcome)->body, "not found");
}

TEST(HTTPRoutesTest, PlainHTTPIsRedirectedToHTTPSWhileBrowserEncryptionIsOn) {
  struct Case {
    std::vector<LANAddresses::Address> lan;
    std::string target;
    std::vector<std::string> headers;
    std::string location;
  };
  // Order matters: the first address stands in when Host is missing or not accepted, which is why
  // those cases expect 192.168.1.20. The second is accepted when the client names it. With an
  // empty list the local host name stands in instead.
  const std::vector<LANAddresses::Address> lan = {{"eth0", "192.168.1.20"}, {"wlan0", "10.0.0.7"}};
  const std::vector<Case> cases = {
      {lan, "/health", {"Host: studio.local:8377"}, "https://studio.local:8380/health"},
      {lan, "/index.html?x=1", {"Host: 192.168.1.20"}, "https://192.168.1.20:8380/index.html?x=1"},
      {lan, "/", {"Host: 10.0.0.7:8377"}, "https://10.0.0.7:8380/"},
      {lan, "/", {"Host: [::1]:8377"}, "https://[::1]:8380/"},
      {lan, "*", {"Host: studio.local"}, "https://studio.local:8380/*"},
      {lan, "/stream.mjpg", {}, "https://192.168.1.20:8380/stream.mjpg"},
      {{}, "/health", {}, "https://studio.local:8380/health"},
      {{}, "/health", {"Host: :8377"}, "https://studio.local:8380/health"},
      // A host that is not one of this machine's names never reaches the Location: one of them does.
      {lan, "/", {"Host: rebind.evil.example:8377"}, "https://192.168.1.20:8380/"},
      {lan, "/", {"Host: [fe80::1]:8377"}, "https://192.168.1.20:8380/"},
      {lan, "/", {"Host: evil.example@studio.local"}, "https://192.168.1.20:8380/"},
      {lan, "/", {"Host: studio.local/phish"}, "https://192.168.1.20:8380/"},
      {lan, "/", {"Host: studio local"}, "https://192.168.1.20:8380/"},
      {lan, "/", {"Host: [fe80::1%eth0]"}, "https://192.168.1.20:8380/"},
      {lan, "/", {"Host: [studio.local]"}, "https://192.168.1.20:8380/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "no host" : c.headers[0]));
    // Each case gets its own server, because the addresses and the local name are part of the
    // configuration it is constructed with.
    auto configuration = withLANAddresses(c.lan);
    configuration.localHostName = [] { return std::optional<std::string>("studio.local"); };
    ServerFixture fixture(std::move(configuration));
    fixture.onServer([&] { fixture.server->setBrowserEncryption(true); });
    auto outcome = StreamServer::routeHTTP(fixture.server, request(c.target, c.headers), "page", false, 8380);
    const HTTPResponse* response = responseOf(outcome);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 302);
    // The redirect has an empty body but still carries a content type.
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(response->location, c.location);
  }

  // Not redirected: over HTTPS, without TLS (no HTTPS port), or with browser encryption off.
  ServerFixture fixture;
  // The same request is sent three times. The first call is already secure, the second has
  // encryption on but no port to redirect to, and the third has a port but encryption off; each
  // reaches the normal health answer.
  auto health = request("/health", {"Host: studio.local:8377"});
  fixture.onServer([&] { fixture.server->setBrowserEncryption(true); });
  EXPECT_EQ(responseOf(StreamServer::routeHTTP(fixture.server, health, "page", true, std::nullopt))->body, "ok");
  EXPECT_EQ(responseOf(StreamServer::routeHTTP(fixture.server, health, "page", false, std::nullopt))->body, "ok");
  fixture.onServer([&] { fixture.server->setBrowserEncryption(false); });
  EXPECT_EQ(responseOf(StreamServer::routeHTTP(fixture.server, health, "page", false, 8380))->body, "ok");
}

// This checks only the form of a host, not whose it is: "[fe80::1:2]" passes here, though the
// redirect test above turns down "[fe80::1]" because it is not one of the machine's names. Colons
// are accepted inside a closed pair of brackets, and nothing may follow the closing one.
TEST(HTTPRoutesTest, SafeRedirectHosts) {
  for (std::string_view host : {"studio.local", "192.168.1.5", "[::1]", "[fe80::1:2]", "[::ffff:10.0.0.1]", "a-b.c"})
    EXPECT_TRUE(isSafeRedirectHost(host)) << host;
  // These characters would change the meaning of the Location: "/", "?" and "#" end the host, "@"
  // turns what stands before it into user information, and CR LF would begin a new header line.
  // The empty string and empty brackets name no host at all.
  for (std::string_view host :
       {"", "[]", "[::1", "::1]", "a_b", "a b", "a/b", "a@b", "a?b", "a#b", "a%20b", "é.local", "[::1]x", "a\r\nb"})
    EXPECT_FALSE(isSafeRedirectHost(host)) << host;
}

// The title is written as a JSON value with its own quotes, so one replacement serves both the
// script and the title element. The host name is inserted as plain text and the port as digits.
TEST(HTTPRoutesTest, ThePagePlaceholdersAreFilledInEverywhereAndEscaped) {
  const std::string pageTemplate =
      "<title>{{MAC_TITLE}}</title><script>const title = {{MAC_TITLE}}; const port = {{WS_PORT}};</script>"
      "<p>{{MAC_NAME}} {{MAC_NAME}} ws:{{WS_PORT}}</p>";
  // Fixes the template and the port so that the cases differ only in the two names. Each
  // placeholder occurs at least twice in the template, which shows that more than the first
  // occurrence is replaced.
  auto page = [&](std::optional<std::string> hostName, std::optional<std::string> computerName) {
    return StreamServer::renderViewerPage(pageTemplate, 49152, hostName, computerName);
  };
  // A script element ends at a literal closing tag even inside a string, so "<", ">" and "/" are
  // written as escapes that JavaScript reads back as the same characters. The quotes in the name
  // are escaped too, or they would end the string early.
  EXPECT_EQ(page("studio.local", "Ada's \"Studio\" </script>"),
            R"(<title>"Ada's \"Studio\" \u003c\/script\u003e"</title><script>const title = )"
            R"("Ada's \"Studio\" \u003c\/script\u003e"; const port = 49152;</script><p>studio.local studio.local ws:49152</p>)");
  // A comment opened in the script would swallow what follows; "&" could start an entity in the title.
  EXPECT_EQ(page("studio.local", "<!--<script> & more"),
            R"(<title>"\u003c!--\u003cscript\u003e \u0026 more"</title><script>const title = )"
            R"("\u003c!--\u003cscript\u003e \u0026 more"; const port = 49152;</script><p>studio.local studio.local ws:49152</p>)");
  // No names: null (the page keeps its own title) and nothing.
  EXPECT_EQ(page(std::nullopt, std::nullopt),
            R"(<title>null</title><script>const title = null; const port = 49152;</script>)"
            R"(<p>  ws:49152</p>)");
  // A name that is not UTF-8 cannot be encoded; a host name with other characters is not given.
  EXPECT_EQ(page("<b>x</b>.local", std::string("Bad \xFF name")),
            R"(<title>null</title><script>const title = null; const port = 49152;</script>)"
            R"(<p>  ws:49152</p>)");
  // Control characters and non-ASCII letters as JSON writes them.
  EXPECT_EQ(StreamServer::renderViewerPage("{{MAC_TITLE}}", 1, std::nullopt, "Zoë\n\\"), R"("Zoë\n\\")");
  // A replacement that holds a placeholder is not filled in again.
  EXPECT_EQ(StreamServer::renderViewerPage("{{MAC_NAME}}{{MAC_TITLE}}", 1, std::nullopt, "{{WS_PORT}}"),
            R"("{{WS_PORT}}")");
}

// One folder goes through three states: no file, a file that is not UTF-8, and a good file. The
// first two give the same fallback page, so a damaged resource is handled like a missing one.
TEST(HTTPRoutesTest, TheTemplateComesFromTheResourcesOrIsTheFallbackPage) {
  test::TempFolder folder;
  EXPECT_EQ(loadViewerPageTemplate(folder.path()), kMissingViewerPage);
  // The byte C3 opens a two-byte UTF-8 sequence, and 28 cannot continue it. The temporary stream
  // is destroyed at the end of the statement, which closes the file before it is loaded.
  std::ofstream(folder.path() / "receiver.html", std::ios::binary) << "bad \xC3\x28 bytes";
  EXPECT_EQ(loadViewerPageTemplate(folder.path()), kMissingViewerPage);
  std::ofstream(folder.path() / "receiver.html", std::ios::binary) << "<p>Zoë {{WS_PORT}}</p>";
  EXPECT_EQ(loadViewerPageTemplate(folder.path()), "<p>Zoë {{WS_PORT}}</p>");

  // The shipped page has all three placeholders.
  const std::string shipped = loadViewerPageTemplate(test::sourceDir() / "resources");
  // Rendering replaces only what it finds, so a placeholder lost from the page would otherwise go
  // unnoticed: the port or a name would just be absent.
  for (std::string_view placeholder : {"{{WS_PORT}}", "{{MAC_NAME}}", "{{MAC_TITLE}}"})
    EXPECT_NE(shipped.find(placeholder), std::string::npos) << placeholder;
}

// The server's routes on a loopback listener of their own, without start(): plain HTTP, no HTTPS port.
std::unique_ptr<test::HTTPServer> routesOf(ServerFixture& fixture) {
  // The handler holds the server weakly, so the listener does not extend its life. Callers declare
  // the listener after the fixture, and so it is destroyed before the environment it runs on.
  std::weak_ptr<StreamServer> weak = fixture.server;
  return std::make_unique<test::HTTPServer>(fixture.environment.env(), [weak](const HTTPRequest& request) {
    return StreamServer::routeHTTP(weak, request, "page", false, std::nullopt);
  });
}

// Pads on the left with zeros to 64 characters, the length of the tokens the server makes: "phone"
// becomes 59 zeros and "phone". A name longer than 64 would make the unsigned subtraction wrap.
std::string tokenOf(std::string name) {
  return std::string(64 - name.size(), '0') + name;
}

// A paired device holds only the hash of its token. The test keeps the token itself to put in the
// query, and the server has to hash that to find the device.
PairedDevice device(const std::string& token, ClientKind kind, bool watchOnly) {
  PairedDevice device;
  device.tokenHash = PairedDeviceStore::tokenHash(token);
  device.name = watchOnly ? "Stream link for iPad" : "Phone";
  device.kind = kind;
  device.watchOnly = watchOnly;
  return device;
}

// The display is judged first and the token second. With pairing off a wrong token does no harm;
// with pairing required, a full pairing opens both the virtual display and the screen, a
// watch-only link just the virtual one.
TEST(HTTPRoutesTest, AStreamLinkIsAdmittedOrRefusedWithItsReason) {
  const std::string phone = tokenOf("phone"), link = tokenOf("link");
  enum class Pairing { required, off };
  struct Case {
    std::string query;
    Pairing pairing;
    int status;  // 200: admitted
    std::string_view reason;
  };
  const std::string virtualDisplay = "display=" + test::kVirtual.string();
  const std::string screen = "display=" + test::kScreen.string();
  const std::vector<Case> cases = {
      {"", Pairing::off, 404, kNoSuchDisplay},
      {"?display=nonsense", Pairing::off, 404, kNoSuchDisplay},
      {"?display=44444444-4444-4444-8444-444444444444", Pairing::off, 404, kNoSuchDisplay},
      {"?display=" + kInactive.string(), Pairing::off, 404, kNoSuchDisplay},  // listed, but deactivated
      {"?display=" + kInactive.string() + "&token=" + phone, Pairing::required, 404, kNoSuchDisplay},
      {"?" + virtualDisplay, Pairing::required, 403, kPairingRequired},
      {"?" + virtualDisplay + "&token=" + tokenOf("wrong"), Pairing::required, 403, kPairingRequired},
      {"?" + virtualDisplay + "&token=", Pairing::required, 403, kPairingRequired},
      {"?" + virtualDisplay + "&token=" + phone, Pairing::required, 200, ""},
      {"?" + virtualDisplay + "&token=" + link, Pairing::required, 200, ""},
      {"?" + virtualDisplay, Pairing::off, 200, ""},
      {"?" + virtualDisplay + "&token=" + tokenOf("wrong"), Pairing::off, 200, ""},
      {"?" + screen + "&token=" + phone, Pairing::required, 200, ""},
      // A stream link's own token unlocks no screen, as on the viewer's WebSocket.
      {"?" + screen + "&token=" + link, Pairing::required, 403, kPairingRequired},
      {"?" + screen + "&token=" + link, Pairing::off, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + (c.pairing == Pairing::required ? " pairing required" : " pairing off"));
    // The server reads the paired devices when it is made.
    ServerFixture fixture({}, {device(phone, ClientKind::ios, false), device(link, ClientKind::browser, true)});
    fixture.displays = displaysWithAnInactiveOne();
    fixture.onServer([&] { fixture.server->setRequiresPairing(c.pairing == Pairing::required); });
    auto routes = routesOf(fixture);
    auto& http = *routes;
    test::RawClient player(http.port());
    player.write("GET /stream.mjpg" + c.query + " HTTP/1.1\r\nHost: studio.local\r\n\r\n");
    std::string answer;
    // Reading blocks, so it has its own thread while this one stays in waitFor. An admitted stream
    // does not end by itself, so that read stops at the first part boundary; a refusal is read
    // until the connection closes.
    std::thread reader([&] { answer = c.status == 200 ? player.readUntil("--jxframe\r\n") : player.readToEnd(); });
    fixture.waitFor([&] { return !answer.empty(); });
    reader.join();

    if (c.status != 200) {
      const std::string statusLine = c.status == 404 ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 403 Forbidden\r\n";
      EXPECT_TRUE(answer.starts_with(statusLine)) << answer;
      // Including the blank line in the comparison proves that the reason is the whole body and
      // not just its tail.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(c.reason))) << answer;
      // A refusal must leave no trace: no client is registered and no watcher or change event is
      // raised.
      EXPECT_TRUE(fixture.onServer([&] { return fixture.server->clients().empty(); }));
      EXPECT_EQ(fixture.events(), std::vector<std::string>{});
      continue;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    auto clients = fixture.onServer([&] { return fixture.server->clients(); });
    ASSERT_EQ(clients.size(), 1u);
    const auto& client = clients.begin()->second;
    EXPECT_TRUE(client.mjpeg);
    EXPECT_TRUE(client.authenticated);
    EXPECT_EQ(client.codecs, std::vector<std::string>{"mjpeg"});
    // One frame at a time and no acknowledgement timeout: a media player sends no acknowledgements
    // as a viewer does, so its slowness must not count as a missed one.
    EXPECT_EQ(client.maxInFlight, 1);
    EXPECT_EQ(client.ackTimeout, std::nullopt);
    EXPECT_EQ(client.tokenHash, std::nullopt);
    // True only for the phone's full pairing. The link's token, a wrong token and no token all
    // leave it false, and even for the phone the client's tokenHash stays empty.
    EXPECT_EQ(client.holdsToken, c.query.ends_with(phone));
    EXPECT_EQ(client.summary.name, "Stream link");
    EXPECT_EQ(client.summary.kind, ClientKind::browser);
    EXPECT_TRUE(client.summary.paired);
    EXPECT_FALSE(client.summary.encrypted);
    EXPECT_TRUE(client.summary.address.starts_with("127.0.0.1:"));
    // The cases name the display only in the query, so the expected one is worked out from there:
    // the screen if its id occurs, otherwise the virtual display.
    const Uuid watched = c.query.find(test::kScreen.string()) != std::string::npos ? test::kScreen : test::kVirtual;
    EXPECT_EQ(client.summary.watching, watched);
    EXPECT_EQ(fixture.events(), (std::vector<std::string>{"watchers " + watched.string(), "change"}));
    // Nothing in this test sets the offered displays, so finding the fixture's list here, inactive
    // display included, shows that admission asked for it and kept it.
    EXPECT_EQ(fixture.onServer([&] { return fixture.server->offeredDisplays(); }), displaysWithAnInactiveOne());

    // Ending the stream forgets the player, and it never had input to end.
    player.closeNow();
    EXPECT_TRUE(fixture.waitFor([&] { return fixture.onServer([&] { return fixture.server->clients().empty(); }); }));
    EXPECT_TRUE(fixture.inputs().empty());
  }
}

// The last constructor argument leaves the server unstarted. Pairing is opened and the display is
// a real one, so neither can be the cause of the refusal. The status is the same 404 as for an
// unknown display; only the body tells them apart.
TEST(HTTPRoutesTest, AStreamLinkWhileTheServerIsNotRunningIsNotStreaming) {
  ServerFixture fixture({}, {}, false);
  fixture.openToAll();
  auto routes = routesOf(fixture);
  auto& http = *routes;
  test::RawClient player(http.port());
  player.write("GET /stream.mjpg?display=" + test::kVirtual.string() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto answer = player.readToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnot streaming")) << answer;
  // Whether the server is running is decided before the displays are asked for.
  EXPECT_EQ(fixture.providerCalls.load(), 0);
}

TEST(HTTPRoutesTest, EachStreamLinkIsANewWatchOnlyDevice) {
  ServerFixture fixture;
  fixture.displays = test::sampleDisplays();
  auto pool = fixture.environment.env().pool.executor();
  // streamLinkToken gives a task, and runTask blocks until it is finished, so it runs on a thread
  // of its own while this one stays in waitFor. A token that is no longer empty is the sign that
  // it is done.
  auto tokenFor = [&](Uuid display) {
    std::string token;
    std::thread asking([&] { token = test::runTask(pool, fixture.server->streamLinkToken(display)); });
    fixture.waitFor([&] { return !token.empty(); });
    asking.join();
    return token;
  };
  const std::string first = tokenFor(test::kVirtual), second = tokenFor(test::kVirtual);
  // A display that is not in the list still gets a token. It only lacks a name, so the stored
  // device is called "Stream link for display".
  const std::string unknown = tokenFor(kInactive);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 64u);

  auto stored = fixture.storedDevices();
  // Three requests make three devices, in the order asked, even though the first two are for the
  // same display.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].name, "Stream link for iPad");
  EXPECT_EQ(stored[1].name, "Stream link for iPad");
  EXPECT_EQ(stored[2].name, "Stream link for display");
  EXPECT_EQ(stored[0].tokenHash, PairedDeviceStore::tokenHash(first));
  EXPECT_EQ(stored[1].tokenHash, PairedDeviceStore::tokenHash(second));
  for (const auto& device : stored) {
    EXPECT_TRUE(device.watchOnly);
    EXPECT_EQ(device.kind, ClientKind::browser);
  }
  // The list in memory and the one read back from storage have to agree.
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->paired(); }), stored);
}

TEST(HTTPRoutesTest, AWatchingViewerAsksForAStreamLinkOfItsDisplay) {
  ServerFixture fixture;
  fixture.openToAll();
  auto viewer = fixture.welcomed(R"({"type":"hello","kind":"browser","name":"Safari","codecs":["jpeg"]})");
  ASSERT_TRUE(fixture.watch(*viewer, test::kVirtual));
  // Clearing first makes sure that the message found below is the answer to this request. The
  // request names no display; the server takes the one being watched.
  viewer->clear();
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"streamLink"})"));
  auto link = viewer->last<JXProtocol::ServerMessage::StreamLink>();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->display, test::kVirtual);
  auto paired = fixture.onServer([&] { return fixture.server->paired(); });
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].tokenHash, PairedDeviceStore::tokenHash(link->token));
  EXPECT_TRUE(paired[0].watchOnly);
}

// A stream link's token is watch-only: while pairing is required it opens no screen, so no link to one is made.
TEST(HTTPRoutesTest, AStreamLinkToAScreenIsRefusedWhilePairingIsRequiredAndGivenWithout) {
  ServerFixture fixture;
  fixture.displays = test::sampleDisplays();
  fixture.onServer([&] { fixture.server->setOfferedDisplays(test::sampleDisplays()); });
  // The PIN in the hello pairs the viewer at once, which is what lets it watch a screen while
  // pairing is required. Its own right to the screen does not extend to a link it would hand on.
  auto viewer = fixture.welcomed(R"({"type":"hello","kind":"browser","codecs":["jpeg"],"pin":"012345"})");
  ASSERT_TRUE(fixture.watch(*viewer, test::kScreen));
  ASSERT_EQ(fixture.client(*viewer)->summary.watching, test::kScreen) << "a paired viewer sees the screen itself";
  viewer->clear();
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"streamLink"})"));
  EXPECT_EQ(viewer->types(), std::vector<std::string>{"error"});
  EXPECT_EQ(viewer->last<JXProtocol::ServerMessage::Error>()->reason, StreamServer::kPairToSeeScreens);
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->paired().size(); }), 1u) << "its own pairing only";

  // A virtual display is fine, and so is the screen once pairing is off.
  ASSERT_TRUE(fixture.watch(*viewer, test::kVirtual));
  viewer->clear();
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"streamLink"})"));
  EXPECT_EQ(viewer->types(), std::vector<std::string>{"streamLink"});
  fixture.onServer([&] { fixture.server->setRequiresPairing(false); });
  // The viewer had moved to the virtual display, so it must watch the screen again: a link is made
  // for whatever is being watched at the time.
  ASSERT_TRUE(fixture.watch(*viewer, test::kScreen));
  viewer->clear();
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"streamLink"})"));
  ASSERT_EQ(viewer->types(), std::vector<std::string>{"streamLink"});
  EXPECT_EQ(viewer->last<JXProtocol::ServerMessage::StreamLink>()->display, test::kScreen);
}

// Each link shares the fate of the viewer that made it. The stranger never paired, so its link
// goes when pairing is required; the owner paired by PIN, so its link stays.
TEST(HTTPRoutesTest, StreamLinksUnpairedViewersMadeWhilePairingWasOffGoWhenItIsTurnedOn) {
  ServerFixture fixture;
  fixture.openToAll();
  auto stranger = fixture.welcomed(R"({"type":"hello","kind":"browser","name":"Tab","codecs":["jpeg"]})");
  ASSERT_TRUE(fixture.watch(*stranger, test::kVirtual));
  auto owner = fixture.welcomed(R"({"type":"hello","kind":"ios","codecs":["h264"]})", 2);
  ASSERT_TRUE(fixture.exchange(*owner, R"({"type":"pair","pin":"012345"})", 2));
  ASSERT_TRUE(fixture.watch(*owner, test::kVirtual));
  stranger->clear();
  owner->clear();
  ASSERT_TRUE(fixture.exchange(*stranger, R"({"type":"streamLink"})"));
  ASSERT_TRUE(fixture.exchange(*owner, R"({"type":"streamLink"})"));
  const auto strangersLink = stranger->last<JXProtocol::ServerMessage::StreamLink>()->token;
  const auto ownersLink = owner->last<JXProtocol::ServerMessage::StreamLink>()->token;
  // Someone comes in on the stranger's link while pairing is still off.
  auto follower = fixture.welcomed(R"({"type":"hello","kind":"browser","codecs":["jpeg"],"token":")" +
                                   strangersLink + "\"}");
  // Three are the owner's pairing and one link from each viewer. The follower adds none, since it
  // came in on a link that is already stored. Turning pairing on removes the stranger's link and
  // leaves two.
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->paired().size(); }), 3u);

  fixture.onServer([&] { fixture.server->setRequiresPairing(true); });
  const auto paired = fixture.onServer([&] { return fixture.server->paired(); });
  ASSERT_EQ(paired.size(), 2u) << "the owner's pairing and the link it made stay";
  EXPECT_TRUE(std::none_of(paired.begin(), paired.end(), [&](const PairedDevice& device) {
    return device.tokenHash == PairedDeviceStore::tokenHash(strangersLink);
  }));
  EXPECT_EQ(fixture.storedDevices(), paired);
  EXPECT_TRUE(fixture.waitFor([&] { return follower->closed(); })) << "who came in on it goes too";

  // New connections try both tokens, because the earlier viewers were let in under the old
  // setting. The removed token leads to a request to pair, the kept one to a welcome.
  auto later = fixture.connect("192.0.2.30:1");
  ASSERT_TRUE(fixture.exchange(*later, R"({"type":"hello","kind":"browser","codecs":["jpeg"],"token":")" +
                                          strangersLink + "\"}"));
  EXPECT_EQ(later->types(), std::vector<std::string>{"pair"}) << "the link opens nothing any more";
  auto kept = fixture.connect("192.0.2.31:1");
  ASSERT_TRUE(fixture.exchange(*kept, R"({"type":"hello","kind":"browser","codecs":["jpeg"],"token":")" +
                                         ownersLink + "\"}"));
  EXPECT_TRUE(kept->last<JXProtocol::ServerMessage::Welcome>());
}

TEST(HTTPRoutesTest, AViewerThatCameWithAStreamLinkIsGivenThatLinkAgainAndNothingIsStored) {
  const std::string linkToken = "a stream link's token";
  // The device is stored before the server starts, with the hash of the token only. The server can
  // return the link just because the viewer presented the token itself in its hello.
  const std::vector<PairedDevice> link = {{PairedDeviceStore::tokenHash(linkToken), "Stream link for iPad",
                                           ClientKind::browser, std::chrono::system_clock::time_point{}, true}};
  ServerFixture fixture({}, link);
  fixture.displays = test::sampleDisplays();
  fixture.onServer([&] { fixture.server->setOfferedDisplays(test::sampleDisplays()); });
  // Taken before the viewer connects, so a change to the file made by the hello, the watch or the
  // requests would show in the comparison at the end.
  const auto fileBefore = test::readFile(fixture.environment.env().dataFolder.file(PairedDeviceStore::kFileName));
  auto viewer = fixture.welcomed(R"({"type":"hello","kind":"browser","codecs":["jpeg"],"token":")" + linkToken + "\"}");
  ASSERT_TRUE(fixture.watch(*viewer, test::kVirtual));
  viewer->clear();
  // Settling after every hundredth request lets the server catch up, so at most 100 are waiting at
  // a time and none of the 1000 is lost to a full queue.
  for (int i = 0; i < 1000; ++i) {
    viewer->receive(R"({"type":"streamLink"})");
    if (i % 100 == 99) {
      ASSERT_TRUE(fixture.settle(*viewer));  // within the viewer's queue
    }
  }
  ASSERT_TRUE(fixture.settle(*viewer));
  // Called on the spot to collect the link answers in order, passing over messages of other types.
  // The count below then shows that every request was answered.
  const auto links = [&] {
    std::vector<JXProtocol::ServerMessage::StreamLink> all;
    for (const auto& message : viewer->messages())
      if (auto* answer = message.as<JXProtocol::ServerMessage::StreamLink>()) all.push_back(*answer);
    return all;
  }();
  ASSERT_EQ(links.size(), 1000u);
  for (const auto& answer : links) EXPECT_EQ(answer.token, linkToken);
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->paired(); }), link);
  EXPECT_EQ(fixture.storedDevices(), link);
  EXPECT_EQ(test::readFile(fixture.environment.env().dataFolder.file(PairedDeviceStore::kFileName)), fileBefore)
      << "the file is not even rewritten";
}

TEST(HTTPRoutesTest, StreamLinksPastTheCapAreRefusedWithAClearError) {
  StreamServer::Configuration configuration;
  // With room for two links, the third request gets the error. The viewer's own pairing does not
  // count toward the limit, which is why three paired devices remain.
  configuration.maxStreamLinks = 2;
  ServerFixture fixture(configuration);
  fixture.openToAll();
  auto viewer = fixture.welcomed(R"({"type":"hello","kind":"ios","codecs":["h264"]})", 2);
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"pair","pin":"012345"})", 2));
  ASSERT_TRUE(fixture.watch(*viewer, test::kVirtual));
  viewer->clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"streamLink"})"));
  EXPECT_EQ(viewer->types(), (std::vector<std::string>{"streamLink", "streamLink", "error"}));
  EXPECT_EQ(viewer->last<JXProtocol::ServerMessage::Error>()->reason, StreamServer::kTooManyStreamLinks);
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->paired().size(); }), 3u) << "its pairing and two links";

  auto pool = fixture.environment.env().pool.executor();
  std::exception_ptr refused;
  // An exception that leaves a thread's function ends the program, so it is caught here and
  // rethrown on the test's thread, where its type can be checked.
  std::thread asking([&] {
    try {
      test::runTask(pool, fixture.server->streamLinkToken(test::kVirtual));
    } catch (...) {
      refused = std::current_exception();
    }
  });
  fixture.waitFor([&] { return refused != nullptr; });
  asking.join();
  EXPECT_THROW(std::rethrow_exception(refused), StreamLinksFull) << "the sharing controller is told too";

  // Forgetting the pairings makes room again.
  fixture.onServer([&] { fixture.server->forgetAllPairings(); });
  viewer->clear();
  // The viewer can still ask after its pairing is forgotten, because the server is open to all.
  // Only the last message is compared, so others sent before it do not matter.
  ASSERT_TRUE(fixture.exchange(*viewer, R"({"type":"streamLink"})", 1));
  EXPECT_EQ(viewer->types().back(), "streamLink");
}

// A stream link is made on the strand that delivers frames; the file is written elsewhere, so other viewers'
// frames keep their pace while one viewer makes link after link.
TEST(HTTPRoutesTest, FramesKeepTheirPaceWhileAViewerMakesStreamLinks) {
  StreamServer::Configuration configuration;
  // Well above the 1500 links made below, so the limit plays no part in the measurement.
  configuration.maxStreamLinks = 5000;
  ServerFixture fixture(configuration);
  fixture.openToAll();
  auto watcher = fixture.welcomed(R"({"type":"hello","kind":"browser","codecs":["jpeg"]})");
  ASSERT_TRUE(fixture.watch(*watcher, test::kVirtual));
  auto minter = fixture.welcomed(R"({"type":"hello","kind":"ios","codecs":["h264"]})", 2);
  ASSERT_TRUE(fixture.exchange(*minter, R"({"type":"pair","pin":"012345"})", 2));
  ASSERT_TRUE(fixture.watch(*minter, test::kVirtual));
  minter->clear();

  constexpr int kLinks = 1500;
  std::atomic<bool> done = false;
  std::thread minting([&] {
    for (int sent = 0; sent < kLinks;) {
      // A few hundred in the viewer's queue at most.
      if (static_cast<int>(minter->count()) + 100 > sent) {
        // Sending stays at most 100 ahead of the messages received: with 40 in, requests go out
        // until 140 have been sent, then the thread sleeps until more arrive.
        minter->receive(R"({"type":"streamLink"})");
        ++sent;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    done = true;
  });
  // A JPEG frame every 33 ms, acknowledged at once, while the links are made.
  std::uint64_t seq = 0;
  auto next = std::chrono::steady_clock::now();
  // Frames go on for as long as links are being made, and for at least 30 frames even if that is
  // over sooner, so there are enough gaps to judge.
  while (!done || seq < 30) {
    fixture.deliver(test::makeFrame(++seq, FrameHeader::Codec::jpeg), test::kVirtual, StreamFeed::jpeg);
    // Without the acknowledgement the watcher's window would fill up, and a gap would come from
    // flow control and not from the making of links.
    watcher->receive(R"({"type":"ack","seq":)" + std::to_string(seq) + "}");
    // The next time is counted from the planned one and not from now, so one late frame does not
    // shift those after it.
    next += 33ms;
    fixture.environment.mainActor().runUntil([&] { return std::chrono::steady_clock::now() >= next; }, 1s);
  }
  minting.join();
  // The thread ends when the last request is sent, not when it is answered, so the answers are
  // awaited before the devices are counted. The expected 1501 are the links and the minter's own
  // pairing.
  ASSERT_TRUE(fixture.waitFor([&] { return minter->count() >= kLinks; }));
  EXPECT_EQ(fixture.onServer([&] { return fixture.server->paired().size(); }), kLinks + 1u);

  const auto times = watcher->binaryTimes();
  ASSERT_GE(times.size(), 30u);
  Clock::Duration longest{};
  // Looks at neighbouring arrival times, starting from the second, and keeps the longest gap. The
  // limit of 250 ms is a little over seven frame intervals (7 x 33 = 231), which leaves room for a
  // busy machine but not for a stalled strand.
  for (std::size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
  EXPECT_LT(longest, 250ms) << "frames every 33 ms; the longest gap was "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  EXPECT_EQ(fixture.storedDevices().size(), kLinks + 1u) << "the newest list reaches the file";
}

// ffmpeg reads a stream link while frames of the display are delivered as its streamer would.
TEST(HTTPRoutesTest, FfmpegReadsFiveFramesFromAStreamLink) {
  // A machine without ffmpeg fails the test instead of skipping it.
  ASSERT_EQ(test::runCommand("command -v ffmpeg").exitCode, 0) << "this machine lacks ffmpeg (scripts/install-deps)";
  ServerFixture fixture;
  fixture.openToAll();
  auto routes = routesOf(fixture);
  auto& http = *routes;
  test::TempFolder folder;
  std::atomic<bool> done = false;
  test::CommandResult result;
  std::thread player([&] {
    // -nostdin keeps ffmpeg from reading the test's input, and -v error limits the output to what
    // is worth showing on failure. It exits by itself after five frames, written as out1.jpg to
    // out5.jpg. The address is quoted because "?" is a shell wildcard.
    result = test::runCommand("ffmpeg -nostdin -v error -y -i " +
                              test::shellQuote("http://127.0.0.1:" + std::to_string(http.port()) +
                                               "/stream.mjpg?display=" + test::kVirtual.string()) +
                              " -frames:v 5 " + test::shellQuote((folder.path() / "out%d.jpg").string()));
    done = true;
  });
  auto watcherCount = [&] {
    return fixture.onServer([&] { return fixture.server->codecWatcherCount(test::kVirtual, "mjpeg"); });
  };
  // Frames delivered before the player is registered would reach nobody, so delivery waits for one
  // mjpeg watcher. Checking done as well ends the wait early if ffmpeg gives up.
  ASSERT_TRUE(fixture.waitFor([&] { return watcherCount() == 1 || done; })) << result.output;

  auto compressor = media::JPEGCompressor::create(64, 48);
  ASSERT_TRUE(compressor);
  // ffmpeg decides when it has enough, and may read more than the five frames it writes, so
  // delivery goes on until it exits. The bound of 300 keeps a player that never finishes from
  // holding this loop for good.
  for (std::uint64_t seq = 1; !done && seq < 300; ++seq) {
    auto jpeg = (*compressor)->compress(*test::syntheticPicture(static_cast<int>(seq), 64, 48), 80);
    ASSERT_TRUE(jpeg);
    // The size repeats that of the compressed picture, and both the sequence number and the large
    // value grow by one with each frame.
    FrameHeader header{FrameHeader::Codec::jpeg, true, seq, 1'700'000'000'000'000 + seq, 64, 48};
    auto frame = std::make_shared<const FrameBuffer>(encodeFrame(header, *jpeg));
    fixture.deliver(frame, test::kVirtual, StreamFeed::mjpeg);
    // The next frame once the player's window has room again.
    fixture.waitFor([&] {
      if (done) return true;
      auto client = fixture.onServer([&] {
        // With no single client to ask, for instance once ffmpeg has hung up, the window counts as
        // empty and the loop moves on to check done. The explicit type makes both returns agree,
        // as the lambda's deduced result requires.
        if (fixture.server->clients().size() != 1) return std::size_t(0);
        const Uuid id = fixture.server->clients().begin()->first;
        // Acknowledgements are applied before the window is measured, so the size read next takes
        // account of those already received. The player is allowed one frame in flight, so zero
        // means that the next can go out.
        fixture.server->applyAcknowledgements(id);
        return fixture.server->client(id)->inFlight.size();
      });
      return client == 0;
    });
  }
  // The result is written by the player's thread, so it is read only after the join.
  player.join();
  EXPECT_EQ(result.exitCode, 0) << result.output;
  for (int i = 1; i <= 5; ++i) {
    std::ifstream file(folder.path() / ("out" + std::to_string(i) + ".jpg"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A missing file gives an empty string, which the decoding check below then
    // reports with its number.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto decoded = media::decompressJPEG({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(decoded->width, 64);
  }
}

}  // namespace
}  // namespace jx
