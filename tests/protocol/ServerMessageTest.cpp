// Redozo-to-viewer messages and the value types they carry: golden encodings, the viewer's lenient
// reading of raw values, and round trips of every case.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "ProtocolExpectations.h"
#include "protocol/ServerMessage.h"

namespace jx::JXProtocol {
namespace {

using test::ReaderError;
using S = ServerMessage;
using Welcome = ServerMessage::Welcome;

// These constants are initialized in the order written, and the summary below copies displayId, so
// it has to stay after it.
const Uuid session = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid displayId = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
// Keys are in alphabetical order and the id is in upper case, because the golden tests compare the
// encoded text exactly.
const std::string displayJson =
    R"({"connected":true,"height":1080,"hiDPI":false,"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","locked":false,"name":"Desk","screen":true,"width":1920})";
// The flags are given by position: the sixth value is connected and the seventh is screen.
// Reordering the struct's fields would silently change what this means.
const DisplaySummary desk{displayId, "Desk", 1920, 1080, false, true, true, false};

// Sets only the session and leaves the other fields at their defaults, so it stands for the
// message a viewer should end up with when the optional keys are absent.
Welcome minimalWelcome() {
  return Welcome{.session = session};
}

TEST(ServerMessage, GoldenEncodings) {
  // Fills in the optional fields too, so the two welcome rows together show which keys are left
  // out when unset: token, control, pointer, features and filesPort. The 4 is maxInFlight, the 1
  // is version.
  Welcome full{session, "tok", {desk}, 4, 1, {"files"}, ControlState::needsPairing, PointerMode::remote, 8381};
  // The JSON must match to the character. Empty optionals such as a pong's sent or an error's
  // minutes leave no key behind, whereas an empty display list is still written. Pointer shape
  // sizes are floating point, so 18 is written as 18.0, and the PNG bytes travel as padded Base64.
  const std::pair<S, std::string> cases[] = {
      {minimalWelcome(),
       R"({"displays":[],"maxInFlight":2,"session":"11111111-2222-4333-8444-555555555555","type":"welcome","version":1})"},
      {full,
       R"({"control":"needsPairing","displays":[)" + displayJson +
           R"(],"features":["files"],"filesPort":8381,"maxInFlight":4,"pointer":"remote","session":"11111111-2222-4333-8444-555555555555","token":"tok","type":"welcome","version":1})"},
      {S::Displays{{desk}}, R"({"displays":[)" + displayJson + R"(],"type":"displays"})"},
      {S::Displays{}, R"({"displays":[],"type":"displays"})"},
      {S::Watching{displayId}, R"({"display":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","type":"watching"})"},
      {S::Pong{{}, 1700000000000000}, R"({"time":1700000000000000,"type":"pong"})"},
      {S::Pong{5, 6}, R"({"sent":5,"time":6,"type":"pong"})"},
      {S::Error{"wrong pairing code"}, R"({"reason":"wrong pairing code","type":"error"})"},
      {S::Error{"too many wrong pairing codes", 7},
       R"({"reason":"too many wrong pairing codes","retryInMinutes":7,"type":"error"})"},
      {S::Offer{"v=0"}, R"({"sdp":"v=0","type":"offer"})"},
      {S::Candidate{{"c", "0", 0}}, R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":"0","type":"candidate"})"},
      {S::Settings{{true}}, R"({"lowestLatency":true,"type":"settings"})"},
      {S::Control{ControlState::needsPermission}, R"({"state":"needsPermission","type":"control"})"},
      {S::Paired{"p/q"}, R"({"token":"p/q","type":"paired"})"},
      {S::StreamLink{displayId, "s"},
       R"({"display":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","token":"s","type":"streamLink"})"},
      {S::Pointer{PointerMode::local}, R"({"mode":"local","type":"pointer"})"},
      {S::PointerShapeChanged{{{0x89, 'P', 'N', 'G'}, 12, 18, 0.5, 1.5}},
       R"({"height":18.0,"hotX":0.5,"hotY":1.5,"png":"iVBORw==","type":"pointerShape","width":12.0})"},
      {S::PairingRequired{}, R"({"type":"pair"})"},
      {S::Reload{}, R"({"type":"reload"})"},
  };
  // Also decodes each text again and compares it with the message, so a row checks both
  // directions.
  for (const auto& [message, json] : cases) test::expectGolden(message, json);
}

TEST(ServerMessage, ViewerDecodesLenientlyWhereAllowed) {
  const std::string welcomeStart =
      R"({"type":"welcome","session":"11111111-2222-4333-8444-555555555555","displays":[])";
  // Applies one change to the minimal welcome, so each expected value differs from the defaults
  // only in the field its row is about.
  auto welcome = [&](auto change) {
    Welcome w = minimalWelcome();
    change(w);
    return S{w};
  };
  // One input text with what decoding it should give: a message, an error of the JSON reader, or a
  // protocol error.
  struct Case {
    const char* why;
    std::string json;
    test::Outcome<S> expected;
  };
  // Leniency goes key by key. An unknown word for control or pointer falls back to off or both,
  // and a filesPort that is text or above 65,535 counts as absent. Features or maxInFlight of the
  // wrong type, a state that is not text, or a missing required key fails in the reader. A type
  // that is not one of the server's, with case taken into account, gives the protocol error
  // unknownType.
  const Case cases[] = {
      {"minimal welcome", welcomeStart + "}", S{minimalWelcome()}},
      {"lower-case session", R"({"type":"welcome","session":"11111111-2222-4333-8444-555555555555","displays":[]})",
       S{minimalWelcome()}},
      {"welcome without session", R"({"type":"welcome","displays":[]})", ReaderError{}},
      {"welcome without displays", R"({"type":"welcome","session":"11111111-2222-4333-8444-555555555555"})",
       ReaderError{}},
      {"welcome with explicit defaults", welcomeStart + R"(,"maxInFlight":2,"version":1,"features":[]})",
       S{minimalWelcome()}},
      {"filesPort 70000", welcomeStart + R"(,"filesPort":70000})", S{minimalWelcome()}},
      {"filesPort as text", welcomeStart + R"(,"filesPort":"8381"})", S{minimalWelcome()}},
      {"filesPort", welcomeStart + R"(,"filesPort":8381})", welcome([](Welcome& w) { w.filesPort = 8381; })},
      {"unknown control", welcomeStart + R"(,"control":"maybe"})",
       welcome([](Welcome& w) { w.control = ControlState::off; })},
      {"unknown pointer", welcomeStart + R"(,"pointer":"LOCAL"})",
       welcome([](Welcome& w) { w.pointer = PointerMode::both; })},
      {"features as text", welcomeStart + R"(,"features":"files"})", ReaderError{}},
      {"maxInFlight as text", welcomeStart + R"(,"maxInFlight":"4"})", ReaderError{}},
      {"display without screen and locked",
       R"({"type":"displays","displays":[{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","name":"Desk","width":1920,"height":1080,"hiDPI":false,"connected":true}]})",
       S{S::Displays{{{displayId, "Desk", 1920, 1080, false, true, false, false}}}}},
      {"display without connected",
       R"({"type":"displays","displays":[{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","name":"Desk","width":1920,"height":1080,"hiDPI":false}]})",
       ReaderError{}},
      {"display with a fractional width",
       R"({"type":"displays","displays":[{"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","name":"Desk","width":19.5,"height":1080,"hiDPI":false,"connected":true}]})",
       ReaderError{}},
      {"displays not a list", R"({"type":"displays","displays":{}})", ReaderError{}},
      {"control outside the four", R"({"type":"control","state":"granted"})", S{S::Control{ControlState::off}}},
      {"control allowed", R"({"type":"control","state":"allowed"})", S{S::Control{ControlState::allowed}}},
      {"control as a number", R"({"type":"control","state":1})", ReaderError{}},
      {"control without state", R"({"type":"control"})", ReaderError{}},
      {"pointer remote", R"({"type":"pointer","mode":"remote"})", S{S::Pointer{PointerMode::remote}}},
      {"pointer anything else", R"({"type":"pointer","mode":"none"})", S{S::Pointer{PointerMode::both}}},
      {"pong without keys", R"({"type":"pong"})", S{S::Pong{{}, 0}}},
      {"settings without a value", R"({"type":"settings"})", S{S::Settings{{true}}}},
      {"pointer shape without hotY", R"({"type":"pointerShape","png":"","width":1,"height":1,"hotX":0})",
       ReaderError{}},
      {"pointer shape with bad Base64",
       R"({"type":"pointerShape","png":"iVBORw","width":1,"height":1,"hotX":0,"hotY":0})", ReaderError{}},
      {"streamLink without token", R"({"type":"streamLink","display":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"})",
       ReaderError{}},
      {"error without its minutes", R"({"type":"error","reason":"x"})", S{S::Error{"x"}}},
      {"error with its minutes", R"({"type":"error","reason":"x","retryInMinutes":3})", S{S::Error{"x", 3}}},
      {"error with minutes as text", R"({"type":"error","reason":"x","retryInMinutes":"3"})", S{S::Error{"x"}}},
      {"pair takes no keys", R"({"type":"pair","pin":5})", S{S::PairingRequired{}}},
      {"a viewer's message", R"({"type":"hello"})", ProtocolError::unknownType("hello")},
      {"unknown type", R"({"type":"Welcome"})", ProtocolError::unknownType("Welcome")},
      {"no type", R"({"reason":"x"})", ReaderError{}},
      {"not JSON", "<html>", ReaderError{}},
  };
  // The row's name and its input are put in the failure trace, so a failing row can be found
  // without counting.
  for (const auto& c : cases) test::expectDecodes(c.json, c.expected, c.why);
}

TEST(ServerMessage, EveryCaseRoundTrips) {
  // Values are picked from the edges: empty texts, a default display, a negative maxInFlight, the
  // largest uint64, the smallest int32, line breaks inside an SDP and doubles from 1e-300 to
  // 1e300. Each must come back equal after being written as text.
  const S messages[] = {
      minimalWelcome(),
      Welcome{session, "", {desk, {}}, -1, 99, {"webrtc", "files"}, ControlState::allowed, PointerMode::both, 0},
      S::Displays{{desk}},
      S::Watching{displayId},
      S::Pong{std::numeric_limits<std::uint64_t>::max(), 0},
      S::Error{""},
      S::Error{"too many wrong pairing codes", 10},
      S::Offer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
      S::Candidate{{"c", {}, std::numeric_limits<std::int32_t>::min()}},
      S::Settings{{false}},
      S::Control{ControlState::needsPairing},
      S::Paired{"x"},
      S::StreamLink{displayId, ""},
      S::Pointer{PointerMode::local},
      S::PointerShapeChanged{{{}, 0.1, 1e-300, -0.0, 1e300}},
      S::PairingRequired{},
      S::Reload{},
  };
  // The message type is given explicitly because it cannot be deduced from an array passed as a
  // span. The helper counts distinct variant indices, so the two welcomes count once, and a case
  // added to ServerMessage fails here until the list has an example of it.
  test::expectEveryCaseRoundTrips<S>(messages);
}

TEST(ProtocolValues, RawValuesAndLenientReading) {
  // The two readers differ on unknown text: fromRawValue gives nothing, while decodeRawValue gives
  // the type's fallback, which is unknown, off or both. Matching respects case, so "Mac" and
  // "Allowed" fall back as well.
  EXPECT_EQ(fromRawValue<ClientKind>("ios"), ClientKind::ios);
  EXPECT_EQ(fromRawValue<ClientKind>("tv"), std::nullopt) << "constructing from a raw value yields nothing";
  EXPECT_EQ(decodeRawValue<ClientKind>("tv"), ClientKind::unknown);
  EXPECT_EQ(decodeRawValue<ClientKind>("Mac"), ClientKind::unknown);
  EXPECT_EQ(decodeRawValue<ControlState>("Allowed"), ControlState::off);
  EXPECT_EQ(decodeRawValue<PointerMode>("remote"), PointerMode::remote);
  EXPECT_EQ(decodeRawValue<PointerMode>(""), PointerMode::both);
  EXPECT_EQ(rawValue(ControlState::needsPermission), "needsPermission");
  EXPECT_EQ(rawValue(PointerMode::local), "local");
  // Pins the protocol's constants, so a change to one of them has to be made here too.
  EXPECT_EQ(version, 1);
  EXPECT_EQ(defaultMaxInFlight, 2);
  EXPECT_EQ(ackTimeout, std::chrono::seconds(2));
  EXPECT_EQ(maxPairingAttempts, 5);
}

TEST(ProtocolValues, SummariesCompareAndHashOverEveryField) {
  DisplaySummary other = desk;
  other.locked = true;
  // The repeated desk must hash and compare equal to the first one, while the copy that differs
  // only in locked must stay separate, which leaves two.
  std::unordered_set<DisplaySummary> displays{desk, other, desk};
  EXPECT_EQ(displays.size(), 2u);

  // Fields not named here keep their defaults, and the copies below each change just one field, so
  // every inequality rests on that field alone.
  ClientSummary a{.id = session, .name = "iPad", .kind = ClientKind::ios, .address = "192.168.1.20"};
  ClientSummary b = a;
  b.watching = displayId;
  ClientSummary c = a;
  // One second is enough to make the summaries differ, so the connection time takes part in
  // equality.
  c.connectedAt += std::chrono::seconds(1);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  std::unordered_set<ClientSummary> clients{a, b, c, a};
  // Four summaries go in and a appears twice, which leaves three.
  EXPECT_EQ(clients.size(), 3u);
}

}  // namespace
}  // namespace jx::JXProtocol
