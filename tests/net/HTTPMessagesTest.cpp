/*
 * Pins down how HTTP request heads are parsed, how responses turn into bytes, and how plain HTTP
 * is answered with a redirect to the https address. Most tests are tables: one loop runs the same
 * calls over every row, and a trace or streamed message names the row that failed. The redirect
 * tests share kNames, a fixed set of machine names. They start with answer(), which takes a whole
 * head, and end with the object that gathers a head from pieces, whose result must equal what
 * answer() gives.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <variant>

#include "net/HTTPRequest.h"
#include "net/HTTPResponse.h"
#include "net/PlainHTTPRedirect.h"

namespace jx {
namespace {

using Map = std::map<std::string, std::string>;

// method and target are compared as received, path and query in decoded form. In the
// `/a%20b%2Fc?...` row the plus sign stays a plus, `flag` gets an empty value, `=v` an empty name,
// the gap in `&&` adds nothing and the fragment is dropped. Repeats differ by place: the first
// `display` in a query wins, but the last `X-A` header does.
TEST(HTTPRequest, ParsesRequestLineTargetAndHeaders) {
  struct Case {
    std::string head;
    std::string method, target, path;
    // Whole maps are compared, so an entry too many fails a row just as a missing one does.
    Map query, headers;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: example", "GET", "/", "/", {}, {{"host", "example"}}},
      {"GET /stream.mjpg?display=A&token=t&display=B HTTP/1.1",
       "GET",
       "/stream.mjpg?display=A&token=t&display=B",
       "/stream.mjpg",
       {{"display", "A"}, {"token", "t"}},
       {}},
      {"GET stream.mjpg HTTP/1.1", "GET", "stream.mjpg", "/stream.mjpg", {}, {}},
      // Last repeated header wins; names lower-cased and trimmed, values trimmed; a line without a colon is
      // ignored; a value keeps its inner colons.
      {"GET / HTTP/1.1\r\nX-A:  1 \r\nno colon here\r\nx-a: 2\r\n Host\t: a:1 ",
       "GET",
       "/",
       "/",
       {},
       {{"x-a", "2"}, {"host", "a:1"}}},
      // Method kept as received, extra words ignored, runs of spaces collapse.
      {"get   /a%20b%2Fc?x=%41+b&flag&=v&&y=1#frag  HTTP/1.1 extra",
       "get",
       "/a%20b%2Fc?x=%41+b&flag&=v&&y=1#frag",
       "/a b/c",
       {{"x", "A+b"}, {"flag", ""}, {"", "v"}, {"y", "1"}},
       {}},
      {"GET /caf%C3%A9?n=%E2%9C%93 HTTP/1.1", "GET", "/caf%C3%A9?n=%E2%9C%93", "/café", {{"n", "✓"}}, {}},
      // An absolute form is a path under "/".
      {"GET http://mac.local/x HTTP/1.1", "GET", "http://mac.local/x", "/http://mac.local/x", {}, {}},
      {"OPTIONS * HTTP/1.1", "OPTIONS", "*", "/*", {}, {}},
      {"GET /?a=1?b=2/c HTTP/1.1", "GET", "/?a=1?b=2/c", "/", {{"a", "1?b=2/c"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto request = HTTPRequest::parse(c.head);
    // ASSERT leaves the test at once, because the lines below dereference the optional.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->query, c.query);
    EXPECT_EQ(request->headers, c.headers);
  }
}

// A target that cannot be parsed does not sink the request: the target is kept as received, while
// path falls back to "/" and query to empty. One bad part spoils both, so `/a?display=%C3` loses
// its path `/a` although only the query is wrong.
TEST(HTTPRequest, TargetThatCannotBeParsedGivesRootAndNoQuery) {
  const std::string targets[] = {
      "/a%zz?display=A",   // bad escape
      "/a%4?display=A",    // short escape
      "/a%",               // escape cut off
      "/a\x01?display=A",  // control character
      "/a\x7F",            // DEL
      "/a<b>?display=A",   // outside RFC 3986
      "/a\"b",
      "/a{b}",
      "/a|b",
      "/a\\b",
      "/a^b",
      "/a`b",
      "/caf\xC3\xA9",     // raw non-ASCII
      "/a%FF?display=A",  // decodes to bytes that are not UTF-8
      "/a?display=%C3",   // in the query too
      "/a?d=[1]",         // brackets are not query characters
      "/a#b#c",           // a second "#"
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // The same string gives nothing here but a request from parse below, so a caller of parse has
    // to compare target with path to notice the fallback.
    EXPECT_FALSE(parseRequestTarget(target));
    auto request = HTTPRequest::parse("GET " + target + " HTTP/1.1\r\nHost: h");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, target);
    EXPECT_EQ(request->path, "/");
    EXPECT_TRUE(request->query.empty());
    // The header lines are still read after a bad target.
    EXPECT_EQ(request->headers, (Map{{"host", "h"}}));
  }
}

TEST(HTTPRequest, FewerThanTwoWordsIsNoRequest) {
  // Words are counted on the request line alone: in the last string the header line does not
  // supply the missing second word.
  for (std::string head : {"", "GET", "   GET   ", "GET\r\nHost: a"}) EXPECT_FALSE(HTTPRequest::parse(head)) << head;
}

TEST(HTTPRequest, InvalidUtf8InTheHeadBecomesReplacementCharacters) {
  auto request = HTTPRequest::parse("GET / HTTP/1.1\r\nX-Name: a\xFF\xC3(b\xE2\x82");
  ASSERT_TRUE(request);
  // Three replacements for four bad bytes: FF gives one, C3 gives one and leaves the bracket after
  // it alone, and the cut-off sequence E2 82 gives one for both of its bytes.
  EXPECT_EQ(request->headers.at("x-name"), "a\uFFFD\uFFFD(b\uFFFD");
  // The valid four-byte character passes unchanged. ED A0 80 would be a surrogate and F4 90 80 80
  // lies above U+10FFFF; neither lead byte may be followed by that second byte, so each byte is
  // replaced by itself, three and then four times.
  EXPECT_EQ(headText("\xF0\x9F\x98\x80 \xED\xA0\x80 \xF4\x90\x80\x80"),
            "\xF0\x9F\x98\x80 \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD\uFFFD");
}

// These bytes refuse the whole request, whether they stand in the request line, in a header or at
// the very end. Bad UTF-8 and bad targets, in contrast, are replaced or fall back.
TEST(HTTPRequest, LoneLineBreaksAndNulsMakeNoRequest) {
  using namespace std::string_literals;
  // The row with the NUL needs its `s` suffix: without it the string would end at the NUL and
  // become an ordinary head.
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nSec-WebSocket-Key: ab\rcd",
      "GET / HTTP/1.1\r\nHost: a\nSet-Cookie: owned=1",
      "GET / HTTP/1.1\r\nX-B: x\0y"s,
      "GET / HTTP/1.1\r\nHost: mac.local\r",
      "GET /a\rb HTTP/1.1\r\nHost: mac.local",
      "GET / HTTP/1.1\n\nHost: mac.local",
  };
  for (const auto& head : heads) EXPECT_FALSE(HTTPRequest::parse(head)) << ::testing::PrintToString(head);
  // The counterpart: paired line breaks and a tab inside a header value are accepted.
  EXPECT_TRUE(HTTPRequest::parse("GET / HTTP/1.1\r\nHost: mac.local\r\nX-A: \t1 2"));
}

// The port is cut at the colon after the brackets, not at the first colon, so `[fe80::1]:8380`
// keeps its brackets and inner colons. A host that is empty once the port is gone counts as no
// host.
TEST(HTTPRequest, HostWithoutPort) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"192.168.1.5:8380", "192.168.1.5"},
      {"[fe80::1]:8380", "[fe80::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"mac.local", "mac.local"},
      {"", std::nullopt},
      {":8380", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, host] : cases) {
    HTTPRequest request;
    // The key is written in lower case because that is how parse stores names. A row without a
    // header leaves the map empty, which differs from the row with an empty value.
    if (header) request.headers["host"] = *header;
    EXPECT_EQ(request.host(), host) << header.value_or("(no header)");
  }
}

// The upgrade value is compared without regard to case. The key only has to be present: an empty
// one still counts.
TEST(HTTPRequest, WebSocketUpgradeNeedsTheUpgradeHeaderAndAKey) {
  struct Case {
    Map headers;
    bool upgrade;
  };
  const Case cases[] = {
      {{{"upgrade", "WebSocket"}, {"sec-websocket-key", "x"}}, true},
      {{{"upgrade", "websocket"}, {"sec-websocket-key", ""}}, true},
      {{{"upgrade", "websocket"}}, false},
      {{{"upgrade", "h2c"}, {"sec-websocket-key", "x"}}, false},
      {{{"sec-websocket-key", "x"}}, false},
  };
  for (const auto& c : cases) {
    HTTPRequest request;
    request.headers = c.headers;
    EXPECT_EQ(request.isWebSocketUpgrade(), c.upgrade);
  }
  // The rows above fill the map by hand with lower-case names; this head shows that names in other
  // cases reach the check through parse.
  auto parsed = HTTPRequest::parse("GET / HTTP/1.1\r\nUPGRADE: WEBSOCKET\r\nSec-WebSocket-Key: k");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isWebSocketUpgrade());
}

TEST(HTTPRequest, HeadEndIsFoundWhereverTheBytesWereCut) {
  // Received in two pieces, cut at every place: the first search looks through the first piece alone.
  for (const std::string_view received : {std::string_view("GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"),
                                          std::string_view("\r\n\r\n"), std::string_view("GET /\r\n\r\r\n\r\n")}) {
    // A plain search over all the bytes gives the offset that every cut must reproduce.
    const auto expected = received.find(kHeadEnd);
    for (std::size_t cut = 0; cut <= received.size(); ++cut) {
      const auto first = headEnd(received.substr(0, cut), 0);
      // The second argument says how many bytes were searched before. A blank line split by the
      // cut begins ahead of it, so headEnd has to look back: for "\r\n\r\n" cut at 3 the first
      // search finds nothing and the second must return 0.
      const auto found = first != std::string_view::npos ? first : headEnd(received, cut);
      EXPECT_EQ(found, expected) << "cut at " << cut << " of " << received.size();
    }
  }
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\n\r", 0), std::string_view::npos);
  EXPECT_EQ(headEnd("", 0), std::string_view::npos);
}

// Whole responses are compared, so the order of the header lines is fixed too. The Location line
// appears only in the response that has a location.
TEST(HTTPResponse, BytesOnTheWire) {
  HTTPResponse redirect{302, "text/plain; charset=utf-8", "", "https://192.168.1.5:8380/"};
  EXPECT_EQ(redirect.serialize(),
            "HTTP/1.1 302 Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Location: https://192.168.1.5:8380/\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(HTTPResponse::text("bad request", 400).serialize(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nbad request");
  // Content-Length counts bytes, not characters: the body has eight characters, but é takes two
  // bytes in UTF-8, which makes 9.
  EXPECT_EQ(HTTPResponse::html("<p>é</p>").serialize(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n<p>é</p>");
  EXPECT_EQ(HTTPResponse::notFound().serialize(),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nnot found");
  // Both calls must return a reference to one shared object, not a fresh response each time.
  EXPECT_EQ(&HTTPResponse::notFound(), &HTTPResponse::notFound());

  // A status without a phrase of its own gets the word "Status", even 500 and a negative number.
  const std::pair<int, std::string_view> reasons[] = {{200, "OK"},        {302, "Found"},     {400, "Bad Request"},
                                                      {403, "Forbidden"}, {404, "Not Found"}, {500, "Status"},
                                                      {101, "Status"},    {-1, "Status"}};
  for (auto [status, reason] : reasons) EXPECT_EQ(reasonPhrase(status), reason) << status;
  EXPECT_TRUE(HTTPResponse::text("x", 500).serialize().starts_with("HTTP/1.1 500 Status\r\n"));
}

TEST(HTTPResponse, ControlCharactersInHeaderValuesAreUnsafe) {
  auto response = HTTPResponse::text("", 302);
  EXPECT_TRUE(response.headersAreSafe());
  // Written out as it stands, this value would end the Location line and start a header of its
  // own.
  response.location = "https://a/\r\nSet-Cookie: x=1";
  EXPECT_FALSE(response.headersAreSafe());
  response.location = "https://a/\nb";
  EXPECT_FALSE(response.headersAreSafe());
  // The location is put right again so that only the content type can make the last check fail.
  response.location = "https://a/";
  response.contentType = "text/plain\r\nX: y";
  EXPECT_FALSE(response.headersAreSafe());
}

// This machine as the redirect tests see it.
const MachineNames kNames({"mac", "mac.local"}, {"192.168.1.5"});

// answer() reads a head by other rules than HTTPRequest::parse: a head without a target, or one
// with an absolute target, is sent to "/", and the first Host line counts where parse keeps the
// last.
TEST(PlainHTTPRedirect, AnswersWithTheTargetUnderHttpsAtOneOfThisMachinesNames) {
  // Spelled out by hand because the header order is not that of HTTPResponse::serialize: Location
  // comes first and there is no Content-Type.
  auto redirect = [](std::string host, std::string target) {
    return "HTTP/1.1 302 Found\r\nLocation: https://" + host + ":8380" + target +
           "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  };
  using Refusal = PlainHTTPRedirect::Refusal;
  struct Case {
    std::string head;
    // Holds either the full bytes or the refusal, so a single comparison also catches an answer
    // where a refusal was due.
    std::variant<std::string, Refusal> answer;
  };
  const Case cases[] = {
      {"GET /index.html HTTP/1.1\r\nHost: 192.168.1.5:8380", redirect("192.168.1.5", "/index.html")},
      {"GET /a?b=c HTTP/1.1\r\nHOST:   mac.local:8380  ", redirect("mac.local", "/a?b=c")},
      {"GET /x HTTP/1.1\r\nhOsT:[::1]:8380", redirect("[::1]", "/x")},
      {"GET http://mac.local/x HTTP/1.1\r\nHost: mac.local", redirect("mac.local", "/")},
      {"GET\r\nHost: mac.local", redirect("mac.local", "/")},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:9", redirect("127.0.0.1", "/")},  // the listener's own port
      // A name that is not ours is never copied into the answer: one of ours goes there instead.
      {"GET / HTTP/1.1\r\nHost: evil.example:8380", redirect("192.168.1.5", "/")},
      {"GET / HTTP/1.1\r\nHost: [fe80::1]:8380", redirect("192.168.1.5", "/")},
      {"GET / HTTP/1.1\r\nHost: mac.local@evil.example", redirect("192.168.1.5", "/")},
      // The first host line counts.
      {"GET / HTTP/1.1\r\nHost: mac\r\nHost: evil", redirect("mac", "/")},
      {"GET / HTTP/1.1\r\nUser-Agent: x", Refusal::noHost},
      {"GET / HTTP/1.1\r\nHost:   ", Refusal::noHost},
      {"GET / HTTP/1.1\r\nHosting: a", Refusal::noHost},
      // Control characters would split the answer.
      {"GET / HTTP/1.1\r\nHost: a\nSet-Cookie: x=1", Refusal::controlCharacter},
      {"GET / HTTP/1.1\r\nHost: a\rb", Refusal::controlCharacter},
      {"GET /\x01 HTTP/1.1\r\nHost: a", Refusal::controlCharacter},
      {"GET /a\tb HTTP/1.1\r\nHost: a", Refusal::controlCharacter},
  };
  auto outcome = [](std::string_view head, const MachineNames& names) -> std::variant<std::string, Refusal> {
    auto answered = PlainHTTPRedirect::answer(head, names, 8380);
    if (answered) return *answered;
    return answered.error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(outcome(c.head, kNames), c.answer);
  }
  // With no name of its own to put in, the answer falls back to localhost.
  const std::variant<std::string, Refusal> localhost = redirect("localhost", "/");
  EXPECT_EQ(outcome("GET / HTTP/1.1\r\nHost: evil", MachineNames()), localhost)
      << "a machine without names or addresses";
}

// Loopback forms and localhost count although kNames does not list them. Case and one trailing dot
// are ignored, but the rest must match whole: neither a longer name that begins with ours nor one
// that ends with it is included.
TEST(MachineNames, OwnNamesAndAddressesInAnyFormAndNothingElse) {
  const std::pair<const char*, bool> cases[] = {
      {"mac", true}, {"MAC.Local", true}, {"mac.local.", true}, {"192.168.1.5", true}, {"localhost", true},
      {"LOCALHOST.", true}, {"127.0.0.1", true}, {"127.3.4.5", true}, {"[::1]", true}, {"[::ffff:127.0.0.1]", true},
      {"", false}, {"mac.local.evil.example", false}, {"evil-mac.local", false}, {"192.168.1.6", false},
      {"::1", false},  // a bare IPv6 literal is no URL host
      {"[192.168.1.5]", false}, {"[fe80::1]", false}, {"0.0.0.0", false}, {"mac..local", false},
  };
  for (const auto& [host, own] : cases) EXPECT_EQ(kNames.includes(host), own) << host;
  // The address parser stops at a NUL and takes anything after '%' as a zone; neither may be ignored.
  using namespace std::string_view_literals;
  EXPECT_FALSE(kNames.includes("[::1\0\0]"sv));
  EXPECT_FALSE(kNames.includes("127.0.0.1\0.evil.example"sv));
  EXPECT_FALSE(kNames.includes("[::1%25evil.example]"));
}

// The scheme comes back in lower case, and a missing port becomes 80 or 443 by scheme. A colon
// with nothing after it is refused, not defaulted, and 65536 is one more than a port can hold.
TEST(MachineNames, ParsesAnOriginOfHttpOrHttpsAndNothingMore) {
  struct Case {
    const char* text;
    std::optional<std::tuple<std::string, std::string, int>> origin;
  };
  const Case cases[] = {
      {"http://mac.local:8377", std::tuple("http", "mac.local", 8377)},
      {"HTTPS://[::1]", std::tuple("https", "[::1]", 443)},
      {"http://a", std::tuple("http", "a", 80)},
      {"http://[::1]:8380", std::tuple("http", "[::1]", 8380)},
      {"null", std::nullopt},
      {"file://x", std::nullopt},
      {"http://", std::nullopt},
      {"http://a:", std::nullopt},
      {"http://a:65536", std::nullopt},
      {"http://a:8x", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://a/b", std::nullopt},
      {"http://user@a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto origin = parseWebOrigin(c.text);
    ASSERT_EQ(origin.has_value(), c.origin.has_value()) << c.text;
    // The line above has shown that both sides agree, so past this point the expected origin has a
    // value too.
    if (!origin) continue;
    EXPECT_EQ(std::tuple(origin->scheme, origin->host, int(origin->port)), *c.origin) << c.text;
  }
}

// 0x16 opens a TLS handshake record. Once a byte has decided, later bytes change nothing, so the
// opposite order needs a second object.
TEST(PlainHTTPRedirect, FirstByteDecidesOnce) {
  PlainHTTPRedirect tls;
  EXPECT_EQ(tls.kind(), PlainHTTPRedirect::Kind::undecided);
  EXPECT_EQ(tls.decide(0x16), PlainHTTPRedirect::Kind::tls);
  EXPECT_EQ(tls.decide('G'), PlainHTTPRedirect::Kind::tls);
  PlainHTTPRedirect plain;
  EXPECT_EQ(plain.decide('G'), PlainHTTPRedirect::Kind::plain);
  EXPECT_EQ(plain.decide(0x16), PlainHTTPRedirect::Kind::plain);
}

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PlainHTTPRedirect, HeadInPiecesIsAnsweredOnceComplete) {
  using Action = PlainHTTPRedirect::Step::Action;
  PlainHTTPRedirect redirect;
  redirect.decide('G');
  // The blank line itself is split between pieces.
  for (std::string_view piece : {"GET /p HTTP/1.1\r", "\nHost: h\r\n", "\r"})
    EXPECT_EQ(redirect.receive(bytes(piece), kNames, 8380).action, Action::readMore) << piece;
  // This newline completes the blank line. What follows it in the same piece must not affect the
  // answer.
  auto step = redirect.receive(bytes("\nignored"), kNames, 8380);
  EXPECT_EQ(step.action, Action::answer);
  EXPECT_EQ(step.answer, PlainHTTPRedirect::answer("GET /p HTTP/1.1\r\nHost: h", kNames, 8380).value());

  PlainHTTPRedirect noHost;
  // A refusal still carries bytes to send, a 400 response, next to its reason. This object also
  // shows that receive works without a decide call before it.
  auto refused = noHost.receive(bytes("GET / HTTP/1.1\r\n\r\n"), kNames, 8380);
  EXPECT_EQ(refused.action, Action::refuse);
  EXPECT_EQ(refused.answer, HTTPResponse::text("bad request", 400).serialize());
  EXPECT_EQ(refused.refusal, PlainHTTPRedirect::Refusal::noHost);

  PlainHTTPRedirect tooLong;
  // Four such pieces make 65,536 bytes, which is still within the limit; the single byte after
  // them goes over it.
  const std::string line(PlainHTTPRedirect::kReadBytes, 'a');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tooLong.receive(bytes(line), kNames, 8380).action, Action::readMore);
  EXPECT_EQ(tooLong.receive(bytes("b"), kNames, 8380).action, Action::fail) << "65,537 bytes without a blank line";
}

}  // namespace
}  // namespace jx
