/*
 * Checks how an HTTP listener takes a connection from accept to its end: reading the head,
 * routing, answering, handing the connection over, or closing it unanswered. Raw clients send
 * exact bytes, and the tests compare the answer, the requests that reached the handler and the log
 * lines. Deadlines run on a test clock that moves only when a test advances it, so a test first
 * waits until the timers are armed. Short reads such as readFor use real time and show that
 * nothing arrives. With a TLS identity the same port also answers plain HTTP, by a redirect.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>

#include "HTTPTestSupport.h"
#include "net/PlainHTTPRedirect.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// One known path and a 404 for the rest, so a test can tell a routed answer from a bad request.
HTTPListener::Handler routes() {
  return [](const HTTPRequest& request) {
    if (request.path == "/health") return HTTPOutcome::respond(HTTPResponse::text("ok", 200));
    return HTTPOutcome::respond(HTTPResponse::notFound());
  };
}

// Uses the serializer itself, so these comparisons show that an answer arrives whole and unmixed.
// The layout of the headers is checked where a test spells the bytes out.
std::string expected(const HTTPResponse& response) {
  return response.serialize();
}

// Waits until the listener has accepted `count` connections (each arms its header deadline).
void waitForDeadlines(test::TestEnvironment& te, std::size_t count) {
  // Must come before the clock is advanced: a timer armed later would count from the new time and
  // not expire when the test expects. A failed ASSERT here leaves this helper only, and the
  // calling test goes on.
  ASSERT_TRUE(test::eventually([&] { return te.clock().pendingTimers() >= count; }));
}

TEST(HTTPListener, AnswersOneRequestAndCloses) {
  test::TestEnvironment te;
  test::LogCapture logs;
  test::HTTPServer server(te.env(), routes());
  RawClient client(server.port());
  ASSERT_TRUE(client.write("GET /health?token=s3cret&x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.readToEnd(), expected(HTTPResponse::text("ok", 200)));
  EXPECT_TRUE(client.closedByPeer());

  RawClient other(server.port());
  // Decodes to a line feed (%0A), an escape character (%1B) and "[2J", a terminal's clear-screen
  // sequence. The handler gets the raw characters, while the log must show them escaped so that a
  // path cannot start a line of its own.
  ASSERT_TRUE(other.write("GET /a%0Ab%1B%5B2J HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(other.readToEnd(), expected(HTTPResponse::notFound()));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/health");
  EXPECT_EQ(requests[0].query.at("token"), "s3cret");
  EXPECT_EQ(requests[1].path, "/a\nb\x1B[2J");
  // Waits for the second request's line; the first connection had ended before the second was
  // opened. Searching for the token afterwards covers the lines of both requests.
  ASSERT_TRUE(test::eventually([&] { return logs.contains("/a\\nb\\x1b[2J from 127.0.0.1:"); }));
  EXPECT_TRUE(logs.contains("GET /health from 127.0.0.1:"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(HTTPListener, HeadSplitOverThreeWritesIsParsedOnce) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), routes());
  RawClient client(server.port());
  // The cuts fall inside the version and between the last CR and LF of the blank line, where a
  // reader that looks at each piece alone would miss the end.
  for (std::string_view piece : {"GET /health HT", "TP/1.1\r\nHost: a\r\n\r", "\n"}) {
    ASSERT_TRUE(client.write(piece));
    // Each piece is read on its own.
    ASSERT_TRUE(client.waitUntilServerRead());
    // Before the last piece no request may have reached the handler. After it the request may or
    // may not be recorded yet, so nothing is asked.
    EXPECT_TRUE(server.requests().empty() || piece == "\n");
  }
  EXPECT_EQ(client.readToEnd(), expected(HTTPResponse::text("ok", 200)));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTPListener, HeadReaderFindsTheBlankLineWhereverThePiecesSplitIt) {
  const std::string bytes = "GET /stream.mjpg HTTP/1.1\r\nHost: a\r\n\r\nafter";
  const std::string head = "GET /stream.mjpg HTTP/1.1\r\nHost: a";
  // Tries each piece size from one byte to the whole text, which puts a cut at each place within
  // the blank line.
  for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
    RequestHeadReader reader;
    std::optional<ReceivedHead> received;
    std::size_t read = 0;
    while (!received && read < bytes.size()) {
      const auto n = std::min(piece, bytes.size() - read);
      received = reader.add(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + read, n));
      read += n;
    }
    ASSERT_TRUE(received) << "pieces of " << piece;
    EXPECT_EQ(received->head, head) << "pieces of " << piece;
    // The rest is what was read beyond the head and the 4 bytes of the blank line. Here the head
    // has 34 bytes, so the blank line ends at 38. Pieces of 10 find it after 40 bytes and leave
    // "af"; pieces of 1 stop at 38 and leave nothing.
    EXPECT_EQ(std::string(received->rest.begin(), received->rest.end()), bytes.substr(head.size() + 4, read - head.size() - 4))
        << "pieces of " << piece;
  }

  RequestHeadReader endless;
  const std::vector<std::uint8_t> line(1024, 'a');
  // Fills the reader up to its limit, which is still allowed; the line after the loop goes over
  // it. add() returns nothing in both states, so a caller has to ask tooLong() to tell an
  // unfinished head from a hopeless one.
  for (std::size_t i = 0; i < kMaxRequestHeadBytes / line.size(); ++i) {
    EXPECT_FALSE(endless.add(line));
    EXPECT_FALSE(endless.tooLong());
  }
  EXPECT_FALSE(endless.add(line));
  EXPECT_TRUE(endless.tooLong());
}

// A request line of one word, and a request that names no host (HTTP/1.1 asks every request for one), are bad
// requests: answered 400 without reaching a route, in one line each.
TEST(HTTPListener, ARequestLineOfOneWordOrARequestWithoutAHostIsABadRequest) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), routes());
  // The last case shows that a Host of blanks counts as none, and that HTTP/1.0 is not excused
  // from naming one.
  const std::pair<const char*, const char*> cases[] = {
      {"GET\r\nHost: a\r\n\r\n", " closed after a request line of fewer than two words: bad request (400)"},
      {"GET /health HTTP/1.1\r\n\r\n", " closed after a request without a host: bad request (400)"},
      {"GET /health HTTP/1.0\r\nUser-Agent: x\r\nHost:  \r\n\r\n",
       " closed after a request without a host: bad request (400)"},
  };
  for (const auto& [request, logged] : cases) {
    SCOPED_TRACE(request);
    // A new capture for each request, as two cases expect the same line and the earlier one would
    // satisfy the later.
    test::LogCapture log;
    RawClient client(server.port());
    ASSERT_TRUE(client.write(request));
    // Written out in full, so this also pins the header layout. 11 is the length of "bad request".
    EXPECT_EQ(client.readToEnd(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\nbad request");
    EXPECT_TRUE(log.waitFor(logged)) << ::testing::PrintToString(log.lines());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HTTPListener, ConnectionsWithoutACompleteHeadCloseUnanswered) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), routes());

  RawClient overlong(server.port());
  // One byte over the limit, with no line end in it.
  ASSERT_TRUE(overlong.write(std::string(HTTPListener::kMaxHeadBytes + 1, 'a')));
  EXPECT_EQ(overlong.readToEnd(), "");
  EXPECT_TRUE(overlong.closedByPeer()) << "65,537 bytes without a blank line";

  RawClient finishedEarly(server.port());
  ASSERT_TRUE(finishedEarly.write("GET /health HTTP/1.1\r\n"));
  // Ends only the sending direction. The client can still read, so an empty result means that the
  // server sent nothing.
  finishedEarly.shutdownWrite();
  EXPECT_EQ(finishedEarly.readToEnd(), "");
  EXPECT_TRUE(finishedEarly.closedByPeer());
  EXPECT_TRUE(server.requests().empty());
}

TEST(HTTPListener, HeadNotCompleteAtTheDeadlineIsClosed) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), routes(), nullptr, HTTPListener::Options{3s});
  RawClient silent(server.port());
  RawClient bareLineFeeds(server.port());
  // Bare line feeds do not end a head, so this complete-looking request has to wait for the
  // deadline like the silent client.
  ASSERT_TRUE(bareLineFeeds.write("GET /health HTTP/1.1\nHost: a\n\n"));
  waitForDeadlines(te, 2);

  // One millisecond short of the deadline, both connections must still be open; the next advance
  // reaches it exactly.
  te.clock().advance(3s - 1ms);
  EXPECT_EQ(silent.readFor(100ms), "");
  EXPECT_FALSE(silent.closedByPeer());
  test::LogCapture log;
  te.clock().advance(1ms);
  for (auto* client : {&silent, &bareLineFeeds}) {
    EXPECT_EQ(client->readToEnd(), "");
    EXPECT_TRUE(client->closedByPeer());
  }
  EXPECT_TRUE(server.requests().empty());
  // Each in one line that says the deadline ended it.
  EXPECT_TRUE(test::eventually([&] {
    // Counts the lines that end this way, so a missing or a doubled line for either connection
    // fails.
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.ends_with(" closed before its request: timed out");
           }) == 2;
  })) << ::testing::PrintToString(log.lines());
}

TEST(HTTPListener, DeadlineDefaultsToTenSecondsAndStopsWithTheHead) {
  test::TestEnvironment te;
  // No options are given, so the default deadline applies.
  test::HTTPServer server(te.env(), [](const HTTPRequest&) {
    return HTTPOutcome::takeOver([](std::shared_ptr<net::TcpConnection> connection) {
      // Keeps the connection; the test's client ends it.
      asio::co_spawn(
          connection->executor(),
          [](std::shared_ptr<net::TcpConnection> c) -> Task<void> {
            // The connection comes in as a parameter because the coroutine's frame keeps its
            // parameters. A capture would belong to the lambda object, which is gone once the
            // coroutine has been spawned.
            co_await c->write(std::span(reinterpret_cast<const std::uint8_t*>("taken\n"), 6));
            while (true) {
              auto received = co_await c->read(100);
              if (received.error || received.complete) break;
              co_await c->write(received.bytes);
            }
            c->cancel();
          }(connection),
          asio::detached);
    });
  });
  RawClient silent(server.port());
  RawClient taken(server.port());
  ASSERT_TRUE(taken.write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The greeting shows that this head is complete and the connection handed over before the clock
  // moves.
  EXPECT_EQ(taken.read(6), "taken\n");
  waitForDeadlines(te, 1);

  te.clock().advance(10s - 1ms);
  EXPECT_FALSE(silent.closedByPeer());
  te.clock().advance(1ms);
  EXPECT_TRUE(silent.waitForClose());
  // The taken-over connection is the new owner's: no deadline ends it.
  ASSERT_TRUE(taken.write("echo"));
  EXPECT_EQ(taken.read(4), "echo");
  EXPECT_FALSE(taken.closedByPeer());
}

TEST(HTTPListener, ResponseWithAControlCharacterInAHeaderIsNotWritten) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), [](const HTTPRequest& request) {
    // A handler that trusts the host header, as redirects do.
    HTTPResponse redirect{302, "text/plain; charset=utf-8", "", "https://" + request.host().value_or("") + "/"};
    return HTTPOutcome::respond(redirect);
  });
  RawClient client(server.port());
  // The line feed stands alone, without a CR, so it is part of the Host value and does not start a
  // new header. Copied into Location it would put a Set-Cookie line into the answer, so the whole
  // response is replaced by a 400.
  ASSERT_TRUE(client.write("GET / HTTP/1.1\r\nHost: a\nSet-Cookie: owned=1\r\n\r\n"));
  auto answer = client.readToEnd();
  EXPECT_EQ(answer, expected(HTTPResponse::text("bad request", 400)));
  EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
}

TEST(HTTPListener, CurlReachesARouteOverPlainAndTls) {
  test::TestEnvironment te;
  test::HTTPServer plain(te.env(), routes());
  test::HTTPServer tls(te.env(), routes(), test::identity().shared());
  // The time limit turns a server that hangs into a failed command instead of a stuck test.
  auto result = test::runCommand("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(plain.port()) + "/health");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "ok");
  // -k accepts the test's own certificate, and -w adds the status after the body, hence "ok 200".
  result = test::runCommand("curl -sSk --tlsv1.3 --max-time 10 -w ' %{http_code}' https://127.0.0.1:" +
                            std::to_string(tls.port()) + "/health");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "ok 200");
  result = test::runCommand("curl -sSk --tls-max 1.2 --max-time 10 https://127.0.0.1:" + std::to_string(tls.port()) +
                            "/health");
  EXPECT_NE(result.exitCode, 0) << "TLS 1.2 is refused: " << result.output;
}

TEST(HTTPListener, PlainHttpOnTheTlsPortIsRedirected) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), routes(), test::identity().shared());
  const auto port = std::to_string(server.port());
  // Location repeats the host, port, path and query of the request with https in front.
  const auto redirect = "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:" + port +
                        "/index.html?a=b\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

  // -i puts the headers into the output, so the whole answer is compared. The quotes keep the
  // shell from reading the question mark as a pattern.
  auto result = test::runCommand("curl -si --max-time 10 'http://127.0.0.1:" + port + "/index.html?a=b'");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, redirect);

  // In pieces; the answer waits for the blank line. It says "Connection: close", and the connection closes once it
  // is out (the clock stands still: the listener's deadline plays no part), without the client closing first.
  RawClient client(server.port());
  // A lower-case header name and blanks around the value: the redirect must be the same as the one
  // curl got.
  ASSERT_TRUE(client.write("GET /index.html?a=b HTTP/1.1\r\nhost:  127.0.0.1:" + port + " \r\n"));
  EXPECT_EQ(client.readFor(100ms), "");
  ASSERT_TRUE(client.write("\r\n"));
  EXPECT_EQ(client.readToEnd(), redirect);
  EXPECT_TRUE(client.closedByPeer());

  // Without a usable host: a bad request, and the same end.
  for (std::string request : {"GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n"}) {
    RawClient refused(server.port());
    ASSERT_TRUE(refused.write(request));
    EXPECT_EQ(refused.readToEnd(), expected(HTTPResponse::text("bad request", 400))) << request;
    EXPECT_TRUE(refused.closedByPeer()) << request;
  }
  RawClient overlong(server.port());
  // One byte over the limit without a blank line. It gets no answer at all, unlike the requests
  // above, which were complete.
  ASSERT_TRUE(overlong.write(std::string(PlainHTTPRedirect::kMaxRequestBytes + 1, 'G')));
  EXPECT_EQ(overlong.readToEnd(), "");
  EXPECT_TRUE(overlong.closedByPeer());

  // The redirect answers on its own: the route handler never saw these.
  EXPECT_TRUE(server.requests().empty());
}

// Every end of a connection to the TLS port that reaches no route has one line that says what happened.
TEST(HTTPListener, EveryEndOnTheTlsPortBeforeARouteHasOneLineThatSaysWhatHappened) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), routes(), test::identity().shared());
  test::LogCapture log;
  struct Case {
    std::string sent;
    const char* logged;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", " closed after a plain-HTTP request: redirected to HTTPS"},
      {"GET / HTTP/1.1\r\n\r\n", " closed after a plain-HTTP request without a host: bad request (400)"},
      {"GET / HTTP/1.1\r\nHost: a\x01b\r\n\r\n",
       " closed after a plain-HTTP request with a control character in its host or target: bad request (400)"},
      {std::string(PlainHTTPRedirect::kMaxRequestBytes + 1, 'G'),
       " closed after a plain-HTTP request head of more than 65536 bytes: bad request"},
      {"GET / HT", " closed in a plain-HTTP request"},
      {"", " closed before its request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    RawClient client(server.port());
    ASSERT_TRUE(client.write(c.sent));
    // For the empty and the cut-off request this is what ends the connection, as the clock stands
    // still and no deadline can.
    client.shutdownWrite();
    EXPECT_TRUE(client.waitForClose());
    EXPECT_TRUE(log.waitFor(c.logged)) << ::testing::PrintToString(log.lines());
  }
  // A TLS client that stops in its handshake, and a plain one that stops in its request, meet the deadline.
  RawClient handshake(server.port()), request(server.port());
  // The first three bytes of a TLS record header, which has five, so the server keeps waiting for
  // the handshake. The length is passed so that the string is taken as raw bytes.
  ASSERT_TRUE(handshake.write(std::string("\x16\x03\x01", 3)));
  ASSERT_TRUE(request.write("GET / HTTP/1.1\r\n"));
  waitForDeadlines(te, 2);
  te.clock().advance(10s);
  EXPECT_TRUE(handshake.waitForClose());
  EXPECT_TRUE(request.waitForClose());
  EXPECT_TRUE(log.waitFor(" closed in its TLS handshake: timed out")) << ::testing::PrintToString(log.lines());
  // The ending matters: the cut-off request above has already logged the same words without "timed
  // out".
  EXPECT_TRUE(log.waitFor(" closed in a plain-HTTP request: timed out")) << ::testing::PrintToString(log.lines());
}

TEST(HTTPListener, StopClosesThePortButNotAcceptedConnections) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), routes());
  RawClient accepted(server.port());
  // The armed deadline shows that the connection is accepted. Without this wait it could still be
  // in the queue of the listening socket and be lost when that closes.
  waitForDeadlines(te, 1);
  server.listener().stop();
  // Each try opens a new connection, until the port refuses them.
  EXPECT_TRUE(test::eventually([&] { return !RawClient(server.port()).connected(); }));
  ASSERT_TRUE(accepted.write("GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(accepted.readToEnd(), expected(HTTPResponse::text("ok", 200)));
}

// The sockets of this process whose own port is `port` (the listening one and those it accepted), as
// "socket:[inode]".
std::set<std::string> socketsOnPort(std::uint16_t port) {
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor can be gone by the time its link is read, the one used for this listing among
    // them; the error code lets the loop skip it instead of throwing.
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:")) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Gives the socket's own address, not its peer's. The test's client sockets, which have the
    // port at their far end, are therefore left out.
    if (::getsockname(std::stoi(entry.path().filename().string()), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      continue;
    // The port sits in a different structure for each address family, and in network byte order in
    // both. Other families, such as local sockets, have no port and are skipped.
    const bool v4 = address.ss_family == AF_INET;
    if (!v4 && address.ss_family != AF_INET6) continue;
    const auto own = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    if (own == port) found.insert(target);
  }
  return found;
}

TEST(HTTPListener, ProgramsWeStartInheritNeitherThePortNorItsConnections) {
  test::TestEnvironment te;
  test::HTTPServer server(te.env(), routes());
  RawClient accepted(server.port());
  waitForDeadlines(te, 1);
  // The inode in these names stays the same in a child that inherits the socket, whatever
  // descriptor number it has there.
  const auto ours = socketsOnPort(server.port());
  ASSERT_EQ(ours.size(), 2u) << "the listening socket and the accepted one";

  std::string listing;
  // popen starts a shell, and the shell starts ls; each would pass on any descriptor not marked
  // close-on-exec. /proc/self is then ls itself, so it lists what it was given.
  std::unique_ptr<FILE, int (*)(FILE*)> child(::popen("ls -l /proc/self/fd", "r"), ::pclose);
  ASSERT_TRUE(child);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child.get())) > 0;) listing.append(buffer, n);
  // Makes sure that the listing shows descriptors at all. An empty one would pass the check below
  // without proving anything.
  ASSERT_NE(listing.find("0 ->"), std::string::npos) << listing;
  for (const auto& socket : ours) EXPECT_EQ(listing.find(socket), std::string::npos) << socket << " in\n" << listing;
}

}  // namespace
}  // namespace jx
